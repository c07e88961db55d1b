#include "preview/server/shown_clip.h"

#include <stdexcept>

#include "preview/server/page_frame.h"

namespace kestrune::preview {

OpenedClip ShownClip::Open(const std::string& path, const std::string& name, std::shared_ptr<TemporaryFile> upload,
                           const picture::DecodeLimits& limits, std::size_t max_pixels, MemoryBudget& budget,
                           std::size_t shown_bytes_per_pixel) {
  OpenedClip opened;
  const video::ClipMemory memory{static_cast<std::int64_t>(budget.capacity()),
                                 static_cast<std::int64_t>(shown_bytes_per_pixel)};
  opened.reader = std::make_unique<video::ClipReader>(path, limits, memory);
  const video::ClipInfo& info = opened.reader->info();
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
  opened.upload = std::move(upload);
  opened.path = path;
  opened.name = name;
  return opened;
}

ClipFrame ShownClip::Described(std::int64_t frame) const {
  return ClipFrame{name_, reader_->info(), frame, reader_->FrameTime(frame)};
}

void ShownClip::Show(OpenedClip opened, ShownPicture& picture, httplib::Response* response) {
  const std::lock_guard lock(mutex_);
  reader_ = std::move(opened.reader);
  upload_ = std::move(opened.upload);
  path_ = std::move(opened.path);
  name_ = std::move(opened.name);
  picture.Show(std::move(opened.first), name_, Described(0), response);
}

void ShownClip::ShowPicture(RgbImage image, const std::string& name, ShownPicture& picture,
                            httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  reader_.reset();
  upload_.reset();
  path_.clear();
  name_.clear();
  picture.Show(std::move(image), name, std::nullopt, &response);
}

void ShownClip::CheckFrame(std::int64_t frame) const {
  if (reader_ == nullptr) throw Refusal(409, "no_clip", {}, "no clip is open");
  const std::int64_t count = reader_->info().frame_count;
  if (frame < 0 || frame >= count) {
    throw Refusal(400, "frame_out_of_range", {{"frame", frame}, {"last", count - 1}},
                  "frame " + std::to_string(frame) + " is outside 0.." + std::to_string(count - 1));
  }
}

RgbImage ShownClip::Decode(std::int64_t frame, std::int32_t fit_width, std::int32_t fit_height) {
  CheckFrame(frame);
  try {
    return reader_->Frame(frame, fit_width, fit_height);
  } catch (const std::exception& error) {
    throw Refusal(422, "unreadable_frame", {{"frame", frame}, {"detail", std::string(error.what())}}, error.what());
  }
}

// Each seek takes a ticket; one whose ticket is no longer the latest when
// it gets the reader, or once its frame is decoded, shows nothing and is
// answered with the picture as it stands, so seeks queued behind a decode
// collapse into the latest.
void ShownClip::Seek(std::int64_t frame, ShownPicture& picture, httplib::Response& response) {
  const std::uint64_t ticket = seeks_.fetch_add(1) + 1;
  {
    const std::lock_guard lock(mutex_);
    CheckFrame(frame);
    if (ticket == seeks_) {
      RgbImage image = Decode(frame, 0, 0);
      if (ticket == seeks_) {
        picture.ShowFrame(std::move(image), Described(frame), response);
        return;
      }
    }
  }
  picture.SendFrame(response);
}

void ShownClip::SendPlaybackFrame(std::int64_t frame, std::int32_t fit_width, std::int32_t fit_height,
                                  ShownPicture& picture, httplib::Response& response) {
  RgbImage decoded;
  double time = 0;
  {
    const std::lock_guard lock(mutex_);
    decoded = Decode(frame, fit_width, fit_height);
    time = reader_->FrameTime(frame);
  }
  RgbImage rgba;
  const std::uint64_t generation = picture.FilterPlayback(decoded, rgba);
  const Json json{{"frame", frame}, {"time", time}, {"generation", generation}};
  response.set_header("Cache-Control", "no-store");
  response.set_content(PackPageFrame(JsonText(json), rgba.width, rgba.height, rgba.pixels, {}, nullptr),
                       "application/octet-stream");
}

ExportSource ShownClip::ForExport(ShownPicture& picture) {
  const std::lock_guard lock(mutex_);
  if (reader_ == nullptr) throw Refusal(409, "no_clip", {}, "no clip is open to export");
  return ExportSource{upload_, path_, name_, picture.Sliders()};
}

} // namespace kestrune::preview
