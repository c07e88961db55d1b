/*
 * ReadPng and WritePng each set up a PngSession holding libpng's read or write structs and hand it
 * to Decode or Encode, which run under setjmp. libpng reaches the file only through the ReadData,
 * WriteData and FlushData callbacks, which find the session through the io pointer, while errors
 * reach OnError through the error pointer. Either route records a message in session.fault, and
 * the caller frees the libpng structs before turning a failure into PreviewError.
 */
#include "tools/preview/png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/preview/output_file.h"

namespace kestrune::preview {

namespace {

// libpng reports errors by longjmp to the setjmp in Decode or Encode. Those
// functions keep every object with a destructor in a PngSession owned by
// their caller, so the jump skips no destructor, and they modify no local
// variable after setjmp.
struct PngSession {
  // Borrowed: ReadPng's file or OutputFile's stream, never closed here.
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // One pointer per row into the image's own pixel buffer.
  std::vector<png_bytep> rows;
  std::string fault;
};

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
  // A callback's own message, set just before its png_error call, is kept rather than libpng's
  // generic one.
  if (session->fault.empty()) session->fault = message;
  png_longjmp(png, 1);
}

// Warnings (an odd ancillary chunk, say) do not change the samples.
void OnWarning(png_structp, png_const_charp) {}

void ReadData(png_structp png, png_bytep data, std::size_t length) {
  auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
  // A short fread is a fault: with ferror set it is an I/O error, otherwise the file ended before
  // libpng was done.
  if (std::fread(data, 1, length, session->file) == length) return;
  session->fault = std::ferror(session->file) ? std::string("cannot read: ") + std::strerror(errno)
                                              : "truncated PNG: the file ends early";
  png_error(png, "read failed");
}

void WriteData(png_structp png, png_bytep data, std::size_t length) {
  auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, session->file) == length) return;
  session->fault = std::string("cannot write: ") + std::strerror(errno);
  png_error(png, "write failed");
}

void FlushData(png_structp png) { std::fflush(static_cast<PngSession*>(png_get_io_ptr(png))->file); }

// Decodes the PNG after its signature into `image`. False with
// session.fault set on any libpng error.
bool Decode(PngSession& session, RgbImage& image) {
  // setjmp returns nonzero when OnError jumps back here, by then with session.fault set.
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_set_read_fn(session.png, &session, &ReadData);
  // ReadPng has already read and checked the 8 signature bytes.
  png_set_sig_bytes(session.png, 8);
  png_read_info(session.png, session.info);

  const png_uint_32 width = png_get_image_width(session.png, session.info);
  const png_uint_32 height = png_get_image_height(session.png, session.info);
  // The product is taken in 64 bits so large sides cannot wrap: 70000 x 70000 gives 4900000000.
  if (static_cast<std::int64_t>(width) * height > kMaxPixels) {
    session.fault = "picture too large: " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
    return false;
  }
  png_set_expand(session.png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  // 16-bit samples become 8-bit, then grey is copied into R, G and B, so each pixel ends up as 3
  // or 4 bytes; interlace handling makes png_read_image run every pass.
  png_set_scale_16(session.png);
  png_set_gray_to_rgb(session.png);
  png_set_interlace_handling(session.png);
  // Applies the transforms above to info so that channels and rowbytes describe the rows as
  // delivered.
  png_read_update_info(session.png, session.info);

  const png_byte channels = png_get_channels(session.png, session.info);
  // After the transforms channels is 3 or 4, and 4 means alpha survived.
  image = MakeImage(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), channels == 4);
  // Guards the row pointers below: a 100-pixel RGBA row must be exactly 400 bytes to match the
  // image's own row.
  if (png_get_rowbytes(session.png, session.info) !=
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.channels())) {
    session.fault = "unexpected sample layout";
    return false;
  }
  // libpng writes each row straight into the image's pixels through these pointers.
  session.rows.resize(height);
  for (png_uint_32 row = 0; row < height; ++row) session.rows[row] = image.at(0, static_cast<std::int32_t>(row));
  png_read_image(session.png, session.rows.data());
  // Reads the chunks after the image data, so a fault there is reported as well.
  png_read_end(session.png, nullptr);
  return true;
}

bool Encode(PngSession& session, const RgbImage& image) {
  // As in Decode, a libpng error lands here and returns false; rows go out in the image's own
  // layout, 8 bits per sample, not interlaced.
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_set_write_fn(session.png, &session, &WriteData, &FlushData);
  png_set_IHDR(session.png, session.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
               8, image.has_alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(session.png, session.info);
  session.rows.resize(static_cast<std::size_t>(image.height));
  for (std::int32_t row = 0; row < image.height; ++row) {
    // png_write_image takes non-const row pointers, hence the cast.
    session.rows[static_cast<std::size_t>(row)] = const_cast<png_bytep>(image.at(0, row));
  }
  png_write_image(session.png, session.rows.data());
  png_write_end(session.png, nullptr);
  return true;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

RgbImage MakeImage(std::int32_t width, std::int32_t height, bool has_alpha) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.has_alpha = has_alpha;
  image.pixels.assign(image.pixel_count() * static_cast<std::size_t>(image.channels()), 0);
  return image;
}

RgbImage ReadPng(const std::string& path) {
  // FileCloser closes the file on every return and throw, including after a failed decode.
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw PreviewError(path + ": cannot open: " + std::strerror(errno));

  png_byte signature[8];
  const std::size_t got = std::fread(signature, 1, sizeof signature, file.get());
  if (std::ferror(file.get())) throw PreviewError(path + ": cannot read: " + std::strerror(errno));
  // A file shorter than 8 bytes counts as not a PNG rather than as truncated.
  if (got < sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    throw PreviewError(path + ": not a PNG file");
  }

  PngSession session;
  session.file = file.get();
  session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session, &OnError, &OnWarning);
  // info is made only when png was, so a null session.info covers both allocation failures.
  if (session.png != nullptr) session.info = png_create_info_struct(session.png);
  if (session.info == nullptr) {
    png_destroy_read_struct(&session.png, nullptr, nullptr);
    throw PreviewError(path + ": out of memory");
  }
  RgbImage image;
  const bool decoded = Decode(session, image);
  // The structs are freed before any throw, on success and failure alike.
  png_destroy_read_struct(&session.png, &session.info, nullptr);
  if (!decoded) throw PreviewError(path + ": " + session.fault);
  return image;
}

void WritePng(const std::string& path, const RgbImage& image) {
  // OutputFile is created first, so a throw from session setup or encoding leaves it uncommitted
  // and its destructor removes the temporary file.
  OutputFile output(path);
  PngSession session;
  session.file = output.stream();
  session.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &session, &OnError, &OnWarning);
  if (session.png != nullptr) session.info = png_create_info_struct(session.png);
  if (session.info == nullptr) {
    png_destroy_write_struct(&session.png, nullptr);
    throw PreviewError(path + ": out of memory");
  }
  const bool encoded = Encode(session, image);
  png_destroy_write_struct(&session.png, &session.info);
  if (!encoded) throw PreviewError(path + ": " + session.fault);
  // Commit runs after the write structs are freed and may itself throw PreviewError.
  output.Commit();
}

} // namespace kestrune::preview
