// The clip the page shows, when it shows one: its frames (clip_frames.h:
// decoded by a worker of their own, ahead of the frame asked for), the file
// it reads, its name. Its frame n becomes the picture (shown_picture.h) when
// the page seeks to it; playback asks for frames filtered at a reduced
// size; the page fetches the unfiltered frames it will step to ahead of
// time. Its own lock guards which clip is shown, never a decode: requests
// wait for their frame outside it. It is taken before the picture's lock,
// never after it (a seek shows its frame while it holds it, so a clip
// opened meanwhile is never overtaken by a frame of the one before).
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "picture/picture_limits.h"
#include "preview/server/clip_frames.h"
#include "preview/server/memory_budget.h"
#include "preview/server/private_folder.h"
#include "preview/server/shown_picture.h"
#include "video/clip_reader.h"

namespace kestrune::preview {

// A clip opened, with its frame 0 decoded.
struct OpenedClip {
  std::unique_ptr<video::ClipReader> reader;
  std::shared_ptr<TemporaryFile> upload; // the file sent from the page; null for one named on the command line
  std::string path;                      // the file read
  std::string name;                      // its name for the page and the files made from it
  RgbImage first;                        // its frame 0
};

// What an export of the clip shown starts from: the clip, and the sliders
// as they stand.
struct ExportSource {
  std::shared_ptr<TemporaryFile> upload;
  std::string path;
  std::string name;
  std::array<std::int32_t, kSliderCount> sliders{};
};

class ShownClip {
 public:
  // Frames kept ahead hold their bytes of `budget`, which must outlive this
  // object.
  explicit ShownClip(MemoryBudget& budget) : budget_(budget) {}

  // Opens the clip at `path` named `name` and decodes its frame 0, within
  // `limits`, taking no lock. Its memory is `budget`'s: the clip reader's
  // estimate (video/clip_reader.h's Memory rule, the page holding
  // `shown_bytes_per_pixel` for each pixel of the frame it shows) within
  // the budget's capacity, else the reader's coded Error (its "name" the
  // file's path); reserved from the budget while frame 0 decodes, else
  // Refusal 503 (busy). Error when it cannot open it; Refusal 413
  // (too_large_for_page) when its frames have more than `max_pixels`.
  static OpenedClip Open(const std::string& path, const std::string& name, std::shared_ptr<TemporaryFile> upload,
                         const picture::DecodeLimits& limits, std::size_t max_pixels, MemoryBudget& budget,
                         std::size_t shown_bytes_per_pixel);

  // Shows `opened` at its frame 0 in `picture`, answering with the state
  // when `response` is given.
  void Show(OpenedClip opened, ShownPicture& picture, httplib::Response* response);
  // Closes the clip and shows `image` named `name` (empty: the colour
  // chart) in `picture`, answering with the state.
  void ShowPicture(RgbImage image, const std::string& name, ShownPicture& picture, httplib::Response& response);

  // A seek: frame `frame` becomes the picture, full size, answered with a
  // frame as after a move. A seek that a later one overtakes while it waits
  // for the reader or decodes shows nothing and is answered with the
  // picture as it stands. Refusal 409 (no_clip) without a clip, 400
  // (frame_out_of_range) outside it, 422 (unreadable_frame) when it cannot
  // be decoded.
  void Seek(std::int64_t frame, ShownPicture& picture, httplib::Response& response);
  // A frame for playback: `frame` filtered with the settings as they stand,
  // scaled down to fit fit_width x fit_height, as a page frame without
  // channel maps; its JSON holds the frame's number and time and the
  // settings' generation. Refusals as for Seek.
  void SendPlaybackFrame(std::int64_t frame, std::int32_t fit_width, std::int32_t fit_height, ShownPicture& picture,
                         httplib::Response& response);
  // Frame `frame` unfiltered at full size, as a seek to it would make the
  // picture: raw RGBA rows, with its size, number and the clip's id in
  // headers (X-Picture-Width, X-Picture-Height, X-Clip-Frame, X-Clip-Id), so
  // the page holds it before it steps there. Refusals as for Seek.
  void SendFrameOriginal(std::int64_t frame, httplib::Response& response);

  // The clip an export reads and the sliders `picture` holds, taken
  // together; Refusal 409 (no_clip) without a clip.
  ExportSource ForExport(ShownPicture& picture);

 private:
  // Refusal 409 without a clip, 400 when `frame` is not one of its frames;
  // under the lock.
  void CheckFrame(std::int64_t frame) const;
  // The clip's frames after checking `frame` is one of them; takes the
  // lock.
  std::shared_ptr<ClipFrames> FramesFor(std::int64_t frame);
  // Frame `frame` from `frames`, outside the lock; an empty Frame when
  // `still_wanted` stops holding first. Refusal 422 when it cannot be
  // decoded.
  static ClipFrames::Frame Decode(
      ClipFrames& frames, std::int64_t frame, std::int32_t fit_width, std::int32_t fit_height,
      const std::function<bool()>& still_wanted = [] { return true; });
  ClipFrame Described(const ClipFrames::Frame& frame) const;

  MemoryBudget& budget_;
  std::atomic<std::uint64_t> seeks_{0}; // the latest seek's ticket
  std::mutex mutex_;                    // guards everything below
  std::shared_ptr<ClipFrames> frames_;  // null: no clip shown; requests keep theirs alive
  std::uint64_t opened_ = 0;            // clips shown so far
  std::shared_ptr<TemporaryFile> upload_;
  std::string path_;
  std::string name_;
};

} // namespace kestrune::preview
