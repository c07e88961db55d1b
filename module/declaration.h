// The filter's declaration: the static FilterTable the host reads after
// loading the module, and the module's one exported entry.
#pragma once

#include <cstdint>

#include "host/host_records.h"
#include "host/slider_layout.h"

#if defined(_WIN32)
#define KESTRUNE_EXPORT // exported by name through the module's .def file
#else
#define KESTRUNE_EXPORT __attribute__((visibility("default")))
#endif

namespace kestrune {

inline constexpr std::int32_t kOptionBits = 0x00040000;
// The sliders' declared defaults: levels R/G/B, gamma1 R/G/B, gamma2 R/G/B.
inline constexpr std::int32_t kSliderDefaults[kSliderCount] = {5, 5, 5, 100, 100, 100, 100, 100, 100};

} // namespace kestrune

// Returns the address of the static declaration, the same on every call.
// Exported as "GetFilterTable" and, on 32-bit Windows, also as
// "GetFilterTable@0".
extern "C" KESTRUNE_EXPORT KESTRUNE_HOST_ENTRY kestrune::FilterTable* KESTRUNE_CDECL GetFilterTable();
