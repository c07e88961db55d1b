// PNG reading and writing.
#include <png.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "errors/error.h"
#include "picture/png_io.h"
#include "preview_support.h"

namespace kestrune {

using picture::DecodeLimits;
using picture::DecodePng;
using picture::kMaxPixels;
using picture::MakeImage;
using picture::PngReader;
using picture::PngWriter;
using picture::ReadPng;
namespace {

using namespace preview;

using testing::kPngSignature;
using testing::TempDir;

// Writes a fixture through libpng's simplified API, which picks the file's
// colour type and bit depth from `format` (a colour map of two entries gives
// a 1-bit palette).
void WriteFixture(const std::string& path, png_uint_32 format, int width, int height, const void* samples,
                  const void* colour_map = nullptr, png_uint_32 colour_map_entries = 0) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.format = format;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.colormap_entries = colour_map_entries;
  ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, samples, 0, colour_map), 0) << image.message;
}

std::vector<std::uint8_t> Pixel(const RgbImage& image, int x, int row) {
  return {image.at(x, row), image.at(x, row) + image.channels()};
}

using Samples = std::vector<std::uint8_t>;

TEST(PngRead, ExpandsEveryKindOfPictureToEightBitRgbOrRgba) {
  TempDir dir;
  const std::uint8_t grey[] = {0, 77, 255};
  WriteFixture(dir / "grey.png", PNG_FORMAT_GRAY, 3, 1, grey);
  const std::uint8_t grey_alpha[] = {10, 0, 200, 128};
  WriteFixture(dir / "grey_alpha.png", PNG_FORMAT_GA, 2, 1, grey_alpha);
  const std::uint8_t rgb[] = {1, 2, 3, 250, 128, 0};
  WriteFixture(dir / "rgb.png", PNG_FORMAT_RGB, 2, 1, rgb);
  const std::uint8_t rgba[] = {1, 2, 3, 4, 250, 128, 0, 255};
  WriteFixture(dir / "rgba.png", PNG_FORMAT_RGBA, 2, 1, rgba);
  // 16-bit samples scale to v / 257, rounded: 257k -> k, 257k + 100 -> k, 257k + 150 -> k + 1.
  const std::uint16_t rgb16[] = {0, 257 * 10, 65535, 257 * 40 + 100, 257 * 40 + 150, 257 * 200};
  WriteFixture(dir / "rgb16.png", PNG_FORMAT_LINEAR_RGB, 2, 1, rgb16);
  const std::uint16_t grey16[] = {257 * 99};
  WriteFixture(dir / "grey16.png", PNG_FORMAT_LINEAR_Y, 1, 1, grey16);
  // A 1-bit palette, and an 8-bit one whose transparency becomes alpha.
  const std::uint8_t two_colours[] = {200, 10, 10, 10, 10, 200};
  const std::uint8_t indices[] = {1, 0, 1};
  WriteFixture(dir / "palette1.png", PNG_FORMAT_RGB_COLORMAP, 3, 1, indices, two_colours, 2);
  std::vector<std::uint8_t> many_colours(4 * 40, 0);
  many_colours[4 * 33 + 0] = 90, many_colours[4 * 33 + 1] = 60, many_colours[4 * 33 + 2] = 30,
                        many_colours[4 * 33 + 3] = 70;
  const std::uint8_t index33[] = {33};
  WriteFixture(dir / "palette_alpha.png", PNG_FORMAT_RGBA_COLORMAP, 1, 1, index33, many_colours.data(), 40);

  struct Expected {
    std::string file;
    bool has_alpha;
    std::vector<Samples> pixels;
  };
  const Expected cases[] = {
      {"grey.png", false, {{0, 0, 0}, {77, 77, 77}, {255, 255, 255}}},
      {"grey_alpha.png", true, {{10, 10, 10, 0}, {200, 200, 200, 128}}},
      {"rgb.png", false, {{1, 2, 3}, {250, 128, 0}}},
      {"rgba.png", true, {{1, 2, 3, 4}, {250, 128, 0, 255}}},
      {"rgb16.png", false, {{0, 10, 255}, {40, 41, 200}}},
      {"grey16.png", false, {{99, 99, 99}}},
      {"palette1.png", false, {{10, 10, 200}, {200, 10, 10}, {10, 10, 200}}},
      {"palette_alpha.png", true, {{90, 60, 30, 70}}},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.file);
    const RgbImage image = ReadPng(dir / c.file);
    EXPECT_EQ(image.has_alpha, c.has_alpha);
    ASSERT_EQ(image.width, static_cast<int>(c.pixels.size()));
    ASSERT_EQ(image.height, 1);
    for (std::size_t x = 0; x < c.pixels.size(); ++x) EXPECT_EQ(Pixel(image, static_cast<int>(x), 0), c.pixels[x]) << x;
  }
}

