// Video frames to 8-bit RGB pictures and back, through libswscale with the
// stream's own matrix and range.
//
// Matrix: the frame's colorspace when it names one libswscale knows
// (BT.601 = BT.470BG/SMPTE 170M, BT.709, FCC, SMPTE 240M, BT.2020);
// otherwise the one players assume: BT.709 for HD (width at least 1280 or
// height above 576), BT.601 below. Range: full for frames marked full
// (color_range JPEG, or a yuvj format), limited otherwise. RGB frames need
// neither. The way back writes the same matrix and range, so the output
// plays as the input did.
//
// Both ways use bicubic scaling flags (SWS_BICUBIC), as ffmpeg's own
// format conversions do, so a frame converts exactly as there; scaling
// happens only when a frame's size differs from the output's.
//
// Odd sizes: a picture format with subsampled chroma needs a width (and
// height) that is a multiple of its chroma block. The output is then padded
// to that multiple by repeating the last column and row, which the filter
// maps like any other pixel (it works pixel by pixel), so the picture's own
// pixels are unchanged.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstring>

#include "picture/image.h"

namespace kestrune::video {

struct Colour {
  AVColorSpace matrix = AVCOL_SPC_BT709; // one libswscale has coefficients for
  bool full_range = false;
};

// The int an FFmpeg enum field holds. Decoders copy some of these fields
// from the stream unchecked (an H.264 stream's matrix coefficients can say
// 62), and loading a value outside the enum's range as the enum itself is
// undefined, so such fields are read as the int they are stored as.
template <typename Enum>
int StoredValue(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(int));
  int value = 0;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// `field` when it holds one of the enum's values below `count`, else
// `otherwise`.
template <typename Enum>
Enum KnownOr(const Enum& field, Enum count, Enum otherwise) {
  const int value = StoredValue(field);
  return value >= 0 && value < static_cast<int>(count) ? static_cast<Enum>(value) : otherwise;
}

// The matrix and range of a frame as described above.
Colour ResolveColour(const AVFrame& frame);

// True for formats whose samples are RGB (or grey), which need no matrix.
bool IsRgbFormat(AVPixelFormat format);

// width x height rounded up to the chroma block of `format`.
struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
Size PaddedSize(Size size, AVPixelFormat format);

class SwsContextHolder {
 public:
  SwsContextHolder() = default;
  ~SwsContextHolder() { sws_freeContext(context_); }
  SwsContextHolder(const SwsContextHolder&) = delete;
  SwsContextHolder& operator=(const SwsContextHolder&) = delete;

 protected:
  SwsContext* context_ = nullptr;
};

// Decoded frames into RGB pictures of one size, whole or in pieces of rows
// (libswscale's slices: the same pixels either way, as the converter keeps
// what a piece leaves for the next).
class ToRgb : public SwsContextHolder {
 public:
  // `picture` is `size` (the output's size before padding) plus the
  // padding; the frame lands in its top left `size`, scaled when its own
  // size differs, and the padding repeats the last column and row.
  void Convert(const AVFrame& frame, Colour colour, Size size, picture::RgbImage& picture);

  // The same in pieces: Start, then ConvertRows for the frame's rows
  // [first, end), pieces in order from the top, each starting where the
  // last ended and the last ending at the frame's height. Each returns how
  // many of the picture's rows, from the top, are final (their padding
  // included; all of them once the last piece is in).
  void Start(const AVFrame& frame, Colour colour, Size size);
  std::int32_t ConvertRows(const AVFrame& frame, std::int32_t first, std::int32_t end, picture::RgbImage& picture);
  // The frame's rows per piece for about `wanted`: a multiple of its chroma
  // block's height; the whole frame for frames that go in one piece only
  // (paletted, or scaled).
  std::int32_t PieceRows(const AVFrame& frame, std::int32_t wanted) const;

 private:
  Size size_;
  std::int32_t rows_done_ = 0; // picture rows written by libswscale
};

// RGB pictures into frames of the encoder's format, of the picture's size,
// whole or in pieces of rows.
class FromRgb : public SwsContextHolder {
 public:
  // `frame` gets the picture in `format` at the picture's size, tagged with
  // `colour` (YUV formats); its buffer is reused when it is of that format
  // and size and nobody else holds it.
  void Convert(const picture::RgbImage& picture, AVPixelFormat format, Colour colour, AVFrame& frame);

  // The same in pieces: Start, then ConvertRows for the picture's rows
  // [first, end), pieces in order from the top, each starting where the
  // last ended and the last ending at the picture's height; the frame is
  // whole after the last.
  void Start(const picture::RgbImage& picture, AVPixelFormat format, Colour colour, AVFrame& frame);
  void ConvertRows(const picture::RgbImage& picture, std::int32_t first, std::int32_t end, AVFrame& frame);
};

} // namespace kestrune::video
