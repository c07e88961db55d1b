/*
 * Builds both forms of a download name in one pass over its bytes: a quoted ASCII fallback, and a
 * percent-encoded UTF-8 form that is added only when the two differ.
 */
#include "preview/server/attachment_header.h"

#include <cctype>
#include <cstdio>
#include <string_view>

namespace kestrune::preview {

std::string AttachmentHeader(const std::string& name) {
  std::string ascii;
  std::string encoded;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    ascii += u < 0x20 || u >= 0x7f || c == '"' || c == '\\' ? '_' : c;
    // RFC 5987's attr-char: letters, digits and these pass; the rest is %XX.
    if ((u < 0x80 && std::isalnum(u)) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      char escaped[4];
      // Each byte of a multi-byte character is escaped on its own, so "é" (C3 A9) becomes
      // "%C3%A9". The buffer holds the three characters plus the terminator.
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(u));
      encoded += escaped;
    }
  }
  std::string header = "attachment; filename=\"" + ascii + "\"";
  if (ascii != name) header += "; filename*=UTF-8''" + encoded;
  return header;
}

} // namespace kestrune::preview
