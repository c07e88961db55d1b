// One clip opened for the settings page: any frame by its number, decoded
// exactly as a reading from the start would give it.
//
// Frame numbers. Frame n is the n-th frame, counted from 0, that decoding
// the clip's video stream from its start yields (the order FilterVideo
// filters them in, which is presentation order). Opening the clip reads its
// packets once without decoding them (demuxing only) to list each frame's
// timestamp and the key frames; the list costs a few bytes per packet, so
// it is bounded by the file, not by what the container claims.
//
// Seeking. Frame(n) decodes forward from the nearest key frame at or
// before frame n (libavformat's seek to that key frame's timestamp, then
// decoding until the frame whose timestamp is n's), so it returns the same
// pixels as a reading from the start, for every n and in any order of
// calls. When the decoder already stands before n within reach (the next
// frame, or a few frames ahead in the same run of frames), it decodes
// forward without seeking, so stepping frame by frame costs one decode per
// step.
//
// Bounds. As MediaInput: reading and decoding within DecodeLimits (frames
// above the pixel ceiling are refused before they are allocated), and each
// step within MediaInput's deadline. One decoder and at most one decoded
// frame are held at a time.
//
// Not thread-safe: the page calls it under its one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "picture/image.h"
#include "picture/picture_limits.h"

namespace kestrune::video {

struct ClipInfo {
  std::int64_t frame_count = 0; // frames a reading from the start yields
  std::int32_t width = 0;       // the decoded frame's size
  std::int32_t height = 0;
  double duration_seconds = 0;  // from the first frame's start to the last frame's end
  double frames_per_second = 0; // the stream's average rate (0 when unknown)
  std::string codec;            // libavcodec's name of the decoder ("h264")
};

class ClipReader {
 public:
  // Opens the video at `path` and lists its frames. PreviewError
  // "<name>: ..." for a file that is not a video libavformat reads, has no
  // video stream, has no frames, or breaks the limits.
  ClipReader(const std::string& path, const preview::DecodeLimits& limits);
  ~ClipReader();
  ClipReader(const ClipReader&) = delete;
  ClipReader& operator=(const ClipReader&) = delete;

  const ClipInfo& info() const;

  // Seconds from the clip's first frame to frame n's start.
  double FrameTime(std::int64_t n) const;

  // The number of the frame shown at `seconds` from the clip's first frame
  // (the last frame starting at or before it; clamped to the clip).
  std::int64_t FrameAt(double seconds) const;

  // Frame n (0 <= n < frame_count) as an RGB picture, converted with the
  // stream's matrix and range as FilterVideo converts it. With fit_width
  // and fit_height above 0 and the frame larger than that box, the picture
  // is scaled down to fit in it, keeping its aspect; otherwise it has the
  // frame's own size. std::out_of_range for n outside the clip;
  // PreviewError when the frame cannot be decoded.
  preview::RgbImage Frame(std::int64_t n, std::int32_t fit_width = 0, std::int32_t fit_height = 0);

  // What reading has cost since opening (tests prove steps do not seek).
  std::int64_t seeks() const;
  std::int64_t decoded_frames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kestrune::video
