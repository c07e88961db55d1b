// Fixtures for kestrune-preview's tests: a temporary folder per test and
// small pictures.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "module_runner/slider_request.h"
#include "picture/image.h"
#include "preview/common/chart.h"
#include "test_support.h"

namespace kestrune::testing {

using picture::RgbImage;
using preview::MakeChart;

// A fresh folder under the system's temporary folder, removed with its
// contents afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-preview-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

  // Names of the entries in the folder (hidden ones included).
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// PNG files byte by byte, for the hostile and broken ones no encoder makes.
inline std::string BigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline const std::string kPngSignature = "\x89PNG\r\n\x1a\n";
// A chunk: its length (the data's, unless `claimed_length` says otherwise),
// type, data and CRC.
inline std::string PngChunk(const std::string& type, const std::string& data, long long claimed_length = -1) {
  const std::string body = type + data;
  const auto crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return BigEndian32(
             static_cast<std::uint32_t>(claimed_length < 0 ? static_cast<long long>(data.size()) : claimed_length)) +
         body + BigEndian32(crc);
}
inline std::string IhdrChunk(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
                             int interlace = 0) {
  return PngChunk("IHDR", BigEndian32(width) + BigEndian32(height) + static_cast<char>(bit_depth) +
                              static_cast<char>(colour_type) + std::string(2, '\0') + static_cast<char>(interlace));
}
// An IDAT chunk holding `rows` (each with its filter byte), deflated.
inline std::string IdatChunk(const std::string& rows) {
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string deflated(size, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  deflated.resize(size);
  return PngChunk("IDAT", deflated);
}
inline std::string IendChunk() { return PngChunk("IEND", ""); }

// 57 bytes claiming a 16384 x 16384 RGBA picture (1 GiB of samples), or
// the size and layout given, with no image data.
inline std::string HugeClaimPng(std::uint32_t width = 16384, std::uint32_t height = 16384, int bit_depth = 8,
                                int colour_type = 6) {
  return kPngSignature + IhdrChunk(width, height, bit_depth, colour_type) + PngChunk("IDAT", "") + IendChunk();
}
// 42 bytes: a 1 x 1 picture, then an sPLT chunk whose header claims
// 0x2f000006 bytes, and one byte of it.
inline std::string OversizedChunkPng() {
  return kPngSignature + IhdrChunk(1, 1, 8, 2) + BigEndian32(0x2f000006) + "sPLT" + "x";
}
// A 2 x 2 RGB picture whose second row has filter type 9, which does not
// exist.
inline std::string BadFilterPng() {
  const std::string rows = std::string(1, '\0') + std::string(6, '\x40') + '\x09' + std::string(6, '\x40');
  return kPngSignature + IhdrChunk(2, 2, 8, 2) + IdatChunk(rows) + IendChunk();
}

// A request that sets every slider to `sliders`.
inline runner::SliderRequest Request(const Sliders& sliders) {
  runner::SliderRequest request;
  for (std::size_t i = 0; i < sliders.size(); ++i) request.values[i] = sliders[i];
  return request;
}

// The colour chart small enough for quick tests, yet 256 wide so that its
// ramps hold every level of every channel.
inline RgbImage SmallChart() { return MakeChart(256, 40); }

// Largest difference of any sample between two pictures of the same layout;
// -1 when the layouts differ.
inline int MaxSampleDifference(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.has_alpha != b.has_alpha) return -1;
  int most = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) most = std::max(most, std::abs(a.pixels[i] - b.pixels[i]));
  return most;
}

// `image` (RGB) as a baseline JPEG: quality 100 without chroma subsampling
// keeps every sample within a few levels; `grey` writes one channel (the
// red samples). Progressive when asked.
inline std::string EncodeJpeg(const RgbImage& image, bool grey = false, bool progressive = false) {
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int flags = TJFLAG_ACCURATEDCT | (progressive ? TJFLAG_PROGRESSIVE : 0);
  const int status = tjCompress2(handle, image.pixels.data(), image.width, 0, image.height, TJPF_RGB, &jpeg, &size,
                                 grey ? TJSAMP_GRAY : TJSAMP_444, 100, flags);
  std::string bytes = status == 0 ? std::string(reinterpret_cast<const char*>(jpeg), size) : std::string();
  tjFree(jpeg);
  tjDestroy(handle);
  if (status != 0) throw std::runtime_error("tjCompress2 failed");
  return bytes;
}

// A string's bytes, for the readers that take memory.
inline std::span<const std::uint8_t> Bytes(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// An RGB picture with an alpha channel added, of every value from 255 down
// to 0 over and over.
inline RgbImage WithAlpha(const RgbImage& rgb) {
  RgbImage rgba = picture::MakeImage(rgb.width, rgb.height, true);
  for (std::size_t i = 0; i < rgb.pixel_count(); ++i) {
    std::copy_n(&rgb.pixels[3 * i], 3, &rgba.pixels[4 * i]);
    rgba.pixels[4 * i + 3] = static_cast<std::uint8_t>(255 - i % 256);
  }
  return rgba;
}

// The R, G, B of an RGBA picture.
inline RgbImage WithoutAlpha(const RgbImage& image) {
  RgbImage rgb = picture::MakeImage(image.width, image.height, false);
  for (std::size_t i = 0; i < image.pixel_count(); ++i) std::copy_n(&image.pixels[4 * i], 3, &rgb.pixels[3 * i]);
  return rgb;
}

// Mean absolute difference of the samples of two pictures of the same
// layout; -1 when the layouts differ.
inline double MeanSampleDifference(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.has_alpha != b.has_alpha || a.pixels.empty()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

// The chroma subsampling a JPEG declares (TJSAMP_*), or -1 when it is not
// one.
inline int JpegSubsampling(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0;
  int height = 0;
  int subsampling = -1;
  int colourspace = 0;
  const int status =
      tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling, &colourspace);
  tjDestroy(handle);
  return status == 0 ? subsampling : -1;
}

} // namespace kestrune::testing
