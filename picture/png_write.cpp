// PNG files out. libpng writes the signature, the header (IHDR) and every
// chunk with its length and CRC; the image data is filtered here and
// compressed whole, as one zlib stream, by libdeflate, which at the same
// level compresses at least as well as zlib in a fraction of its time. The
// stream goes out in IDAT chunks of kIdatChunkBytes.
//
// One filter type serves every row of a picture, chosen from its samples:
//  - None when each channel holds at most kFewValues distinct values in the
//    rows sampled (every kSampledRowStride-th): posterized pictures, whose
//    runs of a few exact values deflate finds as repeats. Differences would
//    turn each step between levels into scattered small values, which
//    compress worse, most of all on grainy pictures.
//  - Paeth otherwise (photographs, gradients, levels 256): each byte less
//    the prediction from its left, upper and upper-left neighbours.
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "errors/error.h"
#include "picture/output_file.h"
#include "picture/png_io.h"

namespace kestrune::picture {

namespace {

inline constexpr std::size_t kIdatChunkBytes = std::size_t{1} << 20;
inline constexpr int kFewValues = 64;
inline constexpr std::int32_t kSampledRowStride = 4;

inline constexpr std::uint8_t kFilterNone = 0;
inline constexpr std::uint8_t kFilterPaeth = 4;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// Bytes that are written before they are read, so never zero-filled: only
// the pages written are ever touched (the compressed data takes a fraction
// of its bound).
class ScratchBytes {
 public:
  // At least `size` bytes, their values unspecified.
  std::uint8_t* Reserve(std::size_t size) {
    if (size > capacity_) {
      bytes_.reset();
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
    return bytes_.get();
  }
  void Release() {
    bytes_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

} // namespace

struct PngWriter::Buffers {
  int compression_level;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
  ScratchBytes filtered;   // each row's filter type byte, then its filtered bytes
  ScratchBytes compressed; // the zlib stream
};

namespace {

// True when every channel of the sampled rows holds at most kFewValues
// distinct values.
bool HasFewValues(const RgbImage& image) {
  const auto channels = static_cast<std::size_t>(image.channels());
  std::array<std::array<bool, 256>, 4> seen{};
  std::array<int, 4> distinct{};
  for (std::int32_t row = 0; row < image.height; row += kSampledRowStride) {
    const std::uint8_t* sample = image.at(0, row);
    const std::uint8_t* const end = sample + static_cast<std::size_t>(image.width) * channels;
    for (; sample != end; sample += channels) {
      for (std::size_t c = 0; c < channels; ++c) {
        bool& known = seen[c][sample[c]];
        if (known) continue;
        known = true;
        if (++distinct[c] > kFewValues) return false;
      }
    }
  }
  return true;
}

// Paeth's predictor: of a (left), b (up) and c (upper left), the one
// nearest to a + b - c, ties going to a, then b.
inline int PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// out[i] = row[i] - Paeth(left, up, upper left), bytes outside the picture
// being 0 (`up` is all zeros for the first row).
void PaethRow(const std::uint8_t* row, const std::uint8_t* up, std::size_t bytes, std::size_t step, std::uint8_t* out) {
  for (std::size_t i = 0; i < step; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i]);
  for (std::size_t i = step; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - PaethPredictor(row[i - step], up[i], up[i - step]));
  }
}

// The size of the picture's filtered rows.
std::size_t FilteredSize(const RgbImage& image) {
  return (static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.channels()) + 1) *
         static_cast<std::size_t>(image.height);
}

// Writes the picture's filtered rows, FilteredSize bytes, to `filtered`.
void FilterRows(const RgbImage& image, std::uint8_t* filtered) {
  const auto step = static_cast<std::size_t>(image.channels());
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * step;
  const std::uint8_t filter = HasFewValues(image) ? kFilterNone : kFilterPaeth;
  const std::vector<std::uint8_t> zeros(filter == kFilterPaeth ? row_bytes : 0);
  for (std::int32_t row = 0; row < image.height; ++row) {
    std::uint8_t* out = filtered + static_cast<std::size_t>(row) * (row_bytes + 1);
    out[0] = filter;
    if (filter == kFilterNone) {
      std::memcpy(out + 1, image.at(0, row), row_bytes);
    } else {
      PaethRow(image.at(0, row), row > 0 ? image.at(0, row - 1) : zeros.data(), row_bytes, step, out + 1);
    }
  }
}

struct WriteSession {
  std::FILE* file = nullptr;                   // the sink: a file...
  std::vector<std::uint8_t>* memory = nullptr; // ...or bytes in memory
  const PictureMetadata* metadata = nullptr;   // written before the image data when set
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string fault;
};

// A chunk left out (see SetMetadataChunks) is no fault of the write.
void OnWriteWarning(png_structp, png_const_charp) {}

[[noreturn]] void OnWriteError(png_structp png, png_const_charp message) {
  auto* session = static_cast<WriteSession*>(png_get_error_ptr(png));
  if (session->fault.empty()) session->fault = message;
  png_longjmp(png, 1);
}

void WriteData(png_structp png, png_bytep data, std::size_t length) {
  auto* session = static_cast<WriteSession*>(png_get_io_ptr(png));
  if (session->memory != nullptr) {
    session->memory->insert(session->memory->end(), data, data + length);
    return;
  }
  if (std::fwrite(data, 1, length, session->file) == length) return;
  session->fault = std::string("cannot write: ") + std::strerror(errno);
  png_error(png, "write failed");
}

void FlushData(png_structp png) {
  auto* session = static_cast<WriteSession*>(png_get_io_ptr(png));
  if (session->file != nullptr) std::fflush(session->file);
}

// An ICC profile as libpng takes one: at least its 128-byte header and tag
// count, its header's size field equal to its size. libpng checks more and
// leaves out, with a warning, a profile it does not take.
bool LooksLikeIccProfile(const std::vector<std::uint8_t>& icc) {
  if (icc.size() < 132) return false;
  const std::uint32_t declared =
      std::uint32_t{icc[0]} << 24 | std::uint32_t{icc[1]} << 16 | std::uint32_t{icc[2]} << 8 | std::uint32_t{icc[3]};
  return declared == icc.size();
}

// eXIf, iCCP and the XMP's iTXt for png_write_info. The profile is stored
// as given: it describes the stored samples, which no step here converts.
void SetMetadataChunks(WriteSession& session, const PictureMetadata& metadata) {
  // A chunk libpng judges unsound (a profile it does not take) is left out
  // with a warning, never a failed write.
  png_set_benign_errors(session.png, 1);
  png_set_option(session.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  if (!metadata.exif.empty() && metadata.exif.size() <= kMaxAncillaryChunkBytes) {
    png_set_eXIf_1(session.png, session.info, static_cast<png_uint_32>(metadata.exif.size()),
                   const_cast<png_bytep>(metadata.exif.data()));
  }
  if (LooksLikeIccProfile(metadata.icc) && metadata.icc.size() <= kMaxAncillaryChunkBytes) {
    png_set_iCCP(session.png, session.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, metadata.icc.data(),
                 static_cast<png_uint_32>(metadata.icc.size()));
  }
  if (!metadata.xmp.empty() && metadata.xmp.size() <= kMaxAncillaryChunkBytes) {
    png_text text{};
    text.compression = PNG_ITXT_COMPRESSION_NONE;
    text.key = const_cast<png_charp>(kXmpKeyword);
    text.text = const_cast<png_charp>(metadata.xmp.c_str());
    text.itxt_length = metadata.xmp.size();
    text.lang = const_cast<png_charp>("");
    text.lang_key = const_cast<png_charp>("");
    png_set_text(session.png, session.info, &text, 1);
  }
}

// Writes the signature, IHDR, the zlib stream `data` in IDAT chunks and
// IEND. libpng reports errors by longjmp to the setjmp here; every object
// with a destructor lives in the caller, so the jump skips none, and no
// local variable modified after setjmp is read after it.
bool WriteChunks(WriteSession& session, const RgbImage& image, const std::uint8_t* data, std::size_t size) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_set_write_fn(session.png, &session, &WriteData, &FlushData);
  png_set_IHDR(session.png, session.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
               8, image.has_alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (session.metadata != nullptr) SetMetadataChunks(session, *session.metadata);
  png_write_info(session.png, session.info);
  static constexpr png_byte kIdat[5] = "IDAT";
  static constexpr png_byte kIend[5] = "IEND";
  for (std::size_t offset = 0; offset < size; offset += kIdatChunkBytes) {
    png_write_chunk(session.png, kIdat, data + offset, std::min(kIdatChunkBytes, size - offset));
  }
  png_write_chunk(session.png, kIend, nullptr, 0);
  return true;
}

// Filters and compresses `image` into buffers.compressed, then writes the
// file into session's sink; false with session.fault set on a fault.
bool EncodeInto(PngWriter::Buffers& buffers, WriteSession& session, const RgbImage& image) {
  if (buffers.compressor == nullptr) buffers.compressor.reset(libdeflate_alloc_compressor(buffers.compression_level));
  if (buffers.compressor == nullptr) {
    session.fault = "out of memory";
    return false;
  }
  const std::size_t filtered_size = FilteredSize(image);
  std::uint8_t* const filtered = buffers.filtered.Reserve(filtered_size);
  FilterRows(image, filtered);
  const std::size_t bound = libdeflate_zlib_compress_bound(buffers.compressor.get(), filtered_size);
  std::uint8_t* const compressed = buffers.compressed.Reserve(bound);
  const std::size_t size =
      libdeflate_zlib_compress(buffers.compressor.get(), filtered, filtered_size, compressed, bound);
  if (size == 0) {
    session.fault = "compression failed";
    return false;
  }
  session.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &session, &OnWriteError, &OnWriteWarning);
  if (session.png != nullptr) session.info = png_create_info_struct(session.png);
  if (session.info == nullptr) {
    png_destroy_write_struct(&session.png, nullptr);
    session.fault = "out of memory";
    return false;
  }
  const bool written = WriteChunks(session, image, compressed, size);
  png_destroy_write_struct(&session.png, &session.info);
  return written;
}

} // namespace

PngWriter::PngWriter(int compression_level) : buffers_(std::make_unique<Buffers>()) {
  buffers_->compression_level = compression_level;
}

PngWriter::~PngWriter() = default;

void PngWriter::Write(const std::string& path, const RgbImage& image) {
  OutputFile output(path);
  WriteSession session;
  session.file = output.stream();
  if (!image.metadata.empty()) session.metadata = &image.metadata;
  if (!EncodeInto(*buffers_, session, image)) throw Error(path + ": " + session.fault);
  output.Commit();
}

std::vector<std::uint8_t> PngWriter::Encode(const RgbImage& image) {
  std::vector<std::uint8_t> bytes;
  WriteSession session;
  session.memory = &bytes;
  if (!EncodeInto(*buffers_, session, image)) throw Error("PNG encoding failed: " + session.fault);
  return bytes;
}

void PngWriter::ReleaseBuffers() {
  buffers_->filtered.Release();
  buffers_->compressed.Release();
}

void WritePng(const std::string& path, const RgbImage& image) { PngWriter().Write(path, image); }

std::vector<std::uint8_t> EncodePng(const RgbImage& image, int compression_level) {
  return PngWriter(compression_level < 0 ? kDefaultPngCompressionLevel : compression_level).Encode(image);
}

} // namespace kestrune::picture
