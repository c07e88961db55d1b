// Pictures stand upright and keep their metadata: the EXIF orientation of a
// JPEG's APP1 or a PNG's eXIf is applied on reading and written as 1, and
// EXIF, ICC profile and XMP pass from input to output in either format.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "picture/jpeg_io.h"
#include "picture/metadata.h"
#include "picture/picture_io.h"
#include "picture/png_io.h"
#include "preview_support.h"

namespace kestrune {
namespace {

using picture::CompressJpeg;
using picture::DecodeJpeg;
using picture::ExifOrientation;
using picture::MakeImage;
using picture::PictureMetadata;
using picture::ReadJpegMetadata;
using picture::ReadPicture;
using picture::RgbImage;
using testing::TempDir;

// A TIFF structure of one directory: a Make entry, then the orientation.
std::vector<std::uint8_t> ExifWithOrientation(int orientation, bool little_endian) {
  std::vector<std::uint8_t> tiff;
  auto byte = [&](unsigned v) { tiff.push_back(static_cast<std::uint8_t>(v & 0xFF)); };
  auto u16 = [&](unsigned v) {
    byte(little_endian ? v : v >> 8);
    byte(little_endian ? v >> 8 : v);
  };
  auto u32 = [&](std::uint32_t v) {
    little_endian ? (u16(v & 0xFFFF), u16(v >> 16)) : (u16(v >> 16), u16(v & 0xFFFF));
  };
  byte(little_endian ? 'I' : 'M');
  byte(little_endian ? 'I' : 'M');
  u16(42);
  u32(8);      // the first directory
  u16(2);      // entries
  u16(0x010F); // Make, ASCII, 4 bytes in the value field
  u16(2);
  u32(4);
  for (const char c : {'K', 'e', 's', '\0'}) byte(static_cast<unsigned>(c));
  u16(0x0112); // Orientation, SHORT, 1
  u16(3);
  u32(1);
  u16(static_cast<unsigned>(orientation));
  u16(0);
  u32(0); // no next directory
  return tiff;
}

// `jpeg` with an APP1 Exif segment of `tiff` right after its SOI, spliced
// here by hand.
std::string WithExifSegment(const std::vector<std::uint8_t>& jpeg, const std::vector<std::uint8_t>& tiff) {
  const std::size_t length = 2 + 6 + tiff.size();
  std::string out(jpeg.begin(), jpeg.begin() + 2);
  out += {'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  out += std::string("Exif\0\0", 6);
  out.append(tiff.begin(), tiff.end());
  out.append(jpeg.begin() + 2, jpeg.end());
  return out;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Pixels of 3 x 2, each its own colour: stored pixel i = (x + 3y) is grey-free
// and far from the others.
RgbImage StoredThreeByTwo() {
  RgbImage image = MakeImage(3, 2, false);
  for (std::size_t i = 0; i < 6; ++i) {
    image.pixels[3 * i] = static_cast<std::uint8_t>(40 * i);
    image.pixels[3 * i + 1] = static_cast<std::uint8_t>(250 - 40 * i);
    image.pixels[3 * i + 2] = static_cast<std::uint8_t>(i % 2 == 0 ? 30 : 220);
  }
  return image;
}

// Each orientation's upright picture of the stored 3 x 2 grid
//   a b c
//   d e f
// as the stored index (a = 0 ... f = 5) of each upright pixel, row by row.
struct Orientation {
  int value;
  int width;
  int height;
  std::vector<int> stored;
};
const std::vector<Orientation> kOrientations = {
    {1, 3, 2, {0, 1, 2, 3, 4, 5}}, // as stored
    {2, 3, 2, {2, 1, 0, 5, 4, 3}}, // mirrored: c b a / f e d
    {3, 3, 2, {5, 4, 3, 2, 1, 0}}, // turned 180°
    {4, 3, 2, {3, 4, 5, 0, 1, 2}}, // flipped: d e f / a b c
    {5, 2, 3, {0, 3, 1, 4, 2, 5}}, // transposed: a d / b e / c f
    {6, 2, 3, {3, 0, 4, 1, 5, 2}}, // stored turned 90° anticlockwise: d a / e b / f c
    {7, 2, 3, {5, 2, 4, 1, 3, 0}}, // transversed: f c / e b / d a
    {8, 2, 3, {2, 5, 1, 4, 0, 3}}, // stored turned 90° clockwise: c f / b e / a d
};

void ExpectUpright(const RgbImage& upright, const RgbImage& stored, const Orientation& o) {
  ASSERT_EQ(upright.width, o.width);
  ASSERT_EQ(upright.height, o.height);
  for (std::size_t i = 0; i < o.stored.size(); ++i) {
    const auto from = static_cast<std::size_t>(o.stored[i]) * 3;
    EXPECT_EQ(std::vector<std::uint8_t>(upright.pixels.begin() + static_cast<std::ptrdiff_t>(3 * i),
                                        upright.pixels.begin() + static_cast<std::ptrdiff_t>(3 * i + 3)),
              std::vector<std::uint8_t>(stored.pixels.begin() + static_cast<std::ptrdiff_t>(from),
                                        stored.pixels.begin() + static_cast<std::ptrdiff_t>(from + 3)))
        << "orientation " << o.value << ", upright pixel " << i;
  }
}

TEST(PictureOrientation, JpegExifStandsUprightInEveryOrientationAndSaysSo) {
  const std::vector<std::uint8_t> jpeg = CompressJpeg(StoredThreeByTwo(), 100);
  const RgbImage stored = DecodeJpeg(jpeg, "stored");
  for (const Orientation& o : kOrientations) {
    for (const bool little_endian : {true, false}) {
      const std::string file = WithExifSegment(jpeg, ExifWithOrientation(o.value, little_endian));
      picture::JpegReader reader(Bytes(file), "oriented", {});
      EXPECT_EQ(reader.width(), o.width) << o.value;
      EXPECT_EQ(reader.height(), o.height) << o.value;
      const RgbImage upright = reader.ReadPixels();
      ExpectUpright(upright, stored, o);
      // The orientation now says "as stored"; the rest of the EXIF is as it was.
      EXPECT_EQ(upright.metadata.exif, ExifWithOrientation(1, little_endian)) << o.value;
    }
  }
}

TEST(PictureOrientation, PngExifStandsUpright) {
  TempDir dir;
  RgbImage stored = StoredThreeByTwo();
  stored.metadata.exif = ExifWithOrientation(6, false);
  picture::WritePng(dir / "oriented.png", stored);
  const RgbImage upright = ReadPicture(dir / "oriented.png");
  ExpectUpright(upright, stored, kOrientations[5]);
  EXPECT_EQ(ExifOrientation(upright.metadata.exif), 1);
}

TEST(PictureOrientation, MalformedExifLeavesThePictureAsStored) {
  const std::vector<std::uint8_t> whole = ExifWithOrientation(6, true);
  const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 8); // the orientation entry cut short
  std::vector<std::uint8_t> far = ExifWithOrientation(6, true);
  far[4] = 0xF0; // the directory beyond the end
  std::vector<std::uint8_t> wrong_type = ExifWithOrientation(6, true);
  wrong_type[8 + 2 + 12 + 2] = 4; // the orientation as a LONG
  const std::vector<std::vector<std::uint8_t>> cases = {{},  {'I', 'I'}, {'I', 'I', 42, 0, 8, 0, 0, 0}, cut,
                                                        far, wrong_type, ExifWithOrientation(9, false)};
  for (const auto& exif : cases) EXPECT_EQ(ExifOrientation(exif), 1) << exif.size();
}

// A small ICC profile libpng takes: a display profile of RGB data, its header
// sound, one tag (the media white point, D50), and bytes of no tag that
// deflate cannot shrink (libpng reads no iCCP chunk under 92 bytes).
std::vector<std::uint8_t> SmallIccProfile() {
  std::vector<std::uint8_t> icc(400, 0);
  icc[2] = 400 >> 8;
  icc[3] = 400 & 0xFF;
  std::uint32_t noise = 12345;
  for (std::size_t i = 164; i < icc.size(); ++i) {
    noise = noise * 1103515245 + 12345;
    icc[i] = static_cast<std::uint8_t>(noise >> 16);
  }
  icc[8] = 2; // version 2.1
  icc[9] = 0x10;
  const auto put = [&](std::size_t at, const char(&text)[5]) {
    for (int i = 0; i < 4; ++i) icc[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text[i]);
  };
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  const std::uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::copy(std::begin(d50), std::end(d50), icc.begin() + 68);
  icc[131] = 1; // tags
  put(132, "wtpt");
  icc[139] = 144; // at offset 144, 20 bytes
  icc[143] = 20;
  put(144, "XYZ ");
  std::copy(std::begin(d50), std::end(d50), icc.begin() + 152);
  return icc;
}

// The metadata a camera's file might carry, with a profile too long for one
// JPEG segment.
PictureMetadata CameraMetadata(std::vector<std::uint8_t> icc) {
  PictureMetadata metadata;
  metadata.exif = ExifWithOrientation(1, true);
  metadata.icc = std::move(icc);
  metadata.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  return metadata;
}

TEST(PictureMetadataCarried, FromEachFormatIntoEach) {
  std::vector<std::uint8_t> long_profile = SmallIccProfile();
  long_profile.resize(150'000, 0x5A); // three JPEG segments
  const struct {
    const char* name;
    PictureMetadata metadata;
  } inputs[] = {{"in.jpg", CameraMetadata(long_profile)}, {"in.png", CameraMetadata(SmallIccProfile())}};
  TempDir dir;
  for (const auto& input : inputs) {
    RgbImage image = StoredThreeByTwo();
    image.metadata = input.metadata;
    picture::WritePicture(dir / input.name, image, {picture::FormatOfName(input.name, "-o").value(), 90});
    const RgbImage read = ReadPicture(dir / input.name);
    EXPECT_EQ(read.metadata.exif, input.metadata.exif) << input.name;
    EXPECT_EQ(read.metadata.icc, input.metadata.icc) << input.name;
    EXPECT_EQ(read.metadata.xmp, input.metadata.xmp) << input.name;
    for (const char* output : {"out.jpg", "out.png"}) {
      picture::WritePicture(dir / output, read, {picture::FormatOfName(output, "-o").value(), 90});
      const RgbImage again = ReadPicture(dir / output);
      EXPECT_EQ(again.metadata.exif, read.metadata.exif) << input.name << " -> " << output;
      // A PNG's iCCP holds a profile libpng takes, which the long one is not.
      if (std::string(input.name) == "in.png" || std::string(output) == "out.jpg") {
        EXPECT_EQ(again.metadata.icc, read.metadata.icc) << input.name << " -> " << output;
      }
      EXPECT_EQ(again.metadata.xmp, read.metadata.xmp) << input.name << " -> " << output;
    }
  }
}

TEST(PictureMetadataCarried, InMemoryEncodingsHoldPixelsAlone) {
  RgbImage image = StoredThreeByTwo();
  image.metadata = CameraMetadata(SmallIccProfile());
  EXPECT_TRUE(picture::DecodePng(picture::EncodePng(image), "page frame").metadata.empty());
  EXPECT_TRUE(ReadJpegMetadata(CompressJpeg(image)).empty());
}

TEST(PictureMetadataCarried, AnIncompleteProfileIsLeftOut) {
  std::vector<std::uint8_t> profile = SmallIccProfile();
  profile.resize(150'000, 0x5A);
  PictureMetadata metadata;
  metadata.icc = profile;
  const std::vector<std::uint8_t> jpeg = picture::WithJpegMetadata(CompressJpeg(StoredThreeByTwo()), metadata);
  ASSERT_EQ(ReadJpegMetadata(jpeg).icc, profile);
  // The second of three chunks removed: its segment starts at the second
  // "ICC_PROFILE" and runs for its length field.
  const std::string bytes(jpeg.begin(), jpeg.end());
  const std::size_t second = bytes.find("ICC_PROFILE", bytes.find("ICC_PROFILE") + 1) - 4;
  const std::size_t length = std::size_t{jpeg[second + 2]} << 8 | jpeg[second + 3];
  std::vector<std::uint8_t> cut = jpeg;
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(second),
            cut.begin() + static_cast<std::ptrdiff_t>(second + 2 + length));
  EXPECT_TRUE(ReadJpegMetadata(cut).icc.empty());
  EXPECT_FALSE(DecodeJpeg(cut, "cut").pixels.empty());
}

} // namespace
} // namespace kestrune
