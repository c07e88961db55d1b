/*
 * Builds frames laid out the way the host lays them out, inside guarded pages, so that tests can
 * see where a filter wrote. The constructor sizes the storage from the placement, fills all of it
 * with the sentinel, and points the frame record's pixels past the lead. at(), Fill and FillRandom
 * touch only the width x height image. After a filter has run, OutsideImageUntouched checks the
 * guards and row gaps, and SameImage compares the image rows of two frames.
 */
#include "module_runner/host_frame.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace kestrune::standin {

bool operator==(const YcPixel& a, const YcPixel& b) { return a.y == b.y && a.cb == b.cb && a.cr == b.cr; }

HostFrame::HostFrame(std::int32_t width, std::int32_t height, std::int32_t row_pitch, Placement placement)
    : placement_(placement) {
  info_.width = width;
  info_.height = height;
  info_.row_pitch = row_pitch;
  const auto rows = static_cast<std::size_t>(image_rows());
  const auto pitch = static_cast<std::size_t>(std::max(row_pitch, 0));
  // By default every row, the last one included, spans a whole pitch. For example, width 3, pitch
  // 5 and height 2 give 10 pixels.
  span_ = rows * pitch;
  if (placement == Placement::kPageAfter && rows > 0) {
    // The last row stops at its final image pixel so that nothing lies between it and the
    // no-access page. With the same example, that is (2 - 1) * 5 + 3 = 8 pixels.
    span_ = (rows - 1) * pitch + static_cast<std::size_t>(image_columns());
  }
  // With no lead, the first image pixel sits at begin(), and the byte before it is in the guard
  // page.
  lead_ = placement == Placement::kPageBefore ? 0 : kGuardPixels;
  const std::size_t trail = placement == Placement::kPageAfter ? 0 : kGuardPixels;
  total_ = lead_ + span_ + trail;
  // GuardedPages rounds the size up to whole pages. kPageAfter then places storage_ flush against
  // end(), so the byte after the last image pixel faults; the other placements start at begin().
  pages_ = std::make_unique<GuardedPages>(total_ * sizeof(YcPixel));
  // Pixels are 6 bytes, 2-aligned: the image may end at any even address.
  storage_ = placement == Placement::kPageAfter ? reinterpret_cast<YcPixel*>(pages_->end() - total_ * sizeof(YcPixel))
                                                : reinterpret_cast<YcPixel*>(pages_->begin());
  // Every pixel starts as the sentinel, image pixels included, so any later difference outside the
  // image can only come from a write.
  std::fill(storage_, storage_ + total_, kSentinel);
  info_.pixels = storage_ + lead_;
}

HostFrame::HostFrame(const HostFrame& other)
    : HostFrame(other.width(), other.height(), other.row_pitch(), other.placement_) {
  // The copy has the same sizes and placement, so total_ matches. Copying the whole storage also
  // carries over guards and gaps, and the copy's OutsideImageUntouched therefore answers the same
  // way the original's does.
  std::memcpy(storage_, other.storage_, total_ * sizeof(YcPixel));
}

std::int32_t HostFrame::image_rows() const { return std::max(info_.height, 0); }

// A width above the pitch counts only pitch columns. For example, width 10 with pitch 8 gives 8
// columns, so a row never reaches into the next one.
std::int32_t HostFrame::image_columns() const { return std::clamp(info_.width, 0, std::max(info_.row_pitch, 0)); }

// No bounds check is made here: callers keep x below image_columns() and row below image_rows().
std::size_t HostFrame::pixel_index(std::int32_t x, std::int32_t row) const {
  return lead_ + static_cast<std::size_t>(row) * static_cast<std::size_t>(info_.row_pitch) +
         static_cast<std::size_t>(x);
}

YcPixel& HostFrame::at(std::int32_t x, std::int32_t row) { return storage_[pixel_index(x, row)]; }

const YcPixel& HostFrame::at(std::int32_t x, std::int32_t row) const { return storage_[pixel_index(x, row)]; }

void HostFrame::FillRandom(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(INT16_MIN, INT16_MAX);
  std::uniform_int_distribution<int> pick(0, 15);
  static constexpr std::int16_t kExtremes[] = {INT16_MIN, INT16_MAX, 0, -1};
  auto component = [&]() -> std::int16_t {
    const int p = pick(rng);
    // p is drawn from 0..15, so each of INT16_MIN, INT16_MAX, 0 and -1 comes up with probability
    // 1/16. The remaining 12/16 are uniform over the whole 16-bit range.
    if (p < 4) return kExtremes[p];
    return static_cast<std::int16_t>(any(rng));
  };
  for (std::int32_t row = 0; row < image_rows(); ++row) {
    for (std::int32_t x = 0; x < image_columns(); ++x) at(x, row) = {component(), component(), component()};
  }
}

void HostFrame::Fill(YcPixel value) {
  for (std::int32_t row = 0; row < image_rows(); ++row) {
    for (std::int32_t x = 0; x < image_columns(); ++x) at(x, row) = value;
  }
}

bool HostFrame::OutsideImageUntouched() const {
  const auto sentinel = [this](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      if (!(storage_[i] == kSentinel)) return false;
    }
    return true;
  };
  if (!sentinel(0, lead_) || !sentinel(lead_ + span_, total_)) return false;
  const auto pitch = static_cast<std::size_t>(std::max(info_.row_pitch, 0));
  const auto columns = static_cast<std::size_t>(image_columns());
  // This checks each row's gap from its last image column up to the next row start. min() clips
  // the final row at the end of the span, where kPageAfter leaves no gap. With a pitch of 0, span_
  // is 0, so the loop does not run.
  for (std::size_t row_start = lead_; row_start < lead_ + span_; row_start += pitch) {
    if (!sentinel(row_start + columns, std::min(row_start + pitch, lead_ + span_))) return false;
  }
  return true;
}

bool HostFrame::SameImage(const HostFrame& other) const {
  if (image_rows() != other.image_rows() || image_columns() != other.image_columns()) return false;
  const auto row_bytes = static_cast<std::size_t>(image_columns()) * sizeof(YcPixel);
  // The row_bytes test skips memcmp entirely when the image has no columns.
  for (std::int32_t row = 0; row < image_rows() && row_bytes > 0; ++row) {
    if (std::memcmp(&at(0, row), &other.at(0, row), row_bytes) != 0) return false;
  }
  return true;
}

} // namespace kestrune::standin
