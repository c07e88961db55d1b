#include "preview/server/same_result.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "host/frei0r_parameters.h"
#include "module_runner/slider_request.h"
#include "preview/common/settings_text.h"
#include "preview/common/shell_word.h"
#include "preview/server/output_names.h"

namespace kestrune::preview {

namespace {

// Slider `index`'s value as the plugin's double, in its text.
std::string ParameterDouble(const FilterTable& declaration, const Sliders& sliders, int index) {
  const SliderRange range = DeclaredRange(declaration, index);
  return frei0r::DoubleText(
      frei0r::DoubleFromSlider(sliders[static_cast<std::size_t>(index)], range.minimum, range.maximum));
}

// The input's path; the chart's name without one.
std::string InputPath(const SameResultFiles& files) { return files.input.empty() ? kChartName : files.input; }

// What every line starts with: the chart written first when it is the
// input.
std::string ChartFirst(const SameResultFiles& files) {
  return files.input.empty() ? files.program + " --chart " + kChartName + " && " : "";
}

// The plugin's folder for the hosts, when they need it.
std::string PluginVariable(const SameResultFiles& files) {
  return files.plugin_folder.empty() ? "" : "FREI0R_PATH=" + ShellWord(files.plugin_folder) + " ";
}

// A slider's key as a GStreamer property: lower case, '-' for the space.
std::string PropertyName(std::string_view key) {
  std::string name(key);
  for (char& c : name) {
    if (c == ' ') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// GStreamer's encodebin profile for the output: H.264 (whichever encoder
// GStreamer has for it) in the container of the output's extension.
std::string GstProfile(const std::string& output) {
  const std::string extension = std::filesystem::path(output).extension().string();
  if (extension == ".mp4" || extension == ".m4v") return "video/quicktime,variant=iso:video/x-h264";
  if (extension == ".mov") return "video/quicktime:video/x-h264";
  return "video/x-matroska:video/x-h264";
}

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

std::string PreviewCommand(const Sliders& sliders, const SameResultFiles& files) {
  std::string command = ChartFirst(files) + files.program;
  for (int group = 0; group < kGroupCount; ++group) {
    command.append(" ").append(runner::GroupOptionName(group)).append(" ").append(GroupText(sliders, group));
  }
  return command.append(" ").append(FileArgument(InputPath(files))).append(" -o ").append(FileArgument(files.output));
}

std::string FfmpegFilter(const FilterTable& declaration, const Sliders& sliders, std::int32_t width,
                         std::int32_t height) {
  std::string filter = "frei0r=kestrune:";
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    filter.append(ParameterDouble(declaration, sliders, i)).append("|");
  }
  filter.append("n");
  if (width % 16 == 0) return filter;
  return "pad=ceil(iw/16)*16:ih," + filter + ",crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0";
}

std::string FfmpegCommand(const FilterTable& declaration, const Sliders& sliders, const SameResultFiles& files) {
  std::string command = ChartFirst(files) + PluginVariable(files) + "ffmpeg -i " + FileArgument(InputPath(files)) +
                        " -vf " + ShellWord(FfmpegFilter(declaration, sliders, files.width, files.height));
  command.append(files.clip ? " -c:v libx264 -crf 18 -pix_fmt yuv420p " : " -update 1 ");
  return command + FileArgument(files.output);
}

std::string MeltCommand(const FilterTable& declaration, const Sliders& sliders, const SameResultFiles& files) {
  std::string command =
      ChartFirst(files) + "LC_ALL=C " + PluginVariable(files) + "melt -quiet " + FileArgument(InputPath(files));
  // A picture is one frame, at its own size (melt sizes a picture to its
  // default profile otherwise).
  if (!files.clip) command.append(" out=0");
  command.append(" -filter frei0r.kestrune");
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    command.append(" ").append(
        ShellWord(std::string(kSliderKeys.of[i].text) + "=" + ParameterDouble(declaration, sliders, i)));
  }
  command.append(" ").append(kLinkKey).append("=0 -consumer ").append(ShellWord("avformat:" + files.output));
  if (files.clip) return command + " vcodec=libx264 crf=18 pix_fmt=yuv420p";
  return command +
         " vcodec=png f=image2 update=1 mlt_image_format=rgba pix_fmt=rgba width=" + std::to_string(files.width) +
         " height=" + std::to_string(files.height);
}

std::string GstCommand(const FilterTable& declaration, const Sliders& sliders, const SameResultFiles& files) {
  std::string command = ChartFirst(files) + PluginVariable(files) + "gst-launch-1.0 -q filesrc " +
                        ShellWord("location=" + InputPath(files)) +
                        " ! decodebin ! videoconvert ! frei0r-filter-kestrune";
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    command.append(" ")
        .append(PropertyName(kSliderKeys.of[i].text))
        .append("=")
        .append(ParameterDouble(declaration, sliders, i));
  }
  command.append(" link=false ! videoconvert ! ");
  command.append(files.clip ? "encodebin " + ShellWord("profile=" + GstProfile(files.output)) : "pngenc");
  return command + " ! filesink " + ShellWord("location=" + files.output);
}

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
