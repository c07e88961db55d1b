// The layout of the filter's nine sliders: three groups (levels, gamma
// before the reduction, gamma after it) of three channels (R, G, B), slider
// index = group * 3 + channel. The one home of that fact, of the sliders'
// declared ranges, of the change codes the host sends when one moves, and of
// the ASCII keys the tools and the plugin name them by. Constants only: the
// module includes it.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace kestrune {

inline constexpr int kChannelCount = 3; // R, G, B
inline constexpr int kRed = 0;
inline constexpr int kGreen = 1;
inline constexpr int kBlue = 2;

inline constexpr int kGroupCount = 3;
inline constexpr int kLevelsGroup = 0; // levels each channel keeps
inline constexpr int kGamma1Group = 1; // gamma x 100 before the reduction
inline constexpr int kGamma2Group = 2; // gamma x 100 after the reduction

static_assert(kGroupCount * kChannelCount == kSliderCount);

// Slider index of (group, channel), and back.
constexpr int SliderIndex(int group, int channel) { return group * kChannelCount + channel; }
constexpr int GroupOf(int slider) { return slider / kChannelCount; }
constexpr int ChannelOf(int slider) { return slider % kChannelCount; }
// The first slider of slider's group.
constexpr int GroupFirst(int slider) { return GroupOf(slider) * kChannelCount; }

// The host's setting-change code for slider n (0..8) is kSliderChangedBase + n.
inline constexpr std::int32_t kSliderChangedBase = 0x10000;
constexpr std::int32_t SliderChangeCode(int slider) { return kSliderChangedBase + slider; }

// Declared ranges, per group; every slider of a group shares its group's.
struct SliderRange {
  std::int32_t minimum;
  std::int32_t maximum;
};
inline constexpr std::int32_t kLevelsSliderMin = 2;
inline constexpr std::int32_t kLevelsSliderMax = 256;
inline constexpr std::int32_t kGammaSliderMin = 1;
inline constexpr std::int32_t kGammaSliderMax = 260;
inline constexpr SliderRange kGroupRanges[kGroupCount] = {
    {kLevelsSliderMin, kLevelsSliderMax}, {kGammaSliderMin, kGammaSliderMax}, {kGammaSliderMin, kGammaSliderMax}};
constexpr SliderRange SliderRangeOf(int slider) { return kGroupRanges[GroupOf(slider)]; }

// How a value asked for slider `slider` stands against the range a
// declaration states for it: the one check every entry (the command line,
// the page's routes, the frei0r plugin) applies.
enum class SliderFit {
  kInside,       // minimum <= value <= maximum
  kBelow,        // value < minimum
  kAbove,        // value > maximum
  kNoSuchSlider, // the declaration states no range for that slider
};
// Whether `declaration` states a range for slider `slider`.
constexpr bool DeclaresSlider(const FilterTable& declaration, int slider) {
  return slider >= 0 && slider < kSliderCount && slider < declaration.slider_count &&
         declaration.slider_minimums != nullptr && declaration.slider_maximums != nullptr;
}
// The range `declaration` states for slider `slider` (DeclaresSlider).
constexpr SliderRange DeclaredRange(const FilterTable& declaration, int slider) {
  return {declaration.slider_minimums[slider], declaration.slider_maximums[slider]};
}
constexpr SliderFit FitOf(const FilterTable& declaration, int slider, std::int32_t value) {
  if (!DeclaresSlider(declaration, slider)) return SliderFit::kNoSuchSlider;
  const SliderRange range = DeclaredRange(declaration, slider);
  if (value < range.minimum) return SliderFit::kBelow;
  if (value > range.maximum) return SliderFit::kAbove;
  return SliderFit::kInside;
}

// ASCII keys: a group's ("levels", "gamma1", "gamma2"), a channel's ('R',
// 'G', 'B'), the link checkbox's ("link"). The command line's options are
// "--" + group key, its sliders "--" + slider key; the frei0r parameters are
// the slider keys and the link key; the page's fields the same.
inline constexpr const char* kGroupKeys[kGroupCount] = {"levels", "gamma1", "gamma2"};
inline constexpr char kChannelKeys[kChannelCount] = {'R', 'G', 'B'};
inline constexpr const char* kLinkKey = "link";

// A slider's key: "<group key> <channel key>", zero-terminated ("gamma1 G").
inline constexpr int kLongestGroupKey = 6;
static_assert([] {
  for (const char* key : kGroupKeys) {
    int length = 0;
    while (key[length] != '\0') ++length;
    if (length > kLongestGroupKey) return false;
  }
  return true;
}());
struct SliderKey {
  char text[kLongestGroupKey + 3];
};
constexpr SliderKey SliderKeyOf(int slider) {
  SliderKey key{};
  int length = 0;
  for (const char* c = kGroupKeys[GroupOf(slider)]; *c != '\0'; ++c) key.text[length++] = *c;
  key.text[length++] = ' ';
  key.text[length] = kChannelKeys[ChannelOf(slider)];
  return key;
}
// Every slider's key, in slider order.
struct SliderKeys {
  SliderKey of[kSliderCount];
};
inline constexpr SliderKeys kSliderKeys = [] {
  SliderKeys keys{};
  for (int slider = 0; slider < kSliderCount; ++slider) keys.of[slider] = SliderKeyOf(slider);
  return keys;
}();

} // namespace kestrune
