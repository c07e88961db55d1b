#include "module_runner/module_filter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "colour/pixel_convert.h"
#include "host/declaration_text.h"
#include "host/slider_layout.h"
#include "module_runner/usable_cpus.h"

namespace kestrune::runner {

using picture::MakeImage;

using picture::RgbImage;

namespace {

using standin::HostFrame;

// Handed to the band workers as p1: the image, the frame, and the row converters in use.
struct Conversion {
  RgbImage* image;
  HostFrame* frame;
  const RgbRows* rows;
};

// The row is widened to ptrdiff_t before the multiply, so row * pitch is computed at pointer
// width.
YcPixel* HostRow(HostFrame& frame, std::int32_t row) {
  return frame.info()->pixels + static_cast<std::ptrdiff_t>(row) * frame.row_pitch();
}

// Converts the rows that RowsOfBand assigns to this band, one to_yc call per row over the image's
// full width. The second pointer is unused.
void KESTRUNE_CDECL RgbToHost(std::int32_t band, std::int32_t bands, void* job, void*) {
  const Conversion& c = *static_cast<Conversion*>(job);
  const BandRows rows = RowsOfBand(band, bands, c.image->height);
  for (std::int32_t row = rows.first; row < rows.end; ++row) {
    c.rows->to_yc(c.image->at(0, row), c.image->channels(), HostRow(*c.frame, row), c.image->width);
  }
}

void KESTRUNE_CDECL HostToRgb(std::int32_t band, std::int32_t bands, void* job, void*) {
  const Conversion& c = *static_cast<Conversion*>(job);
  const BandRows rows = RowsOfBand(band, bands, c.image->height);
  for (std::int32_t row = rows.first; row < rows.end; ++row) {
    c.rows->to_rgb(HostRow(*c.frame, row), c.image->at(0, row), c.image->channels(), c.image->width);
  }
}

// A frame of `height` rows of `chunk` holding the image's rows from
// `first_row` on, converted band by band around the module's bands.
struct ChunkConversion {
  // The whole picture. Chunk row r holds image row first_row + r.
  RgbPixels image;
  HostFrame* chunk;
  const RgbRows* rows;
  std::int32_t first_row;
  // The number of rows in use for this pass. On the last pass this can be fewer than the chunk's
  // height.
  std::int32_t height;
};

// The rows of the frame that ConvertBand rewrites for band `band` of
// `band_count`: RowsOfBand over min(band_count, height) bands; none past
// them.
BandRows ModuleBandRows(std::int32_t band, std::int32_t band_count, std::int32_t height) {
  // With more bands than rows, the surplus bands get the empty range {0, 0}. For example,
  // band_count 8 with height 5 leaves bands 5-7 with nothing to convert.
  const std::int32_t bands = std::min(band_count, height);
  if (band < 0 || band >= bands) return {0, 0};
  return RowsOfBand(band, bands, height);
}

void BandToHost(std::int32_t band, std::int32_t band_count, void* context) {
  const ChunkConversion& c = *static_cast<const ChunkConversion*>(context);
  const BandRows rows = ModuleBandRows(band, band_count, c.height);
  for (std::int32_t row = rows.first; row < rows.end; ++row) {
    c.rows->to_yc(c.image.at(0, c.first_row + row), c.image.channels, HostRow(*c.chunk, row), c.image.width);
  }
}

void BandToRgb(std::int32_t band, std::int32_t band_count, void* context) {
  const ChunkConversion& c = *static_cast<const ChunkConversion*>(context);
  const BandRows rows = ModuleBandRows(band, band_count, c.height);
  for (std::int32_t row = rows.first; row < rows.end; ++row) {
    c.rows->to_rgb(HostRow(*c.chunk, row), c.image.at(0, c.first_row + row), c.image.channels, c.image.width);
  }
}

struct FrameCopy {
  const HostFrame* from;
  HostFrame* to;
};

// Copies width pixels per row from the converted frame into the frame taken for the image. The
// sizes come from `to`.
void KESTRUNE_CDECL CopyHostRows(std::int32_t band, std::int32_t bands, void* job, void*) {
  const FrameCopy& c = *static_cast<FrameCopy*>(job);
  const BandRows rows = RowsOfBand(band, bands, c.to->height());
  for (std::int32_t row = rows.first; row < rows.end; ++row) {
    std::memcpy(HostRow(*c.to, row), &c.from->at(0, row), static_cast<std::size_t>(c.to->width()) * sizeof(YcPixel));
  }
}

// Runs the conversion in `threads` bands (0: one per core); one band runs
// on the calling thread alone, without the thread pools.
template <typename Job>
void RunConversion(BandWorker worker, Job& job, std::int32_t threads) {
  // A threads value of 0 or below means one band per usable CPU.
  const std::int32_t bands = threads > 0 ? threads : UsableCpuCount();
  if (bands == 1) {
    // A single band runs directly on the calling thread.
    worker(0, 1, &job, nullptr);
  } else {
    standin::RunBandsOnThreads(worker, &job, nullptr, bands, bands);
  }
}

} // namespace

// This is a view over the image's pixel buffer, not a copy, so the image must outlive it.
RgbPixels PixelsOf(RgbImage& image) { return {image.pixels.data(), image.width, image.height, image.channels()}; }

// Looks for the module beside the running program first. It switches to ../lib/kestrune only when
// that file is missing and the installed one exists. Otherwise it returns the path beside the
// program even if nothing is there. The error_code form of exists() does not throw, and a failure
// counts as "not found".
std::string DefaultModulePath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw Error("cannot find the program's folder: " + error.message() + "; name the module with --module");
  const std::filesystem::path beside = program.parent_path() / KESTRUNE_MODULE_FILE_NAME;
  const std::filesystem::path installed =
      program.parent_path().parent_path() / "lib" / "kestrune" / KESTRUNE_MODULE_FILE_NAME;
  if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error)) return installed.string();
  return beside.string();
}

