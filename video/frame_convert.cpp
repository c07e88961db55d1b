#include "video/frame_convert.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <string>

namespace kestrune::video {

namespace {

constexpr int kScaleFlags = SWS_BICUBIC;

bool HasCoefficients(AVColorSpace space) {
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

void Check(SwsContext* context, const std::string& what) {
  if (context == nullptr) throw preview::PreviewError("cannot convert " + what + " (libswscale refuses it)");
}

} // namespace

Colour ResolveColour(const AVFrame& frame) {
  Colour colour;
  const auto space = static_cast<AVColorSpace>(frame.colorspace);
  if (HasCoefficients(space)) {
    colour.matrix = space;
  } else {
    colour.matrix = frame.width >= 1280 || frame.height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
  }
  colour.full_range =
      frame.color_range == AVCOL_RANGE_JPEG || IsFullRangeFormat(static_cast<AVPixelFormat>(frame.format));
  return colour;
}

bool IsRgbFormat(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  return descriptor != nullptr && ((descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0 || descriptor->nb_components <= 2);
}

Size PaddedSize(Size size, AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (descriptor == nullptr) return size;
  const std::int32_t block_w = 1 << descriptor->log2_chroma_w;
  const std::int32_t block_h = 1 << descriptor->log2_chroma_h;
  return {(size.width + block_w - 1) / block_w * block_w, (size.height + block_h - 1) / block_h * block_h};
}

void ToRgb::Convert(const AVFrame& frame, Colour colour, Size size, preview::RgbImage& picture) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  context_ = sws_getCachedContext(context_, frame.width, frame.height, format, size.width, size.height,
                                  AV_PIX_FMT_RGB24, kScaleFlags, nullptr, nullptr, nullptr);
  Check(context_,
        std::string("frames of ") + (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?") + " to RGB");
  if (!IsRgbFormat(format)) {
    const int* coefficients = sws_getCoefficients(colour.matrix);
    sws_setColorspaceDetails(context_, coefficients, colour.full_range ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  }
  std::uint8_t* planes[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {picture.width * 3, 0, 0, 0};
  sws_scale(context_, frame.data, frame.linesize, 0, frame.height, planes, strides);

  // Padding: the last column, then the last row, repeated.
  const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * 3;
  if (picture.width > size.width) {
    for (std::int32_t row = 0; row < size.height; ++row) {
      const std::uint8_t* last = picture.at(size.width - 1, row);
      for (std::int32_t x = size.width; x < picture.width; ++x) std::memcpy(picture.at(x, row), last, 3);
    }
  }
  for (std::int32_t row = size.height; row < picture.height; ++row) {
    std::memcpy(picture.at(0, row), picture.at(0, size.height - 1), row_bytes);
  }
}

void FromRgb::Convert(const preview::RgbImage& picture, AVPixelFormat format, Colour colour, AVFrame& frame) {
  context_ = sws_getCachedContext(context_, picture.width, picture.height, AV_PIX_FMT_RGB24, picture.width,
                                  picture.height, format, kScaleFlags, nullptr, nullptr, nullptr);
  Check(context_, std::string("RGB to ") + (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?"));
  if (!IsRgbFormat(format)) {
    const int* coefficients = sws_getCoefficients(colour.matrix);
    const int full = colour.full_range ? 1 : 0;
    sws_setColorspaceDetails(context_, coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
  }
  // The frame's own buffer is reused while nobody else holds it (an encoder
  // may keep a reference to a frame it was sent).
  const bool reusable = frame.buf[0] != nullptr && frame.format == format && frame.width == picture.width &&
                        frame.height == picture.height && av_frame_is_writable(&frame) != 0;
  if (!reusable) {
    av_frame_unref(&frame);
    frame.format = format;
    frame.width = picture.width;
    frame.height = picture.height;
    if (av_frame_get_buffer(&frame, 0) < 0) throw preview::PreviewError("out of memory");
  }
  if (!IsRgbFormat(format)) {
    frame.colorspace = colour.matrix;
    frame.color_range = colour.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  }
  const std::uint8_t* planes[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {picture.width * 3, 0, 0, 0};
  sws_scale(context_, planes, strides, 0, picture.height, frame.data, frame.linesize);
}

} // namespace kestrune::video
