#include "video/clip_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "module_runner/usable_cpus.h"
#include "video/frame_convert.h"
#include "video/media_input.h"

namespace kestrune::video {

namespace {

// Decoding forward is preferred to a seek while the decoder stands at most
// this many frames before the key frame a seek would start from (a seek
// costs a flush and a demuxer reposition besides the frames).
constexpr std::int64_t kSeekCostFrames = 8;
// Packets sent past the target's own before it must have come out: the
// deepest reorder H.264 and HEVC allow (16), the frame threads' delay, and
// a margin. Past that the frame is given up as undecodable.
constexpr std::int64_t kOutputReach = 16 + 8 + 24;
// The decoder's frame and slice threads.
constexpr std::int32_t kMaxDecoderThreads = 4;

constexpr const char* kNotAFile = "not a regular file; the clip view seeks in it, which pipes and devices cannot do";

// What identifies the first packet after a return to the start: demuxing
// is deterministic, so the same packet comes back with the same fields.
struct PacketSignature {
  std::int64_t pts = AV_NOPTS_VALUE;
  std::int64_t dts = AV_NOPTS_VALUE;
  std::int64_t pos = -1;
  int size = -1;
  bool operator==(const PacketSignature&) const = default;
};

PacketSignature SignatureOf(const AVPacket& packet) { return {packet.pts, packet.dts, packet.pos, packet.size}; }

// `frame` scaled down by one factor to fit in fit_width x fit_height (each
// side rounded, at least 1), or `frame` when it fits or no box is given.
Size FitInside(Size frame, std::int32_t fit_width, std::int32_t fit_height) {
  if (fit_width <= 0 || fit_height <= 0 || (frame.width <= fit_width && frame.height <= fit_height)) return frame;
  const auto scaled = [](std::int32_t side, std::int32_t to, std::int32_t from) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, (std::int64_t{side} * to * 2 + from) / (2 * from)));
  };
  // The side that binds is the one with the smaller ratio fit / frame.
  if (std::int64_t{fit_width} * frame.height <= std::int64_t{fit_height} * frame.width) {
    return {fit_width, scaled(frame.height, fit_width, frame.width)};
  }
  return {scaled(frame.width, fit_height, frame.height), fit_height};
}

} // namespace

// Frames are listed in one of two ways:
// - by timestamp (every packet has a pts, all different): frame n is the
//   packet with the n-th smallest pts, found after a seek by that pts;
// - by count (otherwise): one decoding pass while opening lists the frames
//   (their best-effort timestamps give the times), and frame n is the n-th
//   frame decoded from the start; a jump back returns to the start.
struct ClipReader::Impl {
  struct FrameEntry {
    std::int64_t pts = AV_NOPTS_VALUE; // by timestamp: the packet's; by count: the frame's best effort
    std::int64_t packet = -1;          // by timestamp: its packet's number in decoding order
  };
  // A packet decoding may start from: a key packet, or the first packet.
  struct StartPoint {
    std::int64_t packet = 0;
    std::int64_t pts = AV_NOPTS_VALUE;
    std::int64_t seek_ts = AV_NOPTS_VALUE;
    bool trusted = true; // false once decoding from it missed a frame an earlier start point gave
  };

  std::string path;
  picture::DecodeLimits limits;
  ClipMemory memory;
  std::int64_t view_bytes = 0; // the Memory rule's estimate, before the frame list
  std::unique_ptr<MediaInput> input;
  std::unique_ptr<VideoDecoder> decoder;
  int stream = -1;
  AVRational time_base{1, 1};
  ClipInfo info;
  std::int64_t file_bytes = 0;

  bool by_timestamp = true;
  double last_frame_seconds = 0;
  std::vector<FrameEntry> frames; // in presentation order
  std::vector<FrameEntry> hidden; // by timestamp: packets marked discard (decoded, never shown), by pts
  std::vector<StartPoint> keys;   // by timestamp: key packets in decoding order (the first packet leads)
  PacketSignature first_packet;

