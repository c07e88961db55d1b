/*
 * Derives output file names from an input name's stem, dropping its folder and its extension.
 */
#include "preview/server/output_names.h"

#include <filesystem>

#include "video/video_filter.h"

namespace kestrune::preview {

std::string OutputName(const std::string& name) {
  return std::filesystem::path(name).stem().string() + "-posterized.png";
}

std::string ExportFileName(const std::string& name, int number) {
  const std::filesystem::path path(name);
  const std::string extension = video::IsVideoOutputName(name) ? path.extension().string() : std::string(".mkv");
  std::string file = path.stem().string() + "-kestrune";
  // A number of 1 or below adds nothing: stem "a" with 2 gives "a-kestrune-2" before the
  // extension, and with 1, 0 or a negative gives "a-kestrune".
  if (number > 1) file.append("-").append(std::to_string(number));
  return file.append(extension);
}

} // namespace kestrune::preview
