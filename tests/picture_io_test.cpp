// Reading pictures: JPEG decoding, where a JPEG ends and its faults, a
// buffer reused picture after picture, types told apart by their first
// bytes, and inputs opened within the step deadline.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"
#include "picture/input_file.h"
#include "picture/jpeg_io.h"
#include "picture/picture_io.h"
#include "picture/png_io.h"
#include "preview_support.h"

namespace kestrune {

using picture::DecodeLimits;
using picture::DecodePicture;
using picture::JpegExtent;
using picture::JpegReader;
using picture::kDefaultMaxPixels;
using picture::kMaxPixels;
using picture::MakeImage;
using picture::PictureReader;
using picture::ReadPicture;
namespace {

using namespace preview;

using testing::Bytes;
using testing::EncodeJpeg;
using testing::MaxSampleDifference;
using testing::SmallChart;
using testing::TempDir;

TEST(JpegRead, DecodesColourAndGreyFromFilesAndMemory) {
  TempDir dir;
  const RgbImage chart = MakeChart(67, 45); // odd sizes: partial blocks at the right and bottom
  for (const bool progressive : {false, true}) {
    const std::string jpeg = EncodeJpeg(chart, false, progressive);
    testing::WriteBytes(dir / "chart.jpg", jpeg);
    const RgbImage from_file = ReadPicture(dir / "chart.jpg");
    const RgbImage from_memory = DecodePicture(Bytes(jpeg), "chart.jpg");
    EXPECT_EQ(MaxSampleDifference(from_file, from_memory), 0);
    // Quality 100 without subsampling: only the rounding of the transform.
    EXPECT_LE(MaxSampleDifference(from_file, chart), 8) << "progressive " << progressive;
  }
  const RgbImage grey = DecodePicture(Bytes(EncodeJpeg(chart, true)), "grey.jpg");
  ASSERT_FALSE(grey.has_alpha);
  for (std::size_t i = 0; i < grey.pixel_count(); ++i) {
    EXPECT_EQ(grey.pixels[i * 3], grey.pixels[i * 3 + 1]);
    EXPECT_EQ(grey.pixels[i * 3], grey.pixels[i * 3 + 2]);
  }
  // A picture of exactly the limit's size is read.
  EXPECT_EQ(DecodePicture(Bytes(EncodeJpeg(chart)), "at_limit.jpg", DecodeLimits{67 * 45}).pixel_count(), 67u * 45u);
}

// One buffer through pictures of every kind and size, as a batch worker
// reuses it: each comes out as a fresh decode, however much larger the
// buffer was, and a fault leaves it empty.
TEST(PictureRead, ReusesABufferPictureAfterPicture) {
  const RgbImage chart = SmallChart();
  RgbImage rgba = MakeImage(chart.width / 2, chart.height / 3, true);
  for (std::size_t i = 0; i < rgba.pixel_count(); ++i) {
    rgba.pixels[i * 4] = static_cast<std::uint8_t>(i);
    rgba.pixels[i * 4 + 3] = static_cast<std::uint8_t>(i * 5);
  }
  const std::vector<std::uint8_t> chart_png = EncodePng(chart);
  const std::vector<std::uint8_t> rgba_png = EncodePng(rgba);
  const std::string jpeg = EncodeJpeg(MakeChart(67, 45));
  const std::vector<std::span<const std::uint8_t>> pictures = {chart_png, rgba_png, Bytes(jpeg), chart_png, rgba_png};
  RgbImage image;
  image.pixels.assign(chart.pixel_count() * 5, 0xA5);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    PictureReader(pictures[i], "p", {}).ReadPixels(image);
    const RgbImage fresh = DecodePicture(pictures[i], "p");
    EXPECT_EQ(image.has_alpha, fresh.has_alpha) << i;
    EXPECT_EQ(image.pixels.size(), fresh.pixels.size()) << i;
    EXPECT_EQ(MaxSampleDifference(image, fresh), 0) << i;
  }
  const std::string truncated = jpeg.substr(0, jpeg.size() / 2);
  EXPECT_THROW(PictureReader(Bytes(truncated), "t", {}).ReadPixels(image), Error);
  EXPECT_TRUE(image.pixels.empty());
}

// The type comes from the first bytes, never from the name.
TEST(PictureRead, TellsTypesByTheirFirstBytes) {
  TempDir dir;
  const RgbImage chart = SmallChart();
  WritePng(dir / "really_a_png.jpg", chart);
  testing::WriteBytes(dir / "really_a_jpeg.png", EncodeJpeg(chart));
  EXPECT_EQ(MaxSampleDifference(ReadPicture(dir / "really_a_png.jpg"), chart), 0);
  EXPECT_LE(MaxSampleDifference(ReadPicture(dir / "really_a_jpeg.png"), chart), 8);
  const PictureReader header_only(dir / "really_a_jpeg.png", {});
  EXPECT_EQ(header_only.width(), chart.width);
  EXPECT_EQ(header_only.height(), chart.height);
}

// A picture ends at its EOI: every JPEG the encoder makes is measured to
// its last byte, whether its bytes come at once or one by one, and the
// bytes after it are neither read from a file (beyond one chunk) nor
// decoded.
TEST(JpegRead, StopsAtTheEndOfThePicture) {
  TempDir dir;
  const RgbImage chart = MakeChart(67, 45);
  for (const std::string& jpeg : {EncodeJpeg(chart), EncodeJpeg(chart, true), EncodeJpeg(chart, false, true)}) {
    JpegExtent at_once;
    EXPECT_EQ(at_once.Feed(Bytes(jpeg + "trailing")), jpeg.size());
    EXPECT_TRUE(at_once.ended());
    JpegExtent one_by_one;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < jpeg.size() + 4; ++i)
      taken += one_by_one.Feed(Bytes(std::string(1, (jpeg + "tail")[i])));
    EXPECT_EQ(taken, jpeg.size());
    JpegExtent cut; // a picture cut short takes every byte it has
    EXPECT_EQ(cut.Feed(Bytes(jpeg.substr(0, jpeg.size() - 1))), jpeg.size() - 1);
    EXPECT_FALSE(cut.ended());

    testing::WriteBytes(dir / "trailing.jpg", jpeg + std::string(1 << 20, '\xFF'));
    const JpegReader reader(dir / "trailing.jpg", {});
    EXPECT_EQ(reader.held_bytes(), jpeg.size());
    EXPECT_EQ(MaxSampleDifference(ReadPicture(dir / "trailing.jpg"), DecodePicture(Bytes(jpeg), "j")), 0);
  }
}