// A picture of `values` distinct values per channel (`values` at most 256),
// spread at random over its samples.
RgbImage PictureOfValues(std::int32_t width, std::int32_t height, bool alpha, int values, std::uint32_t seed) {
  RgbImage image = MakeImage(width, height, alpha);
  std::mt19937 random(seed);
  for (std::uint8_t& sample : image.pixels)
    sample = static_cast<std::uint8_t>(random() % static_cast<unsigned>(values));
  return image;
}

// The filter type byte of each row of a PNG file written by PngWriter (8-bit
// RGB or RGBA, not interlaced), read from its inflated IDAT chunks; the
// number of IDAT chunks in `idat_chunks`.
std::vector<int> RowFilters(const std::string& png, std::size_t& idat_chunks) {
  const auto word = [&](std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(png[at])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(png[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(png[at + 2])} << 8 |
           std::uint32_t{static_cast<std::uint8_t>(png[at + 3])};
  };
  const std::uint32_t width = word(16);
  const std::uint32_t height = word(20);
  const std::size_t row_bytes = std::size_t{width} * (png[25] == 6 ? 4 : 3) + 1;
  std::string deflated;
  idat_chunks = 0;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = word(at);
    if (png.compare(at + 4, 4, "IDAT") == 0) {
      deflated += png.substr(at + 8, length);
      ++idat_chunks;
    }
    at += 12 + std::size_t{length};
  }
  std::vector<std::uint8_t> rows(row_bytes * height);
  uLongf size = static_cast<uLongf>(rows.size());
  EXPECT_EQ(uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(deflated.data()),
                       static_cast<uLong>(deflated.size())),
            Z_OK);
  std::vector<int> filters;
  for (std::size_t row = 0; row < height; ++row) filters.push_back(rows[row * row_bytes]);
  return filters;
}

// One writer, reused: pictures larger and smaller than the last, with and
// without alpha, come back sample for sample, however they are filtered,
// from a file and from memory; a stream larger than one IDAT chunk (1 MiB)
// is split.
TEST(PngWrite, RoundTripsRgbAndRgbaUnchanged) {
  TempDir dir;
  struct Case {
    std::int32_t width, height;
    bool alpha;
    int values; // per channel: 64 or fewer are filtered with None, more with Paeth
  };
  const Case cases[] = {
      {700, 600, false, 256}, {7, 5, false, 256},  {1, 1, true, 256},     {1, 9, false, 256},
      {9, 1, true, 200},      {300, 200, true, 4}, {640, 480, true, 256}, {64, 64, false, 64},
  };
  PngWriter writer;
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.alpha ? " RGBA" : " RGB") + ", " +
                 std::to_string(c.values) + " values");
    const RgbImage image = PictureOfValues(c.width, c.height, c.alpha, c.values, seed++);
    writer.Write(dir / "out.png", image);
    EXPECT_EQ(testing::MaxSampleDifference(image, ReadPng(dir / "out.png")), 0);
    const std::vector<std::uint8_t> bytes = writer.Encode(image);
    EXPECT_EQ(testing::MaxSampleDifference(image, DecodePng(bytes, "memory")), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), testing::ReadBytes(dir / "out.png"));
  }
  std::size_t idat_chunks = 0;
  RowFilters(testing::ReadBytes(dir / "out.png"), idat_chunks);
  EXPECT_EQ(idat_chunks, 1u);
  WritePng(dir / "out.png", PictureOfValues(700, 600, false, 256, 99)); // 1.26 MB of noise
  RowFilters(testing::ReadBytes(dir / "out.png"), idat_chunks);
  EXPECT_EQ(idat_chunks, 2u);
  EXPECT_EQ(dir.Entries(), (std::set<std::string>{"out.png"}));
}

