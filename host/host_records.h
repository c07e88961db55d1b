// Records exchanged with the host: the filter record (declaration and live
// record share one layout), the frame record, the pixel and the host's
// service table.
//
// The host is a 32-bit program: every word is 32 bits, pointers included, and
// the byte offsets pinned below must hold exactly there. On a 64-bit build the
// same fields keep their order with natural pointer width, so the filter's
// code and its tests run unchanged on the development machine.
#pragma once

#include <cstddef>
#include <cstdint>

// Every call between host and filter passes its arguments on the stack, right
// to left, and the caller removes them (cdecl). That is the default for free
// functions on every x86 ABI except where a compiler switch says otherwise, so
// it is spelled out for 32-bit Windows.
#if defined(_WIN32) && defined(__i386__)
#define KESTRUNE_CDECL __cdecl
// The host may enter with a stack aligned to 4 bytes only; entries that the
// host calls realign it so that 16-byte SSE spills are safe.
#define KESTRUNE_HOST_ENTRY __attribute__((force_align_arg_pointer))
#else
#define KESTRUNE_CDECL
#define KESTRUNE_HOST_ENTRY
#endif

namespace kestrune {

struct FilterTable;
struct FrameInfo;

// A band worker: converts band `band_index` of `band_count`. p1 and p2 are
// handed through unchanged by whoever runs the bands.
using BandWorker = void(KESTRUNE_CDECL*)(std::int32_t band_index, std::int32_t band_count, void* p1, void* p2);

// Host service slot 21: redraws the settings window; its result is ignored.
using RefreshWindowService = std::int32_t(KESTRUNE_CDECL*)(FilterTable* live_record);

// Host service slot 51: calls worker(i, n, p1, p2) for every i in 0..n-1 on
// threads of the host's choosing and returns once all calls have returned.
using RunParallelService = std::int32_t(KESTRUNE_CDECL*)(BandWorker worker, void* p1, void* p2);

// Filter entries named by the declaration (words 12 and 15).
using ProcessFrameEntry = std::int32_t(KESTRUNE_CDECL*)(FilterTable* live_record, FrameInfo* frame);
using SettingChangedEntry = std::int32_t(KESTRUNE_CDECL*)(FilterTable* live_record, std::int32_t code);

// Slot-only pointer type for host service words the filter never calls.
using HostSlot = void*;

inline constexpr int kHostServiceSlots = 52;
inline constexpr int kRefreshWindowSlot = 21;
inline constexpr int kRunParallelSlot = 51;

// The host's service table: at least 52 function addresses. Only slots 21 and
// 51 are used; RunParallel is null when the host offers no threads.
struct HostServices {
  HostSlot slots_0_20[kRefreshWindowSlot];
  RefreshWindowService refresh_window;
  HostSlot slots_22_50[kRunParallelSlot - kRefreshWindowSlot - 1];
  RunParallelService run_parallel;
};

// One pixel of the host's working format. Black is (0, 0, 0), white
// (4096, 0, 0); cb and cr reach -2048..2047 at full colour.
struct YcPixel {
  std::int16_t y;
  std::int16_t cb;
  std::int16_t cr;
};

// The host's frame record. The filter reads words 1 and 3-5 and may rewrite
// the pixels; every other word belongs to the host.
struct FrameInfo {
  std::int32_t host_flags;   // word 0
  YcPixel* pixels;           // word 1: first pixel of row 0
  std::intptr_t host_word_2; // word 2
  std::int32_t width;        // word 3: pixels per row to convert
  std::int32_t height;       // word 4: rows
  std::int32_t row_pitch;    // word 5: pixels from one row start to the next
};

inline constexpr int kSliderCount = 9;
inline constexpr int kCheckboxCount = 1;
inline constexpr int kFilterTableWords = 35;

// Declaration record and, with words 17, 18 and 24 filled by the host, the
// live filter record passed to every entry. Words the filter neither fills
// nor reads are reserved and 0 in the declaration.
struct FilterTable {
  std::int32_t option_bits;               // word 0
  std::int32_t reserved_1;                // word 1
  std::int32_t reserved_2;                // word 2
  const char* name;                       // word 3
  std::int32_t slider_count;              // word 4
  const char* const* slider_names;        // word 5
  const std::int32_t* slider_defaults;    // word 6
  const std::int32_t* slider_minimums;    // word 7
  const std::int32_t* slider_maximums;    // word 8
  std::int32_t checkbox_count;            // word 9
  const char* const* checkbox_labels;     // word 10
  const std::int32_t* checkbox_defaults;  // word 11
  ProcessFrameEntry process_frame;        // word 12
  std::intptr_t reserved_13;              // word 13
  std::intptr_t reserved_14;              // word 14
  SettingChangedEntry on_setting_changed; // word 15
  std::intptr_t reserved_16;              // word 16
  std::int32_t* slider_values;            // word 17: live record only
  std::int32_t* checkbox_values;          // word 18: live record only
  std::intptr_t reserved_19;              // word 19
  std::intptr_t reserved_20;              // word 20
  const char* information;                // word 21
  std::intptr_t reserved_22;              // word 22
  std::intptr_t reserved_23;              // word 23
  HostServices* host_services;            // word 24: live record only
  std::intptr_t reserved_25_34[10];       // words 25-34
};

#if UINTPTR_MAX == 0xFFFFFFFFu
// The host's layout, byte for byte.
static_assert(sizeof(YcPixel) == 6);
static_assert(offsetof(YcPixel, cb) == 2 && offsetof(YcPixel, cr) == 4);

static_assert(offsetof(FrameInfo, pixels) == 4);
static_assert(offsetof(FrameInfo, width) == 12);
static_assert(offsetof(FrameInfo, height) == 16);
static_assert(offsetof(FrameInfo, row_pitch) == 20);

static_assert(sizeof(HostServices) == 4 * kHostServiceSlots);
static_assert(offsetof(HostServices, refresh_window) == 84);
static_assert(offsetof(HostServices, run_parallel) == 204);

static_assert(sizeof(FilterTable) == 4 * kFilterTableWords);
static_assert(offsetof(FilterTable, name) == 12);
static_assert(offsetof(FilterTable, slider_count) == 16);
static_assert(offsetof(FilterTable, slider_names) == 20);
static_assert(offsetof(FilterTable, slider_defaults) == 24);
static_assert(offsetof(FilterTable, slider_minimums) == 28);
static_assert(offsetof(FilterTable, slider_maximums) == 32);
static_assert(offsetof(FilterTable, checkbox_count) == 36);
static_assert(offsetof(FilterTable, checkbox_labels) == 40);
static_assert(offsetof(FilterTable, checkbox_defaults) == 44);
static_assert(offsetof(FilterTable, process_frame) == 48);
static_assert(offsetof(FilterTable, on_setting_changed) == 60);
static_assert(offsetof(FilterTable, slider_values) == 68);
static_assert(offsetof(FilterTable, checkbox_values) == 72);
static_assert(offsetof(FilterTable, information) == 84);
static_assert(offsetof(FilterTable, host_services) == 96);
#else
static_assert(sizeof(YcPixel) == 6);
static_assert(sizeof(HostServices) == sizeof(void*) * kHostServiceSlots);
#endif

} // namespace kestrune
