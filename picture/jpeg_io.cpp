/*
 * Reads JPEG pictures into 8-bit RGB images and writes images back as JPEG files through
 * TurboJPEG. JpegExtent follows the markers to find where the picture ends, so JpegReader keeps
 * only those bytes, whether they come from a path, from an open file whose first bytes were read
 * already, or from memory. Every constructor ends in ReadHeader, which checks the claimed size and
 * reads the metadata before any pixel buffer exists. ReadPixels then decodes once and turns the
 * picture upright. CompressJpeg encodes in memory, and WriteJpeg adds the metadata and writes the
 * result.
 */
#include "picture/jpeg_io.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "picture/metadata.h"
#include "picture/output_file.h"

namespace kestrune::picture {

namespace {

// The library's message for the last fault, as the tool says it: data that
// ends early is a truncated file, anything else corrupt data.
std::string DecodeFault(tjhandle handle) {
  const std::string message = tjGetErrorStr2(handle);
  // Both wordings are matched so that a cut-off stream is reported the same way whichever message
  // the library gives; any other message is quoted inside the corrupt-data text.
  if (message.find("Premature end") != std::string::npos || message.find("ends early") != std::string::npos) {
    return "truncated JPEG: the data ends early";
  }
  return "corrupt JPEG data (" + message + ")";
}

} // namespace

bool LooksLikeJpeg(std::span<const std::uint8_t> bytes) {
  // Three bytes are needed: SOI (FF D8) and the 0xFF that starts the next marker; a shorter span
  // is never taken for a JPEG.
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

std::size_t JpegExtent::Feed(std::span<const std::uint8_t> bytes) {
  // at counts the bytes of this call that belong to the picture; the state lasts across calls, so
  // a marker or length split between two chunks resumes where it stopped.
  std::size_t at = 0;
  while (at < bytes.size() && state_ != State::kEnded) {
    const std::uint8_t byte = bytes[at];
    switch (state_) {
      case State::kMarker: // 0xFF, then the marker's code
        state_ = byte == 0xFF ? State::kCode : State::kEnded;
        break;
      case State::kCode:
        if (byte == 0xFF) break; // fill bytes before a code
        code_ = byte;
        if (byte == 0xD9 || byte == 0x00) { // EOI; or no marker at all, which the decoder refuses
          state_ = State::kEnded;
        } else if (byte == 0xD8 || byte == 0x01 || (byte >= 0xD0 && byte <= 0xD7)) { // SOI, TEM, RSTn: no length
          state_ = State::kMarker;
        } else {
          state_ = State::kLengthHigh;
        }
        break;
      case State::kLengthHigh:
        // The segment length is big-endian: 0x00 then 0x10 gives 16, leaving 14 bytes of segment
        // once its own two are taken off.
        remaining_ = std::size_t{byte} << 8;
        state_ = State::kLengthLow;
        break;
      case State::kLengthLow:
        remaining_ |= byte;
        // A length below 2 cannot even count its own bytes, so the walk stops here and leaves the
        // decoder to judge the data.
        if (remaining_ < 2) {
          state_ = State::kEnded;
        } else {
          remaining_ -= 2; // the length counts its own two bytes
          state_ = State::kSegment;
          // An empty segment ends at once: after SOS, coded data follows; after any other marker,
          // the next marker follows.
          if (remaining_ == 0) state_ = code_ == 0xDA ? State::kEntropy : State::kMarker;
        }
        break;
      case State::kSegment: {
        // Segment bytes are skipped in bulk, perhaps only partly within this chunk; continue skips
        // the ++at below because at has already moved.
        const std::size_t skipped = std::min(remaining_, bytes.size() - at);
        remaining_ -= skipped;
        at += skipped;
        if (remaining_ == 0) state_ = code_ == 0xDA ? State::kEntropy : State::kMarker; // SOS: coded data follows
        continue;
      }
      case State::kEntropy: { // coded data up to the next 0xFF
        // memchr jumps over coded data to the next 0xFF; with none, every remaining byte is coded
        // data and the state stays kEntropy for the next chunk.
        const auto* next = static_cast<const std::uint8_t*>(std::memchr(bytes.data() + at, 0xFF, bytes.size() - at));
        if (next == nullptr) {
          at = bytes.size();
          continue;
        }
        // at lands on the 0xFF itself, and the ++at below passes it, so kEntropyMarker sees the
        // byte after it.
        at = static_cast<std::size_t>(next - bytes.data());
        state_ = State::kEntropyMarker;
        break;
      }
      case State::kEntropyMarker: // a stuffed 0x00, fill, a restart marker, or the next marker's code
        if (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7)) {
          state_ = State::kEntropy;
        } else if (byte != 0xFF) {
          state_ = State::kCode;
          continue; // the code is read again in kCode
        }
        break;
      case State::kEnded:
        break;
    }
    // Each byte handled singly is counted here, including the byte that ends the picture, such as
    // EOI's D9.
    ++at;
  }
  return at;
}

JpegReader::JpegReader(const std::string& path, const DecodeLimits& limits)
    : JpegReader(OpenInput(path), {}, path, limits) {}

// Reads up to the end of the picture: at most one chunk beyond it, however
// many bytes the file holds after it.
JpegReader::JpegReader(InputFile file, std::span<const std::uint8_t> start, std::string name,
                       const DecodeLimits& limits)
    : name_(std::move(name)), limits_(limits) {
  JpegExtent extent;
  // The bytes read earlier pass through the same extent first; when they already hold the whole
  // picture, the loop below reads nothing.
  file_bytes_.assign(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(extent.Feed(start)));
  std::uint8_t chunk[65536];
  std::size_t got = 0;
  // Reading stops at the picture's end or at end of file; when the file ends early, ReadHeader or
  // the decode reports the fault.
  while (!extent.ended() && (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    const std::size_t used = extent.Feed({chunk, got});
    // The bound is checked against the bytes kept, not the chunk read, so data after EOI never
    // counts toward it.
    if (file_bytes_.size() + used > kMaxJpegFileBytes) {
      throw PictureError(name_, "JPEG picture larger than " + std::to_string(kMaxJpegFileBytes) + " bytes");
    }
    file_bytes_.insert(file_bytes_.end(), chunk, chunk + used);
  }
  if (std::ferror(file.get()) != 0) throw PictureError(name_, std::string("cannot read: ") + std::strerror(errno));
  // The file is closed as soon as the picture is held; bytes_ then views file_bytes_, which must
  // not be resized afterwards.
  file.reset();
  bytes_ = file_bytes_;
  ReadHeader();
}

JpegReader::JpegReader(std::span<const std::uint8_t> bytes, std::string name, const DecodeLimits& limits)
    : name_(std::move(name)), limits_(limits), bytes_(bytes.first(JpegExtent().Feed(bytes))) {
  ReadHeader();
}

void JpegReader::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

void JpegReader::ReadHeader() {
  if (!LooksLikeJpeg(bytes_)) throw PictureError(name_, "not a JPEG file");
  // From here handle_ owns the decoder, so each throw below still destroys it.
  handle_.reset(tjInitDecompress());
  if (handle_ == nullptr) throw PictureError(name_, "cannot start the JPEG decoder");
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle_.get(), bytes_.data(), static_cast<unsigned long>(bytes_.size()), &width, &height,
                          &subsampling, &colourspace) != 0) {
    throw PictureError(name_, DecodeFault(handle_.get()));
  }
  if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    throw PictureError(name_, "CMYK JPEG pictures are not supported");
  }
  const std::int64_t pixels = std::int64_t{width} * height;
  const std::string claim = std::to_string(width) + "x" + std::to_string(height);
  // Sides that are not positive are refused before the unsigned casts below, which would turn a
  // negative side into a huge one.
  if (width <= 0 || height <= 0) throw PictureError(name_, "corrupt JPEG data (picture of " + claim + " pixels)");
  const PictureFault refused =
      RefusedClaim(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), limits_);
  if (!refused.empty()) throw PictureError(name_, refused);
  // Each byte of the picture may claim at most kMaxJpegPixelsPerByte pixels: a 1000-byte picture
  // may claim up to 1000 times that many, whatever DecodeLimits allows.
  if (pixels > static_cast<std::int64_t>(bytes_.size()) * kMaxJpegPixelsPerByte) {
    throw PictureError(name_,
                       "picture claims " + claim + " pixels from only " + std::to_string(bytes_.size()) + " bytes");
  }
  stored_width_ = width;
  stored_height_ = height;
  // Metadata is parsed from the held bytes now, so that width() and height() can report the
  // upright sides before decoding.
  metadata_ = ReadJpegMetadata(bytes_);
  const bool swapped = SwapsSides(ExifOrientation(metadata_.exif));
  // When the orientation swaps the sides, a picture stored as 600x400 reports width 400 and height
  // 600; the stored sides still drive the decode.
  width_ = swapped ? height : width;
  height_ = swapped ? width : height;
}

