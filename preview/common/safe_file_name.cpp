/*
 * Cuts an outside name to its last path component, then walks it one UTF-8 sequence at a time,
 * keeping each accepted sequence whole and writing one '_' for each refused byte.
 */
#include "preview/common/safe_file_name.h"

#include <filesystem>
#include <string_view>

#include "describe/utf8.h"

namespace kestrune::preview {

using describe::Utf8SequenceLength;

std::string SafeFileName(const std::string& name) {
  const std::string base = std::filesystem::path(name).filename().string();
  std::string safe;
  for (std::size_t at = 0; at < base.size();) {
    const std::size_t length = Utf8SequenceLength(base, at);
    const auto c = static_cast<unsigned char>(base[at]);
    const bool kept = length > 0 && !(length == 1 && (c < 0x20 || c == 0x7f || c == '/' || c == '\\'));
    const std::string_view piece = kept ? std::string_view(base).substr(at, length) : std::string_view("_");
    // The cap is checked before appending, so the cut always falls between characters, never
    // inside a multi-byte one.
    if (safe.size() + piece.size() > kMaxSafeNameBytes) break;
    safe += piece;
    at += kept ? length : 1;
  }
  if (safe.empty() || safe[0] == '.') safe.insert(0, "picture");
  return safe;
}

} // namespace kestrune::preview