// Posterized pictures (each channel with at most 64 values) are stored
// unfiltered, which deflates best for them; any other picture is filtered
// with Paeth on every row.
TEST(PngWrite, FiltersPosterizedPicturesWithNoneAndOthersWithPaeth) {
  struct Case {
    RgbImage image;
    int filter;
  };
  RgbImage blue_ramp = MakeImage(256, 8, false); // 256 values of blue, red and green 0
  for (std::int32_t x = 0; x < 256; ++x) {
    for (std::int32_t row = 0; row < 8; ++row) blue_ramp.at(x, row)[2] = static_cast<std::uint8_t>(x);
  }
  const Case cases[] = {
      {PictureOfValues(64, 64, false, 4, 1), 0},
      {PictureOfValues(64, 64, true, 64, 2), 0},
      {PictureOfValues(64, 64, false, 65, 3), 4},
      {PictureOfValues(64, 64, true, 256, 4), 4},
      {std::move(blue_ramp), 4},
  };
  for (const Case& c : cases) {
    std::size_t idat_chunks = 0;
    const std::vector<std::uint8_t> bytes = EncodePng(c.image);
    const std::vector<int> filters = RowFilters(std::string(bytes.begin(), bytes.end()), idat_chunks);
    EXPECT_EQ(filters, std::vector<int>(static_cast<std::size_t>(c.image.height), c.filter))
        << c.image.width << "x" << c.image.height;
  }
}

// Every fault names the file and says what is wrong with it, whether the
// PNG comes from a file or from memory.
TEST(PngRead, RefusesBadFilesNamingTheFileAndTheFault) {
  TempDir dir;
  WritePng(dir / "good.png", testing::SmallChart());
  const std::string good = testing::ReadBytes(dir / "good.png");
  ASSERT_GT(good.size(), 200u);
  std::string bad_crc = good;
  bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0x55); // a byte of IHDR's CRC

  struct Case {
    std::string name;
    std::string bytes;
    std::string fault; // from a file; from memory "file" reads "data"
    std::int64_t max_pixels = DecodeLimits{}.max_pixels;
  };
  const Case cases[] = {
      {"text.png", "hello, this is not a picture\n", "not a PNG file"},
      {"empty.png", "", "not a PNG file"},
      {"signature_only.png", good.substr(0, 8), "truncated PNG: the file ends early"},
      {"half.png", good.substr(0, good.size() / 2), "truncated PNG: the file ends early"},
      {"no_end.png", good.substr(0, good.size() - 12), "truncated PNG: the file ends early"}, // without IEND
      {"bad_crc.png", bad_crc, "corrupt PNG data (IHDR: CRC error)"},
      {"bad_filter.png", testing::BadFilterPng(), "corrupt PNG data (bad adaptive filter value)"},
      {"huge.png", testing::HugeClaimPng(), "picture claims 16384x16384 pixels, above the limit 67108864"},
      {"huge_allowed.png", testing::HugeClaimPng(), "truncated PNG: the image data ends early", kMaxPixels},
      {"huge_small_limit.png", testing::HugeClaimPng(), "picture claims 16384x16384 pixels, above the limit 1000",
       1000},
      // A side alone above the limit: libpng's user limit stops it in IHDR.
      {"one_long_row.png", kPngSignature + testing::IhdrChunk(100000000, 1, 8, 2) + testing::IendChunk(),
       "picture claims 100000000x1 pixels, a side above 1000000, the longest a PNG is written with"},
      {"long_row_allowed_pixels.png", kPngSignature + testing::IhdrChunk(1000001, 1, 8, 2) + testing::IendChunk(),
       "picture claims 1000001x1 pixels, a side above 1000000, the longest a PNG is written with", kMaxPixels},
      {"tall_column.png", kPngSignature + testing::IhdrChunk(1, 2147483647, 8, 0) + testing::IendChunk(),
       "picture claims 1x2147483647 pixels, a side above 1000000, the longest a PNG is written with", kMaxPixels},
      // Claims whose products wrap in 32 bits: width x height to 32704 and
      // to 0, width x height x 4 channels to 0, and x 2 bytes (16-bit RGBA)
      // to 2^31 (negative as int32), which is within the pixel limit and
      // must fail on its data, not on an allocation.
      {"pixels_wrap.png", testing::HugeClaimPng(1000000, 4295, 8, 2),
       "picture claims 1000000x4295 pixels, above the limit 268435456", kMaxPixels},
      {"pixels_wrap_to_zero.png", testing::HugeClaimPng(65536, 65536, 8, 6),
       "picture claims 65536x65536 pixels, above the limit 268435456", kMaxPixels},
      {"samples_wrap_to_zero.png", testing::HugeClaimPng(32768, 32768, 8, 6),
       "picture claims 32768x32768 pixels, above the limit 268435456", kMaxPixels},
      {"bytes_wrap_int32.png", testing::HugeClaimPng(16384, 16384, 16, 6), "truncated PNG: the image data ends early",
       kMaxPixels},
      {"oversized_chunk.png", testing::OversizedChunkPng(), "truncated PNG: the file ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteBytes(dir / c.name, c.bytes);
    const DecodeLimits limits{c.max_pixels};
    try {
      ReadPng(dir / c.name, limits);
      ADD_FAILURE() << "read from the file";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), dir / c.name + ": " + c.fault);
    }
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    std::string from_memory = c.fault;
    if (const auto at = from_memory.find("the file ends"); at != std::string::npos)
      from_memory.replace(at + 4, 4, "data");
    try {
      DecodePng(bytes, "memory", limits);
      ADD_FAILURE() << "read from memory";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), "memory: " + from_memory);
    }
  }

  std::filesystem::create_directory(dir / "folder.png");
  const std::pair<std::string, std::string> unreadable[] = {
      {"missing.png", "cannot open: No such file or directory"},
      {"folder.png", "cannot read: Is a directory"},
  };
  for (const auto& [file, fault] : unreadable) {
    try {
      ReadPng(dir / file);
      ADD_FAILURE() << file << " was read";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), dir / file + ": " + fault);
    }
  }
}

