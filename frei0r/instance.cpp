#include "frei0r/instance.h"

#include <cstring>

#include "frei0r/parameters.h"
#include "host/declaration.h"
#include "settings/slider_link.h"

namespace kestrune::frei0r {

namespace {

// The editor redraws its settings window here; the plugin has none.
std::int32_t KESTRUNE_CDECL NoWindow(FilterTable* /*live_record*/) { return 1; }

constinit HostServices services = [] {
  HostServices table{};
  table.refresh_window = &NoWindow;
  return table;
}();

} // namespace

Instance::Instance(std::int32_t width, std::int32_t height, FrameKernels kernels)
    : width_(width),
      height_(height),
      kernels_(kernels),
      live_record_(*GetFilterTable()),
      table_{},
      key_{kUnbuiltKey, kUnbuiltKey, kUnbuiltKey},
      row_(static_cast<std::size_t>(width > 0 ? width : 0)) {
  for (int i = 0; i < kSliderCount; ++i) sliders_[i] = requested_[i] = live_record_.slider_defaults[i];
  link_ = live_record_.checkbox_count > 0 ? live_record_.checkbox_defaults[0] : 0;
  live_record_.slider_values = sliders_;
  live_record_.checkbox_values = &link_;
  live_record_.host_services = &services;
  if (BuildLevelTableInto(sliders_, table_, key_)) DeriveKernelTables(table_, derived_);
}

void Instance::SetParameter(int index, double value) {
  if (index == kLinkParameter) {
    link_ = TickedFromDouble(value) ? 1 : 0;
  } else if (index >= 0 && index < kSliderCount) {
    requested_[index] =
        SliderFromDouble(value, live_record_.slider_minimums[index], live_record_.slider_maximums[index]);
  }
}

double Instance::Parameter(int index) const {
  if (index == kLinkParameter) return link_ != 0 ? 1.0 : 0.0;
  if (index < 0 || index >= kSliderCount) return 0.0;
  return DoubleFromSlider(requested_[index], live_record_.slider_minimums[index], live_record_.slider_maximums[index]);
}

void Instance::ApplySettings() {
  for (int group = 0; group < kSliderCount; group += 3) {
    int changed = 0;
    int last = group;
    for (int i = group; i < group + 3; ++i) {
      if (requested_[i] != sliders_[i]) {
        ++changed;
        last = i;
      }
    }
    if (changed == 0) continue;
    if (changed == 1 && link_ != 0) {
      sliders_[last] = requested_[last];
      OnSettingChanged(&live_record_, kSliderChangedBase + last);
    } else {
      for (int i = group; i < group + 3; ++i) sliders_[i] = requested_[i];
    }
  }
  std::memcpy(requested_, sliders_, sizeof sliders_);
  if (BuildLevelTableInto(sliders_, table_, key_)) DeriveKernelTables(table_, derived_);
}

void Instance::Update(const std::uint8_t* in, std::uint8_t* out) {
  ApplySettings();
  if (width_ <= 0) return;
  const std::size_t row_bytes = static_cast<std::size_t>(width_) * 4;
  const auto rows = static_cast<std::size_t>(height_);
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* in_row = in + y * row_bytes;
    std::uint8_t* out_row = out + y * row_bytes;
    kernels_.rgb.to_yc(in_row, 4, row_.data(), width_);
    kernels_.row(row_.data(), width_, table_, derived_);
    if (out_row != in_row) std::memcpy(out_row, in_row, row_bytes); // alpha
    kernels_.rgb.to_rgb(row_.data(), out_row, 4, width_);
  }
}

} // namespace kestrune::frei0r
