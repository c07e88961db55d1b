// One instance of the frei0r filter: its own sliders, link box, level table
// and kernel tables, so that instances never share mutable state and a host
// may render any number of them on as many threads at once.
//
// Settings: the host sets parameters (doubles mapped onto the declared
// slider ranges, see host/frei0r_parameters.h) and they take effect at the next frame.
// Between two frames, a slider group (levels, gamma1, gamma2) in which
// exactly one slider was changed while the link box is ticked is moved as
// the editor moves it: that slider is written into the live record and the
// module's own OnSettingChanged spreads it over its group. A group with
// several sliders changed at once (a host restoring saved settings, or
// setting every parameter before the first frame) takes the values as
// given. The level table and the kernel tables are rebuilt only when the
// resulting sliders differ from those they were built from.
//
// Frames: the instance's level table, built by the module's own code
// (BuildLevelTableInto), is applied to R, G and B directly by an RGBA
// look-up kernel (rgba_lut/rgba_lut.h), alpha copied unchanged. The round
// trip through the host's YCbCr returns every 8-bit colour unchanged, so
// per pixel this is exactly what kestrune-preview computes through the
// module's ProcessFrame.
#pragma once

#include <cstdint>

#include "colour/level_table.h"
#include "host/host_records.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune::frei0r {

class Instance {
 public:
  // A frame of width x height pixels, filtered by `kernel`; settings are the
  // declared defaults.
  Instance(std::int32_t width, std::int32_t height, RgbaLutKernel kernel);

  // Parameter `index` (0..9) as frei0r passes it; out-of-range indices are
  // ignored.
  void SetParameter(int index, double value);
  double Parameter(int index) const;

  // Filters one frame of width x height RGBA pixels (R, G, B, A bytes in
  // that order); `in` and `out` may be the same frame.
  void Update(const std::uint8_t* in, std::uint8_t* out);

  // The sliders the last frame used (the declared defaults before any).
  const std::int32_t* sliders() const { return sliders_; }

 private:
  void ApplySettings();

  std::int32_t width_;
  std::int32_t height_;
  RgbaLutKernel kernel_;
  // Values the host asked for, applied to sliders_ at the next frame.
  std::int32_t requested_[kSliderCount];
  std::int32_t sliders_[kSliderCount];
  std::int32_t link_;
  FilterTable live_record_;
  LevelTable table_;
  LevelKey key_;
  RgbaLut lut_; // derived from table_
};

} // namespace kestrune::frei0r
