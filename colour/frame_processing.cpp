/*
 * Each frame rebuilds the level table from the live record's sliders and stores
 * RowKernelFor(kAuto) in band_row_kernel. It then has ConvertBand rewrite the frame band by band,
 * through the host's RunParallel or on the calling thread. Both steps must finish before any band
 * starts, because bands only read the tables and the kernel.
 */
#include "colour/frame_processing.h"

#include <cstddef>

#include "colour/kernel_tables.h"
#include "colour/level_table.h"
#include "colour/row_kernels.h"

namespace kestrune {

namespace {

// The row kernel of the current frame: chosen by ProcessFrame on the calling
// thread before any band starts, only read by the bands.
RowKernel band_row_kernel = &ConvertRowNone;

} // namespace

std::int32_t ProcessFrame(FilterTable* live_record, FrameInfo* frame) {
  const RunParallelService run_parallel = live_record->host_services->run_parallel;
  BuildLevelTable(live_record->slider_values);
  band_row_kernel = RowKernelFor(KernelLevel::kAuto);
  if (run_parallel != nullptr) {
    run_parallel(ConvertBand, live_record, frame);
  } else {
    RunSingleThreaded(ConvertBand, live_record, frame);
  }
  return 1;
}

std::int32_t RunSingleThreaded(BandWorker worker, void* p1, void* p2) {
  worker(0, 1, p1, p2);
  return 1;
}

void ConvertBand(std::int32_t band_index, std::int32_t band_count, void* /*live_record*/, void* frame_record) {
  const FrameInfo& frame = *static_cast<const FrameInfo*>(frame_record);
  const std::int32_t height = frame.height;
  // Capping the band count at the height keeps every band non-empty. For example, 8 bands over 5
  // rows gives bands = 5, so band 2 converts row 2 alone and bands 5 to 7 return at once.
  const std::int32_t bands = band_count < height ? band_count : height;
  if (band_index >= bands || band_index < 0) return;

  const BandRows rows = RowsOfBand(band_index, bands, height);
  const std::int32_t width = frame.width;
  if (width <= 0) return;
  const std::ptrdiff_t pitch = frame.row_pitch;
  const RowKernel convert_row = band_row_kernel;
  for (std::int32_t row = rows.first; row < rows.end; ++row) {
    convert_row(frame.pixels + row * pitch, width, level_table, kernel_tables);
  }
}

} // namespace kestrune
