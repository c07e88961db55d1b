#include "picture/png_io.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "picture/metadata.h"

namespace kestrune::picture {

// libpng reports errors by longjmp to the setjmp of the function that called
// it (ReadHeader, ReadRows, Encode). Those functions keep every object with a
// destructor in the Session, owned by their caller, so the jump skips no
// destructor, and they read no local variable modified after setjmp.
struct PngReader::Session {
  std::string name;
  DecodeLimits limits;
  std::span<const std::uint8_t> bytes;         // the source: bytes in memory...
  InputFile file;                              // ...followed by a file's, when there is one
  std::vector<std::uint8_t> start;             // the file's bytes read before (bytes points here)
  std::size_t offset = 0;                      // bytes of the stream consumed
  std::array<std::uint8_t, 24> header_bytes{}; // signature, IHDR's length, type, width and height
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool over_limit = false; // libpng found a side above the user limit
  bool read = false;
  int passes = 1;      // 7 when interlaced
  int orientation = 1; // the EXIF orientation, applied once the rows are read
  std::size_t row_bytes = 0;
  RgbImage image;
  PictureFault fault;

  ~Session() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
  }
};

namespace {

using Session = PngReader::Session;

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// Every picture read can be written: the writer's side limit, left at
// libpng's default, is at least the readers'.
static_assert(kMaxPictureSide <= PNG_USER_WIDTH_MAX && kMaxPictureSide <= PNG_USER_HEIGHT_MAX);

// libpng's own texts become the tool's: the fault already named by a read
// callback or the limit check stands; running out of image data is a
// truncated file; anything else is corrupt data, with libpng's detail.
[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* session = static_cast<Session*>(png_get_error_ptr(png));
  if (session->fault.empty() && session->over_limit) {
    session->fault =
        RefusedClaim(BigEndian32(&session->header_bytes[16]), BigEndian32(&session->header_bytes[20]), session->limits);
  }
  if (session->fault.empty()) {
    if (std::strcmp(message, "Not enough image data") == 0) {
      session->fault = "truncated PNG: the image data ends early";
    } else {
      session->fault = std::string("corrupt PNG data (") + message + ")";
    }
  }
  png_longjmp(png, 1);
}

// Warnings (an odd ancillary chunk, say) do not change the samples; the one
// that matters is a side above the user limit, which the error that follows
// reports.
void OnWarning(png_structp png, png_const_charp message) {
  if (std::strstr(message, "exceeds user limit") != nullptr) {
    static_cast<Session*>(png_get_error_ptr(png))->over_limit = true;
  }
}

// Copies up to `length` bytes of the source to `data` and returns how many;
// false with session.fault set on a read error.
bool ReadUpTo(Session& session, std::uint8_t* data, std::size_t length, std::size_t& got) {
  got = session.offset < session.bytes.size() ? std::min(length, session.bytes.size() - session.offset) : 0;
  if (got > 0) std::memcpy(data, session.bytes.data() + session.offset, got);
  if (got < length && session.file != nullptr) {
    got += std::fread(data + got, 1, length - got, session.file.get());
    if (got < length && std::ferror(session.file.get())) {
      session.fault = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
  }
  for (std::size_t i = 0; i < got && session.offset + i < session.header_bytes.size(); ++i) {
    session.header_bytes[session.offset + i] = data[i];
  }
  session.offset += got;
  return true;
}

void ReadData(png_structp png, png_bytep data, std::size_t length) {
  auto& session = *static_cast<Session*>(png_get_io_ptr(png));
  std::size_t got = 0;
  if (!ReadUpTo(session, data, length, got)) png_error(png, "read failed");
  if (got == length) return;
  session.fault = session.file != nullptr ? "truncated PNG: the file ends early" : "truncated PNG: the data ends early";
  png_error(png, "read failed");
}

// The EXIF, ICC profile and XMP of the chunks before the image data into
// session.image.metadata.
void ReadMetadata(Session& session) {
  PictureMetadata& metadata = session.image.metadata;
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(session.png, session.info, &exif_size, &exif) != 0 && exif != nullptr) {
    metadata.exif.assign(exif, exif + exif_size);
  }
  png_charp profile_name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(session.png, session.info, &profile_name, &compression, &profile, &profile_size) != 0 &&
      profile != nullptr) {
    metadata.icc.assign(profile, profile + profile_size);
  }
  png_textp texts = nullptr;
  int text_count = 0;
  png_get_text(session.png, session.info, &texts, &text_count);
  for (int i = 0; i < text_count; ++i) {
    if (texts[i].compression >= PNG_ITXT_COMPRESSION_NONE && std::strcmp(texts[i].key, kXmpKeyword) == 0) {
      metadata.xmp.assign(texts[i].text, texts[i].itxt_length);
      break;
    }
  }
  session.orientation = ExifOrientation(metadata.exif);
}

