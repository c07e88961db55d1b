// What the settings page shows of a setting, the same wherever it is
// computed (the page's server, or the WebAssembly build in the page
// itself): the sliders and the link box, the settings line, the palette,
// the level curves, the copied lines, and the values to type into the
// editor.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "describe/level_curves.h"
#include "describe/same_result.h"
#include "describe/settings_text.h"
#include "host/host_records.h"
#include "host/slider_layout.h"

namespace kestrune::describe {

// The declaration's texts in UTF-8. The declaration holds them in
// Shift_JIS, as the editor reads them; each caller decodes them with its
// platform's decoder (iconv's CP932 in the tools, the browser's Shift_JIS
// TextDecoder in a page), which agree on every character the module
// declares.
struct DeclaredWords {
  std::array<std::string, kSliderCount> slider_names; // slider i's declared name
  std::string checkbox_label;                         // the link box's label
};

// One slider as the editor shows it: its declared name and the value to
// set.
struct EditorSlider {
  std::string name;
  std::int32_t value = 0;
};

// What to type into the editor's settings window for the same result: each
// declared slider (the module's order) by the name the window shows, then
// the link box by its label, ticked or not. The box comes last: ticked, it
// spreads a slider typed afterwards over that slider's group.
struct EditorValues {
  std::vector<EditorSlider> sliders;
  std::string checkbox;
  bool checked = false;
};
EditorValues EditorValuesOf(const FilterTable& declaration, const DeclaredWords& words, const Sliders& sliders,
                            bool link);

// The page's state for one setting.
struct PageState {
  Sliders sliders{};
  bool link = false;
  std::string settings; // DescribeSettings
  Palette palette;
  LevelCurves curves{};
  std::string command; // the lines of same_result.h
  std::string ffmpeg;
  std::string melt;
  std::string gstreamer;
  EditorValues editor;
};
// The state for `sliders` and the link box, whose level curves are
// `curves`, the lines naming `files`.
PageState DescribePage(const FilterTable& declaration, const DeclaredWords& words, const Sliders& sliders, bool link,
                       const LevelCurves& curves, const SameResultFiles& files);

// The state as one JSON object, the shape the page reads, the one home of
// that shape: "sliders" (nine numbers), "link" (bool), "settings",
// "palette" {"levels" [R, G, B], "colours", "reached_levels" [[...] x 3],
// "reached_colours"}, "curves" ([[256 levels] x 3]: curves[c][v] the output
// level of channel c for input level v), "command", "ffmpeg", "melt",
// "gstreamer", "editor" {"sliders" [{"name", "value"} ...], "checkbox"
// {"name", "checked"}}. Texts are written as given (UTF-8), with '"', '\'
// and control characters escaped and each byte that starts no well-formed
// UTF-8 sequence written U+FFFD, so the text is always valid JSON.
std::string PageStateJson(const PageState& state);

} // namespace kestrune::describe
