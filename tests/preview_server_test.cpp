// The settings page's server in-process, through cpp-httplib's client:
// routes, the loopback guard, slider moves through the module, uploads, and
// several clients at once (run under ThreadSanitizer).
#include <httplib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/slider_layout.h"
#include "picture/png_io.h"
#include "preview/filter/chart.h"
#include "preview/filter/preview_filter.h"
#include "preview/server/page_frame.h"
#include "preview/server/server.h"
#include "preview_support.h"

// Debian's cpp-httplib is a compiled library built without
// ThreadSanitizer: the atomics its thread pool and sockets synchronise with
// are invisible to it, so it reports races inside the library between its
// own threads. Reports with a frame in our code still stand.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }

namespace kestrune {
namespace {

using namespace preview;

constexpr std::size_t kUploadLimit = 1 << 20;

class PreviewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter_ = std::make_unique<PreviewFilter>(KESTRUNE_MODULE_PATH, 0);
    server_ = std::make_unique<PreviewServer>(*filter_, MakeChart(96, 64), "", DecodeLimits{1 << 16}, kUploadLimit);
    port_ = server_->Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    return client;
  }

  // The frame's picture as RGBA samples.
  UnpackedPageFrame Frame(httplib::Client& client, const std::string& method, const std::string& path) {
    const auto response = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str());
    EXPECT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200) << path << ": " << response->body;
    const auto original = client.Get("/api/original.rgba");
    const std::vector<std::uint8_t> samples(original->body.begin(), original->body.end());
    return UnpackPageFrame(response->body, samples);
  }

  // What the module makes of the picture with `sliders`, from a filter of
  // its own.
  static std::vector<std::uint8_t> Expected(const RgbImage& picture, const std::array<std::int32_t, 9>& sliders) {
    PreviewFilter reference(KESTRUNE_MODULE_PATH, 1);
    SliderRequest request;
    for (std::size_t i = 0; i < 9; ++i) request.values[i] = sliders[i];
    reference.Apply(request);
    RgbImage rgba = MakeImage(picture.width, picture.height, true);
    for (std::size_t i = 0; i < picture.pixel_count(); ++i) {
      std::copy_n(&picture.pixels[i * 3], 3, &rgba.pixels[i * 4]);
      rgba.pixels[i * 4 + 3] = 255;
    }
    reference.Filter(rgba, 1);
    return rgba.pixels;
  }

  static std::array<std::int32_t, 9> Sliders(const std::string& json) {
    std::array<std::int32_t, 9> sliders{};
    std::size_t at = json.find("\"sliders\":[") + 11;
    for (auto& value : sliders) {
      value = std::stoi(json.substr(at));
      at = json.find_first_of(",]", at) + 1;
    }
    return sliders;
  }

  std::unique_ptr<PreviewFilter> filter_;
  std::unique_ptr<PreviewServer> server_;
  std::int32_t port_ = 0;
  std::thread thread_;
};