  // Where reading stands.
  std::int64_t next_frame = -1;  // the frame the decoder gives next when known, else -1
  std::int64_t sent_packet = -1; // the number of the last packet sent since the last seek
  bool skipping = false;         // dropping packets until `skip_to` after a seek
  std::int64_t skip_to = 0;
  bool reopened = false;       // the last seek reopened the file (so it stands at the start)
  bool ended = false;          // the decoder was sent the end
  FramePtr held = MakeFrame(); // the last frame returned
  std::int64_t held_frame = -1;
  FramePtr work = MakeFrame();
  PacketPtr packet = MakePacket();
  ToRgb full_size;
  ToRgb fitted;

  std::int64_t seeks = 0;
  std::int64_t decoded_frames = 0;

  Impl(const std::string& clip_path, const picture::DecodeLimits& clip_limits, const ClipMemory& clip_memory)
      : path(clip_path), limits(clip_limits), memory(clip_memory) {}

  [[noreturn]] void Fail(const std::string& what) const { throw Error(path + ": " + what); }

  void OpenInput() {
    input = std::make_unique<MediaInput>(path, limits);
    if (!input->seekable()) Fail(kNotAFile);
    if (stream >= 0 && input->video_stream() != stream) Fail("the file changed while it was read");
    stream = input->video_stream();
    if (stream < 0) {
      const AVFormatContext* format = input->format();
      for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (format->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
          Fail("its video stream holds no frame the libraries can decode");
        }
      }
      Fail("no video stream");
    }
    const AVCodecParameters* parameters = input->format()->streams[stream]->codecpar;
    if (parameters->width <= 0 || parameters->height <= 0) Fail("its video stream gives no frame size");
    if (std::int64_t{parameters->width} * parameters->height > limits.max_pixels) {
      Fail("frames of " + std::to_string(parameters->width) + "x" + std::to_string(parameters->height) +
           " are more than --max-pixels " + std::to_string(limits.max_pixels) + " pixels");
    }
    NewDecoder();
    sent_packet = -1;
    skipping = false;
    ended = false;
  }

  // The frame list's bytes: its arrays as allocated.
  std::int64_t IndexBytes() const {
    return static_cast<std::int64_t>((frames.capacity() + hidden.capacity()) * sizeof(FrameEntry) +
                                     keys.capacity() * sizeof(StartPoint));
  }

  static std::int64_t MiB(std::int64_t bytes) { return (bytes + (std::int64_t{1} << 20) - 1) >> 20; }

  // The Memory rule's estimate for the stream's frames; the clip refused
  // when it is above the limit.
  void CheckViewMemory(const AVCodecParameters& parameters) {
    const std::int64_t pixels = std::int64_t{parameters.width} * parameters.height;
    const std::int64_t decoded = FrameBytes(parameters.format, parameters.width, parameters.height);
    const std::int64_t threads = std::clamp(runner::UsableCpuCount(), 1, kMaxDecoderThreads);
    view_bytes = (kMostReferenceFrames + 1 + threads + 2) * decoded + (3 + memory.shown_bytes_per_pixel) * pixels;
    if (view_bytes <= memory.limit_bytes) return;
    const std::int64_t limit_mib = memory.limit_bytes >> 20;
    throw Error(kClipNeedsMoreMemory,
                {{"name", path},
                 {"width", std::int64_t{parameters.width}},
                 {"height", std::int64_t{parameters.height}},
                 {"estimate_mib", MiB(view_bytes)},
                 {"limit_mib", limit_mib}},
                path + ": frames of " + std::to_string(parameters.width) + "x" + std::to_string(parameters.height) +
                    " need about " + std::to_string(MiB(view_bytes)) + " MiB to show, above the limit of " +
                    std::to_string(limit_mib) + " MiB (--max-memory MiB raises it)");
  }

  // Appends `entry` to `list`, one of the frame list's arrays, when its
  // growth keeps the Memory rule's limit (a full array moves to one twice
  // its size, both held meanwhile); else the clip is refused.
  template <typename Entry>
  void Grow(std::vector<Entry>& list, const Entry& entry, std::int64_t packets) {
    if (list.size() == list.capacity()) {
      const std::int64_t grown =
          static_cast<std::int64_t>(std::max<std::size_t>(1, 2 * list.capacity()) * sizeof(Entry));
      if (view_bytes + IndexBytes() + grown > memory.limit_bytes) {
        const std::int64_t limit_mib = memory.limit_bytes >> 20;
        throw Error(kClipIndexTooLarge, {{"name", path}, {"packets", packets}, {"limit_mib", limit_mib}},
                    path + ": the list of its frames (" + std::to_string(packets) +
                        " packets so far) takes more than is left of the limit of " + std::to_string(limit_mib) +
                        " MiB (--max-memory MiB raises it)");
      }
    }
    list.push_back(entry);
  }

  void Open() {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) Fail(std::string("cannot open: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) Fail(kNotAFile);
    file_bytes = static_cast<std::int64_t>(st.st_size);
    OpenInput();
    const AVStream* video = input->format()->streams[stream];
    const AVCodecParameters* parameters = video->codecpar;
    CheckViewMemory(*parameters);
    time_base = video->time_base;
    info.width = parameters->width;
    info.height = parameters->height;
    info.codec = decoder->context()->codec->name;
    if (video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0) {
      info.frames_per_second = av_q2d(video->avg_frame_rate);
    }

    ListPackets();
    if (!by_timestamp) ListDecodedFrames();
    if (frames.empty()) Fail("no video frame could be decoded");
    info.frame_count = static_cast<std::int64_t>(frames.size());
    info.duration_seconds = FrameTime(info.frame_count - 1) + last_frame_seconds;
    ReturnToStart();
  }

  // Demuxes every packet once (no decoding) and lists the frames and key
  // frames from the video stream's timestamps.
  void ListPackets() {
    std::int64_t count = 0;
    std::int64_t last_pts = AV_NOPTS_VALUE;
    std::int64_t last_duration = 0;
    std::string fault;
    while (input->ReadPacket(packet.get(), fault)) {
      if (packet->stream_index != stream) {
        av_packet_unref(packet.get());
        continue;
      }
      if (count == 0) first_packet = SignatureOf(*packet);
      // Each packet takes bytes of the file: more packets than bytes is a
      // demuxer running in place, not data.
      if (count >= file_bytes) Fail("more video packets than bytes");
      if (packet->pts == AV_NOPTS_VALUE && by_timestamp) {
        by_timestamp = false;
        std::vector<FrameEntry>().swap(frames);
        std::vector<FrameEntry>().swap(hidden);
        std::vector<StartPoint>().swap(keys);
      }
      if (by_timestamp) {
        const bool discard = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
        Grow(discard ? hidden : frames, FrameEntry{packet->pts, count}, count + 1);
        if (count == 0 || (packet->flags & AV_PKT_FLAG_KEY) != 0) {
          const std::int64_t seek_ts = packet->dts != AV_NOPTS_VALUE ? std::min(packet->dts, packet->pts) : packet->pts;
          Grow(keys, StartPoint{count, packet->pts, seek_ts}, count + 1);
        }
        if (!discard && (last_pts == AV_NOPTS_VALUE || packet->pts > last_pts)) {
          last_pts = packet->pts;
          last_duration = packet->duration;
        }
      }
      ++count;
      av_packet_unref(packet.get());
    }
    if (count == 0) Fail("no video frame could be decoded" + (fault.empty() ? "" : " (" + fault + ")"));
    if (!by_timestamp) return;

    const auto by_pts = [](const FrameEntry& a, const FrameEntry& b) { return a.pts < b.pts; };
    const auto same_pts = [](const FrameEntry& a, const FrameEntry& b) { return a.pts == b.pts; };
    std::sort(frames.begin(), frames.end(), by_pts);
    std::sort(hidden.begin(), hidden.end(), by_pts);
    const bool distinct =
        std::adjacent_find(frames.begin(), frames.end(), same_pts) == frames.end() &&
        std::adjacent_find(hidden.begin(), hidden.end(), same_pts) == hidden.end() &&
        std::none_of(hidden.begin(), hidden.end(), [&](const FrameEntry& h) { return FrameOfPts(h.pts) >= 0; });
    if (!distinct || frames.empty()) {
      by_timestamp = false; // timestamps that do not tell packets apart
      std::vector<FrameEntry>().swap(frames);
      std::vector<FrameEntry>().swap(hidden);
      std::vector<StartPoint>().swap(keys);
      return;
    }
    if (last_duration > 0) {
      last_frame_seconds = static_cast<double>(last_duration) * av_q2d(time_base);
    } else if (frames.size() > 1) {
      last_frame_seconds = FrameTime(static_cast<std::int64_t>(frames.size()) - 1) -
                           FrameTime(static_cast<std::int64_t>(frames.size()) - 2);
    } else if (info.frames_per_second > 0) {
      last_frame_seconds = 1 / info.frames_per_second;
    }
  }

  // One decoding pass from the start, for streams whose packets do not
  // tell their frames apart: lists every frame's best-effort timestamp.
  void ListDecodedFrames() {
    ReturnToStart();
    frames.clear();
    for (;;) {
      const VideoDecoder::Received got = decoder->Receive(work.get());
      if (got == VideoDecoder::Received::kEnd) break;
      if (got == VideoDecoder::Received::kNeedsPacket) {
        SendNextPacket();
        continue;
      }
      const std::int64_t pts = work->best_effort_timestamp;
      av_frame_unref(work.get());
      if (static_cast<std::int64_t>(frames.size()) >= file_bytes) Fail("more video frames than bytes");
      Grow(frames, FrameEntry{pts, -1}, static_cast<std::int64_t>(frames.size()) + 1);
    }
    // A frame without a timestamp, or with one not after its
    // predecessor's, starts one frame (at the stream's average rate, else
    // 25 per second) after its predecessor.
    const AVStream* video = input->format()->streams[stream];
    AVRational rate = video->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = video->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
    const std::int64_t step = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), time_base));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::int64_t& pts = frames[i].pts;
      if (i == 0 && pts == AV_NOPTS_VALUE) pts = 0;
      if (i > 0 && (pts == AV_NOPTS_VALUE || pts <= frames[i - 1].pts)) pts = frames[i - 1].pts + step;
    }
    if (frames.size() > 1) {
      last_frame_seconds = FrameTime(static_cast<std::int64_t>(frames.size()) - 1) -
                           FrameTime(static_cast<std::int64_t>(frames.size()) - 2);
    } else {
      last_frame_seconds = static_cast<double>(step) * av_q2d(time_base);
    }
  }

  double FrameTime(std::int64_t n) const {
    const std::size_t i = static_cast<std::size_t>(n);
    return static_cast<double>(frames[i].pts - frames[0].pts) * av_q2d(time_base);
  }

  // The index in `list` (sorted by pts) of timestamp `pts`, or -1.
  static std::int64_t Find(const std::vector<FrameEntry>& list, std::int64_t pts) {
    const auto it =
        std::lower_bound(list.begin(), list.end(), pts, [](const FrameEntry& f, std::int64_t p) { return f.pts < p; });
    return it != list.end() && it->pts == pts ? it - list.begin() : -1;
  }
  std::int64_t FrameOfPts(std::int64_t pts) const { return Find(frames, pts); }

  // By timestamp: the number in decoding order of the packet with `pts`,
  // or -1.
  std::int64_t PacketOfPts(std::int64_t pts) const {
    if (const std::int64_t f = Find(frames, pts); f >= 0) return frames[static_cast<std::size_t>(f)].packet;
    if (const std::int64_t h = Find(hidden, pts); h >= 0) return hidden[static_cast<std::size_t>(h)].packet;
    return -1;
  }

  // By timestamp: the index in `keys` of the last trusted start point
  // below `below` that is decoded at or before frame n's packet and whose
  // own frame is not after frame n (the leading frames of an open GOP show
  // before their key frame and need the GOP before it). 0, the first
  // packet, when there is none.
  std::size_t StartFor(std::int64_t n, std::size_t below) const {
    const FrameEntry& frame = frames[static_cast<std::size_t>(n)];
    const auto after = std::upper_bound(keys.begin(), keys.end(), frame.packet,
                                        [](std::int64_t number, const StartPoint& k) { return number < k.packet; });
    std::size_t i = std::min(static_cast<std::size_t>(after - keys.begin()), below);
    while (i > 1) {
      --i;
      if (keys[i].trusted && keys[i].pts <= frame.pts) return i;
    }
    return 0;
  }

  // The frame number decoding from `start` shows first (by timestamp).
  std::int64_t FrameOfStart(const StartPoint& start) const {
    if (start.packet == 0) return 0;
    const std::int64_t n = FrameOfPts(start.pts);
    return n < 0 ? 0 : n;
  }

  // A decoder in its first state. A seek takes a new one rather than
  // flushing the old: some of the libraries' decoder wrappers (libjxl's)
  // crash on a packet sent after a flush.
  void NewDecoder() {
    const std::int32_t threads = std::clamp(runner::UsableCpuCount(), 1, kMaxDecoderThreads);
    decoder.reset();
    decoder = std::make_unique<VideoDecoder>(*input, stream, limits, threads);
  }

  // A new decoder and the input repositioned so that the next video packet
  // sent is `start`'s.
  void SeekTo(const StartPoint& start) {
    ++seeks;
    NewDecoder();
    ended = false;
    next_frame = by_timestamp ? -1 : 0; // by count, every seek returns to the start
    sent_packet = -1;
    reopened = false;
    skipping = true;
    skip_to = start.packet;
    input->StartStep();
    AVFormatContext* format = input->format();
    bool sought =
        start.seek_ts != AV_NOPTS_VALUE && av_seek_frame(format, stream, start.seek_ts, AVSEEK_FLAG_BACKWARD) >= 0;
    if (!sought && start.packet == 0 && first_packet.pos >= 0 && (format->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0) {
      sought = av_seek_frame(format, stream, first_packet.pos, AVSEEK_FLAG_BYTE) >= 0;
    }
    if (!sought) Reopen();
  }

  // Back to the first packet; the decoder gives frame 0 next.
  void ReturnToStart() {
    StartPoint start;
    if (!keys.empty()) {
      start = keys.front();
    } else {
      start.seek_ts = first_packet.dts != AV_NOPTS_VALUE ? first_packet.dts : first_packet.pts;
    }
    SeekTo(start);
    next_frame = 0;
  }

  // Opens the file again: the way back to its start that never fails for
  // a file that did not change.
  void Reopen() {
    decoder.reset();
    input.reset();
    OpenInput();
    skipping = true;
    reopened = true;
  }

  // The next video packet to send into `packet`, dropping those before the
  // seek's start point; false at the end of the input (or where it breaks
  // off).
  bool NextVideoPacket() {
    for (;;) {
      std::string fault;
      if (!input->ReadPacket(packet.get(), fault)) {
        if (!skipping) return false;
        // The start point never came: the seek landed past it.
        if (reopened) Fail("cannot find its packet " + std::to_string(skip_to) + " again");
        Reopen();
        continue;
      }
      if (packet->stream_index != stream) {
        av_packet_unref(packet.get());
        continue;
      }
      if (!skipping) {
        ++sent_packet;
        return true;
      }
      // Which packet this is: by timestamp, its pts names it; by count, only
      // the first packet is ever sought, known by its signature (or by the
      // reopening, which stands at the start).
      std::int64_t number = -1;
      if (by_timestamp) {
        number = PacketOfPts(packet->pts);
      } else if (reopened || SignatureOf(*packet) == first_packet) {
        number = 0;
      }
      if (number == skip_to) {
        skipping = false;
        sent_packet = skip_to;
        return true;
      }
      av_packet_unref(packet.get());
      if (number > skip_to || (!by_timestamp && number < 0)) {
        if (reopened) Fail("cannot find its packet " + std::to_string(skip_to) + " again");
        Reopen(); // landed past the start point
      }
    }
  }

  // Sends the next packet, or the end.
  void SendNextPacket() {
    if (ended) Fail("decoding ends early");
    if (NextVideoPacket()) {
      decoder->Send(packet.get());
      av_packet_unref(packet.get());
      if (input->StepExpired()) {
        Fail("decoding takes more than " + std::to_string(kStepTimeout.count()) + " s for one frame");
      }
    } else {
      decoder->Send(nullptr);
      ended = true;
    }
  }

  // Decodes forward until frame n comes out, into `held`.
  void DecodeUntil(std::int64_t n) {
    const FrameEntry& target = frames[static_cast<std::size_t>(n)];
    for (;;) {
      const VideoDecoder::Received got = decoder->Receive(work.get());
      if (got == VideoDecoder::Received::kEnd) {
        Fail("frame " + std::to_string(n) + " cannot be decoded");
      }
      if (got == VideoDecoder::Received::kNeedsPacket) {
        if (by_timestamp && sent_packet > target.packet + kOutputReach) {
          Fail("frame " + std::to_string(n) + " cannot be decoded");
        }
        SendNextPacket();
        continue;
      }
      ++decoded_frames;
      bool match = false;
      if (by_timestamp) {
        const std::int64_t pts = work->pts != AV_NOPTS_VALUE ? work->pts : work->best_effort_timestamp;
        match = pts == target.pts;
      } else {
        match = next_frame == n;
        ++next_frame;
      }
      if (match) {
        av_frame_unref(held.get());
        av_frame_move_ref(held.get(), work.get());
        held_frame = n;
        next_frame = n + 1;
        return;
      }
      av_frame_unref(work.get());
    }
  }

  // Frame n into `held`: decoding on from where the decoder stands when
  // that is near, else from the start point StartFor names. A start point
  // that misses the frame (a decoder that drops frames after entering at an
  // open GOP's key frame) is retried from the trusted one before it, then
  // from the first packet; a start point an earlier one proved wrong is
  // not trusted again.
  void Position(std::int64_t n) {
    if (n == held_frame) return;
    held_frame = -1;
    const bool forward_in_reach = [&] {
      if (next_frame < 0 || next_frame > n) return false;
      if (!by_timestamp) return true;
      return next_frame >= FrameOfStart(keys[StartFor(n, keys.size())]) - kSeekCostFrames;
    }();
    if (forward_in_reach) {
      try {
        DecodeUntil(n);
        return;
      } catch (const Error&) {
        next_frame = -1; // the seek below decides
      }
    }
    if (!by_timestamp) {
      ReturnToStart();
      try {
        DecodeUntil(n);
      } catch (...) {
        next_frame = -1;
        throw;
      }
      return;
    }
    std::size_t missed[2] = {};
    std::size_t misses = 0;
    std::size_t start = StartFor(n, keys.size());
    for (;;) {
      SeekTo(keys[start]);
      try {
        DecodeUntil(n);
        for (std::size_t i = 0; i < misses; ++i) keys[missed[i]].trusted = false;
        return;
      } catch (const Error&) {
        next_frame = -1;
        if (start == 0) throw;
        missed[misses++] = start;
        start = misses < 2 ? StartFor(n, start) : 0;
      }
    }
  }
};

