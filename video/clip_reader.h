// One clip opened for the settings page: any frame by its number, decoded
// exactly as a reading from the start would give it.
//
// Frame numbers. Frame n is the n-th frame, counted from 0, that decoding
// the clip's video stream from its start yields (the order FilterVideo
// filters them in, which is presentation order). Opening the clip reads its
// packets once without decoding them (demuxing only) to list each frame's
// timestamp and the key frames; the list costs about 16 bytes per packet
// (and 32 per key frame), and a file with more video packets than bytes is
// refused, so it is bounded by the file, not by what the container claims;
// it is counted against the memory limit as it grows (Memory, below).
// When every packet has a presentation timestamp and no two share one,
// frame n is the packet with the n-th smallest (packets marked discard,
// decoded but never shown, excepted); the numbers then differ from a
// reading's only after a packet whose frame the decoder never gives
// (broken data, or a frame that needs what precedes the file's start),
// and that frame is refused as undecodable. Otherwise (AVI with B-frames, raw elementary streams) opening
// decodes the whole stream once more to count its frames and take their
// best-effort timestamps: the time of one reading, one frame held at a
// time; a frame without a timestamp, or with one not after its
// predecessor's, starts one frame (at the average rate) after it. Such
// clips seek only to their start.
//
// Seeking. Frame(n) decodes forward from the last key frame decoded at or
// before frame n whose own time is not after frame n's (the leading frames
// of an open GOP show before their key frame and need the GOP before it):
// libavformat's seek to that key frame's timestamp, packets before it
// dropped undecoded, the decoder flushed, then decoding until the frame
// whose timestamp is n's. So it returns the same pixels as a reading from
// the start, for every n and in any order of calls. A key frame from which
// the decoder does not give frame n (FFmpeg's H.264 decoder drops some
// frames after entering at an open GOP's key frame) is retried from the one
// before it, then from the start, and is not used again once an earlier one
// gave the frame. A seek that fails, or lands past its key frame, returns
// to the start (a byte seek, else the file opened again). When the decoder
// already stands before n within reach (the next frame, or no more than a
// few frames before the key frame a seek would use), it decodes forward
// without seeking, so stepping frame by frame costs one decoded frame per
// step and no seek; asking for the frame last returned decodes nothing.
//
// Bounds. As MediaInput: reading and decoding within DecodeLimits (frames
// above the pixel ceiling are refused before they are allocated), and each
// step (one packet read and decoded, one seek) within MediaInput's
// deadline. One decoder (up to 4 frame threads) and one returned frame are
// held at a time. The clip must be a regular file (seeking needs one):
// pipes, devices and folders are refused before they are opened.
//
// Memory. Before any packet is read, the reader estimates what showing the
// clip holds at once for frames of the stream's size: with D the bytes of
// one decoded frame (video::FrameBytes) and P its pixels, its decoder's
// (kMostReferenceFrames + 1 + its threads) x D, the frame held and the one
// decoding (2 D), the RGB picture returned (3 P), and what the caller holds
// per pixel of a frame it shows (ClipMemory::shown_bytes_per_pixel x P).
// Above ClipMemory::limit_bytes the clip is refused (Error
// kClipNeedsMoreMemory: name, width, height, estimate_mib, limit_mib).
// The frame list then counts against what is left: each growth of its
// arrays is counted before it is made (the old and the new array, both
// held while it moves), and one that would pass the limit refuses the clip
// (Error kClipIndexTooLarge: name, packets, limit_mib).
//
// Not thread-safe: the page's server calls it from one worker thread of its
// own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "errors/error.h"
#include "picture/image.h"
#include "picture/picture_limits.h"

namespace kestrune::video {

struct ClipInfo {
  std::int64_t frame_count = 0; // frames a reading from the start yields
  std::int32_t width = 0;       // the stream's frame size, which FilterVideo converts to
  std::int32_t height = 0;
  double duration_seconds = 0;  // from the first frame's start to the last frame's end
  double frames_per_second = 0; // the stream's average rate (0 when unknown)
  std::string codec;            // libavcodec's name of the decoder ("h264")
};

// The error codes of the Memory rule above.
inline constexpr char kClipNeedsMoreMemory[] = "clip_needs_more_memory";
inline constexpr char kClipIndexTooLarge[] = "clip_index_too_large";

// What a clip may take of memory (the Memory rule above).
struct ClipMemory {
  std::int64_t limit_bytes = INT64_MAX;   // the estimate and the frame list together at most
  std::int64_t shown_bytes_per_pixel = 0; // what the caller holds per pixel of a frame it shows
};

class ClipReader {
 public:
  // Opens the video at `path` and lists its frames. Error
  // "<path>: ..." for a path that is not a regular file, a file that is not
  // a video libavformat reads, has no video stream, has no frames, or
  // breaks the limits; coded Errors for the Memory rule.
  ClipReader(const std::string& path, const picture::DecodeLimits& limits, const ClipMemory& memory = {});
  ~ClipReader();
  ClipReader(const ClipReader&) = delete;
  ClipReader& operator=(const ClipReader&) = delete;

  const ClipInfo& info() const;

  // The bytes the Memory rule counts for this clip: the estimate and the
  // frame list as it stands.
  std::int64_t memory_estimate() const;

  // Seconds from the clip's first frame to frame n's start (increasing
  // with n). std::out_of_range for n outside the clip.
  double FrameTime(std::int64_t n) const;

  // The number of the frame shown at `seconds` from the clip's first frame
  // (the last frame starting at or before it; clamped to the clip).
  std::int64_t FrameAt(double seconds) const;

  // Frame n (0 <= n < frame_count) as an RGB picture, converted with the
  // stream's matrix and range as FilterVideo converts it. With fit_width
  // and fit_height above 0 and the frame larger than that box, the picture
  // is scaled down by one factor to fit in it, keeping its aspect (each
  // side rounded, at least 1 pixel; libswscale's bicubic scaling, through
  // ToRgb); otherwise it has the frame's own size and exactly the pixels
  // FilterVideo's conversion gives. std::out_of_range for n outside the
  // clip; Error "<path>: ..." when the frame cannot be decoded.
  picture::RgbImage Frame(std::int64_t n, std::int32_t fit_width = 0, std::int32_t fit_height = 0);

  // What reading has cost since opening (tests prove steps do not seek):
  // seeks made (returns to the start included) and frames the decoder gave.
  std::int64_t seeks() const;
  std::int64_t decoded_frames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kestrune::video
