// TEMPORARY stand-in for video/clip_reader.cpp, for this branch's own tests
// only: the coordinator deletes it when the real reader lands. Every call
// decodes the clip from its start (no seeking), which gives the pixels a
// reading from the start gives, slowly.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "video/clip_reader.h"
#include "video/frame_convert.h"
#include "video/media_input.h"

namespace kestrune::video {

// State shared by every call: the path and limits each decoding reopens the file with, the
// ClipInfo that opening fills, each frame's start time, and the two counters that seeks() and
// decoded_frames() report.
struct ClipReader::Impl {
  std::string path;
  DecodeLimits limits;
  ClipInfo info;
  // times[n] is frame n's start in seconds from frame 0; FrameTime and FrameAt read it, and its
  // size is the frame count.
  std::vector<double> times; // seconds of each frame from the first
  std::int64_t seeks = 0;
  std::int64_t decoded = 0;

  // Decodes from the start, calling take(frame, index) until it returns false.
  template <typename Take>
  void Decode(Take&& take) {
    // Each call opens the file afresh, so every decoding starts at its first packet with a new
    // decoder, and nothing is kept between calls.
    MediaInput input(path, limits);
    if (input.video_stream() < 0) throw PreviewError(input.name() + ": no video stream to show");
    VideoDecoder decoder(input, input.video_stream(), limits, 1);
    PacketPtr packet = MakePacket();
    std::string fault;
    std::int64_t index = 0;
    bool going = true;
    // The guard matters because one packet, or the final flush, can yield several frames: once
    // take returns false, later frames are neither counted in decoded nor passed on.
    const auto one = [&](AVFrame* frame) {
      if (!going) return;
      ++decoded;
      going = take(*frame, index++);
    };
    // Packets of other streams are dropped, and each packet is unreferenced after use so the
    // single packet is reused for the next read.
    while (going && input.ReadPacket(packet.get(), fault)) {
      if (packet->stream_index == input.video_stream()) decoder.Decode(packet.get(), one);
      av_packet_unref(packet.get());
    }
    // The null packet drains the frames the decoder still holds, and is sent only when the reading
    // ended without take stopping it.
    if (going) decoder.Decode(nullptr, one);
  }
};

ClipReader::ClipReader(const std::string& path, const preview::DecodeLimits& limits) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->limits = limits;
  // This input supplies only the stream's time base, rate and codec; the frame listing below
  // decodes through its own input.
  MediaInput input(path, limits);
  if (input.video_stream() < 0) throw PreviewError(input.name() + ": no video stream to show");
  const AVStream* stream = input.format()->streams[input.video_stream()];
  const double base = av_q2d(stream->time_base);
  impl_->info.frames_per_second = stream->avg_frame_rate.den > 0 ? av_q2d(stream->avg_frame_rate) : 0;
  std::int64_t first = AV_NOPTS_VALUE;
  double last_end = 0;
  impl_->Decode([&](const AVFrame& frame, std::int64_t) {
    impl_->info.width = frame.width;
    impl_->info.height = frame.height;
    // A frame with no best-effort timestamp counts as 0, and times are relative to the first
    // frame's: timestamps 1000 and 1040 in a 1/1000 base give 0 and 0.04 s.
    const std::int64_t pts = frame.best_effort_timestamp == AV_NOPTS_VALUE ? 0 : frame.best_effort_timestamp;
    if (first == AV_NOPTS_VALUE) first = pts;
    const double at = static_cast<double>(pts - first) * base;
    impl_->times.push_back(at);
    // The frame's end is its packet duration when set, else one frame at the average rate (25 fps
    // gives 0.04 s), else its start; after the last frame this becomes the clip's duration.
    last_end = at + (frame.pkt_duration > 0              ? static_cast<double>(frame.pkt_duration) * base
                     : impl_->info.frames_per_second > 0 ? 1 / impl_->info.frames_per_second
                                                         : 0);
    return true;
  });
  impl_->info.frame_count = static_cast<std::int64_t>(impl_->times.size());
  if (impl_->info.frame_count == 0) throw PreviewError(input.name() + ": no frame the libraries can decode");
  impl_->info.duration_seconds = last_end;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  impl_->info.codec = codec != nullptr ? codec->name : "";
  // The listing's decoded frames are not counted, so decoded_frames() starts at 0 once opening
  // returns.
  impl_->decoded = 0;
}

ClipReader::~ClipReader() = default;

const ClipInfo& ClipReader::info() const { return impl_->info; }

// vector::at throws std::out_of_range for any n outside the list; a negative n turns into a huge
// size_t and is refused the same way.
double ClipReader::FrameTime(std::int64_t n) const { return impl_->times.at(static_cast<std::size_t>(n)); }

std::int64_t ClipReader::FrameAt(double seconds) const {
  std::int64_t n = 0;
  while (n + 1 < impl_->info.frame_count && impl_->times[static_cast<std::size_t>(n + 1)] <= seconds) ++n;
  return n;
}

preview::RgbImage ClipReader::Frame(std::int64_t n, std::int32_t fit_width, std::int32_t fit_height) {
  if (n < 0 || n >= impl_->info.frame_count) throw std::out_of_range("no frame " + std::to_string(n));
  Size size{impl_->info.width, impl_->info.height};
  if (fit_width > 0 && fit_height > 0 && (size.width > fit_width || size.height > fit_height)) {
    // One factor for both sides keeps the aspect: 1920x1080 into a 640x640 box gives min(1/3,
    // 0.593) = 1/3, so 640x360.
    const double scale =
        std::min(static_cast<double>(fit_width) / size.width, static_cast<double>(fit_height) / size.height);
    size = {std::max(1, static_cast<std::int32_t>(std::lround(size.width * scale))),
            std::max(1, static_cast<std::int32_t>(std::lround(size.height * scale)))};
  }
  preview::RgbImage picture = preview::MakeImage(size.width, size.height, false);
  ToRgb to_rgb;
  bool found = false;
  // Every call decodes from the start, skipping frames before n and converting frame n only, then
  // stops the reading.
  impl_->Decode([&](const AVFrame& frame, std::int64_t index) {
    if (index < n) return true;
    to_rgb.Convert(frame, ResolveColour(frame), size, picture);
    found = true;
    return false;
  });
  // Reached when decoding ends before yielding index n, which happens when it gives fewer frames
  // than opening listed.
  if (!found) throw PreviewError(impl_->path + ": frame " + std::to_string(n) + " cannot be decoded");
  // Each call counts as one seek because each call reads from the start.
  ++impl_->seeks;
  return picture;
}

std::int64_t ClipReader::seeks() const { return impl_->seeks; }
std::int64_t ClipReader::decoded_frames() const { return impl_->decoded; }

} // namespace kestrune::video
