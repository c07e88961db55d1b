#include "preview/server/same_result.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "describe/shell_word.h"

namespace kestrune::preview {

using describe::ShellWord;

namespace {

bool IsFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::filesystem::path ThisProgram() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program;
}

// `path` as a shell in this process's folder reaches it: relative to that
// folder when inside it (the copied lines are pasted where the server runs,
// and name no folder of this machine above it), else absolute.
std::string FromHere(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::weakly_canonical(std::filesystem::current_path(error), error);
  if (!error) {
    const std::filesystem::path relative = path.lexically_relative(here);
    if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".") return relative.string();
  }
  return path.string();
}

} // namespace

std::string ThisProgramWord() {
  const std::filesystem::path program = ThisProgram();
  if (program.empty()) return "kestrune-preview";
  const char* path = std::getenv("PATH");
  std::string_view folders = path == nullptr ? "" : path;
  // The first folder of the PATH holding an executable of the name.
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string folder(folders.substr(0, colon));
    folders = colon == std::string_view::npos ? "" : folders.substr(colon + 1);
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / "kestrune-preview";
    if (!IsFile(candidate) || ::access(candidate.c_str(), X_OK) != 0) continue;
    std::error_code error;
    if (std::filesystem::equivalent(candidate, program, error)) return "kestrune-preview";
    break;
  }
  return ShellWord(FromHere(program));
}

std::string ThisPluginFolder() {
  const std::filesystem::path program = ThisProgram();
  if (program.empty()) return "";
  const std::filesystem::path beside = program.parent_path() / "frei0r";
  const std::filesystem::path installed = program.parent_path().parent_path() / "lib" / "frei0r-1";
  const std::filesystem::path folder =
      !IsFile(beside / KESTRUNE_FREI0R_FILE_NAME) && IsFile(installed / KESTRUNE_FREI0R_FILE_NAME) ? installed : beside;
  if (folder == "/usr/lib/frei0r-1" || folder == "/usr/local/lib/frei0r-1") return "";
  return FromHere(folder);
}

} // namespace kestrune::preview
