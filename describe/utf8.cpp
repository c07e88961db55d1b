/*
 * Measures the UTF-8 sequence starting at a byte, which must lie below text.size(). It returns 1
 * to 4 for a well-formed sequence. It returns 0 for a continuation byte, a lead of 0xC0, 0xC1 or
 * above 0xF4, a truncated sequence, or a bad following byte.
 */
#include "describe/utf8.h"

namespace kestrune::describe {

std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf; // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;  // no overlong form
    if (lead == 0xed) high = 0x9f; // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;  // no overlong form
    if (lead == 0xf4) high = 0x8f; // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The narrowed second-byte range rejects overlong forms, surrogates and values past U+10FFFF: E0
  // 80 80 fails because 0x80 is below 0xA0.
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

} // namespace kestrune::describe
