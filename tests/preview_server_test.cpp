// The settings page's server in-process, through cpp-httplib's client:
// routes, the loopback guard, slider moves through the module, uploads, and
// several clients at once (run under ThreadSanitizer).
#include <httplib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "host/slider_layout.h"
#include "module_runner/module_filter.h"
#include "picture/picture_io.h"
#include "picture/png_io.h"
#include "preview/common/chart.h"
#include "preview/common/curves.h"
#include "preview/server/clip_frames.h"
#include "preview/server/guarded_http.h"
#include "preview/server/page_frame.h"
#include "preview/server/same_result.h"
#include "preview/server/server.h"
#include "preview_support.h"
#include "video/clip_reader.h"
#include "video/video_filter.h"

// Debian's cpp-httplib is a compiled library built without
// ThreadSanitizer: the atomics its thread pool and sockets synchronise with
// are invisible to it, so it reports races inside the library between its
// own threads. Reports with a frame in our code still stand. (FFmpeg's
// libraries, which a clip's export runs: video_support.h.)
#define KESTRUNE_MORE_TSAN_SUPPRESSIONS "race_top:libcpp-httplib.so\ncalled_from_lib:libcpp-httplib.so\n"
#include "preview/common/settings_text.h"
#include "video_support.h"

namespace kestrune {

using picture::DecodeLimits;
using picture::DecodePicture;
using picture::MakeImage;
using runner::ModuleFilter;
using runner::SliderRequest;
namespace {

using namespace preview;

constexpr std::size_t kUploadLimit = 1 << 20;

class PreviewServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(DecodeLimits{1 << 16}, kPageMemoryBudget); }
  void TearDown() override { Stop(); }

  void Start(const DecodeLimits& limits, std::size_t memory_budget) {
    filter_ = std::make_unique<ModuleFilter>(KESTRUNE_MODULE_PATH, 0);
    server_ = std::make_unique<PreviewServer>(*filter_, MakeChart(96, 64), "", limits, kUploadLimit, memory_budget);
    port_ = server_->Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void Stop() {
    server_->Stop();
    thread_.join();
  }

  // A client as the page is one: carrying the cookie its address sets.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    client.set_default_headers({{"Cookie", Cookie()}});
    return client;
  }
  std::string Cookie() const { return "kestrune-" + std::to_string(port_) + "=" + server_->token(); }

  // A request sent on a socket of its own (one the client library would
  // not send); the socket, to read the answer from.
  int RawRequest(const std::string& head_and_body) const {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(sock, head_and_body.data(), head_and_body.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head_and_body.size()));
    return sock;
  }
  // What the server sends on `sock` until it closes; closes it.
  static std::string AnswerOf(int sock) {
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(got));
    ::close(sock);
    return answer;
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
    ModuleFilter reference(KESTRUNE_MODULE_PATH, 1);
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
    return nlohmann::json::parse(json).at("sliders").get<std::array<std::int32_t, 9>>();
  }

  std::unique_ptr<ModuleFilter> filter_;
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
    if (c.status == 403) {
      EXPECT_EQ(nlohmann::json::parse(response->body).at("error"), "wrong_host") << c.host;
    }
  }
  for (const std::string path : {"/etc/passwd", "/../CMakeLists.txt", "/api/", "/app.js/../../x", "/index.html"}) {
    EXPECT_EQ(client.Get(path.c_str())->status, 404) << path;
  }
  EXPECT_NE(client.Get("/")->body.find("<canvas"), std::string::npos);
  EXPECT_NE(client.Get("/app.js")->body.find("kestrunePage"), std::string::npos);
}

