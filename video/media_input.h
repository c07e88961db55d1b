// Videos read from outside, within bounds: a container opened by libavformat
// over bytes this program hands it (a file it opened, or bytes in memory),
// never over a path or URL of the container's choosing, and its video
// stream decoded by libavcodec.
//
// Bounds, whatever the stream claims:
// - bytes come through an AVIOContext of our own: libavformat's nested opens
//   (playlists, references to other files or URLs) are refused;
// - each step (opening, probing, reading one packet, decoding one frame)
//   has a deadline: the read callback and libavformat's interrupt callback
//   both end it with AVERROR_EXIT once the deadline passes;
// - the decoder refuses frames above DecodeLimits::max_pixels
//   (AVCodecContext::max_pixels) before it allocates them, and a stream
//   whose parameters claim more is refused before decoding starts.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "errors/error.h"
#include "picture/image.h"
#include "picture/input_file.h"
#include "picture/picture_limits.h"

namespace kestrune::video {

using picture::DecodeLimits;

// The longest one step of reading may take (see above).
using picture::kStepTimeout;

// "<message> (<libav's text for the code>)".
std::string AvErrorText(int code);

struct FormatContextCloser {
  void operator()(AVFormatContext* context) const;
};
struct CodecContextCloser {
  void operator()(AVCodecContext* context) const;
};
struct IoContextFreer {
  void operator()(AVIOContext* context) const;
};
struct FrameFreer {
  void operator()(AVFrame* frame) const;
};
struct PacketFreer {
  void operator()(AVPacket* packet) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
FramePtr MakeFrame();
PacketPtr MakePacket();

class MediaInput {
 public:
  // Opens the file at `path` (read once, from its start; seekable when it
  // is a regular file) and reads its stream parameters. Error
  // "<name>: ..." when it cannot.
  MediaInput(const std::string& path, const DecodeLimits& limits);
  // The same over bytes in memory, which must outlive the input.
  MediaInput(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits);
  ~MediaInput();
  MediaInput(const MediaInput&) = delete;
  MediaInput& operator=(const MediaInput&) = delete;

  AVFormatContext* format() const { return format_.get(); }
  const std::string& name() const { return name_; }
  // The stream the filter runs on (libavformat's best video stream), or -1.
  int video_stream() const { return video_stream_; }
  // True when libavformat may seek in the input: a regular file, or bytes
  // in memory.
  bool seekable() const;

  // The next packet of any stream with a fresh deadline (`packet`'s old
  // contents released first): false at the end of the input. Error
  // on a timeout; `fault` gets the text of any other read fault (the input
  // breaks off), and false is returned.
  bool ReadPacket(AVPacket* packet, std::string& fault);

  // Starts a step's deadline (kStepTimeout from now).
  void StartStep();
  bool StepExpired() const;

 private:
  struct Source;
  void Open(const DecodeLimits& limits);

  std::string name_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<AVIOContext, IoContextFreer> io_; // outlives format_, which reads through it
  std::unique_ptr<AVFormatContext, FormatContextCloser> format_;
  std::chrono::steady_clock::time_point deadline_;
  int video_stream_ = -1;
};

// The thread_count for libavcodec's decoders and encoders: 0, the
// library's own count, while the affinity mask alone bounds the usable CPUs
// (module_runner/usable_cpus.h), since libavcodec and libx264 count that
// mask themselves and apply their own rules to it (libx264 runs 1.5
// threads per CPU, and its output depends on how many); the usable count
// when a cgroup CPU quota narrows it further, which the libraries do not
// see.
int CodecThreadCount();

// Memory estimates (video_filter.h's Memory rule, and the clip reader's):
// the reference frames a decoder keeps at most (H.264's and HEVC's largest
// list), and the bytes of one frame of `format` at width x height (the
// format's padded bits per pixel, 64 for a format the stream does not
// name), plus an eighth for the libraries' row alignment and borders.
inline constexpr std::int64_t kMostReferenceFrames = 16;
std::int64_t FrameBytes(int format, std::int32_t width, std::int32_t height);

// The decoder of one video stream: frame and slice threads, frames above
// the ceiling refused.
class VideoDecoder {
 public:
  VideoDecoder(const MediaInput& input, int stream, const DecodeLimits& limits, int threads);
  // Sends a packet (nullptr: the end) and takes each frame it gives to
  // `take`. A packet the decoder refuses as broken data is skipped and
  // counted (broken_packets()); other faults throw Error.
  template <typename Take>
  void Decode(const AVPacket* packet, Take&& take) {
    Send(packet);
    while (Receive(frame_.get()) == Received::kFrame) {
      take(frame_.get());
      av_frame_unref(frame_.get());
    }
  }

  // The same one frame at a time: Send once Receive asks for a packet.
  enum class Received { kFrame, kNeedsPacket, kEnd };
  void Send(const AVPacket* packet);
  // The next frame into `frame` (kFrame), or what the decoder needs first:
  // a packet (kNeedsPacket), or nothing more after the end (kEnd).
  Received Receive(AVFrame* frame);

  AVCodecContext* context() const { return context_.get(); }
  std::int64_t broken_packets() const { return broken_packets_; }

 private:
  [[noreturn]] void Fail(const std::string& what, int code) const;

  std::string name_;
  std::unique_ptr<AVCodecContext, CodecContextCloser> context_;
  FramePtr frame_;
  std::int64_t broken_packets_ = 0;
};

} // namespace kestrune::video
