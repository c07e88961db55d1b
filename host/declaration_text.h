// The module's declared texts (Shift_JIS, as the editor reads them) in
// UTF-8, for terminals and the page.
#pragma once

#include <string>

#include "host/host_records.h"

namespace kestrune {

// `text` from Shift_JIS (code page 932) to UTF-8; a byte sequence that is
// not Shift_JIS becomes U+FFFD and the rest goes on. Null: "".
std::string ShiftJisToUtf8(const char* text);

// Slider `index`'s declared name in UTF-8 ("" when the declaration names
// none).
std::string SliderName(const FilterTable& declaration, int index);

// The first checkbox's declared label in UTF-8 ("" when there is none).
std::string CheckboxLabel(const FilterTable& declaration);

// The first checkbox's declared default (0 when there is none).
bool CheckboxDefault(const FilterTable& declaration);

} // namespace kestrune
