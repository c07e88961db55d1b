// Fixtures for the video tests: clips made by ffmpeg at test time, and every
// frame of a clip decoded from its start and converted to RGB as the video
// path converts it. Included by one source file per test program (it
// defines the ThreadSanitizer suppressions).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "errors/error.h"
#include "preview_support.h"
#include "video/frame_convert.h"
#include "video/media_input.h"

// ThreadSanitizer: FFmpeg's libraries are not built with it, and they
// synchronise through C11 atomics it cannot see: the reference counts of
// shared buffers (a buffer released on another thread than the one that
// made it), buffer pools, and the decoder's frame threads' progress
// (flushing a decoder after a seek frees what they wrote). Races reported
// with libavutil or libavcodec on a stack are those; races in this
// program's own code still show. A test program with libraries of its own
// to suppress defines KESTRUNE_MORE_TSAN_SUPPRESSIONS ("race:...\n" lines)
// before including this.
#ifndef KESTRUNE_MORE_TSAN_SUPPRESSIONS
#define KESTRUNE_MORE_TSAN_SUPPRESSIONS ""
#endif
extern "C" const char* __tsan_default_suppressions() {
  return "race:libavutil.so\nrace:libavcodec.so\n" KESTRUNE_MORE_TSAN_SUPPRESSIONS;
}

namespace kestrune::testing {

inline bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Makes dir/<name> with ffmpeg: `command` holds its inputs and encoding
// arguments. Returns the clip's path.
inline std::string MakeClip(const TempDir& dir, const std::string& name, const std::string& command) {
  const std::string line = "cd '" + dir.path().string() + "' && ffmpeg -hide_banner -loglevel error -nostdin -y " +
                           command + " '" + name + "'";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  return dir / name;
}

struct DecodedFrame {
  picture::RgbImage rgb;
  std::int64_t pts = 0;
};

struct DecodedVideo {
  std::vector<DecodedFrame> frames;
  AVRational time_base{0, 1};
  video::Size size;
  std::int64_t broken_packets = 0;
};

// Feeds `decoder` every packet of `input`'s video stream, then drains it;
// `take` gets each frame the decoder gives.
template <typename Take>
void DecodeEveryPacket(video::MediaInput& input, video::VideoDecoder& decoder, const Take& take) {
  using namespace video;
  PacketPtr packet = MakePacket();
  std::string fault;
  while (input.ReadPacket(packet.get(), fault)) {
    if (packet->stream_index == input.video_stream()) decoder.Decode(packet.get(), take);
    av_packet_unref(packet.get());
  }
  decoder.Decode(nullptr, take);
}

// Every frame of the file's filtered stream in RGB through ToRgb at the
// stream's size (or at `convert_to` when given), with its best-effort
// timestamp.
inline DecodedVideo DecodeAll(const std::string& path, video::Size convert_to = {}) {
  using namespace video;
  MediaInput input(path, picture::DecodeLimits{});
  if (input.video_stream() < 0) throw Error(path + ": no video stream");
  const AVStream* stream = input.format()->streams[input.video_stream()];
  DecodedVideo video;
  video.time_base = stream->time_base;
  video.size = {stream->codecpar->width, stream->codecpar->height};
  if (convert_to.width > 0) video.size = convert_to;
  VideoDecoder decoder(input, input.video_stream(), picture::DecodeLimits{}, 1);
  ToRgb to_rgb;
  const auto take = [&](AVFrame* frame) {
    DecodedFrame decoded{picture::MakeImage(video.size.width, video.size.height, false), frame->best_effort_timestamp};
    to_rgb.Convert(*frame, ResolveColour(*frame), video.size, decoded.rgb);
    video.frames.push_back(std::move(decoded));
  };
  DecodeEveryPacket(input, decoder, take);
  video.broken_packets = decoder.broken_packets();
  return video;
}

} // namespace kestrune::testing