ClipReader::ClipReader(const std::string& path, const picture::DecodeLimits& limits, const ClipMemory& memory)
    : impl_(std::make_unique<Impl>(path, limits, memory)) {
  impl_->Open();
  impl_->seeks = 0;
  impl_->decoded_frames = 0;
}

ClipReader::~ClipReader() = default;

const ClipInfo& ClipReader::info() const { return impl_->info; }

std::int64_t ClipReader::memory_estimate() const { return impl_->view_bytes + impl_->IndexBytes(); }

double ClipReader::FrameTime(std::int64_t n) const {
  if (n < 0 || n >= impl_->info.frame_count) throw std::out_of_range(impl_->path + ": no frame " + std::to_string(n));
  return impl_->FrameTime(n);
}

std::int64_t ClipReader::FrameAt(double seconds) const {
  const std::int64_t count = impl_->info.frame_count;
  if (!(seconds > 0)) return 0; // NaN too
  // The last frame whose FrameTime is at or before `seconds`: FrameTime is
  // increasing, and comparing its own values keeps the two in agreement.
  std::int64_t low = 0;
  std::int64_t high = count - 1;
  while (low < high) {
    const std::int64_t middle = low + (high - low + 1) / 2;
    if (impl_->FrameTime(middle) <= seconds) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

picture::RgbImage ClipReader::Frame(std::int64_t n, std::int32_t fit_width, std::int32_t fit_height) {
  Impl& impl = *impl_;
  if (n < 0 || n >= impl.info.frame_count) {
    throw std::out_of_range(impl.path + ": frame " + std::to_string(n) + " is outside its " +
                            std::to_string(impl.info.frame_count) + " frames");
  }
  impl.Position(n);
  const Size own{impl.info.width, impl.info.height};
  const Size size = FitInside(own, fit_width, fit_height);
  picture::RgbImage picture = picture::MakeImage(size.width, size.height, false);
  ToRgb& convert = size.width == own.width && size.height == own.height ? impl.full_size : impl.fitted;
  convert.Convert(*impl.held, ResolveColour(*impl.held), size, picture);
  return picture;
}

std::int64_t ClipReader::seeks() const { return impl_->seeks; }
std::int64_t ClipReader::decoded_frames() const { return impl_->decoded_frames; }

} // namespace kestrune::video
