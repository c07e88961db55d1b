/*
 * Makes text safe as one POSIX shell word. Plain words pass unchanged and anything else goes in
 * single quotes; file names starting with '-' get "./" first.
 */
#include "describe/shell_word.h"

#include <algorithm>
#include <cctype>

namespace kestrune::describe {

std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '.' || c == '_' || c == '-' || c == '/' || c >= 0x80;
  });
  if (plain && text[0] != '-') return text;
  std::string quoted = "'";
  // A quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string FileArgument(const std::string& name) { return ShellWord(name.starts_with('-') ? "./" + name : name); }

} // namespace kestrune::describe
