// Per-frame work: bring the level table up to date, then rewrite the frame
// in place band by band.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace kestrune {

// Processing entry (declaration word 12). Builds the level table from the
// live record's sliders and picks the row kernel for this frame
// (RowKernelFor(kAuto)), then has the host's RunParallel run ConvertBand
// over the frame, or runs it as band 0 of 1 when the host offers none.
// Returns 1.
KESTRUNE_HOST_ENTRY std::int32_t KESTRUNE_CDECL ProcessFrame(FilterTable* live_record, FrameInfo* frame);

// Same shape as the host's RunParallel: calls worker(0, 1, p1, p2) once on
// the calling thread and returns 1.
std::int32_t KESTRUNE_CDECL RunSingleThreaded(BandWorker worker, void* p1, void* p2);

// The rows [first, end) of band `band_index` of `bands` (0 <= band_index <
// bands) over `height` rows: [band_index * height / bands,
// (band_index + 1) * height / bands). (band_index + 1) * height needs more
// than 32 bits past 46,340 rows; the 64-bit quotient equals the 32-bit one
// wherever that one does not overflow.
struct BandRows {
  std::int32_t first, end;
};
constexpr BandRows RowsOfBand(std::int32_t band_index, std::int32_t bands, std::int32_t height) {
  return {static_cast<std::int32_t>(std::int64_t{band_index} * height / bands),
          static_cast<std::int32_t>((std::int64_t{band_index} + 1) * height / bands)};
}

// Band worker: with n = min(band_count, height), converts the rows
// RowsOfBand(band_index, n, height) of the FrameInfo
// in p2, the first `width` pixels of each. Does nothing when band_index is
// outside 0..n-1. p1 (the live record) is not used. Rows go through the
// row kernel the last ProcessFrame picked (the scalar one before any).
// Only reads the level tables, so bands may run concurrently.
KESTRUNE_HOST_ENTRY void KESTRUNE_CDECL ConvertBand(std::int32_t band_index, std::int32_t band_count, void* live_record,
                                                    void* frame);

} // namespace kestrune