RgbImage JpegReader::ReadPixels() {
  RgbImage image;
  ReadPixels(image);
  return image;
}

void JpegReader::ReadPixels(RgbImage& into) {
  // read_ is set before decoding, so even a decode that throws leaves the reader spent.
  if (read_) throw PictureError(name_, "the pixels were read already");
  read_ = true;
  RgbImage image;
  // Taking into's buffer keeps its capacity for reuse; resetting into right after is what leaves
  // it empty if anything below throws.
  image.pixels = std::move(into.pixels);
  into = RgbImage{};
  image.width = stored_width_;
  image.height = stored_height_;
  image.pixels.resize(image.pixel_count() * 3); // every sample is written below
  // Warnings (data that ends early, stray bytes) stop the decode: a picture
  // is either decoded from sound data or refused.
  if (tjDecompress2(handle_.get(), bytes_.data(), static_cast<unsigned long>(bytes_.size()), image.pixels.data(),
                    stored_width_, 0, stored_height_, TJPF_RGB, TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING) != 0) {
    throw PictureError(name_, DecodeFault(handle_.get()));
  }
  // The metadata moves into the image before ApplyExifOrientation runs, which is given the whole
  // image, metadata included.
  image.metadata = std::move(metadata_);
  ApplyExifOrientation(image);
  // into receives the image only after every step has succeeded.
  into = std::move(image);
}

