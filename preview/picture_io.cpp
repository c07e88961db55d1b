/*
 * Chooses a decoder from the picture's first eight bytes, not from its name, and each
 * PictureReader holds only the JPEG or the PNG reader. ReadPicture and DecodePicture read a whole
 * picture from a file or from memory in one call.
 */
#include "preview/picture_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrune::preview {

namespace {

enum class PictureType { kPng, kJpeg };

PictureType TypeOf(std::span<const std::uint8_t> start, const std::string& name) {
  static constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // JPEG is tested first. Anything that matches neither signature is refused with its name in the
  // message, and a start shorter than eight bytes fails the PNG test on its size.
  if (LooksLikeJpeg(start)) return PictureType::kJpeg;
  if (start.size() >= kPngSignature.size() && std::memcmp(start.data(), kPngSignature.data(), 8) == 0) {
    return PictureType::kPng;
  }
  throw PreviewError(name + ": not a PNG or JPEG file");
}

} // namespace

PictureReader::PictureReader(const std::string& path, const DecodeLimits& limits) {
  std::array<std::uint8_t, 8> start{};
  std::size_t got = 0;
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw PreviewError(path + ": cannot open: " + std::strerror(errno));
    got = std::fread(start.data(), 1, start.size(), file);
    const bool failed = std::ferror(file) != 0;
    // errno is saved before fclose, which may overwrite it, so the message names the error of the
    // read that failed.
    const int error = errno;
    std::fclose(file);
    if (failed) throw PreviewError(path + ": cannot read: " + std::strerror(error));
  }
  if (TypeOf({start.data(), got}, path) == PictureType::kJpeg) {
    jpeg_ = std::make_unique<JpegReader>(path, limits);
  } else {
    png_ = std::make_unique<PngReader>(path, limits);
  }
}

PictureReader::PictureReader(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits) {
  if (TypeOf(bytes, name) == PictureType::kJpeg) {
    jpeg_ = std::make_unique<JpegReader>(bytes, name, limits);
  } else {
    png_ = std::make_unique<PngReader>(bytes, name, limits);
  }
}

RgbImage ReadPicture(const std::string& path, const DecodeLimits& limits) {
  return PictureReader(path, limits).ReadPixels();
}

RgbImage DecodePicture(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits) {
  return PictureReader(bytes, name, limits).ReadPixels();
}

} // namespace kestrune::preview
