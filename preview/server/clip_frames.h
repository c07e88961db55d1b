// The clip's frames for the page, decoded by a worker of their own and
// kept a few at a time, so that a step, a seek and each playback frame wait
// for as little decoding as can be.
//
// One worker thread owns the clip reader (video/clip_reader.h): requests
// never decode, and no lock is held while it decodes. A request for frame n
// (full size, or fitted into a box for playback) is answered from the
// cache when the frame is there, else it waits for the worker, which takes
// the latest request first. Meanwhile the worker decodes ahead around the
// frame last asked for, in the same size: the next kAheadFrames frames
// after it (a playback run: kPlaybackAheadFrames), and once the page steps
// backwards the kBehindFrames before it too (from the key frame before
// them, forward). A request arriving meanwhile waits for at most the frame
// being decoded. Frames outside that window are dropped when the request
// moves it.
//
// Every frame kept holds its bytes of the page's memory budget
// (memory_budget.h) while it is kept. Decoding ahead stops where the budget
// has no room; a frame a request waits for is decoded regardless (the page
// holds it as its picture anyway) and kept only when its bytes fit.
//
// The frames are those ClipReader::Frame gives, byte for byte (the reader
// returns the same pixels for a frame in any order of calls); full-size
// ones are kept as the caller's `prepare` makes them (the page: RGBA with
// its grey ramp below, ready to show), by the worker too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "picture/image.h"
#include "preview/server/memory_budget.h"
#include "video/clip_reader.h"

namespace kestrune::preview {

// Frames decoded ahead of the one last asked for at full size, behind it
// once the page steps backwards, and ahead of a playback frame.
inline constexpr std::int64_t kAheadFrames = 4;
inline constexpr std::int64_t kBehindFrames = 4;
inline constexpr std::int64_t kPlaybackAheadFrames = 8;

class ClipFrames {
 public:
  using Prepare = std::function<picture::RgbImage(const picture::RgbImage&)>;

  // Takes over `reader`, which has just given frame 0, and starts the
  // worker; kept frames reserve their bytes on `budget`, which must outlive
  // this object. Full-size frames go through `prepare`.
  ClipFrames(std::unique_ptr<video::ClipReader> reader, MemoryBudget& budget, Prepare prepare);
  // Stops the worker after the frame it decodes and gives back every byte.
  // Requests hold the object while they wait, so none waits here.
  ~ClipFrames();
  ClipFrames(const ClipFrames&) = delete;
  ClipFrames& operator=(const ClipFrames&) = delete;

  const video::ClipInfo& info() const { return info_; }

  struct Frame {
    std::int64_t number = 0;
    double time = 0; // seconds from the first frame
    std::shared_ptr<const picture::RgbImage> image;
  };

  // Frame `n` (0 <= n < frame_count) as ClipReader::Frame(n, fit_width,
  // fit_height) gives it, through `prepare` at full size (no box); from
  // then on the worker decodes ahead around it.
  // Waits while `still_wanted` (called under a lock, so it must only read
  // an atomic) holds and the frame is not decoded; a frame no longer
  // wanted returns an empty Frame. Error (the reader's message) when the
  // frame cannot be decoded.
  Frame Get(
      std::int64_t n, std::int32_t fit_width, std::int32_t fit_height,
      const std::function<bool()>& still_wanted = [] { return true; });

  // The bytes the kept frames hold of the budget (for tests).
  std::size_t kept_bytes() const;

 private:
  struct Key {
    std::int64_t frame = 0;
    std::int32_t width = 0; // the box; 0 x 0: full size
    std::int32_t height = 0;
    bool operator==(const Key&) const = default;
  };
  struct Kept {
    Key key;
    double time = 0;
    std::shared_ptr<const picture::RgbImage> image;
    MemoryBudget::Reservation reservation;
  };
  struct Failure {
    Key key;
    std::string message;
  };

  void Work();
  // Under the lock: the kept frame of `key`, or null.
  const Kept* Find(const Key& key) const;
  // Under the lock: the next frame to decode ahead of the anchor, if any.
  bool NextAhead(Key& key) const;
  // Under the lock: whether `key` is in the window around the anchor.
  bool InWindow(const Key& key) const;
  // Under the lock: drops kept frames outside the window.
  void Trim();

  std::unique_ptr<video::ClipReader> reader_; // the worker's alone
  const video::ClipInfo info_;
  MemoryBudget& budget_;
  const Prepare prepare_;

  mutable std::mutex mutex_; // guards everything below
  std::condition_variable changed_;
  std::vector<Kept> kept_;
  std::vector<Key> wanted_; // requests waiting, oldest first
  std::vector<Failure> failures_;
  Key anchor_{-1, 0, 0};    // the frame last asked for, around which the worker decodes ahead
  bool backwards_ = false;  // the page's last step went back
  bool ahead_full_ = false; // decoding ahead found the budget full; retried when the anchor moves
  bool stopping_ = false;
  std::thread worker_;
};

} // namespace kestrune::preview
