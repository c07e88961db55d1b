// Pictures and clips sent from the page: bodies within the upload limit,
// and what they cost within the memory budget. No lock of its own: the
// budget keeps its own, the decode slots count atomically, and the private
// folder is used by the one clip arriving at a time, which an atomic flag
// admits. Takes no other lock.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "picture/image.h"
#include "picture/picture_limits.h"
#include "preview/server/memory_budget.h"
#include "preview/server/private_folder.h"

namespace kestrune::preview {

// Bytes a picture costs the page while it is opened: its RGBA samples with
// the ramp, the host's YCbCr frame, and the filtered RGBA the answers are
// made from (the decoded picture, 3 or 4 bytes a pixel, is gone before the
// last two are made).
inline constexpr std::size_t kPageBytesPerPixel = static_cast<std::size_t>(picture::kBytesPerPixelInFlight) + 4;

// Pictures decoded at once; one more is answered "busy".
inline constexpr int kDecodeSlots = 2;

// A picture decoded from the page, with what it holds of the budget and a
// decode slot until it is shown.
struct ArrivedPicture {
  picture::RgbImage image;
  MemoryBudget::Reservation reservation;
  std::shared_ptr<void> slot;
};

class Uploads {
 public:
  Uploads(std::size_t upload_limit, std::size_t memory_budget) : upload_limit_(upload_limit), budget_(memory_budget) {}

  std::size_t upload_limit() const { return upload_limit_; }
  // The most pixels a picture or a clip's frame may have for the page to
  // open it.
  std::size_t max_pixels() const { return budget_.capacity() / kPageBytesPerPixel; }
  // The page's memory budget, which clips opened and exports share with
  // the uploads.
  MemoryBudget& budget() { return budget_; }

  // A picture's body, read when its declared length is within the upload
  // limit and the budget, decoded within `limits` in one of kDecodeSlots and
  // within the budget for what it costs the page. Refusals (Refusal): 411
  // without a length, 413 above the upload limit (upload_too_large) or
  // above max_pixels (too_large_for_page), 503 busy, 400 for a body cut
  // short or a file the readers refuse (with the reader's code).
  ArrivedPicture ReceivePicture(const httplib::Request& request, const httplib::ContentReader& read_body,
                                const std::string& name, const picture::DecodeLimits& limits);

  // A clip's body, within the upload limit, written to a file of the
  // private folder as it arrives (never whole in memory); one at a time,
  // another is refused busy. Refusals as for pictures, and 507 when the
  // folder has no room.
  std::shared_ptr<TemporaryFile> ReceiveClip(const httplib::Request& request, const httplib::ContentReader& read_body,
                                             const std::string& name);

 private:
  std::size_t DeclaredLength(const httplib::Request& request) const;
  std::string ReadBody(const httplib::Request& request, const httplib::ContentReader& read_body,
                       MemoryBudget::Reservation& reservation);

  std::size_t upload_limit_;
  // Upload bodies and pictures being opened hold reservations on it.
  MemoryBudget budget_;
  std::atomic<int> decoding_{0};
  std::atomic<bool> clip_arriving_{false};
  PrivateFolder private_folder_; // used by the one arriving clip only
  std::uint64_t clips_sent_ = 0; // likewise
};

} // namespace kestrune::preview
