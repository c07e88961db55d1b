/*
 * Builds the help text for a module's sliders from its declaration, with one line per declared
 * slider and one for its checkbox.
 */
#include "preview/common/settings_text.h"

#include "host/declaration_text.h"
#include "module_runner/slider_request.h"

namespace kestrune::preview {

using runner::SliderOptionName;

std::string DescribeSliders(const FilterTable& declaration) {
  std::string text;
  // The loop stops at the first slider that is not declared, so sliders after a gap are not
  // listed.
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    const SliderRange range = DeclaredRange(declaration, i);
    text += "  " + SliderOptionName(i) + "  " + SliderName(declaration, i) + "  " + std::to_string(range.minimum) +
            ".." + std::to_string(range.maximum) + ", default " + std::to_string(declaration.slider_defaults[i]) + "\n";
  }
  if (declaration.checkbox_count >= 1) {
    text += "  --link  " + CheckboxLabel(declaration) + "  default " +
            (CheckboxDefault(declaration) ? "ticked" : "unticked") + "\n";
  }
  return text;
}

} // namespace kestrune::preview
