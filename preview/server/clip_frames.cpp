#include "preview/server/clip_frames.h"

#include <algorithm>

#include "errors/error.h"

namespace kestrune::preview {

namespace {

// Failures remembered for the requests that wait for them.
constexpr std::size_t kFailuresKept = 8;

} // namespace

ClipFrames::ClipFrames(std::unique_ptr<video::ClipReader> reader, MemoryBudget& budget, Prepare prepare)
    : reader_(std::move(reader)), info_(reader_->info()), budget_(budget), prepare_(std::move(prepare)) {
  // The reader has just given frame 0, which the page shows: the frames
  // after it come next.
  anchor_ = Key{0, 0, 0};
  worker_ = std::thread([this] { Work(); });
}

ClipFrames::~ClipFrames() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::size_t ClipFrames::kept_bytes() const {
  const std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (const Kept& kept : kept_) bytes += kept.reservation.bytes();
  return bytes;
}

const ClipFrames::Kept* ClipFrames::Find(const Key& key) const {
  const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) { return kept.key == key; });
  return it == kept_.end() ? nullptr : &*it;
}

// Full size: from kBehindFrames before the anchor (one, the frame stepped
// from, unless the page steps backwards) to kAheadFrames after it (one
// when it steps backwards). Playback: the anchor and kPlaybackAheadFrames
// after it, in the anchor's box.
bool ClipFrames::InWindow(const Key& key) const {
  if (anchor_.frame < 0 || key.width != anchor_.width || key.height != anchor_.height) return false;
  const bool full = anchor_.width == 0;
  const std::int64_t first = anchor_.frame - (!full ? 0 : backwards_ ? kBehindFrames : 1);
  const std::int64_t last = anchor_.frame + (!full ? kPlaybackAheadFrames : backwards_ ? 1 : kAheadFrames);
  return key.frame >= first && key.frame <= last;
}

// The first frame missing after the anchor, in order; then, when the page
// steps backwards, the first missing before it (decoding on from there
// passes the others). Frames before the anchor are decoded only then: they
// cost a return to a key frame.
bool ClipFrames::NextAhead(Key& key) const {
  if (ahead_full_ || anchor_.frame < 0) return false;
  const bool full = anchor_.width == 0;
  const std::int64_t last = std::min(info_.frame_count - 1, anchor_.frame + (!full        ? kPlaybackAheadFrames
                                                                             : backwards_ ? 1
                                                                                          : kAheadFrames));
  for (std::int64_t n = anchor_.frame + 1; n <= last; ++n) {
    key = Key{n, anchor_.width, anchor_.height};
    if (Find(key) == nullptr) return true;
  }
  if (!full || !backwards_) return false;
  for (std::int64_t n = std::max<std::int64_t>(0, anchor_.frame - kBehindFrames); n < anchor_.frame; ++n) {
    key = Key{n, anchor_.width, anchor_.height};
    if (Find(key) == nullptr) return true;
  }
  return false;
}

void ClipFrames::Trim() {
  std::erase_if(kept_, [&](const Kept& kept) {
    return !InWindow(kept.key) && std::find(wanted_.begin(), wanted_.end(), kept.key) == wanted_.end();
  });
}

ClipFrames::Frame ClipFrames::Get(std::int64_t n, std::int32_t fit_width, std::int32_t fit_height,
                                  const std::function<bool()>& still_wanted) {
  const Key key{n, std::max(0, fit_width), std::max(0, fit_height)};
  std::unique_lock lock(mutex_);
  if (key.width == anchor_.width && key.height == anchor_.height && anchor_.frame >= 0) {
    if (key.frame == anchor_.frame - 1) backwards_ = true;
    if (key.frame > anchor_.frame) backwards_ = false;
  } else {
    backwards_ = false;
  }
  anchor_ = key;
  ahead_full_ = false;
  std::erase_if(failures_, [&](const Failure& failure) { return failure.key == key; });
  Trim();
  changed_.notify_all(); // the worker decodes ahead around the new anchor
  bool asked = false;
  for (;;) {
    if (const Kept* kept = Find(key)) {
      const Frame frame{n, kept->time, kept->image};
      if (asked) std::erase(wanted_, key);
      return frame;
    }
    const auto failed =
        std::find_if(failures_.begin(), failures_.end(), [&](const Failure& failure) { return failure.key == key; });
    if (failed != failures_.end()) {
      const std::string message = failed->message;
      if (asked) std::erase(wanted_, key);
      throw Error(message);
    }
    if (!still_wanted() || stopping_) {
      if (asked) std::erase(wanted_, key);
      return Frame{};
    }
    if (std::find(wanted_.begin(), wanted_.end(), key) == wanted_.end()) {
      wanted_.push_back(key);
      asked = true;
      changed_.notify_all();
    }
    // Woken by the worker after each frame, and by each new request (a
    // later seek makes this one no longer wanted).
    changed_.wait(lock);
  }
}

void ClipFrames::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    // The latest request not answered yet first, else a frame ahead.
    Key key;
    const auto waiting = std::find_if(wanted_.rbegin(), wanted_.rend(), [&](const Key& wanted) {
      return Find(wanted) == nullptr && std::none_of(failures_.begin(), failures_.end(),
                                                     [&](const Failure& failure) { return failure.key == wanted; });
    });
    if (waiting != wanted_.rend()) {
      key = *waiting;
    } else if (!NextAhead(key)) {
      changed_.wait(lock);
      continue;
    }
    lock.unlock();
    picture::RgbImage image;
    double time = 0;
    std::string fault;
    try {
      image = reader_->Frame(key.frame, key.width, key.height);
      if (key.width == 0) image = prepare_(image);
      time = reader_->FrameTime(key.frame);
    } catch (const std::exception& error) {
      fault = error.what();
    }
    lock.lock();
    const bool requested = std::find(wanted_.begin(), wanted_.end(), key) != wanted_.end();
    if (!fault.empty()) {
      if (failures_.size() >= kFailuresKept) failures_.erase(failures_.begin());
      failures_.push_back({key, fault});
      if (!requested) ahead_full_ = true; // not again until the page asks for another frame
    } else if (requested || InWindow(key)) {
      MemoryBudget::Reservation reservation = budget_.TryReserve(image.pixels.size());
      if (!reservation) ahead_full_ = true; // not again until the page asks for another frame
      if (reservation || requested) {
        kept_.push_back(
            {key, time, std::make_shared<const picture::RgbImage>(std::move(image)), std::move(reservation)});
      }
    }
    changed_.notify_all();
  }
}

} // namespace kestrune::preview