// An interlaced picture (Adam7, seven passes over rows allocated as the
// first pass arrives) reads as the same samples as a plain one.
TEST(PngRead, ReadsInterlacedPictures) {
  std::string rows;
  for (int y = 0; y < 11; ++y) {
    rows += '\0';
    for (int x = 0; x < 13; ++x)
      rows += {static_cast<char>(x * 19), static_cast<char>(y * 23), static_cast<char>(x ^ y)};
  }
  // Adam7 passes of a 13 x 11 picture, each row with filter byte 0.
  const int starts[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
  const int steps[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
  std::string passes;
  for (int pass = 0; pass < 7; ++pass) {
    for (int y = starts[pass][1]; y < 11; y += steps[pass][1]) {
      if (starts[pass][0] >= 13) break;
      passes += '\0';
      for (int x = starts[pass][0]; x < 13; x += steps[pass][0])
        passes.append(rows, static_cast<std::size_t>(y * 40 + 1 + x * 3), 3);
    }
  }
  const auto decode = [](const std::string& png) {
    return DecodePng({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}, "memory");
  };
  const RgbImage plain =
      decode(kPngSignature + testing::IhdrChunk(13, 11, 8, 2) + testing::IdatChunk(rows) + testing::IendChunk());
  const RgbImage interlaced =
      decode(kPngSignature + testing::IhdrChunk(13, 11, 8, 2, 1) + testing::IdatChunk(passes) + testing::IendChunk());
  ASSERT_EQ(plain.width, 13);
  EXPECT_EQ(plain.at(12, 10)[0], 12 * 19);
  EXPECT_EQ(testing::MaxSampleDifference(plain, interlaced), 0);
  // Rows are allocated as they come, never one beyond the picture.
  EXPECT_EQ(plain.pixels.capacity(), plain.pixels.size());
  EXPECT_EQ(interlaced.pixels.capacity(), interlaced.pixels.size());
  // Into a reused buffer that holds other samples: every pass writes its own.
  RgbImage reused;
  reused.pixels.assign(13 * 11 * 4, 0xA5);
  const std::string png =
      kPngSignature + testing::IhdrChunk(13, 11, 8, 2, 1) + testing::IdatChunk(passes) + testing::IendChunk();
  PngReader({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}, "memory", {}).ReadPixels(reused);
  EXPECT_EQ(reused.pixels.size(), plain.pixels.size());
  EXPECT_EQ(testing::MaxSampleDifference(plain, reused), 0);
}

} // namespace
} // namespace kestrune
