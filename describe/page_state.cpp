#include "describe/page_state.h"

namespace kestrune::describe {

EditorValues EditorValuesOf(const FilterTable& declaration, const DeclaredWords& words, const Sliders& sliders,
                            bool link) {
  EditorValues values;
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    const auto index = static_cast<std::size_t>(i);
    values.sliders.push_back({words.slider_names[index], sliders[index]});
  }
  values.checkbox = words.checkbox_label;
  values.checked = link;
  return values;
}

PageState DescribePage(const FilterTable& declaration, const DeclaredWords& words, const Sliders& sliders, bool link,
                       const LevelCurves& curves, const SameResultFiles& files) {
  PageState state;
  state.sliders = sliders;
  state.link = link;
  state.settings = DescribeSettings(sliders, curves);
  state.palette = PaletteOf(sliders, curves);
  state.curves = curves;
  state.command = PreviewCommand(sliders, files);
  state.ffmpeg = FfmpegCommand(declaration, sliders, files);
  state.melt = MeltCommand(declaration, sliders, files);
  state.gstreamer = GstCommand(declaration, sliders, files);
  state.editor = EditorValuesOf(declaration, words, sliders, link);
  return state;
}

} // namespace kestrune::describe
