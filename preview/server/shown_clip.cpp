/*
 * Keeps the clip the page shows and the paths by which its frames reach the picture. Open reads a
 * file into a ClipReader, refuses frames beyond the page's pixel limit, reserves the reader's
 * memory estimate and decodes frame 0; Show then swaps the new ClipFrames in under the clip's lock
 * and shows that frame. Seeks, playback frames and original frames copy the current ClipFrames
 * pointer under the lock (FramesFor or SendFrameOriginal), decode without it, and a seek takes the
 * lock again to show its frame only if the same clip is still open. The clip's lock is taken
 * before the picture's, never after.
 */
#include "preview/server/shown_clip.h"

#include <stdexcept>

#include "preview/server/page_frame.h"

namespace kestrune::preview {

OpenedClip ShownClip::Open(const std::string& path, const std::string& name, std::shared_ptr<TemporaryFile> upload,
                           const picture::DecodeLimits& limits, std::size_t max_pixels, MemoryBudget& budget,
                           std::size_t shown_bytes_per_pixel) {
  OpenedClip opened;
  // The reader is given the budget's whole capacity, not what is free now; whether memory is free
  // now is checked by the reservation below.
  const video::ClipMemory memory{static_cast<std::int64_t>(budget.capacity()),
                                 static_cast<std::int64_t>(shown_bytes_per_pixel)};
  opened.reader = std::make_unique<video::ClipReader>(path, limits, memory);
  const video::ClipInfo& info = opened.reader->info();
  // Multiplied in size_t so that large sides cannot overflow int: 7680 x 4320 gives 33,177,600
  // pixels.
  const std::size_t pixels = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height);
  if (pixels > max_pixels) {
    throw Refusal(413, "too_large_for_page",
                  {{"name", name},
                   {"width", info.width},
                   {"height", info.height},
                   {"limit", static_cast<std::int64_t>(max_pixels)}},
                  name + ": " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                      " is more than the page opens (at most " + std::to_string(max_pixels) +
                      " pixels); the command line filters it");
  }
  // A failed reservation means other requests hold the budget now, so the answer is 503 busy
  // rather than 413 too large.
  const MemoryBudget::Reservation reservation =
      budget.TryReserve(static_cast<std::size_t>(opened.reader->memory_estimate()));
  if (!reservation) {
    throw Refusal(503, "busy", {}, "busy: the page's server is reading other pictures; try again in a moment");
  }
  try {
    opened.first = opened.reader->Frame(0);
  } catch (const std::out_of_range&) {
    throw Error("no_frame", {{"name", name}}, name + ": no frame to show");
  }
  // The upload is moved only after every check has passed; on a throw above, this function's
  // reference to the temporary file is dropped with it.
  opened.upload = std::move(upload);
  opened.path = path;
  opened.name = name;
  return opened;
}

ClipFrame ShownClip::Described(const ClipFrames::Frame& frame) const {
  return ClipFrame{name_, frames_->info(), frame.number, frame.time, opened_};
}

void ShownClip::Show(OpenedClip opened, ShownPicture& picture, httplib::Response* response) {
  const std::lock_guard lock(mutex_);
  frames_.reset(); // the worker of the clip before ends first
  frames_ = std::make_shared<ClipFrames>(std::move(opened.reader), budget_, &PictureWithRamp);
  // opened_ counts the clips shown; it is passed to Described and sent as X-Clip-Id, so the page
  // can tell apart frames of a clip that has since been replaced.
  ++opened_;
  upload_ = std::move(opened.upload);
  path_ = std::move(opened.path);
  name_ = std::move(opened.name);
  // Frame 0 at time 0, with no image of its own: the first frame is passed separately.
  picture.Show(std::move(opened.first), name_, Described({0, 0, nullptr}), response);
}

void ShownClip::ShowPicture(RgbImage image, const std::string& name, ShownPicture& picture,
                            httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  // With frames_ empty, CheckFrame answers 409 no_clip, and a seek already decoding sees frames_
  // differ from its own and shows nothing.
  frames_.reset();
  upload_.reset();
  path_.clear();
  name_.clear();
  picture.Show(std::move(image), name, std::nullopt, &response);
}

// Callers hold mutex_. For a clip of 100 frames, 0..99 pass and 100 is refused with last 99.
void ShownClip::CheckFrame(std::int64_t frame) const {
  if (frames_ == nullptr) throw Refusal(409, "no_clip", {}, "no clip is open");
  const std::int64_t count = frames_->info().frame_count;
  if (frame < 0 || frame >= count) {
    throw Refusal(400, "frame_out_of_range", {{"frame", frame}, {"last", count - 1}},
                  "frame " + std::to_string(frame) + " is outside 0.." + std::to_string(count - 1));
  }
}