RgbImage DecodeJpeg(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits) {
  return JpegReader(bytes, name, limits).ReadPixels();
}

std::vector<std::uint8_t> CompressJpeg(const RgbImage& image, int quality) {
  // tjDestroy frees the handle on every path, the throw below included.
  const std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (handle == nullptr) throw Error("cannot start the JPEG encoder");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows packed at width times pixel size; TJPF_RGBX reads four bytes per pixel
  // and ignores the fourth, which skips alpha.
  const int failed =
      tjCompress2(handle.get(), image.pixels.data(), image.width, 0, image.height,
                  image.has_alpha ? TJPF_RGBX : TJPF_RGB, &buffer, &size, TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
  // The library allocates the output buffer; it is owned here before the failure check, so tjFree
  // releases it whether or not encoding failed.
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* b) { tjFree(b); });
  if (failed != 0) throw Error(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
  // The bytes are copied into the vector, and owned then frees the library's buffer on return.
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

void WriteJpeg(const std::string& path, const RgbImage& image, int quality) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = CompressJpeg(image, quality);
    if (!image.metadata.empty()) bytes = WithJpegMetadata(bytes, image.metadata);
  } catch (const Error& error) {
    // Encoder and metadata faults gain the path as a prefix, giving the "<path>: <fault>" form.
    throw Error(path + ": " + error.what());
  }
  // The output is opened only once the bytes exist, so an encoding fault never reaches it.
  OutputFile output(path);
  if (std::fwrite(bytes.data(), 1, bytes.size(), output.stream()) != bytes.size()) {
    throw Error(path + ": cannot write: " + std::strerror(errno));
  }
  // Commit runs only after the whole write; a short write throws before it.
  output.Commit();
}

} // namespace kestrune::picture
