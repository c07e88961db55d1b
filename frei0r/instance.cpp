/*
 * Gives each instance its own copy of the module's declaration as a live record, pointed at this
 * instance's slider and link storage, so module code that acts on that record changes only this
 * instance. SetParameter and Parameter work only on requested_ and link_. Update calls
 * ApplySettings, which hands requested_ to MoveSlidersTo on the live record. It then rebuilds the
 * level table and the RGBA look-up table only when BuildLevelTableInto reports a change, and runs
 * the kernel over the frame.
 */
#include "frei0r/instance.h"

#include "host/frei0r_parameters.h"
#include "host/slider_layout.h"
#include "module/declaration.h"
#include "settings/slider_link.h"

namespace kestrune::frei0r {

namespace {

// The editor redraws its settings window here; the plugin has none.
std::int32_t KESTRUNE_CDECL NoWindow(FilterTable* /*live_record*/) { return 1; }

// constinit makes this table exist before any instance is built; refresh_window is the only entry
// set.
constinit HostServices services = [] {
  HostServices table{};
  table.refresh_window = &NoWindow;
  return table;
}();

} // namespace

Instance::Instance(std::int32_t width, std::int32_t height, RgbaLutKernel kernel)
    : width_(width),
      height_(height),
      kernel_(kernel),
      live_record_(*GetFilterTable()),
      table_{},
      key_{kUnbuiltKey, kUnbuiltKey, kUnbuiltKey},
      lut_{} {
  // requested_ starts equal to sliders_, so a frame with no SetParameter before it moves nothing.
  for (int i = 0; i < kSliderCount; ++i) sliders_[i] = requested_[i] = live_record_.slider_defaults[i];
  link_ = live_record_.checkbox_count > 0 ? live_record_.checkbox_defaults[0] : 0;
  // From here on, MoveSlidersTo writes sliders_ and link_ through these pointers.
  live_record_.slider_values = sliders_;
  live_record_.checkbox_values = &link_;
  live_record_.host_services = &services;
  // The look-up table is derived only when the build returns true.
  if (BuildLevelTableInto(sliders_, table_, key_)) DeriveRgbaLut(table_, lut_);
}

// Any other index falls through both branches and is dropped.
void Instance::SetParameter(int index, double value) {
  if (index == kLinkParameter) {
    link_ = TickedFromDouble(value) ? 1 : 0;
  } else if (DeclaresSlider(live_record_, index)) {
    const SliderRange range = DeclaredRange(live_record_, index);
    requested_[index] = SliderFromDouble(value, range.minimum, range.maximum);
  }
}

// Reports the requested value, which may not have been applied to a frame yet.
double Instance::Parameter(int index) const {
  if (index == kLinkParameter) return link_ != 0 ? 1.0 : 0.0;
  if (!DeclaresSlider(live_record_, index)) return 0.0;
  const SliderRange range = DeclaredRange(live_record_, index);
  return DoubleFromSlider(requested_[index], range.minimum, range.maximum);
}

void Instance::ApplySettings() {
  MoveSlidersTo(&live_record_, requested_);
  if (BuildLevelTableInto(sliders_, table_, key_)) DeriveRgbaLut(table_, lut_);
}

// Settings are applied even for an empty frame, so sliders() stays current.
void Instance::Update(const std::uint8_t* in, std::uint8_t* out) {
  ApplySettings();
  if (width_ <= 0 || height_ <= 0) return;
  // The frame's rows are contiguous: one run of width x height pixels.
  kernel_(in, out, static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), lut_);
}

} // namespace kestrune::frei0r
