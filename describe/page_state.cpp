/*
 * Gathers everything the settings page shows for one setting and writes it as one hand-built JSON
 * object. DescribePage fills each field from the settings text, palette and same-result helpers,
 * and EditorValuesOf lists the declared sliders. PageStateJson appends members through AppendKey,
 * which decides on a comma by looking at the last character. So each object or array must be
 * opened right before its first member, and a '}' or ']' left at the end makes the next key get
 * its comma.
 */
#include "describe/page_state.h"

#include <utility>

#include "describe/utf8.h"

namespace kestrune::describe {

namespace {

// JSON's string: '"', '\\' and the control characters escaped, each byte
// that starts no well-formed UTF-8 sequence (a file name of another
// encoding) written U+FFFD, the rest as given. The text is always valid
// JSON in UTF-8.
void AppendString(std::string& json, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  json += '"';
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    // A length of 0 means no well-formed sequence starts here. Only that one byte is replaced and
    // skipped, so the next byte is tried afresh: a lone 0xE9 followed by "a" becomes U+FFFD then
    // "a".
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      json += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      json.append(1, '\\').append(1, c);
    } else if (byte < 0x20) {
      json.append("\\u00").append(1, kHex[byte >> 4]).append(1, kHex[byte & 15]);
    } else {
      // A multibyte sequence is copied whole, so its continuation bytes are never looked at on
      // their own.
      json.append(text, at, length);
    }
    at += length;
  }
  json += '"';
}

// A JSON array of the numbers in [first, last).
template <typename Iterator>
void AppendNumbers(std::string& json, Iterator first, Iterator last) {
  json += '[';
  for (Iterator at = first; at != last; ++at) {
    if (at != first) json += ',';
    // std::to_string takes the element promoted to an integer, so uint8_t curve levels come out as
    // numbers, not characters.
    json += std::to_string(*at);
  }
  json += ']';
}

// "name": the key of the next member, after a comma unless it is the first.
void AppendKey(std::string& json, const char* name) {
  // json must not be empty; every caller opens it with '{', so the first key of an object gets no
  // comma.
  if (json.back() != '{') json += ',';
  json.append(1, '"').append(name).append("\":");
}

} // namespace

EditorValues EditorValuesOf(const FilterTable& declaration, const DeclaredWords& words, const Sliders& sliders,
                            bool link) {
  EditorValues values;
  // Stops at the first index the declaration does not declare, keeping the declared sliders in
  // index order.
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    const auto index = static_cast<std::size_t>(i);
    values.sliders.push_back({words.slider_names[index], sliders[index]});
  }
  values.checkbox = words.checkbox_label;
  values.checked = link;
  return values;
}

PageState DescribePage(const FilterTable& declaration, const DeclaredWords& words, const Sliders& sliders, bool link,
                       const LevelCurves& curves, const SameResultFiles& files) {
  PageState state;
  state.sliders = sliders;
  state.link = link;
  state.settings = DescribeSettings(sliders, curves);
  state.palette = PaletteOf(sliders, curves);
  state.curves = curves;
  state.command = PreviewCommand(sliders, files);
  state.ffmpeg = FfmpegCommand(declaration, sliders, files);
  state.melt = MeltCommand(declaration, sliders, files);
  state.gstreamer = GstCommand(declaration, sliders, files);
  state.editor = EditorValuesOf(declaration, words, sliders, link);
  return state;
}

std::string PageStateJson(const PageState& state) {
  std::string json = "{";
  AppendKey(json, "sliders");
  AppendNumbers(json, state.sliders.begin(), state.sliders.end());
  AppendKey(json, "link");
  json += state.link ? "true" : "false";
  AppendKey(json, "settings");
  AppendString(json, state.settings);
  AppendKey(json, "palette");
  json += '{';
  AppendKey(json, "levels");
  AppendNumbers(json, state.palette.levels.begin(), state.palette.levels.end());
  AppendKey(json, "colours");
  json += std::to_string(state.palette.colours);
  AppendKey(json, "reached_levels");
  // The three channel arrays are nested: the first opens the outer '[', the others follow a comma,
  // and the bracket after the loop closes it.
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    json += c == 0 ? '[' : ',';
    AppendNumbers(json, state.palette.reached_levels[c].begin(), state.palette.reached_levels[c].end());
  }
  json += ']';
  AppendKey(json, "reached_colours");
  // This '}' closes the palette object, so the next AppendKey sees '}' and writes its comma.
  json += std::to_string(state.palette.reached_colours) + '}';
  AppendKey(json, "curves");
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    json += c == 0 ? '[' : ',';
    AppendNumbers(json, state.curves[c].begin(), state.curves[c].end());
  }
  json += ']';
  const std::pair<const char*, const std::string*> lines[] = {
      {"command", &state.command}, {"ffmpeg", &state.ffmpeg}, {"melt", &state.melt}, {"gstreamer", &state.gstreamer}};
  for (const auto& [name, line] : lines) {
    AppendKey(json, name);
    AppendString(json, *line);
  }
  AppendKey(json, "editor");
  json += '{';
  AppendKey(json, "sliders");
  json += '[';
  for (const EditorSlider& slider : state.editor.sliders) {
    // The same comma rule as AppendKey, keyed on the array's '[' instead of '{'.
    if (json.back() != '[') json += ',';
    json += '{';
    AppendKey(json, "name");
    AppendString(json, slider.name);
    AppendKey(json, "value");
    json += std::to_string(slider.value) + '}';
  }
  json += ']';
  AppendKey(json, "checkbox");
  json += '{';
  AppendKey(json, "name");
  AppendString(json, state.editor.checkbox);
  AppendKey(json, "checked");
  // Closes the checkbox object, the editor object and the outer object in one append.
  json += state.editor.checked ? "true}}}" : "false}}}";
  return json;
}

} // namespace kestrune::describe
