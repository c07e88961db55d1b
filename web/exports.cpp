// The C exports of kestrune.wasm, which kestrune.mjs wraps: the module's
// declaration, its sliders moved through its own OnSettingChanged, its
// level table, and that table applied to RGBA pixels by the look-up of
// rgba_lut/. One filter state in static storage; nothing allocates.
//
// Pixels pass through a buffer of this module's memory: the caller writes
// up to kestrune_buffer_pixels() RGBA pixels at kestrune_buffer(), calls
// kestrune_filter_rgba(count) and reads them back. Built twice: kestrune.wasm
// with the look-up's scalar form, kestrune-simd.wasm with its WebAssembly
// SIMD form (KESTRUNE_WASM_SIMD).
//
// The page's state for the current setting (describe/page_state.h) is
// written by the same code the page's server runs. Those words are built
// in std::string, which allocates from the wasm's own memory (it grows as
// needed); the filter itself allocates nothing.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "colour/level_table.h"
#include "describe/page_state.h"
#include "host/host_records.h"
#include "host/slider_layout.h"
#include "module/declaration.h"
#include "rgba_lut/rgba_lut.h"
#include "settings/slider_link.h"

#define KESTRUNE_WASM_EXPORT(name) extern "C" __attribute__((export_name(#name)))

// 1 in kestrune-simd.wasm: the look-up's WebAssembly SIMD form; else the
// scalar form.
#ifndef KESTRUNE_WASM_SIMD
#define KESTRUNE_WASM_SIMD 0
#endif

namespace kestrune::web {
namespace {

// The editor redraws its settings window here; a page draws its own.
std::int32_t NoWindow(FilterTable* /*live_record*/) { return 1; }

constinit HostServices services = [] {
  HostServices table{};
  table.refresh_window = &NoWindow;
  return table;
}();

// 2^18 pixels (1 MiB): a few chunks per 1080p frame.
constexpr std::uint32_t kBufferPixels = 1u << 18;
alignas(16) std::uint8_t pixel_buffer[kBufferPixels * 4];

struct State {
  FilterTable live_record;
  std::int32_t sliders[kSliderCount];
  std::int32_t requested[kSliderCount];
  std::int32_t link;
  LevelTable table;
  LevelKey key;
  RgbaLut lut;
  RgbaLutKernel kernel;
  bool ready;
};
State state;

// The declaration's defaults, its link box default, and the table and
// look-up built from them: the state a freshly loaded filter has.
void Start() {
  state.live_record = *GetFilterTable();
  for (int i = 0; i < kSliderCount; ++i) state.sliders[i] = state.live_record.slider_defaults[i];
  state.link = state.live_record.checkbox_count > 0 ? state.live_record.checkbox_defaults[0] : 0;
  state.live_record.slider_values = state.sliders;
  state.live_record.checkbox_values = &state.link;
  state.live_record.host_services = &services;
  state.key = {kUnbuiltKey, kUnbuiltKey, kUnbuiltKey};
  if (BuildLevelTableInto(state.sliders, state.table, state.key)) DeriveRgbaLut(state.table, state.lut);
#if KESTRUNE_WASM_SIMD
  state.kernel = &ApplyRgbaLutWasmSimd;
#else
  state.kernel = RgbaLutKernelFor(KernelLevel::kAuto);
#endif
  state.ready = true;
}

State& Ready() {
  if (!state.ready) Start();
  return state;
}

const FilterTable& Declaration() { return *GetFilterTable(); }

// What kestrune_describe reads: zero-terminated UTF-8 texts, one after
// another, and the state it writes, zero-terminated.
constexpr std::uint32_t kDescribeInputBytes = 1u << 14;
char describe_input[kDescribeInputBytes];
constexpr std::uint32_t kDescribedBytes = 1u << 16;
char described[kDescribedBytes];

// The level curves of the table: what the module's own round trip gives
// each grey level (rgba_lut/rgba_lut.h).
describe::LevelCurves CurvesOf(const LevelTable& table) {
  describe::LevelCurves curves{};
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    for (std::size_t v = 0; v < 256; ++v) curves[c][v] = static_cast<std::uint8_t>(table.entries[c * 256 + v]);
  }
  return curves;
}

// The next zero-terminated text of describe_input from `at`, which moves
// past it; false when the buffer ends first.
bool NextText(std::uint32_t& at, std::string& text) {
  const void* end = std::memchr(describe_input + at, 0, kDescribeInputBytes - at);
  if (at >= kDescribeInputBytes || end == nullptr) return false;
  const auto length = static_cast<std::uint32_t>(static_cast<const char*>(end) - (describe_input + at));
  text.assign(describe_input + at, length);
  at += length + 1;
  return true;
}

bool IsSlider(std::int32_t index) { return DeclaresSlider(Declaration(), index); }

} // namespace
} // namespace kestrune::web

