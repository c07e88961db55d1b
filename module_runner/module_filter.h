// The filter module driven as the host drives it: loaded by path, a live
// record built from its declaration by the stand-in host, sliders moved
// through the module's OnSettingChanged, frames through its ProcessFrame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "colour/frame_processing.h"
#include "describe/level_curves.h"
#include "errors/error.h"
#include "module_runner/module_loader.h"
#include "module_runner/slider_request.h"
#include "module_runner/standin_host.h"
#include "picture/image.h"
#include "rgb/rgb_rows.h"

namespace kestrune::runner {

using picture::RgbImage;

using describe::LevelCurves;

// The module the program loads by default (kestrune.so here): the one
// beside the program's real path (a build tree), else the one in
// ../lib/kestrune/ from it (an installed prefix: bin/kestrune-preview beside
// lib/kestrune/kestrune.so); when neither exists, the first.
std::string DefaultModulePath();

// 8-bit RGB (channels 3) or RGBA (4) pixels held by the caller, rows top to
// bottom without padding: pixel x of row r starts at
// pixels + (r * width + x) * channels.
struct RgbPixels {
  std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 3;

  std::uint8_t* at(std::int32_t x, std::int32_t row) const {
    return pixels + (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
                        static_cast<std::size_t>(channels);
  }
};

// The pixels an image holds.
RgbPixels PixelsOf(RgbImage& image);

class ModuleFilter {
 public:
  // Loads the module (Error naming the path when it cannot) and
  // offers it RunParallel with `band_count` bands on one thread per usable CPU
  // (band_count 0: one band per usable CPU, UsableCpuCount).
  ModuleFilter(const std::string& module_path, std::int32_t band_count);

  const FilterTable& declaration() const { return module_->declaration(); }
  // The path the module was loaded from.
  const std::string& module_path() const { return module_path_; }
  const std::array<std::int32_t, kSliderCount>& sliders() { return host_->sliders(); }

  // Sets the checkbox to request.link, then for each given value in slider
  // order writes the slider and calls OnSettingChanged with its code, as the
  // host does when the user moves it. Ranges are checked beforehand
  // (CheckSliderRanges).
  void Apply(const SliderRequest& request);

  // Filters the picture's RGB in place; alpha is left alone. RGB goes to the
  // host's YCbCr with RgbToYc and comes back with YcToRgb, the formulas the
  // filter uses on its way back and its way in, so with an identity table
  // every pixel returns unchanged. The conversions run in `threads` bands
  // (0: one per usable CPU). The module's entries (ProcessFrame, the setting
  // change) are called by one thread at a time across every ModuleFilter
  // of the process: filters loading the same module share its level table,
  // which each ProcessFrame brings up to date with its own record's sliders.
  // Safe to call from several threads. Host frames are kept between calls
  // and reused for pictures of the same size.
  void Filter(RgbImage& image, std::int32_t threads);

  // The same for a picture already converted: `converted` holds the image's
  // pixels as ToHost wrote them, and is copied (ProcessFrame rewrites its
  // frame in place), which costs less than converting again. The result's
  // RGB goes into `image`, which must be of the frame's size.
  void Filter(const standin::HostFrame& converted, RgbImage& image, std::int32_t threads);

  // The three steps of Filter, for callers that overlap them across frames.
  // ToHost writes the image's pixels into `frame`, which must be of the
  // image's size, with RgbToYc; ProcessFrame runs the module on it, one
  // caller at a time; FromHost writes its pixels back into the image's RGB
  // with YcToRgb, alpha left alone. The conversions run in `threads` bands
  // (0: one per usable CPU).
  void ToHost(const RgbImage& image, standin::HostFrame& frame, std::int32_t threads) const;
  void ProcessFrame(standin::HostFrame& frame);
  void FromHost(standin::HostFrame& frame, RgbImage& image, std::int32_t threads) const;

  // Filters the rows [rows.first, rows.end) of the image's RGB in place
  // (clipped to the image), alpha left alone, with the conversions inside
  // the module's bands. The rows go through ProcessFrame as frames of
  // `chunk`'s rows at most (views of `chunk` holding a run of the image's
  // rows: the module filters pixel by pixel, so any run of rows is a frame
  // like any other), each handed by the host's RunParallel to the host's
  // threads in bands of at most `band_rows` rows. On a band's thread, just
  // before the module's call for that band, the band's rows go into `chunk`
  // with RgbToYc, and just after it they come back with YcToRgb, so a band's
  // pixels stay in one core's cache from RGB to RGB. A band's rows are those
  // ConvertBand rewrites: RowsOfBand over min(band count, height) bands of
  // the frame. `chunk` must be of the image's width (a frame of RowsPerChunk
  // rows suits most callers, with RowsPerBand for `band_rows`). The rows
  // come out as Filter gives them. One caller at a time runs its frames, as
  // ProcessFrame does.
  void FilterInBands(RgbPixels image, BandRows rows, standin::HostFrame& chunk, std::int32_t band_rows);

  // Rows of `width` pixels whose RGB (3 bytes a pixel) and host pixels fit
  // in kCacheBandBytes, at least 1: a band that stays in one core's cache.
  static std::int32_t RowsPerBand(std::int32_t width);
  // Rows of `width` host pixels that fit in kCacheChunkBytes, at least 1: a
  // frame that the cache shared by the cores holds.
  static std::int32_t RowsPerChunk(std::int32_t width);
  static constexpr std::size_t kCacheBandBytes = 256 * 1024;
  static constexpr std::size_t kCacheChunkBytes = 8 * 1024 * 1024;

  // The module's level table for the current sliders. It is read through the
  // loaded module itself, not rebuilt by linked code, so it is the very
  // table that module filters with (even one named by --module): a row of
  // 256 pixels of grey v, RgbToYc(v, v, v), goes through ProcessFrame and
  // comes back as RgbToYc(R[v], G[v], B[v]), which YcToRgb inverts exactly
  // (the RGB round trip is the identity on all 8-bit colours).
  LevelCurves Curves();

 private:
  std::unique_ptr<standin::LoadedModule> module_;
  // A frame of the given size: a spare one when there is one, else a new
  // one (the spares of other sizes are freed first, so memory never holds
  // more frames than were ever in use at once).
  std::unique_ptr<standin::HostFrame> TakeFrame(std::int32_t width, std::int32_t height);
  void GiveBack(std::unique_ptr<standin::HostFrame> frame);

  std::string module_path_;
  std::unique_ptr<standin::StandInHost> host_;
  RgbRows rows_;
  std::mutex spares_mutex_;
  std::vector<std::unique_ptr<standin::HostFrame>> spare_frames_;
};

} // namespace kestrune::runner
