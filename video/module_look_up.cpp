/*
 * Flattens the module's per-channel curves, read once at construction, into a LevelTable laid end
 * to end, and derives the RGBA table that the chosen kernel applies.
 */
#include "video/module_look_up.h"

#include "colour/level_table.h"
#include "errors/error.h"

namespace kestrune::video {

ModuleLookUp::ModuleLookUp(runner::ModuleFilter& filter, KernelLevel level) : kernel_(RgbLutKernelFor(level)) {
  if (kernel_ == nullptr) throw Error("the processor lacks the look-up's instructions");
  const runner::LevelCurves curves = filter.Curves();
  LevelTable table{};
  for (std::size_t c = 0; c < curves.size(); ++c) {
    for (std::size_t v = 0; v < curves[c].size(); ++v) table.entries[c * curves[c].size() + v] = curves[c][v];
  }
  DeriveRgbaLut(table, lut_);
}

} // namespace kestrune::video