TEST_F(PreviewServerTest, ServesOnlyItsRoutesToLoopbackNames) {
  httplib::Client client = Client();
  struct Case {
    std::string host;
    int status;
  };
  const std::string port = std::to_string(port_);
  for (const Case& c : std::vector<Case>{{"127.0.0.1:" + port, 200},
                                         {"localhost:" + port, 200},
                                         {"LocalHost", 200},
                                         {"[::1]:" + port, 200},
                                         {"evil.example", 403},
                                         {"evil.example:" + port, 403},
                                         {"127.0.0.1.evil.example", 403},
                                         {"localhost:80x", 403},
                                         {"[::1]x", 403},
                                         {"", 403}}) {
    const auto response = client.Get("/", {{"Host", c.host}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << "Host: " << c.host;
  }
  for (const std::string path : {"/etc/passwd", "/../CMakeLists.txt", "/api/", "/page.js/../../x", "/index.html"}) {
    EXPECT_EQ(client.Get(path.c_str())->status, 404) << path;
  }
  EXPECT_NE(client.Get("/")->body.find("<canvas"), std::string::npos);
  EXPECT_NE(client.Get("/page.js")->body.find("kestrunePage"), std::string::npos);
}

// A move is a move in the module's sense: with the box ticked it sets the
// group, unticked only the slider; values outside the range are refused.
TEST_F(PreviewServerTest, MovesSlidersThroughTheModule) {
  httplib::Client client = Client();
  const std::string declaration = client.Get("/api/declaration")->body;
  EXPECT_NE(
      declaration.find("{\"name\":\"R(\u968e\u8abf)\",\"option\":\"--levels R\",\"min\":2,\"max\":256,\"default\":5}"),
      std::string::npos)
      << declaration;
  const RgbImage chart = MakeChart(96, 64);

  UnpackedPageFrame frame = Frame(client, "POST", "/api/slider?index=0&value=7");
  EXPECT_EQ(Sliders(frame.json), (std::array<std::int32_t, 9>{7, 7, 7, 100, 100, 100, 100, 100, 100}));
  EXPECT_TRUE(frame.rgba == Expected(chart, Sliders(frame.json)));

  EXPECT_EQ(client.Post("/api/link?value=0")->status, 200);
  frame = Frame(client, "POST", "/api/slider?index=1&value=3");
  frame = Frame(client, "POST", "/api/slider?index=5&value=170");
  EXPECT_EQ(Sliders(frame.json), (std::array<std::int32_t, 9>{7, 3, 7, 100, 100, 170, 100, 100, 100}));
  EXPECT_TRUE(frame.rgba == Expected(chart, Sliders(frame.json)));

  for (const std::string path :
       {"/api/slider?index=0&value=1", "/api/slider?index=0&value=257", "/api/slider?index=3&value=0",
        "/api/slider?index=9&value=5", "/api/slider?index=-1&value=5", "/api/slider?index=0&value=5x",
        "/api/slider?index=0", "/api/link?value=2"}) {
    const auto response = client.Post(path.c_str());
    EXPECT_EQ(response->status, 400) << path;
    EXPECT_NE(response->body.find("\"error\""), std::string::npos) << path;
  }
  EXPECT_EQ(Sliders(client.Get("/api/state")->body),
            (std::array<std::int32_t, 9>{7, 3, 7, 100, 100, 170, 100, 100, 100}));
}

// Every slider, box cleared: one past either end of its declared range,
// and values that are not whole numbers in the int32 range, are refused
// with 400 and an error, the state (sliders, box, generation) unchanged;
// each end itself is taken, moving that slider alone. Ranges from
// slider_layout.h; the module's declaration, which the server enforces,
// must state the same.
TEST_F(PreviewServerTest, RefusesEverySlidersOutOfRangeAndNonIntegerValuesLeavingTheState) {
  httplib::Client client = Client();
  ASSERT_EQ(client.Post("/api/link?value=0")->status, 200);
  const std::vector<std::string> not_whole = {"",     "5.0", "5.5", "1e2",         "0x10",        "%2B5",      "%205",
                                              "5%20", "5x",  "-",   "99999999999", "-2147483649", "%E2%88%925"};
  for (int slider = 0; slider < kSliderCount; ++slider) {
    const SliderRange range = SliderRangeOf(slider);
    const std::string move = "/api/slider?index=" + std::to_string(slider) + "&value=";
    std::vector<std::string> refused = not_whole;
    refused.push_back(std::to_string(range.minimum - 1));
    refused.push_back(std::to_string(range.maximum + 1));
    for (const std::int32_t end : {range.minimum, range.maximum}) {
      const std::string state = client.Get("/api/state")->body;
      for (const std::string& value : refused) {
        const auto response = client.Post((move + value).c_str());
        ASSERT_TRUE(response) << move << value;
        EXPECT_EQ(response->status, 400) << move << value;
        EXPECT_NE(response->body.find("\"error\""), std::string::npos) << move << value;
      }
      EXPECT_EQ(client.Get("/api/state")->body, state) << "slider " << slider;
      std::array<std::int32_t, 9> expected = Sliders(state);
      expected[static_cast<std::size_t>(slider)] = end;
      const UnpackedPageFrame frame = Frame(client, "POST", move + std::to_string(end));
      EXPECT_EQ(Sliders(frame.json), expected) << "slider " << slider << " at " << end;
    }
  }
  for (const std::string index : {"", "1.0", "0x1", "%2B1", "9", "-1", "4294967296"}) {
    const std::string state = client.Get("/api/state")->body;
    EXPECT_EQ(client.Post(("/api/slider?index=" + index + "&value=5").c_str())->status, 400) << index;
    EXPECT_EQ(client.Get("/api/state")->body, state) << index;
  }
}

TEST_F(PreviewServerTest, OpensPicturesAndRefusesWhatIsNot) {
  httplib::Client client = Client();
  const RgbImage small = MakeChart(40, 24);
  const std::string jpeg = testing::EncodeJpeg(small);
  auto response = client.Post("/api/picture?name=../../photo.jpg", jpeg, "application/octet-stream");
  ASSERT_EQ(response->status, 200) << response->body;
  EXPECT_NE(response->body.find("\"name\":\"photo.jpg\",\"width\":40,\"height\":24"), std::string::npos)
      << response->body;
  EXPECT_NE(response->body.find("photo.jpg -o photo-posterized.png"), std::string::npos) << response->body;
  const auto png = client.Get("/api/filtered.png");
  EXPECT_EQ(png->get_header_value("Content-Disposition"), "attachment; filename=\"photo-posterized.png\"");
  EXPECT_EQ(png->body.substr(0, 8), testing::kPngSignature);

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"just text", 400, "x.png: not a PNG or JPEG file"},
           {jpeg.substr(0, jpeg.size() / 2), 400, "x.png: truncated JPEG"},
           {testing::HugeClaimPng(), 400, "above the limit 65536"},
           {std::string(kUploadLimit + 1, 'x'), 413, ""},
       }) {
    response = client.Post("/api/picture?name=x.png", c.body, "application/octet-stream");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.message;
    EXPECT_NE(response->body.find(c.message), std::string::npos) << response->body;
  }
  // The picture opened last stands.
  EXPECT_NE(client.Get("/api/state")->body.find("\"name\":\"photo.jpg\""), std::string::npos);
}

