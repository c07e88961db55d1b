// Tables derived from the level table for the row kernels, rebuilt together
// with it and only read while frames run.
#pragma once

#include <cstdint>

#include "colour/level_table.h"
#include "colour/pixel_convert.h"

namespace kestrune {

// Every entry of `levels` and `sums` is a function of the level
// table entry with the same index i = channel * 256 + v, whose value t must
// lie in 0..255:
//   levels[i]  = t
//   sums[i][o] = kBackCoefficients[o][channel] * t, plus kBackRounding[o] for
//                channel 0; sums[i][3] = 0
// The runs of a channel are the maximal ranges of inputs v with equal
// entries, its offset runs those with equal offsets (t - v) mod 256; run 0
// of either starts at v = 0. For each channel c:
//   run_count[c]        = its number of runs, 1..256
//   offset_run_count[c] = its number of offset runs, 1..256
//   runs_are_offsets[c] = 1 when offset_run_count[c] < run_count[c], else 0:
//                         the run tables below then describe the offset
//                         runs, and a run's value is its offset (t = value
//                         + v mod 256), else its entry
// and, when the runs they describe number n <= kMaxRuns, for each k in
// 1..kMaxRuns - 1:
//   run_values[c][k]    = the value of run k (0 for k >= n)
//   run_bounds[c][k-1]  = 32 copies of the byte (start of run k - 1) ^ 0x80
//                         for k < n, else of 0x7F: input v lies in
//                         run k or a later one exactly when the signed byte
//                         v ^ 0x80 is greater than it
// (run_values[c][0] is the value of run 0). Both are all 0 for a channel of
// more runs.
// The rows of a channel are its 16 ranges of 16 inputs, row h = inputs
// 16 h .. 16 h + 15; a row's step is where its entries change. For each
// channel c:
//   row_steps[c] = 1 when every row changes at most once (entries
//                  f .. f, then g .. g), else 0
// and, when it is 1, for each row h, with s the first input of the row
// whose entry differs from entry 16 h (16 h + 16 where none does):
//   row_first[c][h]     = entry 16 h
//   row_threshold[c][h] = s - 1, an input of row h
//   row_delta[c][h]     = (entry s - entry 16 h) mod 256, 0 where s is past
//                         the row
// so that entry v = row_first + (v > row_threshold ? row_delta : 0), mod
// 256, of row v / 16; v and its row's threshold compare alike as signed
// bytes, both being below 128 or both above. All three are 0 for a channel
// whose rows change more often.
inline constexpr int kMaxRuns = 16;
inline constexpr int kLevelRows = 16;

struct KernelTables {
  alignas(64) std::uint8_t levels[kLevelTableEntries];
  alignas(64) std::int32_t sums[kLevelTableEntries][4];
  std::int32_t run_count[3];
  std::int32_t offset_run_count[3];
  std::int32_t runs_are_offsets[3];
  alignas(16) std::uint8_t run_values[3][kMaxRuns];
  alignas(32) std::uint8_t run_bounds[3][kMaxRuns - 1][32];
  std::int32_t row_steps[3];
  alignas(16) std::uint8_t row_first[3][kLevelRows];
  alignas(16) std::uint8_t row_threshold[3][kLevelRows];
  alignas(16) std::uint8_t row_delta[3][kLevelRows];
};

// Derived from level_table; the initial value is derived from the initial
// (all zero) level table. BuildLevelTable keeps it current.
extern KernelTables kernel_tables;

// Derives `out` from `table` as described above. Touches no other state.
void DeriveKernelTables(const LevelTable& table, KernelTables& out);

// Derives kernel_tables from level_table as it is now. For whoever writes
// level_table.entries directly; BuildLevelTable calls it after each rebuild.
void RefreshKernelTables();

} // namespace kestrune