// A move is a move in the module's sense: with the box ticked it sets the
// group, unticked only the slider; values outside the range are refused.
TEST_F(PreviewServerTest, MovesSlidersThroughTheModule) {
  httplib::Client client = Client();
  const nlohmann::json declaration = nlohmann::json::parse(client.Get("/api/declaration")->body);
  const nlohmann::json first_slider = {{"name", "R(\u968e\u8abf)"},
                                       {"option", "--levels R"},
                                       {"min", 2},
                                       {"max", 256},
                                       {"default", 5},
                                       {"group", 0},
                                       {"channel", 0},
                                       {"key", "levels R"}};
  EXPECT_EQ(declaration["sliders"][0], first_slider);
  // Every slider's place in the layout, as the page groups them.
  ASSERT_EQ(declaration["sliders"].size(), std::size_t{kSliderCount});
  for (int i = 0; i < kSliderCount; ++i) {
    const nlohmann::json& slider = declaration["sliders"][static_cast<std::size_t>(i)];
    EXPECT_EQ(slider["group"], GroupOf(i));
    EXPECT_EQ(slider["channel"], ChannelOf(i));
    EXPECT_EQ(slider["key"], std::string(kGroupKeys[GroupOf(i)]) + " " + kChannelKeys[ChannelOf(i)]);
    EXPECT_EQ(slider["min"], SliderRangeOf(i).minimum);
    EXPECT_EQ(slider["max"], SliderRangeOf(i).maximum);
  }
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

// File names in any script pass through as UTF-8 into the state, the
// command line (quoted for the shell) and the download, whose header gives
// them RFC 5987-encoded after an ASCII fallback; control characters, path
// separators and bytes that are not UTF-8 become '_'.
TEST_F(PreviewServerTest, KeepsFileNamesInAnyScript) {
  httplib::Client client = Client();
  const std::string jpeg = testing::EncodeJpeg(MakeChart(16, 8));
  struct Case {
    std::string sent; // percent-encoded
    std::string kept;
    std::string command_end;
    std::string disposition;
  };
  for (const Case& c : std::vector<Case>{
           {"%E5%86%99%E7%9C%9F%20%E3%83%86%E3%82%B9%E3%83%88.jpg", "\u5199\u771f \u30c6\u30b9\u30c8.jpg",
            " '\u5199\u771f \u30c6\u30b9\u30c8.jpg' -o '\u5199\u771f \u30c6\u30b9\u30c8-posterized.png'",
            "attachment; filename=\"______ _________-posterized.png\"; "
            "filename*=UTF-8''%E5%86%99%E7%9C%9F%20%E3%83%86%E3%82%B9%E3%83%88-posterized.png"},
           {"dir%2Fit%27s%22%0A.jpg", "it's\"_.jpg", " 'it'\\''s\"_.jpg' -o 'it'\\''s\"_-posterized.png'",
            "attachment; filename=\"it's__-posterized.png\"; filename*=UTF-8''it%27s%22_-posterized.png"},
           {"-v.jpg", "-v.jpg", " ./-v.jpg -o ./-v-posterized.png", "attachment; filename=\"-v-posterized.png\""},
           {"a%FF%C3b.jpg", "a__b.jpg", " a__b.jpg -o a__b-posterized.png",
            "attachment; filename=\"a__b-posterized.png\""},
       }) {
    const auto response = client.Post(("/api/picture?name=" + c.sent).c_str(), jpeg, "application/octet-stream");
    ASSERT_EQ(response->status, 200) << response->body;
    const nlohmann::json state = nlohmann::json::parse(client.Get("/api/state")->body);
    EXPECT_EQ(state["picture"]["name"], c.kept);
    EXPECT_TRUE(state["command"].get<std::string>().ends_with(c.command_end)) << state["command"];
    // cpp-httplib's client percent-decodes header values as it reads them
    // (the browser test reads the header as sent).
    EXPECT_EQ(client.Get("/api/filtered.png")->get_header_value("Content-Disposition"),
              httplib::detail::decode_url(c.disposition, false))
        << c.sent;
  }
}

// Every setting at once stands as given, the box ticked or not; lists that
// are not nine whole numbers inside their ranges change nothing.
TEST_F(PreviewServerTest, SetsEverySettingAtOnce) {
  httplib::Client client = Client();
  const auto state = [&] { return nlohmann::json::parse(client.Get("/api/state")->body); };
  for (const char* link : {"1", "0"}) {
    const std::string path = std::string("/api/settings?values=3,9,5,100,40,100,100,100,250&link=") + link;
    Frame(client, "POST", path);
    EXPECT_EQ(state()["sliders"], (std::vector<int>{3, 9, 5, 100, 40, 100, 100, 100, 250})) << link;
    EXPECT_EQ(state()["link"], std::string(link) == "1");
    // The values to type into the editor: each slider by its declared name
    // with its value, then the box by its label, ticked as the page's is.
    const nlohmann::json declaration = nlohmann::json::parse(client.Get("/api/declaration")->body);
    const nlohmann::json editor = state()["editor"];
    ASSERT_EQ(editor["sliders"].size(), std::size_t{kSliderCount});
    for (std::size_t i = 0; i < kSliderCount; ++i) {
      EXPECT_EQ(editor["sliders"][i]["name"], declaration["sliders"][i]["name"]) << i;
      EXPECT_EQ(editor["sliders"][i]["value"], state()["sliders"][i]) << i;
    }
    EXPECT_EQ(editor["checkbox"],
              (nlohmann::json{{"name", declaration["checkbox"]["label"]}, {"checked", std::string(link) == "1"}}));
  }
  for (const char* query :
       {"values=3,9,5,100,40,100,100,100&link=1", "values=3,9,5,100,40,100,100,100,250,7&link=1",
        "values=3,9,5,100,40,100,100,100,&link=1", "values=3,9,5,100,40,100,100,100,2.5&link=1",
        "values=1,9,5,100,40,100,100,100,250&link=1", "values=3,9,5,100,40,100,100,100,250&link=2", "values=&link=0"}) {
    const auto response = client.Post((std::string("/api/settings?") + query).c_str());
    EXPECT_EQ(response->status, 400) << query;
    // The same fault gives the same code as a move: a value outside its
    // range is slider_out_of_range, naming the slider; the rest malformed.
    const nlohmann::json refusal = nlohmann::json::parse(response->body);
    if (std::string(query).starts_with("values=1,")) {
      EXPECT_EQ(refusal.at("error"), "slider_out_of_range") << query;
      EXPECT_EQ(refusal.at("slider"), "levels R") << query;
      EXPECT_EQ(refusal.at("value"), 1) << query;
    } else {
      EXPECT_EQ(refusal.at("error"), "bad_settings") << query;
    }
  }
  EXPECT_EQ(state()["sliders"], (std::vector<int>{3, 9, 5, 100, 40, 100, 100, 100, 250}));
  // The curves of the state are the module's level table.
  const nlohmann::json curves = state()["curves"];
  EXPECT_EQ(curves.size(), 3u);
  EXPECT_EQ(curves[0].size(), 256u);
  EXPECT_EQ(std::set<int>(curves[1].begin(), curves[1].end()).size(), 9u) << "levels G 9";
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
        // A value not whole is a malformed move; one outside the range is
        // refused with the code, parameters and words every entry gives.
        const nlohmann::json refusal = nlohmann::json::parse(response->body);
        const bool whole = value == refused[refused.size() - 1] || value == refused[refused.size() - 2];
        if (!whole) {
          EXPECT_EQ(refusal.at("error"), "bad_slider_move") << move << value;
          continue;
        }
        const std::string option = "--" + std::string(kSliderKeys.of[slider].text);
        EXPECT_EQ(refusal, (nlohmann::json{
                               {"error", "slider_out_of_range"},
                               {"slider", kSliderKeys.of[slider].text},
                               {"index", slider},
                               {"min", range.minimum},
                               {"max", range.maximum},
                               {"value", std::stoi(value)},
                               {"message", option + ": " + value + " is outside the module's range " +
                                               std::to_string(range.minimum) + ".." + std::to_string(range.maximum)}}))
            << move << value;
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

// One run of the module gives the picture, the curves and the maps: the
// grey ramp rides below pictures of every width (wrapped over many rows
// for narrow ones), and the picture, the curves drawn, the settings line
// and the maps sent all match what a filter of its own makes of the whole
// picture alone and of a row of greys.
TEST_F(PreviewServerTest, ReadsCurvesOffTheRampFilteredWithThePicture) {
  httplib::Client client = Client();
  int value = 3;
  for (const std::int32_t width : {1, 7, 255, 256, 300}) {
    const RgbImage picture = MakeChart(width, 5);
    const std::vector<std::uint8_t> png = EncodePng(picture);
    const auto opened = client.Post("/api/picture?name=a.png", reinterpret_cast<const char*>(png.data()), png.size(),
                                    "application/octet-stream");
    ASSERT_EQ(opened->status, 200) << opened->body;
    const UnpackedPageFrame frame = Frame(client, "POST",
                                          "/api/slider?index=" + std::to_string(SliderIndex(kGamma1Group, kGreen)) +
                                              "&value=" + std::to_string(60 + 20 * value++));
    const std::array<std::int32_t, 9> sliders = Sliders(frame.json);
    EXPECT_TRUE(frame.rgba == Expected(picture, sliders)) << width;
    EXPECT_EQ(frame.bytes_per_pixel, 0) << width << ": a level-table filter is sent as channel maps";

    ModuleFilter reference(KESTRUNE_MODULE_PATH, 1);
    SliderRequest request;
    for (std::size_t i = 0; i < 9; ++i) request.values[i] = sliders[i];
    reference.Apply(request);
    const LevelCurves curves = reference.Curves();
    EXPECT_EQ(nlohmann::json::parse(frame.json)["settings"], DescribeSettings(sliders, curves)) << width;
    EXPECT_EQ(nlohmann::json::parse(frame.json)["curves"], nlohmann::json(curves)) << width;
    const std::string drawn = client.Get("/api/curves.png")->body;
    const RgbImage shown = DecodePicture({reinterpret_cast<const std::uint8_t*>(drawn.data()), drawn.size()}, "c.png");
    EXPECT_TRUE(shown.pixels == DrawCurves(curves, sliders).pixels) << width;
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
    nlohmann::json params; // the refusal without its message
  };
  for (const Case& c : std::vector<Case>{
           {"just text", 400, "x.png: not a PNG or JPEG file", {{"error", "not_a_picture"}, {"name", "x.png"}}},
           {jpeg.substr(0, jpeg.size() / 2),
            400,
            "x.png: truncated JPEG",
            {{"error", "unreadable_picture"}, {"name", "x.png"}, {"detail", "truncated JPEG: the data ends early"}}},
           {testing::HugeClaimPng(),
            400,
            "above the limit 65536",
            {{"error", "picture_too_large"}, {"name", "x.png"}, {"width", 16384}, {"height", 16384}, {"limit", 65536}}},
           {std::string(kUploadLimit + 1, 'x'), 413, "", {{"error", "upload_too_large"}, {"limit", kUploadLimit}}},
       }) {
    response = client.Post("/api/picture?name=x.png", c.body, "application/octet-stream");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.message;
    EXPECT_NE(response->body.find(c.message), std::string::npos) << response->body;
    nlohmann::json refusal = nlohmann::json::parse(response->body);
    refusal.erase("message");
    EXPECT_EQ(refusal, c.params) << response->body;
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
// every answer is whole (or, for a picture, "busy"), and afterwards the picture is what the module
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
        // A third picture while two are decoded is refused at once, not
        // queued.
        const bool busy = response && response->status == 503 && response->body.find("busy") != std::string::npos;
        if (!response || (response->status != 200 && !busy)) ++failures;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  httplib::Client client = Client();
  const UnpackedPageFrame frame = Frame(client, "GET", "/api/frame");
  EXPECT_TRUE(frame.rgba == Expected(other, Sliders(frame.json)));
}

// Only the page itself acts: every route but the page's script and style
// needs the secret (cookie or header), and a request made by a page of
// another origin (another local port included) is refused even with it.
// Refused moves change nothing.
TEST_F(PreviewServerTest, AdmitsOnlyThePageItself) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const std::string cookie = Cookie();
  const std::string wrong = "kestrune-" + std::to_string(port_) + "=" + std::string(64, '0');
  struct Case {
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string code = ""; // of a refusal
  };
  const std::vector<Case> cases = {
      {"POST", "/api/slider?index=0&value=9", {}, 403, "no_secret"},
      {"POST", "/api/slider?index=0&value=9", {{"Cookie", wrong}}, 403, "no_secret"},
      {"POST", "/api/slider?index=0&value=9", {{"Cookie", "kestrune-1=" + server_->token()}}, 403, "no_secret"},
      {"POST",
       "/api/slider?index=0&value=9",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}},
       403,
       "other_page"},
      {"POST", "/api/slider?index=0&value=9", {{"Cookie", cookie}, {"Origin", "null"}}, 403, "other_page"},
      {"POST", "/api/slider?index=0&value=9", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}, 403, "other_page"},
      {"POST",
       "/api/slider?index=0&value=9",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "other_page"},
      {"POST", "/api/picture?name=a.png", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403, "other_page"},
      {"POST", "/api/chart", {}, 403, "no_secret"},
      {"GET", "/api/original.rgba", {}, 403, "no_secret"},
      {"GET", "/api/curves.png", {{"Sec-Fetch-Site", "same-site"}, {"Cookie", cookie}}, 403, "other_page"},
      {"GET", "/api/state", {}, 403, "no_secret"},
      {"GET", "/", {}, 403, "no_secret"},
      {"GET", "/?token=" + std::string(64, '0'), {}, 403, "wrong_secret"},
      {"GET", "/app.js", {}, 200},
      {"GET", "/server-engine.js", {}, 200},
      {"GET", "/page.css", {}, 200},
      {"GET", "/api/state", {{"Cookie", cookie}, {"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", "/api/state", {{"X-Kestrune-Token", server_->token()}}, 200},
      {"GET", "/", {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}}, 200},
  };
  httplib::Client client("127.0.0.1", port_);
  for (const Case& c : cases) {
    const auto response = c.method == "GET" ? client.Get(c.path.c_str(), c.headers)
                                            : client.Post(c.path.c_str(), c.headers, "", "text/plain");
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.path << " case " << (&c - cases.data());
    if (!c.code.empty()) {
      EXPECT_EQ(nlohmann::json::parse(response->body).at("error"), c.code) << "case " << (&c - cases.data());
    }
  }
  httplib::Client page = Client();
  EXPECT_EQ(Sliders(page.Get("/api/state")->body)[0], 5) << "a refused move moved nothing";

  // A browser opening the page without the secret (a tab of an earlier
  // run) is shown an HTML page in its language saying where the address
  // is; requests that are not page openings keep the JSON refusal.
  struct Opening {
    std::string path;
    httplib::Headers headers;
    std::string language; // of the HTML page; empty: JSON
  };
  const std::string jp_where = "\u7aef\u672b"; // 端末, the terminal
  for (const Opening& o : std::vector<Opening>{
           {"/", {{"Sec-Fetch-Mode", "navigate"}, {"Accept-Language", "ja,en-US;q=0.9,en;q=0.8"}}, "ja"},
           {"/", {{"Sec-Fetch-Mode", "navigate"}, {"Accept-Language", "en-GB,ja;q=0.5"}}, "en"},
           {"/", {{"Sec-Fetch-Mode", "navigate"}, {"Accept-Language", "fr, ja;q=0.8, en;q=0.7"}}, "ja"},
           {"/", {{"Sec-Fetch-Mode", "navigate"}}, "en"},
           {"/", {{"Accept", "text/html,*/*"}, {"Accept-Language", "ja-JP"}}, "ja"},
           {"/?token=" + std::string(64, '0'), {{"Sec-Fetch-Mode", "navigate"}, {"Accept-Language", "ja"}}, "ja"},
           {"/", {{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}, {"Accept-Language", "ja"}}, ""},
           {"/api/state", {{"Sec-Fetch-Mode", "navigate"}, {"Accept-Language", "ja"}}, ""},
           {"/", {{"Accept", "application/json"}}, ""},
       }) {
    const auto response = client.Get(o.path.c_str(), o.headers);
    ASSERT_TRUE(response) << o.path;
    EXPECT_EQ(response->status, 403) << o.path;
    const std::string type = response->get_header_value("Content-Type");
    if (o.language.empty()) {
      EXPECT_EQ(type, "application/json; charset=utf-8") << o.path;
      continue;
    }
    EXPECT_EQ(type, "text/html; charset=utf-8") << o.path;
    EXPECT_EQ(response->get_header_value("Content-Language"), o.language) << o.path;
    const std::string& body = response->body;
    EXPECT_NE(body.find("<html lang=\"" + o.language + "\">"), std::string::npos) << body;
    EXPECT_NE(body.find("http://127.0.0.1:" + std::to_string(port_) + "/?token="), std::string::npos) << body;
    // One language only: the Japanese page has no English sentence, the
    // English one no Japanese.
    EXPECT_EQ(body.find(jp_where) != std::string::npos, o.language == "ja") << body;
    EXPECT_EQ(body.find("terminal where it runs") != std::string::npos, o.language == "en") << body;
  }

  // The printed address sets the cookie and sends the browser on to the
  // plain address.
  const auto opened = client.Get(("/?token=" + server_->token()).c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  EXPECT_EQ(opened->get_header_value("Set-Cookie"), cookie + "; SameSite=Strict; HttpOnly; Path=/");
}

// Uploads are bounded before a byte of their body is read: a length is
// required, at most the upload limit, and the budget must hold it; a
// picture that would cost the page more than its whole budget is refused
// with a message naming the command line.
TEST_F(PreviewServerTest, BoundsUploadsByTheMemoryBudget) {
  Stop();
  // Room for one upload of the largest size and a little more.
  const std::size_t budget = kUploadLimit + (std::size_t{32} << 10);
  Start(DecodeLimits{std::int64_t{1} << 22}, budget);
  const std::string head = "POST /api/picture?name=a.png HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + Cookie() + "\r\n";
  EXPECT_NE(AnswerOf(RawRequest(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")).find("411"),
            std::string::npos);

  // One upload holds most of the budget while its body trickles in: a
  // second (a 64 x 48 picture, costing the page 43 KB) is busy at once, and
  // goes through once the first is gone. When the server takes up the first
  // only while one of the second is in flight, the budget cannot hold both
  // and the first is the one answered busy: it is then sent again.
  httplib::Client client = Client();
  const std::vector<std::uint8_t> encoded = EncodePng(MakeChart(64, 48));
  const std::string png(encoded.begin(), encoded.end());
  // Uploads again until the answer has `status` (or 2 s have passed).
  const auto upload_until = [&](int status) {
    for (int attempt = 0;; ++attempt) {
      httplib::Result response = client.Post("/api/picture?name=b.png", png, "application/octet-stream");
      if ((response && response->status == status) || attempt == 200) return response;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  int holding = -1;
  const auto hold_then_upload = [&] {
    for (int round = 1;; ++round) {
      holding = RawRequest(head + "Content-Length: " + std::to_string(kUploadLimit) + "\r\n\r\nxx");
      httplib::Result response = upload_until(503); // once the first has reserved its bytes
      if ((response && response->status == 503) || round == 10) return response;
      EXPECT_NE(AnswerOf(holding).find("503"), std::string::npos); // the first was the one refused
    }
  };
  const httplib::Result second = hold_then_upload();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_NE(second->body.find("busy"), std::string::npos) << second->body;
  EXPECT_EQ(nlohmann::json::parse(second->body).at("error"), "busy") << second->body;
  ::shutdown(holding, SHUT_WR);
  AnswerOf(holding);
  const httplib::Result third = upload_until(200);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200) << third->body;

  // 512 x 512 pixels cost the page more than its whole budget.
  const std::string large = testing::kPngSignature + testing::IhdrChunk(512, 512, 8, 0) +
                            testing::IdatChunk(std::string(512 * 513, '\0')) + testing::IendChunk();
  const auto refused = client.Post("/api/picture?name=large.png", large, "application/octet-stream");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_NE(refused->body.find("512x512 is more than the page opens"), std::string::npos) << refused->body;
  const nlohmann::json refusal = nlohmann::json::parse(refused->body);
  EXPECT_EQ(refusal.at("error"), "too_large_for_page") << refused->body;
  EXPECT_EQ(refusal.at("width"), 512);
  EXPECT_EQ(refusal.at("height"), 512);
}

// The page's download never fails inside the server: a picture the PNG
// writer cannot write (a side above 1000000) is refused when it is opened,
// with a message, and the picture before it stays and downloads.
TEST_F(PreviewServerTest, RefusesAPictureThePngWriterCannotWrite) {
  Stop();
  Start(DecodeLimits{std::int64_t{1} << 21}, kPageMemoryBudget);
  const std::uint32_t width = 1'000'001;
  const std::string wide = testing::kPngSignature + testing::IhdrChunk(width, 1, 8, 0) +
                           testing::IdatChunk(std::string(width + 1, '\0')) + testing::IendChunk();
  httplib::Client client = Client();
  const auto opened = client.Post("/api/picture?name=wide.png", wide, "application/octet-stream");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 400);
  EXPECT_NE(opened->body.find("a side above 1000000"), std::string::npos) << opened->body;
  const auto download = client.Get("/api/filtered.png");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body.substr(0, 8), testing::kPngSignature);
}

// A port another server listens on is an error; port 0 finds a free one.
TEST_F(PreviewServerTest, RefusesABusyPort) {
  ModuleFilter filter(KESTRUNE_MODULE_PATH, 1);
  PreviewServer second(filter, MakeChart(8, 8), "", DecodeLimits{1 << 16});
  try {
    second.Bind("127.0.0.1", port_);
    ADD_FAILURE() << "bound a port in use";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find("the port is taken"), std::string::npos) << error.what();
  }
  EXPECT_GT(second.Bind("127.0.0.1", 0), 0);
}

// A request's head is bounded by its lines as well as its bytes, and a
// body by the upload limit on every route: a few short lines too many, or
// a move carrying one byte more than an upload may, are refused and change
// nothing.
TEST_F(PreviewServerTest, BoundsHeadLinesAndEveryRoutesBody) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "X-Line-" + std::to_string(i) + ": x\r\n";
  const std::string answer = AnswerOf(
      RawRequest("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + Cookie() + "\r\n" + lines + "\r\n"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer;

  httplib::Client client = Client();
  const auto moved =
      client.Post("/api/slider?index=0&value=7", std::string(kUploadLimit + 1, 'x'), "application/octet-stream");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 413);
  EXPECT_EQ(Sliders(client.Get("/api/state")->body),
            (std::array<std::int32_t, 9>{5, 5, 5, 100, 100, 100, 100, 100, 100}));
}

// At most two pictures are decoded at once: three sent together find one
// of them busy (503) whenever their decodes overlap, which rounds of three
// bring about; the budget holds all three, so only the decoding bound
// refuses.
TEST_F(PreviewServerTest, DecodesAtMostTwoPicturesAtOnce) {
  Stop();
  Start(DecodeLimits{std::int64_t{1} << 25}, kPageMemoryBudget);
  // 4096 x 4096 grey, all black: 16 KB sent, 16 M pixels decoded.
  const std::string picture = testing::kPngSignature + testing::IhdrChunk(4096, 4096, 8, 0) +
                              testing::IdatChunk(std::string(std::size_t{4096} * 4097, '\0')) + testing::IendChunk();
  bool busy = false;
  for (int round = 0; round < 20 && !busy; ++round) {
    std::array<int, 3> statuses{};
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      senders.emplace_back([&, i] {
        httplib::Client client = Client();
        const auto response = client.Post("/api/picture?name=black.png", picture, "application/octet-stream");
        statuses[i] = response ? response->status : -1;
      });
    }
    for (std::thread& sender : senders) sender.join();
    for (const int status : statuses) {
      EXPECT_TRUE(status == 200 || status == 503) << status;
      busy |= status == 503;
    }
  }
  EXPECT_TRUE(busy) << "three pictures were decoded at once";
}