using kestrune::web::Declaration;
using kestrune::web::IsSlider;
using kestrune::web::Ready;

// Declared sliders; each slider's declared name (Shift_JIS, zero-terminated),
// default and range, and its ASCII key ("levels R"); 0 for an index the
// declaration does not declare.
KESTRUNE_WASM_EXPORT(kestrune_slider_count) std::int32_t kestrune_slider_count() { return Declaration().slider_count; }
KESTRUNE_WASM_EXPORT(kestrune_slider_name) const char* kestrune_slider_name(std::int32_t index) {
  return IsSlider(index) && Declaration().slider_names != nullptr ? Declaration().slider_names[index] : nullptr;
}
KESTRUNE_WASM_EXPORT(kestrune_slider_default) std::int32_t kestrune_slider_default(std::int32_t index) {
  return IsSlider(index) ? Declaration().slider_defaults[index] : 0;
}
KESTRUNE_WASM_EXPORT(kestrune_slider_minimum) std::int32_t kestrune_slider_minimum(std::int32_t index) {
  return IsSlider(index) ? Declaration().slider_minimums[index] : 0;
}
KESTRUNE_WASM_EXPORT(kestrune_slider_maximum) std::int32_t kestrune_slider_maximum(std::int32_t index) {
  return IsSlider(index) ? Declaration().slider_maximums[index] : 0;
}
KESTRUNE_WASM_EXPORT(kestrune_slider_key) const char* kestrune_slider_key(std::int32_t index) {
  return index >= 0 && index < kestrune::kSliderCount ? kestrune::kSliderKeys.of[index].text : nullptr;
}
// The slider's group (0 levels, 1 gamma1, 2 gamma2) and the group's key.
KESTRUNE_WASM_EXPORT(kestrune_group_of) std::int32_t kestrune_group_of(std::int32_t index) {
  return kestrune::GroupOf(index);
}
KESTRUNE_WASM_EXPORT(kestrune_group_key) const char* kestrune_group_key(std::int32_t group) {
  return group >= 0 && group < kestrune::kGroupCount ? kestrune::kGroupKeys[group] : nullptr;
}
// The filter's declared name, and the link box's label (Shift_JIS) and default.
KESTRUNE_WASM_EXPORT(kestrune_name) const char* kestrune_name() { return Declaration().name; }
KESTRUNE_WASM_EXPORT(kestrune_link_label) const char* kestrune_link_label() {
  return Declaration().checkbox_count > 0 ? Declaration().checkbox_labels[0] : nullptr;
}
KESTRUNE_WASM_EXPORT(kestrune_link_default) std::int32_t kestrune_link_default() {
  return Declaration().checkbox_count > 0 ? Declaration().checkbox_defaults[0] : 0;
}

// Nine slider values the caller writes before kestrune_move_sliders.
KESTRUNE_WASM_EXPORT(kestrune_requested_sliders) std::int32_t* kestrune_requested_sliders() {
  return Ready().requested;
}
// Sets the link box, then moves the sliders to the requested values as the
// editor does (MoveSlidersTo: one slider moved in a group with the box
// ticked is spread over the group by the module's OnSettingChanged), and
// brings the level table and the look-up up to date. Returns the sliders.
KESTRUNE_WASM_EXPORT(kestrune_move_sliders) const std::int32_t* kestrune_move_sliders(std::int32_t linked) {
  kestrune::web::State& s = Ready();
  s.link = linked != 0 ? 1 : 0;
  kestrune::MoveSlidersTo(&s.live_record, s.requested);
  if (kestrune::BuildLevelTableInto(s.sliders, s.table, s.key)) kestrune::DeriveRgbaLut(s.table, s.lut);
  return s.sliders;
}
// The sliders and the link box as they stand.
KESTRUNE_WASM_EXPORT(kestrune_sliders) const std::int32_t* kestrune_sliders() { return Ready().sliders; }
KESTRUNE_WASM_EXPORT(kestrune_link) std::int32_t kestrune_link() { return Ready().link; }