// Returns the pointer so the decode can run without the lock, and the ClipFrames stays alive even
// if another clip replaces it meanwhile.
std::shared_ptr<ClipFrames> ShownClip::FramesFor(std::int64_t frame) {
  const std::lock_guard lock(mutex_);
  CheckFrame(frame);
  return frames_;
}

ClipFrames::Frame ShownClip::Decode(ClipFrames& frames, std::int64_t frame, std::int32_t fit_width,
                                    std::int32_t fit_height, const std::function<bool()>& still_wanted) {
  try {
    return frames.Get(frame, fit_width, fit_height, still_wanted);
  } catch (const std::exception& error) {
    // Any exception from decoding is answered 422 with its text as the detail.
    throw Refusal(422, "unreadable_frame", {{"frame", frame}, {"detail", std::string(error.what())}}, error.what());
  }
}

// Each seek takes a ticket; one whose ticket is no longer the latest while
// it waits for its frame, or once it has it, shows nothing and is answered
// with the picture as it stands, so seeks queued behind a decode collapse
// into the latest. The frame is shown under the clip's lock, and only when
// the clip it came from is still the one shown.
void ShownClip::Seek(std::int64_t frame, ShownPicture& picture, httplib::Response& response) {
  // If seeks_ stands at 5, this seek's ticket is 6; a later seek raises it to 7, and latest()
  // turns false for this one.
  const std::uint64_t ticket = seeks_.fetch_add(1) + 1;
  const std::shared_ptr<ClipFrames> frames = FramesFor(frame);
  const auto latest = [&] { return ticket == seeks_.load(); };
  if (latest()) {
    // Width and height 0 ask for the full size; passing latest lets the decode stop once a newer
    // seek arrives, and a null image means nothing is shown.
    const ClipFrames::Frame decoded = Decode(*frames, frame, 0, 0, latest);
    if (decoded.image != nullptr && latest()) {
      const std::lock_guard lock(mutex_);
      if (frames_ == frames) {
        picture.ShowFrame(decoded.image, frames->info().height, Described(decoded), response);
        return;
      }
    }
  }
  picture.SendFrame(response);
}

void ShownClip::SendPlaybackFrame(std::int64_t frame, std::int32_t fit_width, std::int32_t fit_height,
                                  ShownPicture& picture, httplib::Response& response) {
  const std::shared_ptr<ClipFrames> frames = FramesFor(frame);
  // No still_wanted is given, so every playback request is decoded to the end.
  const ClipFrames::Frame decoded = Decode(*frames, frame, fit_width, fit_height);
  RgbImage rgba;
  const std::uint64_t generation = picture.FilterPlayback(*decoded.image, rgba);
  const Json json{{"frame", frame}, {"time", decoded.time}, {"generation", generation}};
  response.set_header("Cache-Control", "no-store");
  response.set_content(PackPageFrame(JsonText(json), rgba.width, rgba.height, rgba.pixels, {}, nullptr),
                       "application/octet-stream");
}

void ShownClip::SendFrameOriginal(std::int64_t frame, httplib::Response& response) {
  std::shared_ptr<ClipFrames> frames;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    CheckFrame(frame);
    frames = frames_;
    id = opened_;
  }
  // The frame as a seek shows it: RGBA, its rows first (the ramp's below
  // are not sent), made once for both.
  const ClipFrames::Frame decoded = Decode(*frames, frame, 0, 0);
  const std::int32_t width = frames->info().width;
  const std::int32_t height = frames->info().height;
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Picture-Width", std::to_string(width));
  response.set_header("X-Picture-Height", std::to_string(height));
  response.set_header("X-Clip-Frame", std::to_string(frame));
  response.set_header("X-Clip-Id", std::to_string(id));
  // The lambda holds the frame's shared pointer, so the pixels outlive this function until the
  // body is sent; only width x height x 4 bytes go out, the rows above the ramp.
  response.set_content_provider(
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, "application/octet-stream",
      [image = decoded.image](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(reinterpret_cast<const char*>(image->pixels.data()) + offset, length);
      });
}

ExportSource ShownClip::ForExport(ShownPicture& picture) {
  const std::lock_guard lock(mutex_);
  if (frames_ == nullptr) throw Refusal(409, "no_clip", {}, "no clip is open to export");
  // Upload, path and name are read under one lock, so they belong to the same clip; the picture is
  // asked for its sliders inside that lock, in clip-before-picture order.
  return ExportSource{upload_, path_, name_, picture.Sliders()};
}

} // namespace kestrune::preview
