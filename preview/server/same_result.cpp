#include "preview/server/same_result.h"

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

} // namespace

std::string PreviewCommand(const Sliders& sliders, const std::string& input_name, const std::string& output_name) {
  const std::string input = input_name.empty() ? kChartName : input_name;
  std::string command = input_name.empty() ? std::string("kestrune-preview --chart ") + kChartName + " && " : "";
  command.append("kestrune-preview");
  for (int group = 0; group < kGroupCount; ++group) {
    command.append(" ").append(runner::GroupOptionName(group)).append(" ").append(GroupText(sliders, group));
  }
  return command.append(" ").append(FileArgument(input)).append(" -o ").append(FileArgument(output_name));
}

std::string FfmpegFilter(const FilterTable& declaration, const Sliders& sliders) {
  std::string filter = "frei0r=kestrune:";
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    filter.append(ParameterDouble(declaration, sliders, i)).append("|");
  }
  return filter + "n";
}

std::string MeltFilter(const FilterTable& declaration, const Sliders& sliders) {
  std::string filter = "-filter frei0r.kestrune";
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    filter.append(" ").append(
        ShellWord(std::string(kSliderKeys.of[i].text) + "=" + ParameterDouble(declaration, sliders, i)));
  }
  return filter + " " + kLinkKey + "=0";
}

} // namespace kestrune::preview