// Reads the signature, the header and the chunks before the image data,
// checks the size against the limits and sets the conversion to 8-bit RGB(A).
// False with session.fault set on any fault.
bool ReadHeader(Session& session) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_set_read_fn(session.png, &session, &ReadData);
  const auto side_limit = static_cast<png_uint_32>(std::min(session.limits.max_pixels, kMaxPictureSide));
  png_set_user_limits(session.png, side_limit, side_limit);
  // Ancillary chunks change no sample here (no gamma or colour-space
  // conversion is applied), so all but tRNS are skipped unread: libpng
  // otherwise allocates what a chunk's length claims (a 42-byte file claiming
  // a 750 MB sPLT chunk) before reading it. The caps stand for any it keeps.
  png_set_keep_unknown_chunks(session.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // The metadata carried to the output (EXIF, ICC profile, XMP in iTXt) is
  // read, within the same caps.
  static constexpr png_byte kMetadataChunks[] = "eXIf\0iCCP\0iTXt";
  png_set_keep_unknown_chunks(session.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kMetadataChunks, 3);
  png_set_chunk_malloc_max(session.png, kMaxAncillaryChunkBytes);
  png_set_chunk_cache_max(session.png, kMaxAncillaryChunks);

  png_byte signature[8];
  std::size_t got = 0;
  if (!ReadUpTo(session, signature, sizeof signature, got)) return false;
  if (got < sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    session.fault = "not a PNG file";
    return false;
  }
  png_set_sig_bytes(session.png, 8);
  png_read_info(session.png, session.info);

  const png_uint_32 width = png_get_image_width(session.png, session.info);
  const png_uint_32 height = png_get_image_height(session.png, session.info);
  session.fault = RefusedClaim(width, height, session.limits);
  if (!session.fault.empty()) return false;
  ReadMetadata(session);
  png_set_expand(session.png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_scale_16(session.png);
  png_set_gray_to_rgb(session.png);
  session.passes = png_set_interlace_handling(session.png);
  png_read_update_info(session.png, session.info);

  const png_byte channels = png_get_channels(session.png, session.info);
  session.image.width = static_cast<std::int32_t>(width);
  session.image.height = static_cast<std::int32_t>(height);
  session.image.has_alpha = channels == 4;
  session.row_bytes = static_cast<std::size_t>(width) * channels;
  if (png_get_rowbytes(session.png, session.info) != session.row_bytes || channels < 3) {
    session.fault = "unexpected sample layout";
    return false;
  }
  return true;
}

// Grows the picture to `rows` rows. The buffer grows geometrically up to the
// claimed size, so the memory held follows the rows decoded.
void EnsureRows(Session& session, std::size_t rows) {
  std::vector<std::uint8_t>& pixels = session.image.pixels;
  const std::size_t bytes = rows * session.row_bytes;
  if (pixels.size() >= bytes) return;
  if (pixels.capacity() < bytes) {
    const std::size_t whole = static_cast<std::size_t>(session.image.height) * session.row_bytes;
    pixels.reserve(std::min(whole, std::max(bytes, 2 * pixels.capacity())));
  }
  pixels.resize(bytes);
}

// Decodes every row of every pass (one pass unless interlaced). A row is
// allocated before libpng is asked for it, so an interlaced picture holds
// its rows once its first pass (an eighth of the rows, an eighth of their
// width) has been decoded.
bool ReadRows(Session& session) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  const int passes = session.passes;
  const auto height = static_cast<std::size_t>(session.image.height);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t row = 0; row < height; ++row) {
      EnsureRows(session, row + 1);
      png_read_row(session.png, session.image.pixels.data() + row * session.row_bytes, nullptr);
    }
  }
  png_read_end(session.png, nullptr);
  return true;
}

void Open(Session& session) {
  session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session, &OnError, &OnWarning);
  if (session.png != nullptr) session.info = png_create_info_struct(session.png);
  if (session.info == nullptr) throw PictureError(session.name, "out of memory");
  if (!ReadHeader(session)) throw PictureError(session.name, session.fault);
}

} // namespace

PngReader::PngReader(const std::string& path, const DecodeLimits& limits)
    : PngReader(OpenInput(path), {}, path, limits) {}

PngReader::PngReader(InputFile file, std::span<const std::uint8_t> start, std::string name, const DecodeLimits& limits)
    : session_(std::make_unique<Session>()) {
  session_->file = std::move(file);
  session_->start.assign(start.begin(), start.end());
  session_->bytes = session_->start;
  session_->name = std::move(name);
  session_->limits = limits;
  Open(*session_);
}

PngReader::PngReader(std::span<const std::uint8_t> bytes, std::string name, const DecodeLimits& limits)
    : session_(std::make_unique<Session>()) {
  session_->name = std::move(name);
  session_->limits = limits;
  session_->bytes = bytes;
  Open(*session_);
}

PngReader::~PngReader() = default;

std::int32_t PngReader::width() const {
  return SwapsSides(session_->orientation) ? session_->image.height : session_->image.width;
}
std::int32_t PngReader::height() const {
  return SwapsSides(session_->orientation) ? session_->image.width : session_->image.height;
}
bool PngReader::has_alpha() const { return session_->image.has_alpha; }

RgbImage PngReader::ReadPixels() {
  RgbImage image;
  ReadPixels(image);
  return image;
}

// A reused buffer keeps the size it had: rows are decoded over old samples
// (every sample is written, by one pass or another), and only the part
// beyond the old size is allocated, zero-filled, as rows come.
void PngReader::ReadPixels(RgbImage& into) {
  Session& session = *session_;
  if (session.read) throw PictureError(session.name, "the pixels were read already");
  session.read = true;
  session.image.pixels = std::move(into.pixels);
  into = RgbImage{};
  if (!ReadRows(session)) {
    session.image.pixels = {};
    throw PictureError(session.name, session.fault);
  }
  session.image.pixels.resize(static_cast<std::size_t>(session.image.height) * session.row_bytes);
  ApplyExifOrientation(session.image);
  into = std::move(session.image);
}

RgbImage ReadPng(const std::string& path, const DecodeLimits& limits) { return PngReader(path, limits).ReadPixels(); }

RgbImage DecodePng(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits) {
  return PngReader(bytes, name, limits).ReadPixels();
}

} // namespace kestrune::picture
