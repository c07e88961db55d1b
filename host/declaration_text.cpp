/*
 * Turns the module's CP932 declaration texts into UTF-8 through iconv. Slider names, the first
 * checkbox label and its default are read with bounds checks, and a missing array or out-of-range
 * index gives an empty text or false.
 */
#include "host/declaration_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace kestrune {

// A null text gives an empty string. If no converter opens, the bytes are returned unconverted.
std::string ShiftJisToUtf8(const char* text) {
  if (text == nullptr) return {};
  const iconv_t converter = iconv_open("UTF-8", "CP932");
  if (converter == reinterpret_cast<iconv_t>(-1)) return text; // no converter: the bytes as they are
  std::string in(text);
  std::string out;
  char* in_at = in.data();
  std::size_t in_left = in.size();
  char buffer[256];
  while (in_left > 0) {
    char* out_at = buffer;
    std::size_t out_left = sizeof buffer;
    // Output is drained 256 bytes at a time. E2BIG only means the buffer filled, so the loop
    // appends it and goes on.
    const std::size_t result = iconv(converter, &in_at, &in_left, &out_at, &out_left);
    out.append(buffer, static_cast<std::size_t>(out_at - buffer));
    // Any other failure skips one byte. For example, "a\x81" cut short gives "a" and then U+FFFD.
    if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD"; // U+FFFD for the byte that does not convert
      ++in_at;
      --in_left;
    }
  }
  iconv_close(converter);
  return out;
}

std::string SliderName(const FilterTable& declaration, int index) {
  if (declaration.slider_names == nullptr || index < 0 || index >= declaration.slider_count) return {};
  return ShiftJisToUtf8(declaration.slider_names[index]);
}

std::string CheckboxLabel(const FilterTable& declaration) {
  if (declaration.checkbox_labels == nullptr || declaration.checkbox_count < 1) return {};
  return ShiftJisToUtf8(declaration.checkbox_labels[0]);
}

bool CheckboxDefault(const FilterTable& declaration) {
  return declaration.checkbox_defaults != nullptr && declaration.checkbox_count >= 1 &&
         declaration.checkbox_defaults[0] != 0;
}

} // namespace kestrune
