// Words for a POSIX shell, for the command lines the page shows.
#pragma once

#include <string>

namespace kestrune::describe {

// `text` as one shell word: as it is when it is not empty, holds only ASCII
// letters and digits, '.', '_', '-', '/' and bytes above 0x7f (UTF-8
// letters), and does not start with '-'; else in single quotes, each '
// written '\''.
std::string ShellWord(const std::string& text);

// A file name as one shell word the command line reads as a file: a name
// starting with '-' is written ./-name, so it is not taken for an option.
std::string FileArgument(const std::string& name);

} // namespace kestrune::describe
