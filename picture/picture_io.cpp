/*
 * Opens a picture from a file or from bytes and hands it to a PNG or JPEG reader chosen by its
 * first bytes, never by its name; on output, a name's extension picks the format. PictureReader
 * sets one of its two reader pointers, and every accessor dispatches on which one is set. The path
 * constructor reads the first bytes itself and passes them to the reader along with the open file,
 * so the stream never needs rewinding.
 */
#include "picture/picture_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kestrune::picture {

namespace {

enum class PictureType { kPng, kJpeg };

PictureType TypeOf(std::span<const std::uint8_t> start, const std::string& name) {
  static constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // JPEG is tested first, on whatever bytes were read; PNG needs all eight signature bytes, so a
  // file shorter than eight bytes can never be typed as PNG.
  if (LooksLikeJpeg(start)) return PictureType::kJpeg;
  if (start.size() >= kPngSignature.size() && std::memcmp(start.data(), kPngSignature.data(), 8) == 0) {
    return PictureType::kPng;
  }
  throw PictureError(name, {kNotAPicture, {}, "not a PNG or JPEG file"});
}

} // namespace

// The file is opened and read once: its first bytes tell the type and go
// on to the reader with the open file.
PictureReader::PictureReader(const std::string& path, const DecodeLimits& limits) {
  InputFile file = OpenInput(path);
  const std::string name = InputName(path);
  std::array<std::uint8_t, 8> start{};
  const std::size_t got = std::fread(start.data(), 1, start.size(), file.get());
  // A short read with no stream error means the file ended, so those few bytes still go to TypeOf,
  // which reports not_a_picture, rather than failing here.
  if (got < start.size() && std::ferror(file.get()) != 0) {
    throw Error(name + ": cannot read: " + std::strerror(errno));
  }
  const std::span<const std::uint8_t> read(start.data(), got);
  if (TypeOf(read, name) == PictureType::kJpeg) {
    jpeg_ = std::make_unique<JpegReader>(std::move(file), read, name, limits);
  } else {
    png_ = std::make_unique<PngReader>(std::move(file), read, name, limits);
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

std::optional<PictureFormat> FormatOfName(const std::string& path, const std::string& option) {
  const std::string extension = std::filesystem::path(path).filename().extension().string();
  // Names such as "-" have no extension, so the caller chooses the format.
  if (extension.empty()) return std::nullopt;
  std::string lower = extension;
  // Lowers only ASCII letters, so ".PNG" and ".Jpeg" match, while the error below shows the
  // extension as it was written.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == ".png") return PictureFormat::kPng;
  if (lower == ".jpg" || lower == ".jpeg") return PictureFormat::kJpeg;
  throw UsageError(option + " " + path + ": cannot write " + extension + " pictures; name it .png, .jpg or .jpeg");
}

const char* ExtensionOf(PictureFormat format) { return format == PictureFormat::kJpeg ? ".jpg" : ".png"; }

const char* NameOf(PictureFormat format) { return format == PictureFormat::kJpeg ? "JPEG" : "PNG"; }

void WritePicture(const std::string& path, const RgbImage& image, const PictureOutput& how) {
  if (how.format == PictureFormat::kJpeg) {
    WriteJpeg(path, image, how.jpeg_quality);
  } else {
    WritePng(path, image);
  }
}

} // namespace kestrune::picture
