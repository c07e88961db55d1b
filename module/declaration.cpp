#include "module/declaration.h"

#include "colour/frame_processing.h"
#include "settings/slider_link.h"

namespace kestrune {
namespace {

// Texts as zero-terminated Shift_JIS (code page 932) bytes, whatever the
// encoding of this file. 階調 = 8A 4B 92 B2; スライドバー同期 = 83 58 83 89
// 83 43 83 68 83 6F 81 5B 93 AF 8A FA.
constexpr char kDisplayName[] = "Kestrune";
constexpr char kInformation[] = "Kestrune ver0.0.1 by Dovrel";
constexpr char kRedLevels[] = "R(\x8A\x4B\x92\xB2)";
constexpr char kGreenLevels[] = "G(\x8A\x4B\x92\xB2)";
constexpr char kBlueLevels[] = "B(\x8A\x4B\x92\xB2)";
constexpr char kGamma1Red[] = "gamma1R";
constexpr char kGamma1Green[] = "gamma1G";
constexpr char kGamma1Blue[] = "gamma1B";
constexpr char kGamma2Red[] = "gamma2R";
constexpr char kGamma2Green[] = "gamma2G";
constexpr char kGamma2Blue[] = "gamma2B";
constexpr char kLinkLabel[] = "RGB\x83\x58\x83\x89\x83\x43\x83\x68\x83\x6F\x81\x5B\x93\xAF\x8A\xFA";

constexpr const char* kSliderNames[kSliderCount] = {kRedLevels,  kGreenLevels, kBlueLevels,  kGamma1Red, kGamma1Green,
                                                    kGamma1Blue, kGamma2Red,   kGamma2Green, kGamma2Blue};

// One declared value per slider.
struct PerSlider {
  std::int32_t of[kSliderCount];
};
// Each slider's declared minimum or maximum (`end`): its group's.
constexpr PerSlider RangeEnds(std::int32_t SliderRange::*end) {
  PerSlider values{};
  for (int slider = 0; slider < kSliderCount; ++slider) values.of[slider] = SliderRangeOf(slider).*end;
  return values;
}
constexpr PerSlider kSliderMinimums = RangeEnds(&SliderRange::minimum);
constexpr PerSlider kSliderMaximums = RangeEnds(&SliderRange::maximum);

constexpr const char* kCheckboxLabels[kCheckboxCount] = {kLinkLabel};
constexpr std::int32_t kCheckboxDefaults[kCheckboxCount] = {1};

// Complete at load (constant-initialised: loading runs no code of the
// filter); the filter never writes it. Every word not named here is 0.
constinit FilterTable filter_table = [] {
  FilterTable table{};
  table.option_bits = kOptionBits;
  table.name = kDisplayName;
  table.slider_count = kSliderCount;
  table.slider_names = kSliderNames;
  table.slider_defaults = kSliderDefaults;
  table.slider_minimums = kSliderMinimums.of;
  table.slider_maximums = kSliderMaximums.of;
  table.checkbox_count = kCheckboxCount;
  table.checkbox_labels = kCheckboxLabels;
  table.checkbox_defaults = kCheckboxDefaults;
  table.process_frame = &ProcessFrame;
  table.on_setting_changed = &OnSettingChanged;
  table.information = kInformation;
  return table;
}();

} // namespace
} // namespace kestrune

kestrune::FilterTable* GetFilterTable() { return &kestrune::filter_table; }