// Alpha comes through every move unchanged, also after another picture of
// the same size replaces the first (the reused answer buffer holds the
// first one's alpha until then).
TEST_F(PreviewServerTest, KeepsEachPicturesAlphaThroughMoves) {
  httplib::Client client = Client();
  const RgbImage chart = MakeChart(48, 32);
  for (const int seed : {3, 11}) {
    RgbImage picture = MakeImage(chart.width, chart.height, true);
    for (std::size_t i = 0; i < chart.pixel_count(); ++i) {
      std::copy_n(&chart.pixels[i * 3], 3, &picture.pixels[i * 4]);
      picture.pixels[i * 4 + 3] = static_cast<std::uint8_t>(i * static_cast<std::size_t>(seed));
    }
    const std::vector<std::uint8_t> png = EncodePng(picture);
    const auto opened = client.Post("/api/picture?name=a.png", reinterpret_cast<const char*>(png.data()), png.size(),
                                    "application/octet-stream");
    ASSERT_EQ(opened->status, 200) << opened->body;
    for (const int value : {9, 4}) {
      const UnpackedPageFrame frame = Frame(client, "POST", "/api/slider?index=1&value=" + std::to_string(value));
      const std::vector<std::uint8_t> rgb = Expected(chart, Sliders(frame.json));
      for (std::size_t i = 0; i < chart.pixel_count(); ++i) {
        ASSERT_TRUE(std::equal(&rgb[i * 4], &rgb[i * 4 + 3], &frame.rgba[i * 4])) << seed << " pixel " << i;
        ASSERT_EQ(frame.rgba[i * 4 + 3], picture.pixels[i * 4 + 3]) << seed << " pixel " << i;
      }
    }
  }
}

// Several clients move sliders, switch the box and open pictures at once;
// every answer is whole, and afterwards the picture is what the module
// makes of it with the sliders as they ended.
TEST_F(PreviewServerTest, ServesSeveralClientsAtOnce) {
  const RgbImage other = MakeChart(80, 48);
  const std::string other_png = [&] {
    testing::TempDir dir;
    WritePng(dir / "other.png", other);
    return testing::ReadBytes(dir / "other.png");
  }();
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client client = Client();
      std::mt19937 random(static_cast<std::uint32_t>(t));
      for (int i = 0; i < 12; ++i) {
        const auto request = [&]() -> httplib::Result {
          switch (random() % 5) {
            case 0:
              return client.Post(("/api/link?value=" + std::to_string(random() % 2)).c_str());
            case 1:
              return client.Post("/api/picture?name=other.png", other_png, "application/octet-stream");
            case 2:
              return client.Get("/api/curves.png");
            default:
              return client.Post(
                  ("/api/slider?index=" + std::to_string(random() % 9) + "&value=" + std::to_string(2 + random() % 99))
                      .c_str());
          }
        };
        const httplib::Result response = request();
        if (!response || response->status != 200) ++failures;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  httplib::Client client = Client();
  const UnpackedPageFrame frame = Frame(client, "GET", "/api/frame");
  EXPECT_TRUE(frame.rgba == Expected(other, Sliders(frame.json)));
}

TEST(LoopbackNames, TellLoopbackAddressesApart) {
  for (const std::string address : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  }
  for (const std::string address : {"0.0.0.0", "::", "192.168.1.2", "example.com", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackAddress(address)) << address;
  }
}

} // namespace
} // namespace kestrune