namespace {

// The lock every call into a module takes (see Filter in the header).
std::mutex& ModuleCalls() {
  // A function-local static, so the lock is built on first use and shared by every ModuleFilter.
  static std::mutex calls;
  return calls;
}

} // namespace

// The loader's runtime_error is rethrown as Error. A band_count of 0 or below falls back to the
// usable CPU count.
ModuleFilter::ModuleFilter(const std::string& module_path, std::int32_t band_count) : module_path_(module_path) {
  try {
    module_ = std::make_unique<standin::LoadedModule>(module_path);
  } catch (const std::runtime_error& error) {
    throw Error(error.what());
  }
  standin::ParallelOptions parallel;
  parallel.band_count = band_count > 0 ? band_count : UsableCpuCount();
  host_ = std::make_unique<standin::StandInHost>(module_->declaration(), parallel);
  rows_ = RgbRowsFor(KernelLevel::kAuto);
}

void ModuleFilter::Apply(const SliderRequest& request) {
  // The lock is held across all the slider updates, so no frame can be processed between two
  // setting changes.
  const std::lock_guard lock(ModuleCalls());
  // The checkbox is set before any slider, so every change notification that follows sees the
  // requested link state.
  host_->checkbox() = request.link ? 1 : 0;
  for (int i = 0; i < kSliderCount; ++i) {
    const auto& value = request.values[static_cast<std::size_t>(i)];
    // Sliders without a value keep their current setting and send no code. Each given one is
    // written and then announced; for example, slider 4 sends 0x10004.
    if (!value) continue;
    host_->sliders()[static_cast<std::size_t>(i)] = *value;
    host_->SettingChanged(SliderChangeCode(i));
  }
}

void ModuleFilter::Filter(RgbImage& image, std::int32_t threads) {
  // Empty images return before any frame is taken.
  if (image.pixel_count() == 0) return;
  std::unique_ptr<HostFrame> frame = TakeFrame(image.width, image.height);
  ToHost(image, *frame, threads);
  ProcessFrame(*frame);
  FromHost(*frame, image, threads);
  // The frame goes back to the spares, so the next call with the same sizes skips allocation.
  GiveBack(std::move(frame));
}

void ModuleFilter::Filter(const HostFrame& converted, RgbImage& image, std::int32_t threads) {
  if (image.pixel_count() == 0) return;
  std::unique_ptr<HostFrame> frame = TakeFrame(image.width, image.height);
  // The converted frame is copied rather than processed in place, so `converted` stays unchanged
  // and can feed further calls.
  FrameCopy copy{&converted, frame.get()};
  RunConversion(&CopyHostRows, copy, threads);
  ProcessFrame(*frame);
  FromHost(*frame, image, threads);
  GiveBack(std::move(frame));
}

void ModuleFilter::ToHost(const RgbImage& image, HostFrame& frame, std::int32_t threads) const {
  Conversion job{const_cast<RgbImage*>(&image), &frame, &rows_};
  RunConversion(&RgbToHost, job, threads);
}

void ModuleFilter::ProcessFrame(HostFrame& frame) {
  // Only the module call takes the lock; the conversions on either side run concurrently with
  // other callers.
  const std::lock_guard lock(ModuleCalls());
  host_->ProcessFrame(frame);
}

void ModuleFilter::FromHost(HostFrame& frame, RgbImage& image, std::int32_t threads) const {
  Conversion job{&image, &frame, &rows_};
  RunConversion(&HostToRgb, job, threads);
}