// The level table of the sliders: 3 x 256 int32 entries, entry c * 256 + v
// the output level of input v of channel c (0 red, 1 green, 2 blue).
KESTRUNE_WASM_EXPORT(kestrune_level_table) const std::int32_t* kestrune_level_table() { return Ready().table.entries; }

// The pixel buffer and its size in pixels.
KESTRUNE_WASM_EXPORT(kestrune_buffer) std::uint8_t* kestrune_buffer() { return kestrune::web::pixel_buffer; }
KESTRUNE_WASM_EXPORT(kestrune_buffer_pixels) std::uint32_t kestrune_buffer_pixels() {
  return kestrune::web::kBufferPixels;
}
// Filters the buffer's first `pixels` RGBA pixels in place (at most
// kestrune_buffer_pixels()): R, G, B through the level table, alpha kept.
KESTRUNE_WASM_EXPORT(kestrune_filter_rgba) void kestrune_filter_rgba(std::uint32_t pixels) {
  kestrune::web::State& s = Ready();
  if (pixels > kestrune::web::kBufferPixels) pixels = kestrune::web::kBufferPixels;
  s.kernel(kestrune::web::pixel_buffer, kestrune::web::pixel_buffer, pixels, s.lut);
}

// The buffer of texts kestrune_describe reads, and its size in bytes.
KESTRUNE_WASM_EXPORT(kestrune_describe_input) char* kestrune_describe_input() { return kestrune::web::describe_input; }
KESTRUNE_WASM_EXPORT(kestrune_describe_input_bytes) std::uint32_t kestrune_describe_input_bytes() {
  return kestrune::web::kDescribeInputBytes;
}
// The page's state for the sliders and the link box as they stand, as the
// page's server gives it (describe::PageStateJson), zero-terminated; null
// when the texts do not all fit in the buffer or the state does not fit in
// its own. The buffer holds, each zero-terminated: the input's path (empty:
// the colour chart), the output's, the program's shell word, the frei0r
// plugin's folder (empty: one the hosts search), then the nine sliders'
// declared names and the link box's label in UTF-8 (the declaration holds
// them in Shift_JIS; the caller decodes them). The frame is
// width x height, a clip when `clip` is not 0.
KESTRUNE_WASM_EXPORT(kestrune_describe)
const char* kestrune_describe(std::int32_t width, std::int32_t height, std::int32_t clip) {
  kestrune::web::State& s = Ready();
  kestrune::describe::SameResultFiles files;
  kestrune::describe::DeclaredWords words;
  std::uint32_t at = 0;
  bool read = kestrune::web::NextText(at, files.input) && kestrune::web::NextText(at, files.output) &&
              kestrune::web::NextText(at, files.program) && kestrune::web::NextText(at, files.plugin_folder);
  for (std::string& name : words.slider_names) read = read && kestrune::web::NextText(at, name);
  read = read && kestrune::web::NextText(at, words.checkbox_label);
  if (!read) return nullptr;
  files.width = width;
  files.height = height;
  files.clip = clip != 0;
  kestrune::describe::Sliders sliders{};
  for (std::size_t i = 0; i < sliders.size(); ++i) sliders[i] = s.sliders[i];
  const std::string json = kestrune::describe::PageStateJson(kestrune::describe::DescribePage(
      Declaration(), words, sliders, s.link != 0, kestrune::web::CurvesOf(s.table), files));
  if (json.size() >= kestrune::web::kDescribedBytes) return nullptr;
  std::memcpy(kestrune::web::described, json.c_str(), json.size() + 1);
  return kestrune::web::described;
}
