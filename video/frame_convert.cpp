/*
 * Converts decoded frames into RGB24 pictures and RGB pictures back into frames through cached
 * libswscale contexts, with the matrix and range that ResolveColour picks from each frame. ToRgb
 * and FromRgb each need Start before ConvertRows: Start builds or reuses the context, sets the
 * colour details, and resets ToRgb's row count or readies FromRgb's frame buffer. ConvertRows then
 * takes pieces of rows from the top down, and ToRgb fills the picture's padding by copying the
 * last finished column and, after the final piece, the last row.
 */
#include "video/frame_convert.h"

#include "errors/error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <string>

namespace kestrune::video {

namespace {

// The same flags serve both directions, and a cached context is reused only when these flags
// match.
constexpr int kScaleFlags = SWS_BICUBIC;

// Only these stored values are taken as the matrix; any other value, whether unspecified or
// outside the enum, falls back to the size-based choice in ResolveColour.
bool HasCoefficients(int space) {
  switch (space) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return true;
    default:
      return false;
  }
}

// The yuvj formats mean full range even when a frame's color_range says nothing.
bool IsFullRangeFormat(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

// sws_getCachedContext returns null for conversions it refuses, and this turns that null into an
// Error that names the conversion.
void Check(SwsContext* context, const std::string& what) {
  if (context == nullptr) throw Error("cannot convert " + what + " (libswscale refuses it)");
}

} // namespace

Colour ResolveColour(const AVFrame& frame) {
  Colour colour;
  const int space = StoredValue(frame.colorspace);
  if (HasCoefficients(space)) {
    colour.matrix = static_cast<AVColorSpace>(space);
  } else {
    // 1280x720 gives BT.709, 720x576 gives BT.470BG, and 1024x768 gives BT.709 because its height
    // is above 576.
    colour.matrix = frame.width >= 1280 || frame.height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
  }
  // Read through StoredValue because decoders may store values outside the enum.
  colour.full_range =
      StoredValue(frame.color_range) == AVCOL_RANGE_JPEG || IsFullRangeFormat(static_cast<AVPixelFormat>(frame.format));
  return colour;
}

bool IsRgbFormat(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  // Formats with at most two components (grey, grey with alpha) need no matrix either; an unknown
  // format counts as not RGB.
  return descriptor != nullptr && ((descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0 || descriptor->nb_components <= 2);
}

Size PaddedSize(Size size, AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (descriptor == nullptr) return size;
  // For yuv420p both log2 shifts are 1, so the block is 2x2 and 1921x1081 rounds up to 1922x1082;
  // without a descriptor the size is returned unchanged.
  const std::int32_t block_w = 1 << descriptor->log2_chroma_w;
  const std::int32_t block_h = 1 << descriptor->log2_chroma_h;
  return {(size.width + block_w - 1) / block_w * block_w, (size.height + block_h - 1) / block_h * block_h};
}

void ToRgb::Convert(const AVFrame& frame, Colour colour, Size size, picture::RgbImage& picture) {
  Start(frame, colour, size);
  ConvertRows(frame, 0, frame.height, picture);
}

void ToRgb::Start(const AVFrame& frame, Colour colour, Size size) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  // The cached context is kept when source, target and flags match the last call, so converting
  // frame after frame of one stream builds it once.
  context_ = sws_getCachedContext(context_, frame.width, frame.height, format, size.width, size.height,
                                  AV_PIX_FMT_RGB24, kScaleFlags, nullptr, nullptr, nullptr);
  Check(context_,
        std::string("frames of ") + (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?") + " to RGB");
  if (!IsRgbFormat(format)) {
    const int* coefficients = sws_getCoefficients(colour.matrix);
    // The source uses the frame's range and the RGB output is full range; brightness is 0, and
    // contrast and saturation are 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(context_, coefficients, colour.full_range ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  }
  size_ = size;
  // Resetting rows_done_ makes ConvertRows pad from the picture's first row for this frame.
  rows_done_ = 0;
}

std::int32_t ToRgb::PieceRows(const AVFrame& frame, std::int32_t wanted) const {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0 || frame.width != size_.width ||
      frame.height != size_.height) {
    // Paletted frames, and frames whose size differs from the output's, are converted whole.
    return frame.height;
  }
  const std::int32_t block = 1 << descriptor->log2_chroma_h;
  // The request is rounded down to whole chroma blocks, with at least one block: wanting 15 rows
  // with 2-row blocks gives 14, and wanting 1 gives 2.
  return std::max(wanted / block, 1) * block;
}

std::int32_t ToRgb::ConvertRows(const AVFrame& frame, std::int32_t first, std::int32_t end,
                                picture::RgbImage& picture) {
  // A piece's planes start at its first row: chroma planes (those holding
  // the second or third component of a YUV format) at that row over the
  // chroma block's height.
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  const std::uint8_t* source[4] = {};
  // Planes are taken up to the first null data pointer.
  for (int plane = 0; plane < 4 && frame.data[plane] != nullptr; ++plane) {
    int shift = 0;
    if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 && descriptor->nb_components >= 3 &&
        (descriptor->comp[1].plane == plane || descriptor->comp[2].plane == plane) && plane != 0) {
      // Chroma planes advance by rows over the block height: in 4:2:0 a piece starting at row 16
      // starts at chroma row 8. Plane 0 never shifts.
      shift = descriptor->log2_chroma_h;
    }
    source[plane] = frame.data[plane] + static_cast<std::ptrdiff_t>(first >> shift) * frame.linesize[plane];
  }
  // libswscale's vector writers of packed RGB store a few bytes past the
  // end of a row, the last one's included: the allocation reaches
  // AV_INPUT_BUFFER_PADDING_SIZE bytes beyond the pixels, so those stores
  // stay inside it (a buffer reused frame after frame keeps its capacity).
  if (picture.pixels.capacity() < picture.pixels.size() + AV_INPUT_BUFFER_PADDING_SIZE) {
    // Only capacity grows and size stays the same, so the pixels are unchanged; data() is read
    // after this because reserving can move the buffer.
    picture.pixels.reserve(picture.pixels.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  }
  std::uint8_t* planes[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {picture.width * 3, 0, 0, 0};
  // sws_scale returns the output rows it wrote for this slice, which with scaling need not equal
  // the rows given.
  const int written = sws_scale(context_, source, frame.linesize, first, end - first, planes, strides);
  if (written < 0) throw Error("cannot convert a frame to RGB: " + std::to_string(written));
  const std::int32_t from = rows_done_;
  // Clamped to the unpadded height, so rows_done_ never counts padding rows as written by
  // libswscale.
  rows_done_ = std::min(rows_done_ + written, size_.height);

  // Padding: the last column of each finished row, then once the frame is
  // in, its last row.
  if (picture.width > size_.width) {
    // Only rows finished by this piece (from the previous count up to the new one) get their
    // right-hand padding.
    for (std::int32_t row = from; row < rows_done_; ++row) {
      const std::uint8_t* last = picture.at(size_.width - 1, row);
      for (std::int32_t x = size_.width; x < picture.width; ++x) std::memcpy(picture.at(x, row), last, 3);
    }
  }
  // Padding rows copy row size_.height - 1, which is final only after the last piece; earlier
  // pieces return just the rows converted so far.
  if (end < frame.height) return rows_done_;
  const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * 3;
  for (std::int32_t row = size_.height; row < picture.height; ++row) {
    std::memcpy(picture.at(0, row), picture.at(0, size_.height - 1), row_bytes);
  }
  // After the last piece every row, padding included, is final.
  return picture.height;
}

void FromRgb::Convert(const picture::RgbImage& picture, AVPixelFormat format, Colour colour, AVFrame& frame) {
  Start(picture, format, colour, frame);
  ConvertRows(picture, 0, picture.height, frame);
}

void FromRgb::Start(const picture::RgbImage& picture, AVPixelFormat format, Colour colour, AVFrame& frame) {
  context_ = sws_getCachedContext(context_, picture.width, picture.height, AV_PIX_FMT_RGB24, picture.width,
                                  picture.height, format, kScaleFlags, nullptr, nullptr, nullptr);
  Check(context_, std::string("RGB to ") + (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?"));
  if (!IsRgbFormat(format)) {
    const int* coefficients = sws_getCoefficients(colour.matrix);
    const int full = colour.full_range ? 1 : 0;
    // The target's matrix and range are passed for both sides of the call.
    sws_setColorspaceDetails(context_, coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
  }
  // The frame's own buffer is reused while nobody else holds it (an encoder
  // may keep a reference to a frame it was sent).
  const bool reusable = frame.buf[0] != nullptr && frame.format == format && frame.width == picture.width &&
                        frame.height == picture.height && av_frame_is_writable(&frame) != 0;
  if (!reusable) {
    // The frame is unreferenced first, and its format and size are set after that, because
    // av_frame_get_buffer allocates from those fields; alignment 0 lets libavutil choose.
    av_frame_unref(&frame);
    frame.format = format;
    frame.width = picture.width;
    frame.height = picture.height;
    if (av_frame_get_buffer(&frame, 0) < 0) throw Error("out of memory");
  }
  if (!IsRgbFormat(format)) {
    // The YUV frame is tagged with the matrix and range it was written in; RGB targets keep their
    // tags.
    frame.colorspace = colour.matrix;
    frame.color_range = colour.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  }
}

void FromRgb::ConvertRows(const picture::RgbImage& picture, std::int32_t first, std::int32_t end, AVFrame& frame) {
  // The source pointer starts at row `first` of the picture, while sws_scale is told the slice
  // begins at `first`, so pieces must come in order from the top.
  const std::uint8_t* planes[4] = {picture.at(0, first), nullptr, nullptr, nullptr};
  const int strides[4] = {picture.width * 3, 0, 0, 0};
  const int written = sws_scale(context_, planes, strides, first, end - first, frame.data, frame.linesize);
  if (written < 0) throw Error("cannot convert RGB to a frame: " + std::to_string(written));
}

} // namespace kestrune::video
