// UTF-8 as RFC 3629 states it.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::describe {

// The length in bytes (1..4) of the UTF-8 sequence starting at text[at],
// or 0 when none starts there: a stray continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF, a sequence cut by the text's
// end. `at` is below text.size().
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);

} // namespace kestrune::describe