// Processes the clamped rows in passes of at most chunk.height() rows through the single chunk
// frame. In each pass, the module's own bands convert into and out of the chunk through the hooks.
// For example, rows 0-100 with a chunk height of 40 and band_rows 16 give passes of 40, 40 and 20
// rows, with 3, 3 and 2 bands.
void ModuleFilter::FilterInBands(RgbPixels image, BandRows rows, HostFrame& chunk, std::int32_t band_rows) {
  rows.first = std::max(rows.first, 0);
  rows.end = std::min(rows.end, image.height);
  if (image.width <= 0 || rows.first >= rows.end || chunk.height() <= 0) return;
  band_rows = std::max(band_rows, 1);
  // The lock is held for every pass because the host's parallel options are changed here and are
  // only restored at the end.
  const std::lock_guard lock(ModuleCalls());
  const standin::ParallelOptions frame_parallel = host_->parallel();
  for (std::int32_t first = rows.first; first < rows.end; first += chunk.height()) {
    ChunkConversion conversion{image, &chunk, &rows_, first, std::min(chunk.height(), rows.end - first)};
    // A copy of the chunk's frame record with its height cut to this pass, so the module sees only
    // those rows.
    FrameInfo view = *chunk.info();
    view.height = conversion.height;
    standin::ParallelOptions parallel = frame_parallel;
    parallel.offer_run_parallel = true;
    parallel.band_count = (conversion.height + band_rows - 1) / band_rows;
    parallel.hooks = {&BandToHost, &BandToRgb, &conversion};
    host_->set_parallel(parallel);
    host_->ProcessFrame(view);
  }
  // Restores the host's own options, so later ProcessFrame calls run as they did before.
  host_->set_parallel(frame_parallel);
}

std::int32_t ModuleFilter::RowsPerBand(std::int32_t width) {
  // Counts 3 bytes of RGB plus one 6-byte host pixel per column, so width 1000 gives 9000 bytes
  // per row. The result is at least 1 row.
  const std::size_t row_bytes = static_cast<std::size_t>(std::max(width, 1)) * (3 + sizeof(YcPixel));
  return static_cast<std::int32_t>(std::max<std::size_t>(1, kCacheBandBytes / row_bytes));
}

std::int32_t ModuleFilter::RowsPerChunk(std::int32_t width) {
  // Counts host pixels only, 6 bytes each, and always yields at least 1 row.
  const std::size_t row_bytes = static_cast<std::size_t>(std::max(width, 1)) * sizeof(YcPixel);
  return static_cast<std::int32_t>(std::max<std::size_t>(1, kCacheChunkBytes / row_bytes));
}

// A spare with exactly the requested sizes is reused. If none matches, every spare is dropped, so
// the list holds only the most recent sizes. The dropped frames are destroyed after the lock is
// released.
std::unique_ptr<HostFrame> ModuleFilter::TakeFrame(std::int32_t width, std::int32_t height) {
  std::vector<std::unique_ptr<HostFrame>> freed; // released outside the lock
  {
    const std::lock_guard lock(spares_mutex_);
    for (auto spare = spare_frames_.begin(); spare != spare_frames_.end(); ++spare) {
      if ((*spare)->width() == width && (*spare)->height() == height) {
        std::unique_ptr<HostFrame> frame = std::move(*spare);
        spare_frames_.erase(spare);
        return frame;
      }
    }
    freed.swap(spare_frames_);
  }
  freed.clear();
  return std::make_unique<HostFrame>(width, height);
}

void ModuleFilter::GiveBack(std::unique_ptr<HostFrame> frame) {
  const std::lock_guard lock(spares_mutex_);
  spare_frames_.push_back(std::move(frame));
}

// Sends a grey ramp 0..255 through the module on a single band and reads each channel back:
// curves[c][v] is channel c's output for grey v.
LevelCurves ModuleFilter::Curves() {
  RgbImage greys = MakeImage(256, 1, false);
  for (int v = 0; v < 256; ++v) {
    std::uint8_t* p = greys.at(v, 0);
    p[0] = p[1] = p[2] = static_cast<std::uint8_t>(v);
  }
  // A frame of its own, not a spare: taking a spare of this size would free
  // the picture-sized ones that the next Filter reuses.
  HostFrame frame(greys.width, greys.height);
  ToHost(greys, frame, 1);
  ProcessFrame(frame);
  FromHost(frame, greys, 1);
  LevelCurves curves{};
  for (std::size_t v = 0; v < 256; ++v) {
    for (std::size_t c = 0; c < kChannelCount; ++c) curves[c][v] = greys.at(static_cast<std::int32_t>(v), 0)[c];
  }
  return curves;
}

} // namespace kestrune::runner
