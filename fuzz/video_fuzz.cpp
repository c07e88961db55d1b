// kestrune-preview's video reading on arbitrary bytes: the container opened
// over a custom AVIOContext on the fuzz input, its video stream decoded
// within a small pixel ceiling and each frame converted to RGB as the video
// path converts it. A few frames at most per input, so each run stays fast.
// Then the settings page's clip reader on the same bytes, as a file in
// memory (memfd, opened by its /proc/self/fd path): its listing, and a few
// frames by number, scaled to a box and not, in an order the bytes choose.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "errors/error.h"
#include "video/clip_reader.h"
#include "video/frame_convert.h"
#include "video/media_input.h"

namespace {

constexpr int kMaxFrames = 8;
constexpr int kMaxPackets = 64;
constexpr int kClipFrames = 4;

// The clip reader on `data` as a regular file.
void ReadClip(const std::uint8_t* data, std::size_t size, const kestrune::picture::DecodeLimits& limits) {
  const int fd = memfd_create("kestrune-video-fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    try {
      kestrune::video::ClipReader reader("/proc/self/fd/" + std::to_string(fd), limits);
      const std::int64_t count = reader.info().frame_count;
      for (int i = 0; i < kClipFrames; ++i) {
        const std::uint8_t pick = size > 0 ? data[(static_cast<std::size_t>(i) * 131) % size] : 0;
        const std::int64_t n = count - 1 - pick % count;
        try {
          reader.Frame(n, (pick & 1) != 0 ? 16 : 0, (pick & 1) != 0 ? 16 : 0);
        } catch (const kestrune::Error&) {
        }
        reader.FrameAt(reader.FrameTime(n));
      }
    } catch (const kestrune::Error&) {
    }
  }
  close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::video;
  av_log_set_level(AV_LOG_QUIET);
  kestrune::picture::DecodeLimits limits;
  limits.max_pixels = 1 << 16;
  try {
    MediaInput input(std::span<const std::uint8_t>(data, size), "fuzz", limits);
    const int stream = input.video_stream();
    if (stream < 0) return 0;
    const AVCodecParameters* parameters = input.format()->streams[stream]->codecpar;
    const Size size_out{parameters->width, parameters->height};
    if (size_out.width <= 0 || size_out.height <= 0 ||
        std::int64_t{size_out.width} * size_out.height > limits.max_pixels) {
      return 0;
    }
    VideoDecoder decoder(input, stream, limits, 1);
    ToRgb to_rgb;
    kestrune::picture::RgbImage picture = kestrune::picture::MakeImage(size_out.width, size_out.height, false);
    int frames = 0;
    const auto take = [&](AVFrame* frame) {
      if (frames++ < kMaxFrames) to_rgb.Convert(*frame, ResolveColour(*frame), size_out, picture);
    };
    PacketPtr packet = MakePacket();
    std::string fault;
    for (int packets = 0; packets < kMaxPackets && frames < kMaxFrames && input.ReadPacket(packet.get(), fault);
         ++packets) {
      if (packet->stream_index == stream) decoder.Decode(packet.get(), take);
      av_packet_unref(packet.get());
    }
    decoder.Decode(nullptr, take);
  } catch (const kestrune::Error&) {
  }
  ReadClip(data, size, limits);
  return 0;
}
