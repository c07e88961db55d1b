// What the loaded module does to packed 8-bit RGB, as a look-up table.
//
// The module's round trip (RGB -> the host's YCbCr with RgbToYc -> the
// module's ProcessFrame -> RGB with YcToRgb, ModuleFilter::Filter) gives
// (R[r], G[g], B[b]) for every 8-bit colour (r, g, b): the RGB -> YCbCr ->
// RGB round trip is the identity on all 8-bit colours, and the module maps
// each channel through its level table (rgba_lut/rgba_lut.h). The table is
// read through the loaded module itself (ModuleFilter::Curves), so it is
// the table of whichever module was loaded, for its sliders at
// construction. Looking pixels up writes the bytes the round trip writes,
// without its two conversions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "colour/row_kernels.h"
#include "module_runner/module_filter.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune::video {

class ModuleLookUp {
 public:
  // The module's table for its current sliders, looked up with the packed
  // RGB form of `level` (kAuto: the highest the CPU has; RgbLutKernelFor).
  explicit ModuleLookUp(runner::ModuleFilter& filter, KernelLevel level = KernelLevel::kAuto);

  // Maps `pixels` packed RGB pixels (3 bytes each) in place. Safe to call
  // from several threads at once.
  void Apply(std::uint8_t* rgb, std::size_t pixels) const { kernel_(rgb, rgb, pixels, lut_); }

 private:
  RgbaLut lut_;
  RgbaLutKernel kernel_;
};

} // namespace kestrune::video
