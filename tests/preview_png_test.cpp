// PNG reading and writing, and all-or-nothing output files.
#include <png.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "preview_support.h"
#include "tools/preview/output_file.h"
#include "tools/preview/png_io.h"

namespace kestrune {
namespace {

using namespace preview;

using testing::TempDir;

// Writes a fixture through libpng's simplified API, which picks the file's
// colour type and bit depth from `format` (a colour map of two entries gives
// a 1-bit palette).
void WriteFixture(const std::string& path, png_uint_32 format, int width, int height, const void* samples,
                  const void* colour_map = nullptr, png_uint_32 colour_map_entries = 0) {
  // Zero-initialising the png_image before setting its fields leaves every other member of the
  // simplified API's control structure at zero, including opaque and flags.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.format = format;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.colormap_entries = colour_map_entries;
  // A row stride of 0 lets libpng take the row length from width and format. The ASSERT returns
  // from this void helper on failure, so a test whose fixture fails stops its writes there, and
  // the message libpng left in the image is printed.
  ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, samples, 0, colour_map), 0) << image.message;
}

std::vector<std::uint8_t> Pixel(const RgbImage& image, int x, int row) {
  // `at` yields a pointer to the pixel's first sample, so the copy takes channels() bytes: 3 for
  // RGB, 4 for RGBA.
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
  // Forty RGBA entries of 4 bytes each are more than a 4-bit index can address (16), so the
  // indices are written 8 bits deep; only entry 33 is non-zero.
  std::vector<std::uint8_t> many_colours(4 * 40, 0);
  // The comma operator chains the four assignments into one statement, setting R, G, B and A of
  // entry 33.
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
    // Every fixture is a single row, so its width equals the number of expected pixels.
    ASSERT_EQ(image.width, static_cast<int>(c.pixels.size()));
    ASSERT_EQ(image.height, 1);
    for (std::size_t x = 0; x < c.pixels.size(); ++x) EXPECT_EQ(Pixel(image, static_cast<int>(x), 0), c.pixels[x]) << x;
  }
}

TEST(PngWrite, RoundTripsRgbAndRgbaUnchanged) {
  TempDir dir;
  for (bool alpha : {false, true}) {
    RgbImage image = MakeImage(7, 5, alpha);
    // Samples wrap modulo 256, for example i = 7 gives 270 and stores 14, so neighbouring samples
    // differ and a swapped channel or row would show.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
    WritePng(dir / "out.png", image);
    const RgbImage back = ReadPng(dir / "out.png");
    EXPECT_EQ(testing::MaxSampleDifference(image, back), 0) << "alpha " << alpha;
  }
  // The second pass overwrote the first file, and no temporary file is left beside it.
  EXPECT_EQ(dir.Entries(), (std::set<std::string>{"out.png"}));
}

// Every fault names the file and says what is wrong with it.
TEST(PngRead, RefusesBadFilesNamingTheFileAndTheFault) {
  TempDir dir;
  WritePng(dir / "good.png", testing::SmallChart());
  const std::string good = testing::ReadBytes(dir / "good.png");
  // The file must reach byte 29 for the CRC flip, and its half must lie past the 8-byte signature
  // so that half.png differs from signature_only.png.
  ASSERT_GT(good.size(), 200u);
  testing::WriteBytes(dir / "text.png", "hello, this is not a picture\n");
  testing::WriteBytes(dir / "empty.png", "");
  testing::WriteBytes(dir / "signature_only.png", good.substr(0, 8));
  testing::WriteBytes(dir / "half.png", good.substr(0, good.size() / 2));
  // IEND has a 4-byte length, a 4-byte type, no data and a 4-byte CRC: 12 bytes.
  testing::WriteBytes(dir / "no_end.png", good.substr(0, good.size() - 12)); // without its IEND chunk
  std::string bad_crc = good;
  // The 8-byte signature, IHDR's 4-byte length, 4-byte type and 13 data bytes come to 29, so byte
  // 29 is the CRC's first.
  bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0x55); // a byte of IHDR's CRC
  testing::WriteBytes(dir / "bad_crc.png", bad_crc);
  std::filesystem::create_directory(dir / "folder.png");

  // Opening a directory succeeds and only reading it fails, so folder.png fails at the read stage
  // rather than the open.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.png", "cannot open: No such file or directory"},
      {"folder.png", "cannot read: Is a directory"},
      {"text.png", "not a PNG file"},
      {"empty.png", "not a PNG file"},
      {"signature_only.png", "truncated PNG: the file ends early"},
      {"half.png", "truncated PNG: the file ends early"},
      {"no_end.png", "truncated PNG: the file ends early"},
      {"bad_crc.png", "IHDR: CRC error"},
  };
  for (const auto& [file, fault] : cases) {
    try {
      ReadPng(dir / file);
      ADD_FAILURE() << file << " was read";
    } catch (const PreviewError& error) {
      // Each message is the full path, ": ", then the fault, with the strerror text where a system
      // call failed.
      EXPECT_EQ(std::string(error.what()), dir / file + ": " + fault);
    }
  }
}

TEST(OutputFile, AppearsOnlyWhenCommitted) {
  TempDir dir;
  {
    OutputFile abandoned(dir / "abandoned.bin");
    std::fputs("partial", abandoned.stream());
    // While uncommitted, the output lives under another name, so the final name is not yet in the
    // folder.
    EXPECT_EQ(dir.Entries().size(), 1u); // the temporary file, hidden
    EXPECT_EQ(dir.Entries().count("abandoned.bin"), 0u);
  }
  // Leaving scope without Commit removes the temporary file.
  EXPECT_TRUE(dir.Entries().empty());

  testing::WriteBytes(dir / "kept.bin", "old");
  OutputFile replacing(dir / "kept.bin");
  std::fputs("new", replacing.stream());
  // Until Commit, an existing file at the target keeps its old contents.
  EXPECT_EQ(testing::ReadBytes(dir / "kept.bin"), "old");
  replacing.Commit();
  // Commit puts the new bytes in place under the target name and leaves no temporary entry.
  EXPECT_EQ(testing::ReadBytes(dir / "kept.bin"), "new");
  EXPECT_EQ(dir.Entries(), (std::set<std::string>{"kept.bin"}));
}

TEST(OutputFile, RefusesAFolderThatDoesNotExist) {
  TempDir dir;
  try {
    WritePng(dir / "no/such/folder/out.png", testing::SmallChart());
    ADD_FAILURE() << "written";
  } catch (const PreviewError& error) {
    // The refusal names the requested path, then "cannot create" with the system's reason.
    EXPECT_EQ(std::string(error.what()), dir / "no/such/folder/out.png" + ": cannot create: No such file or directory");
  }
  // The failed write creates none of the missing folders and no file.
  EXPECT_TRUE(dir.Entries().empty());
}

} // namespace
} // namespace kestrune