struct JpegFault {
  std::string name;
  std::string bytes;
  std::string message;
  std::int64_t max_pixels = kDefaultMaxPixels;
};

// A JPEG whose header claims `width` x `height`: a real one's SOF0 sides
// rewritten.
std::string ClaimingJpeg(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = EncodeJpeg(MakeChart(16, 16));
  const std::size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) throw std::runtime_error("no SOF0");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

class PictureFaults : public ::testing::TestWithParam<JpegFault> {};

// Each fault is the tool's own message, before any large allocation.
TEST_P(PictureFaults, NameTheFault) {
  const JpegFault& c = GetParam();
  try {
    DecodePicture(Bytes(c.bytes), "in.jpg", DecodeLimits{c.max_pixels});
    FAIL() << "no fault";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find("in.jpg: " + c.message), std::string::npos) << error.what();
  }
}

std::vector<JpegFault> JpegFaults() {
  const std::string good = EncodeJpeg(MakeChart(64, 64));
  std::string corrupt = good;
  for (std::size_t i = good.find("\xFF\xDA") + 2; i < good.size() - 2; i += 7) corrupt[i] = '\xFF';
  return {
      {"Empty", "", "not a PNG or JPEG file"},
      {"Text", "hello, not a picture\n", "not a PNG or JPEG file"},
      {"SoiOnly", "\xFF\xD8\xFF", "corrupt JPEG data"},
      {"HeaderOnly", good.substr(0, good.find("\xFF\xDA")), "corrupt JPEG data"},
      {"Truncated", good.substr(0, good.size() * 2 / 3), "truncated JPEG: the data ends early"},
      {"CorruptScan", corrupt, "corrupt JPEG data"},
      {"AboveTheLimit", good, "picture claims 64x64 pixels, above the limit 4095", 4095},
      {"HugeClaimFromFewBytes", ClaimingJpeg(16000, 16000), "picture claims 16000x16000 pixels from only", kMaxPixels},
      // Bytes after EOI back no claim.
      {"ClaimBackedOnlyByTrailingBytes", ClaimingJpeg(4096, 4096) + std::string(8192, '\0'),
       "picture claims 4096x4096 pixels from only", kMaxPixels},
      // Claims whose products leave 32 bits (the decoder takes sides up to
      // 65500): width x height above INT32_MAX,
      // and x 3 samples above UINT32_MAX.
      {"PixelsAboveInt32", ClaimingJpeg(65500, 65500), "picture claims 65500x65500 pixels, above the limit 268435456",
       kMaxPixels},
      {"SamplesAboveUint32", ClaimingJpeg(65500, 21858), "picture claims 65500x21858 pixels, above the limit 268435456",
       kMaxPixels},
  };
}

INSTANTIATE_TEST_SUITE_P(Jpeg, PictureFaults, ::testing::ValuesIn(JpegFaults()),
                         [](const auto& param_info) { return param_info.param.name; });

// Opening a FIFO waits for its writer no longer than it is told: a FIFO
// nothing writes to is refused with the code input_not_written and its
// path; one a program holds open for writing (a pipe such as /dev/stdin or
// <(command)) opens at once and its reads wait for the bytes, as they
// always did; one whose writer came, wrote and left gives the bytes.
TEST(InputFile, FifoWaitsForItsWriterNoLongerThanAsked) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  try {
    picture::OpenInput(path, std::chrono::milliseconds(0));
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), "input_not_written");
    EXPECT_EQ(error.params(), (ErrorParams{{"path", path}, {"seconds", std::int64_t{0}}}));
    EXPECT_EQ(std::string(error.what()), path + ": no program wrote to this FIFO within 0 s");
  }

  // A writer that holds the FIFO open and writes only once it is read.
  const int keep_open = open(path.c_str(), O_RDONLY | O_NONBLOCK); // lets the writer open without waiting
  const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  close(keep_open);
  {
    const picture::InputFile file = picture::OpenInput(path, std::chrono::milliseconds(0));
    ASSERT_EQ(write(writer, "late", 4), 4);
    close(writer);
    char got[8] = {};
    EXPECT_EQ(std::fread(got, 1, sizeof got, file.get()), 4u);
    EXPECT_EQ(std::string(got), "late");
  }

  // A writer that wrote and left before the FIFO was opened for reading:
  // the bytes wait in the pipe only while some reader holds it.
  const int holder = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  const int early = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(early, 0);
  ASSERT_EQ(write(early, "early", 5), 5);
  close(early);
  {
    const picture::InputFile file = picture::OpenInput(path, std::chrono::milliseconds(0));
    close(holder);
    char got[8] = {};
    EXPECT_EQ(std::fread(got, 1, sizeof got, file.get()), 5u);
    EXPECT_EQ(std::string(got), "early");
  }
}

} // namespace
} // namespace kestrune