// Moves from several clients at once take turns with each other and with
// the frames sent meanwhile (ThreadSanitizer sees any that do not); the
// picture then is what the module makes with the sliders as they ended.
TEST_F(PreviewServerTest, MovesFromSeveralClientsTakeTurns) {
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client client = Client();
      for (int i = 0; i < 10; ++i) {
        const std::string path =
            t == 3 ? "/api/frame"
                   : "/api/slider?index=" + std::to_string(t * 3) + "&value=" + std::to_string(2 + (i * 7 + t) % 50);
        const auto response = t == 3 ? client.Get(path.c_str()) : client.Post(path.c_str());
        if (!response || response->status != 200) ++failures;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  httplib::Client client = Client();
  const UnpackedPageFrame frame = Frame(client, "GET", "/api/frame");
  EXPECT_TRUE(frame.rgba == Expected(MakeChart(96, 64), Sliders(frame.json)));
}

// The connection bounds, on a server of their own with a short whole-request
// time: a body trickled a byte at a time, each within the stall time, is cut
// off by the whole request's time rather than read to its end, and the
// connection ends with its answer (what follows would be the rest of the
// body, never a request).
TEST(GuardedHttp, BoundsATrickledBodyByTheWholeRequestsTime) {
  ConnectionLimits limits;
  limits.request_time = std::chrono::milliseconds{1000};
  limits.stall_time = std::chrono::milliseconds{5000};
  GuardedHttpServer server(limits);
  constexpr std::size_t kLength = 100;
  std::atomic<std::size_t> received{0};
  server.Post("/sink",
              [&](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& read_body) {
                read_body([&](const char*, std::size_t size) {
                  received += size;
                  return true;
                });
                response.set_content(std::to_string(received.load()), "text/plain");
              });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head =
      "POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
  ASSERT_EQ(::send(sock, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // A byte every 100 ms until the server answers or closes.
  std::string answer;
  for (std::size_t sent = 0; sent < kLength; ++sent) {
    if (::send(sock, "x", 1, MSG_NOSIGNAL) != 1) break;
    pollfd entry{sock, POLLIN, 0};
    if (::poll(&entry, 1, 100) > 0) break;
  }
  // The answer's head, or the connection's end.
  char buffer[512];
  for (ssize_t got; answer.find("\r\n\r\n") == std::string::npos && (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  const std::string next = "POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  static_cast<void>(::send(sock, next.data(), next.size(), MSG_NOSIGNAL));
  std::string after;
  for (ssize_t got; (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;)
    after.append(buffer, static_cast<std::size_t>(got));
  ::close(sock);
  EXPECT_LT(received, kLength) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_EQ(after.find("HTTP/1.1"), std::string::npos) << after;
  server.stop();
  serving.join();
}

// A connection beyond the limit is answered 503 without being read, and
// lingers while its client still sends: a client that sends its whole
// request (head and a body of 1 MiB) before it reads gets the 503, not a
// reset connection.
TEST(GuardedHttp, AConnectionBeyondTheLimitReadsItsRefusal) {
  ConnectionLimits limits;
  limits.max_connections = 1;
  GuardedHttpServer server(limits);
  server.Post("/sink",
              [](const httplib::Request&, httplib::Response& response) { response.set_content("read", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const auto connect_to_server = [&] {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return sock;
  };
  // The one connection allowed, held by a head that never ends.
  const int holding = connect_to_server();
  const std::string partial = "POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(holding, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));

  const int refused = connect_to_server();
  const std::string body(std::size_t{1} << 20, 'x');
  const std::string request =
      "POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(refused, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "the connection was reset while its request was sent: " << std::strerror(errno);
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = ::recv(refused, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer << " " << std::strerror(errno);
  ::close(refused);
  ::close(holding);
  server.stop();
  serving.join();
}

// --- clips -------------------------------------------------------------------

// Every frame of the clip in RGB, decoded from its start (the reference a
// seek must equal).
std::vector<RgbImage> DecodeFrames(const std::string& path) {
  std::vector<RgbImage> frames;
  for (testing::DecodedFrame& frame : testing::DecodeAll(path).frames) frames.push_back(std::move(frame.rgb));
  return frames;
}

std::vector<std::uint8_t> Rgba(const RgbImage& image) {
  std::vector<std::uint8_t> rgba(image.pixel_count() * 4, 255);
  for (std::size_t i = 0; i < image.pixel_count(); ++i) std::copy_n(&image.pixels[i * 3], 3, &rgba[i * 4]);
  return rgba;
}

// The server showing a clip made by ffmpeg: 48 frames of testsrc2 at 24 fps,
// H.264 with a key frame every 12 and two B-frames (presentation order is
// not decoding order), named in Japanese.
class PreviewClipTest : public PreviewServerTest {
 protected:
  static constexpr std::int64_t kFrames = 48;
  void SetUp() override {
    if (!testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (tools/install-deps.sh tests)";
    av_log_set_level(AV_LOG_QUIET);
    clip_ = Make("夕焼け.mp4",
                 "-f lavfi -i testsrc2=size=64x48:rate=24 -frames:v 48 -c:v libx264 -g 12 -bf 2 "
                 "-pix_fmt yuv420p");
    PreviewServerTest::SetUp();
    server_->OpenClip(clip_);
  }

  std::string Make(const std::string& name, const std::string& command) {
    return testing::MakeClip(dir_, name, command);
  }

  static nlohmann::json Json(const httplib::Result& response) { return nlohmann::json::parse(response->body); }

  // Starts an export; its id (the answer's), asserting it started.
  static std::int64_t StartExport(httplib::Client& client) {
    const auto started = client.Post("/api/export");
    EXPECT_TRUE(started);
    EXPECT_EQ(started->status, 202) << started->body;
    return started->status == 202 ? Json(started).at("id").get<std::int64_t>() : -1;
  }

  // The state of the export `id` once it has ended (or after 60 s).
  static nlohmann::json AwaitExport(httplib::Client& client, std::int64_t id) {
    nlohmann::json state;
    for (int attempt = 0; attempt < 6000; ++attempt) {
      state = Json(client.Get("/api/export"));
      if (state.at("id") == id && state.at("status") != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
  }

  testing::TempDir dir_;
  std::string clip_;
};

// A seek makes frame n the picture, at full size, whatever the order of
// seeks (across key frames, backwards, the ends): the picture is frame n of
// a reading from the start, and the answer is it filtered, with the clip's
// frame and time.
TEST_F(PreviewClipTest, SeeksMakeFrameNThePicture) {
  const std::vector<RgbImage> frames = DecodeFrames(clip_);
  ASSERT_EQ(static_cast<std::int64_t>(frames.size()), kFrames);
  httplib::Client client = Client();
  const nlohmann::json state = Json(client.Get("/api/state"));
  EXPECT_EQ(state.at("clip").at("frames"), kFrames);
  EXPECT_EQ(state.at("clip").at("frame"), 0);
  // The clip named on the command line is read by its path there, seeks
  // and moves keep it.
  EXPECT_EQ(state.at("command"), ThisProgramWord() + " --levels 5,5,5 --gamma1 100,100,100 --gamma2 100,100,100 " +
                                     clip_ + " -o 夕焼け-kestrune.mp4");
  ASSERT_EQ(client.Post("/api/settings?values=3,4,6,160,100,100,100,120,100&link=0")->status, 200);
  for (const std::int64_t n : {13, 12, 11, 47, 0, 30, 29, 31, 5}) {
    const UnpackedPageFrame frame = Frame(client, "POST", "/api/seek?frame=" + std::to_string(n));
    const nlohmann::json clip = nlohmann::json::parse(frame.json).at("clip");
    EXPECT_EQ(clip.at("frame"), n);
    EXPECT_DOUBLE_EQ(clip.at("time").get<double>(), static_cast<double>(n) / 24);
    const RgbImage& expected = frames[static_cast<std::size_t>(n)];
    const std::string original = client.Get("/api/original.rgba")->body;
    EXPECT_EQ(std::vector<std::uint8_t>(original.begin(), original.end()), Rgba(expected)) << "frame " << n;
    EXPECT_EQ(frame.rgba, Expected(expected, {3, 4, 6, 160, 100, 100, 100, 120, 100})) << "frame " << n;
  }
  const auto png = client.Get("/api/filtered.png");
  // (cpp-httplib's client percent-decodes header values.)
  EXPECT_EQ(png->get_header_value("Content-Disposition"),
            httplib::detail::decode_url("attachment; filename=\"_________-5-posterized.png\"; "
                                        "filename*=UTF-8''%E5%A4%95%E7%84%BC%E3%81%91-5-posterized.png",
                                        false));
}

// Frame numbers and playback sizes are whole numbers in range, else 400 and
// nothing changes; without a clip the clip's routes answer 409.
TEST_F(PreviewClipTest, RefusesFramesOutsideTheClipAndValuesNotWhole) {
  httplib::Client client = Client();
  ASSERT_EQ(client.Post("/api/seek?frame=7")->status, 200);
  for (const std::string frame : {"-1", "48", "1e3", " 3", "3 ", "+3", "0x10", "", "3.0", "99999999999999999999"}) {
    const auto seek = client.Post(("/api/seek?frame=" + frame).c_str());
    EXPECT_EQ(seek->status, 400) << "frame=" << frame << ": " << seek->body;
    EXPECT_EQ(client.Get(("/api/clip/frame?width=16&height=16&frame=" + frame).c_str())->status, 400) << frame;
  }
  EXPECT_EQ(Json(client.Post("/api/seek?frame=48")),
            nlohmann::json::parse(R"({"error": "frame_out_of_range", "frame": 48, "last": 47,
                                      "message": "frame 48 is outside 0..47"})"));
  for (const std::string size : {"width=0&height=16", "width=16&height=8193", "width=-4&height=16", "width=16",
                                 "width=1.5&height=16", "width=16&height=16x"}) {
    EXPECT_EQ(client.Get(("/api/clip/frame?frame=3&" + size).c_str())->status, 400) << size;
  }
  EXPECT_EQ(Json(client.Get("/api/state")).at("clip").at("frame"), 7);
  EXPECT_FALSE(Json(client.Get("/api/state")).at("picture").at("chart"));
  ASSERT_EQ(client.Post("/api/chart")->status, 200);
  EXPECT_TRUE(Json(client.Get("/api/state")).at("clip").is_null());
  // The page tells the chart by this flag, never by the name's words.
  EXPECT_TRUE(Json(client.Get("/api/state")).at("picture").at("chart"));
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/seek?frame=1"},
                                                        {"GET", "/api/clip/frame?frame=1&width=8&height=8"},
                                                        {"POST", "/api/export"}}) {
    const auto response = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str());
    EXPECT_EQ(response->status, 409) << path;
  }
}

// Playback frames fit the box asked for, keeping the clip's aspect, and are
// filtered with the settings of the moment.
TEST_F(PreviewClipTest, PlaybackFramesAreFilteredAtAReducedSize) {
  httplib::Client client = Client();
  video::ClipReader reader(clip_, DecodeLimits{});
  const RgbImage small = reader.Frame(13, 32, 32);
  ASSERT_EQ(small.width, 32);
  ASSERT_EQ(small.height, 24);
  for (const std::array<std::int32_t, 9>& sliders :
       {std::array<std::int32_t, 9>{5, 5, 5, 100, 100, 100, 100, 100, 100},
        std::array<std::int32_t, 9>{2, 3, 9, 100, 200, 100, 100, 100, 60}}) {
    std::string values;
    for (const std::int32_t v : sliders) values.append(values.empty() ? "" : ",").append(std::to_string(v));
    ASSERT_EQ(client.Post(("/api/settings?link=0&values=" + values).c_str())->status, 200);
    const auto response = client.Get("/api/clip/frame?frame=13&width=32&height=32");
    ASSERT_EQ(response->status, 200) << response->body;
    const UnpackedPageFrame frame = UnpackPageFrame(response->body);
    EXPECT_EQ(frame.width, 32);
    EXPECT_EQ(frame.height, 24);
    EXPECT_EQ(nlohmann::json::parse(frame.json).at("frame"), 13);
    EXPECT_EQ(frame.rgba, Expected(small, sliders)) << values;
  }
  EXPECT_EQ(Json(client.Get("/api/state")).at("clip").at("frame"), 0); // playback leaves the picture alone
}

// The frames the page's server keeps ahead are the reader's own, byte for
// byte, whatever the order of steps and jumps (full size through the
// caller's preparation, playback boxes as read), with their times; frames
// kept hold their bytes of the budget, none when it has no room (a frame
// asked for is decoded all the same), and give them all back at the end.
TEST_F(PreviewClipTest, FramesKeptAheadAreTheReadersWithinTheBudget) {
  const std::vector<RgbImage> frames = DecodeFrames(clip_);
  const std::size_t frame_bytes = frames[0].pixels.size();
  video::ClipReader boxed(clip_, DecodeLimits{});
  const auto same = [](const RgbImage& image) { return image; };
  for (const std::size_t capacity : {std::size_t{1} << 30, frame_bytes - 1}) {
    MemoryBudget budget(capacity);
    {
      ClipFrames kept(std::make_unique<video::ClipReader>(clip_, DecodeLimits{}), budget, same);
      for (const std::int64_t n : {0, 1, 2, 3, 2, 1, 0, 13, 12, 11, 10, 47, 30, 31, 29}) {
        const ClipFrames::Frame frame = kept.Get(n, 0, 0);
        ASSERT_NE(frame.image, nullptr) << n;
        EXPECT_EQ(frame.image->pixels, frames[static_cast<std::size_t>(n)].pixels) << "frame " << n;
        EXPECT_DOUBLE_EQ(frame.time, static_cast<double>(n) / 24) << n;
        EXPECT_EQ(budget.used(), kept.kept_bytes());
      }
      if (capacity < frame_bytes) {
        EXPECT_EQ(budget.used(), 0U);
      }
      for (const std::int64_t n : {5, 6, 7, 40}) {
        const ClipFrames::Frame frame = kept.Get(n, 32, 32);
        EXPECT_EQ(frame.image->pixels, boxed.Frame(n, 32, 32).pixels) << "playback frame " << n;
      }
      EXPECT_LE(kept.kept_bytes(), capacity);
    }
    EXPECT_EQ(budget.used(), 0U) << capacity;
  }
}

// No request waits for a frame the worker decodes when its own frame is
// kept; a request overtaken by a later one while it waits gives up at
// once; the latest is decoded next. The worker is held inside the
// preparation of a frame ahead, so each of these states is its own.
TEST_F(PreviewClipTest, KeptFramesDoNotWaitBehindADecode) {
  const std::vector<RgbImage> frames = DecodeFrames(clip_);
  MemoryBudget budget(std::size_t{1} << 30);
  std::mutex gate;
  std::condition_variable turned;
  bool hold = false;
  bool inside = false;
  const auto prepare = [&](const RgbImage& image) {
    std::unique_lock lock(gate);
    inside = true;
    turned.notify_all();
    turned.wait(lock, [&] { return !hold; });
    inside = false;
    return image;
  };
  ClipFrames kept(std::make_unique<video::ClipReader>(clip_, DecodeLimits{}), budget, prepare);
  const auto kept_frames = [&] { return kept.kept_bytes() / frames[0].pixels.size(); };
  ASSERT_NE(kept.Get(0, 0, 0).image, nullptr);
  while (kept_frames() < static_cast<std::size_t>(kAheadFrames) + 1) std::this_thread::yield();
  {
    const std::lock_guard lock(gate);
    hold = true;
  }
  ASSERT_NE(kept.Get(1, 0, 0).image, nullptr); // kept; the worker goes on to the frame after the window's last
  {
    std::unique_lock lock(gate);
    turned.wait(lock, [&] { return inside; });
  }
  // A guard against a hang, not a measure: each answer below needs no
  // decode, so it comes at once or never.
  constexpr auto kNever = std::chrono::seconds(30);
  auto step = std::async(std::launch::async, [&] { return kept.Get(2, 0, 0); });
  ASSERT_EQ(step.wait_for(kNever), std::future_status::ready) << "a kept frame waited behind a decode";
  EXPECT_EQ(step.get().image->pixels, frames[2].pixels);
  std::atomic<int> latest{1};
  auto overtaken = std::async(std::launch::async, [&] { return kept.Get(30, 0, 0, [&] { return latest == 1; }); });
  latest = 2;
  auto later = std::async(std::launch::async, [&] { return kept.Get(31, 0, 0, [&] { return latest == 2; }); });
  ASSERT_EQ(overtaken.wait_for(kNever), std::future_status::ready) << "an overtaken request waited on";
  EXPECT_EQ(overtaken.get().image, nullptr);
  {
    const std::lock_guard lock(gate);
    hold = false;
  }
  turned.notify_all();
  const ClipFrames::Frame frame = later.get();
  ASSERT_NE(frame.image, nullptr);
  EXPECT_EQ(frame.image->pixels, frames[31].pixels);
}

// An export writes the whole clip beside it, as FilterVideo writes it with
// the settings of the moment it started (each slider as it stands, though
// the box is ticked; a move after the start changes nothing), under
// "<stem>-kestrune.mp4", then the next free name, never over a file nor
// through a link; the download is the file under its UTF-8 name.
TEST_F(PreviewClipTest, ExportsBesideTheClipWithTheSettingsOfItsStart) {
  httplib::Client client = Client();
  ASSERT_EQ(client.Post("/api/settings?values=3,4,6,160,100,100,100,120,100&link=1")->status, 200);
  const std::int64_t first = StartExport(client);
  ASSERT_EQ(client.Post("/api/slider?index=0&value=9")->status, 200);
  nlohmann::json state = AwaitExport(client, first);
  ASSERT_EQ(state.at("status"), "done") << state.dump();
  EXPECT_EQ(state.at("frames"), kFrames);
  EXPECT_EQ(state.at("name"), "夕焼け-kestrune.mp4");
  const std::string exported = dir_ / "夕焼け-kestrune.mp4";

  ModuleFilter reference(KESTRUNE_MODULE_PATH, 0);
  SliderRequest settings;
  settings.values = {3, 4, 6, 160, 100, 100, 100, 120, 100};
  reference.Apply(settings);
  struct Quiet : video::VideoObserver {
    void Start(std::int64_t) override {}
    void FrameDone() override {}
    void Note(const std::string&) override {}
  } quiet;
  video::FilterVideo(reference, clip_, dir_ / "reference.mp4", {}, DecodeLimits{}, quiet);
  const std::vector<RgbImage> got = DecodeFrames(exported);
  const std::vector<RgbImage> wanted = DecodeFrames(dir_ / "reference.mp4");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].pixels, wanted[i].pixels) << "frame " << i;

  const auto download = client.Get("/api/export/file");
  ASSERT_EQ(download->status, 200);
  EXPECT_EQ(download->body, testing::ReadBytes(exported));
  EXPECT_EQ(download->get_header_value("Content-Disposition"),
            httplib::detail::decode_url("attachment; filename=\"_________-kestrune.mp4\"; "
                                        "filename*=UTF-8''%E5%A4%95%E7%84%BC%E3%81%91-kestrune.mp4",
                                        false));

  // The next free name: -2 is taken by a file of someone else's, -3 by a
  // link to nothing.
  testing::WriteBytes(dir_ / "夕焼け-kestrune-2.mp4", "not ours");
  std::filesystem::create_symlink(dir_ / "nowhere.mp4", dir_ / "夕焼け-kestrune-3.mp4");
  state = AwaitExport(client, StartExport(client));
  EXPECT_EQ(state.at("name"), "夕焼け-kestrune-4.mp4") << state.dump();
  EXPECT_EQ(testing::ReadBytes(dir_ / "夕焼け-kestrune-2.mp4"), "not ours");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere.mp4"));
  EXPECT_EQ(DecodeFrames(dir_ / "夕焼け-kestrune-4.mp4").size(), static_cast<std::size_t>(kFrames));
}

// The download sends the file the export wrote, or nothing: once its name
// is given to a link to another file or to another file renamed over it
// (another user's doing, in a folder open to all), the download is refused
// and sends none of that file's bytes.
TEST_F(PreviewClipTest, DownloadsOnlyTheFileTheExportWrote) {
  httplib::Client client = Client();
  const std::string secret = "the secret of another file";
  testing::WriteBytes(dir_ / "secret.txt", secret);
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> replacements = {
      {"a link",
       [&](const std::filesystem::path& exported) {
         std::filesystem::remove(exported);
         std::filesystem::create_symlink(dir_ / "secret.txt", exported);
       }},
      {"another file",
       [&](const std::filesystem::path& exported) {
         testing::WriteBytes(dir_ / "other.tmp", secret);
         std::filesystem::rename(dir_ / "other.tmp", exported);
       }},
  };
  for (const auto& [what, replace] : replacements) {
    const nlohmann::json state = AwaitExport(client, StartExport(client));
    ASSERT_EQ(state.at("status"), "done") << state.dump();
    const std::filesystem::path exported = dir_ / state.at("name").get<std::string>();
    const auto whole = client.Get("/api/export/file");
    ASSERT_EQ(whole->status, 200) << what;
    EXPECT_EQ(whole->body, testing::ReadBytes(exported)) << what;
    replace(exported);
    const auto download = client.Get("/api/export/file");
    ASSERT_TRUE(download) << what;
    EXPECT_EQ(download->status, 404) << what;
    EXPECT_EQ(download->body.find(secret), std::string::npos) << what;
  }
}

// Seeks on a clip of 7168 x 7168 frames (under a budget that opens them:
// the default one refuses them as needing more), from several clients at
// once, to frames late in a stretch of 12 after one key frame
// (a seek backwards decodes 9 or more frames: seconds): the state is
// answered meanwhile, each time within a second, and the storm ends on a
// frame one of them asked for. Under the sanitizers, which slow every
// answer many times over, the frames are smaller and the answers are not
// held to the second: the seeks' and the states' locking is what is
// checked there.
TEST_F(PreviewClipTest, AnswersTheStateWhileSeeksDecode) {
  Stop();
  Start(DecodeLimits{std::int64_t{1} << 26}, std::size_t{4} << 30);
  const std::string size = KESTRUNE_SANITIZED ? "640x640" : "7168x7168";
  const std::string big = Make("big.mp4", "-f lavfi -i testsrc2=size=" + size +
                                              ":rate=24 -frames:v 12 -c:v libx264 -preset ultrafast -g 100 -bf 0");
  server_->OpenClip(big);
  std::atomic<bool> storming{true};
  std::atomic<int> probes{0};
  std::vector<std::string> late;
  std::thread probe([&] {
    httplib::Client client = Client();
    if (!KESTRUNE_SANITIZED) client.set_read_timeout(1, 0);
    while (storming) {
      const auto state = client.Get("/api/state");
      if (!state || state->status != 200) late.push_back(state ? state->body : httplib::to_string(state.error()));
      ++probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::thread> seekers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    seekers.emplace_back([&, t] {
      httplib::Client client = Client();
      for (int i = 0; i < 5; ++i) {
        const auto seek = client.Post(("/api/seek?frame=" + std::to_string(11 - (t + i) % 4)).c_str());
        if (!seek || seek->status != 200) ++failures;
      }
    });
  }
  for (std::thread& seeker : seekers) seeker.join();
  storming = false;
  probe.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(probes, 0);
  EXPECT_TRUE(late.empty()) << late.size() << " of " << probes << " states not answered within 1 s: " << late[0];
  httplib::Client client = Client();
  EXPECT_GE(Json(client.Get("/api/state")).at("clip").at("frame").get<std::int64_t>(), 8);
}

// One export at a time: another is 409 while it runs; cancelled, it leaves
// no file (nor a temporary one), and there is nothing to download; the
// export after it runs to its end.
TEST_F(PreviewClipTest, OneExportAtATimeAndCancelLeavesNoFile) {
  const std::string long_clip = Make("long.mp4",
                                     "-f lavfi -i testsrc2=size=320x192:rate=25 -vf hue=s=0 -frames:v 1500 "
                                     "-c:v libx264 -preset ultrafast -crf 51");
  server_->OpenClip(long_clip);
  httplib::Client client = Client();
  EXPECT_EQ(client.Post("/api/export/cancel")->status, 409);
  const std::int64_t cancelled = StartExport(client);
  const auto second = client.Post("/api/export");
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(Json(second), nlohmann::json::parse(R"({"error": "export_running",
                                                     "message": "an export is running: wait for it or cancel it"})"));
  EXPECT_EQ(client.Post("/api/export/cancel")->status, 202);
  const nlohmann::json state = AwaitExport(client, cancelled);
  EXPECT_EQ(state.at("status"), "cancelled") << state.dump();
  EXPECT_LT(state.at("frames").get<std::int64_t>(), 1500);
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{"夕焼け.mp4", "long.mp4"}));
  EXPECT_EQ(client.Get("/api/export/file")->status, 404);

  server_->OpenClip(clip_);
  const nlohmann::json next = AwaitExport(client, StartExport(client));
  EXPECT_EQ(next.at("status"), "done") << next.dump();
  EXPECT_EQ(next.at("frames"), kFrames);
}

// A clip sent from the page goes to a private folder (mode 0700) of the
// temporary folder, not into memory, and is exported to the working
// folder; stopping the server cancels a running export (no file) and
// removes the private folder.
TEST_F(PreviewClipTest, SentClipsStayInAPrivateFolderRemovedAtTheEnd) {
  const std::string long_clip = Make("long.mp4",
                                     "-f lavfi -i testsrc2=size=320x192:rate=25 -vf hue=s=0 -frames:v 1500 "
                                     "-c:v libx264 -preset ultrafast -crf 51");
  testing::TempDir temporary;
  testing::TempDir working;
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string kept_tmpdir = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  const std::filesystem::path old_working = std::filesystem::current_path();
  std::filesystem::current_path(working.path());
  // A server started after the change, whose threads see it.
  Stop();
  Start(DecodeLimits{1 << 16}, kPageMemoryBudget);
  httplib::Client client = Client();
  const auto sent = client.Post("/api/clip?name=../sent%20clip.mp4", testing::ReadBytes(long_clip), "video/mp4");
  ASSERT_EQ(sent->status, 200) << sent->body;
  EXPECT_EQ(Json(sent).at("clip").at("name"), "sent clip.mp4");
  ASSERT_EQ(temporary.Entries().size(), 1u);
  const std::filesystem::path folder = temporary.path() / *temporary.Entries().begin();
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  const auto refused = client.Post("/api/clip?name=notes.mp4", "not a video", "video/mp4");
  EXPECT_EQ(refused->status, 400);
  // Named by the name it was sent under, never by the private file's.
  EXPECT_EQ(Json(refused).at("error"), "unreadable_clip") << refused->body;
  EXPECT_EQ(Json(refused).at("name"), "notes.mp4") << refused->body;
  EXPECT_EQ(Json(refused).at("message").get<std::string>().rfind("notes.mp4: ", 0), 0u) << refused->body;
  EXPECT_EQ(refused->body.find(folder.string()), std::string::npos) << refused->body;
  StartExport(client);
  EXPECT_EQ(Json(client.Get("/api/export")).at("name"), "sent clip-kestrune.mp4");
  Stop();
  server_.reset();
  EXPECT_TRUE(working.Entries().empty());
  EXPECT_TRUE(temporary.Entries().empty());
  std::filesystem::current_path(old_working);
  if (old_tmpdir != nullptr)
    ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  Start(DecodeLimits{1 << 16}, kPageMemoryBudget); // for TearDown
}

// The page's budget bounds clips and exports by their estimates: under a
// budget of 64 MiB a clip of 1920 x 1080 frames sent from the page is
// refused (413, clip_needs_more_memory, named as sent, never by the private
// file), and an export of the small clip shown fails as needing more
// (video_needs_more_memory, named as the page knows the clip), writing
// nothing; the default budget opens and exports both (the other tests).
TEST_F(PreviewClipTest, ClipsAndExportsStayWithinThePagesBudget) {
  const std::string hd = Make("hd.mp4", "-f lavfi -i color=c=gray:s=1920x1080 -frames:v 2 -c:v libx264");
  Stop();
  Start(DecodeLimits{}, std::size_t{64} << 20);
  server_->OpenClip(clip_);
  httplib::Client client = Client();
  const auto refused = client.Post("/api/clip?name=%E5%A4%A7.mp4", testing::ReadBytes(hd), "video/mp4");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413) << refused->body;
  const nlohmann::json refusal = Json(refused);
  EXPECT_EQ(refusal.at("error"), "clip_needs_more_memory") << refused->body;
  EXPECT_EQ(refusal.at("name"), "大.mp4") << refused->body;
  EXPECT_EQ(refusal.at("width"), 1920);
  EXPECT_EQ(refusal.at("height"), 1080);
  EXPECT_EQ(refusal.at("limit_mib"), 64);
  EXPECT_GT(refusal.at("estimate_mib").get<std::int64_t>(), 64);
  EXPECT_EQ(refusal.at("message").get<std::string>().rfind("大.mp4: frames of 1920x1080 need about ", 0), 0u)
      << refused->body;
  EXPECT_EQ(Json(client.Get("/api/state")).at("clip").at("name"), "夕焼け.mp4"); // the clip shown stays

  const nlohmann::json state = AwaitExport(client, StartExport(client));
  EXPECT_EQ(state.at("status"), "failed") << state.dump();
  const nlohmann::json& failure = state.at("failure");
  EXPECT_EQ(failure.at("error"), "video_needs_more_memory") << state.dump();
  EXPECT_EQ(failure.at("name"), "夕焼け.mp4") << state.dump();
  EXPECT_EQ(failure.at("limit_mib"), 64) << state.dump();
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{"夕焼け.mp4", "hd.mp4"}));
}

TEST(RequestGuard, TellsHostsSecretsAndOrigins) {
  struct HostCase {
    std::string address;
    std::int32_t port;
    std::string host;
    bool allowed;
  };
  for (const HostCase& c : std::vector<HostCase>{{"127.0.0.1", 8765, "localhost:9", true},
                                                 {"127.0.0.1", 8765, "evil.example:8765", false},
                                                 {"0.0.0.0", 8765, "0.0.0.0:8765", true},
                                                 {"0.0.0.0", 8765, "127.0.0.1:8765", true},
                                                 {"0.0.0.0", 8765, "evil.example:8765", false},
                                                 {"0.0.0.0", 8765, "evil.example", false},
                                                 {"192.0.2.7", 8765, "192.0.2.7:8765", true},
                                                 {"192.0.2.7", 8765, "192.0.2.7:8766", false},
                                                 {"192.0.2.7", 8765, "192.0.2.7", false},
                                                 {"192.0.2.7", 80, "192.0.2.7", true},
                                                 {"192.0.2.7", 8765, "localhost:8765", false},
                                                 {"::", 8765, "[::1]:8765", true},
                                                 {"2001:db8::7", 8765, "[2001:DB8::7]:8765", true}}) {
    EXPECT_EQ(HostNames(c.address, c.port).Allows(c.host), c.allowed) << c.address << " " << c.host;
  }
  const std::string token = NewSessionToken();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, NewSessionToken());
  EXPECT_TRUE(SameSecret(token, token));
  EXPECT_FALSE(SameSecret(token, token.substr(0, 63) + (token[63] == '0' ? '1' : '0')));
  EXPECT_FALSE(SameSecret(token, token.substr(0, 63)));
  EXPECT_EQ(CookieValue("a=1; kestrune-80=abc ;b=2", "kestrune-80"), "abc");
  EXPECT_EQ(CookieValue("xkestrune-80=abc", "kestrune-80"), "");
  struct OriginCase {
    std::string origin;
    std::string fetch_site;
    bool elsewhere;
  };
  for (const OriginCase& c : std::vector<OriginCase>{{"", "", false},
                                                     {"http://127.0.0.1:8765", "same-origin", false},
                                                     {"", "none", false},
                                                     {"http://127.0.0.1:8766", "", true},
                                                     {"https://127.0.0.1:8765", "", true},
                                                     {"", "same-site", true},
                                                     {"", "cross-site", true}}) {
    EXPECT_EQ(FromElsewhere(c.origin, c.fetch_site, "127.0.0.1:8765"), c.elsewhere) << c.origin << c.fetch_site;
  }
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
