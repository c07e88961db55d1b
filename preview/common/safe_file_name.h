// File names that arrive from outside (the page), made safe to show, to
// name files after and to put in a command line.
#pragma once

#include <cstddef>
#include <string>

namespace kestrune::preview {

// The longest name SafeFileName gives, in bytes.
inline constexpr std::size_t kMaxSafeNameBytes = 120;

// `name` kept to its last path component: UTF-8 in any script passes as it
// is; control characters, path separators and bytes that are not UTF-8
// become '_'; at most kMaxSafeNameBytes, cut between characters. A name
// that ends up empty or starting with '.' gets "picture" in front.
std::string SafeFileName(const std::string& name);

} // namespace kestrune::preview
