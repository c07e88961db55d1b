// Keeps the three R/G/B sliders of a group equal while the link checkbox is
// ticked.
#pragma once

#include <cstdint>

#include "host/host_records.h"
#include "host/slider_layout.h"

namespace kestrune {

// Setting-change entry (declaration word 15). For a slider code while the
// checkbox is ticked, writes the moved slider's value into all three sliders
// of its group (levels 0-2, gamma1 3-5, gamma2 6-8) and asks the host to
// redraw the settings window. Any other code, or the checkbox cleared,
// touches nothing. Returns 1.
KESTRUNE_HOST_ENTRY std::int32_t KESTRUNE_CDECL OnSettingChanged(FilterTable* live_record, std::int32_t code);

// Brings the live record's sliders (slider_values) to `requested` (nine
// values) as the editor would have moved them: in each group (levels,
// gamma1, gamma2) where exactly one slider differs while the checkbox is
// ticked, that slider is written and OnSettingChanged spreads it over its
// group, as when the user drags it; a group with several sliders differing
// (settings restored, or set all at once) takes the requested values as
// given. Afterwards `requested` holds the resulting sliders.
void MoveSlidersTo(FilterTable* live_record, std::int32_t* requested);

} // namespace kestrune
