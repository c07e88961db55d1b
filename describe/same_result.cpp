#include "describe/same_result.h"

#include <string_view>

#include "describe/option_names.h"
#include "describe/shell_word.h"
#include "host/frei0r_parameters.h"

namespace kestrune::describe {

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

// The extension of a path's last part: from its last '.', unless that
// starts the part (".mkv" alone names no extension), as std::filesystem
// reads it.
std::string_view Extension(std::string_view path) {
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot);
}

// GStreamer's encodebin profile for the output: H.264 (whichever encoder
// GStreamer has for it) in the container of the output's extension.
std::string GstProfile(const std::string& output) {
  const std::string_view extension = Extension(output);
  if (extension == ".mp4" || extension == ".m4v") return "video/quicktime,variant=iso:video/x-h264";
  if (extension == ".mov") return "video/quicktime:video/x-h264";
  return "video/x-matroska:video/x-h264";
}

} // namespace

std::string PreviewCommand(const Sliders& sliders, const SameResultFiles& files) {
  std::string command = ChartFirst(files) + files.program;
  for (int group = 0; group < kGroupCount; ++group) {
    command.append(" ").append(GroupOptionName(group)).append(" ").append(GroupText(sliders, group));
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
  // real_time=-1: melt's consumer drops frames it renders late by default;
  // -1 keeps its render thread but never drops one.
  command.append(" ").append(kLinkKey).append("=0 -consumer ").append(ShellWord("avformat:" + files.output));
  command.append(" real_time=-1");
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

} // namespace kestrune::describe
