/*
 * Derives from a level table the tables that the row kernels read: a level and sum per entry, then
 * per channel the run counts, the run tables when the runs fit, and the row steps. Because Derive
 * is constexpr, kernel_tables gets its first value at compile time, and RefreshKernelTables
 * derives it again later.
 */
#include "colour/kernel_tables.h"

namespace kestrune {

namespace {

// The row tables of channel c, whose 256 entries are at `entries`.
constexpr void DeriveRowSteps(const std::int32_t* entries, int c, KernelTables& out) {
  constexpr int kRowInputs = kLevelsPerChannel / kLevelRows;
  bool steps = true;
  for (int h = 0; h < kLevelRows; ++h) {
    const std::int32_t* row = entries + kRowInputs * h;
    int s = 1;
    while (s < kRowInputs && row[s] == row[0]) ++s;
    // s is the row's first input whose entry differs from row[0]. Any later entry unlike row[s]
    // clears steps, so 3,3,3,7,…,7 passes while 3,7,3 fails.
    for (int i = s; i < kRowInputs; ++i) steps = steps && row[i] == row[s];
    out.row_first[c][h] = static_cast<std::uint8_t>(row[0]);
    // The threshold is the row's last input still equal to row[0]. With h = 2 and s = 3 it is 34,
    // so inputs 35 to 47 add the delta.
    out.row_threshold[c][h] = static_cast<std::uint8_t>(kRowInputs * h + s - 1);
    out.row_delta[c][h] = static_cast<std::uint8_t>(s < kRowInputs ? row[s] - row[0] : 0);
  }
  out.row_steps[c] = steps ? 1 : 0;
  if (steps) return;
  for (int h = 0; h < kLevelRows; ++h) {
    out.row_first[c][h] = 0;
    out.row_threshold[c][h] = 0;
    out.row_delta[c][h] = 0;
  }
}

constexpr void Derive(const LevelTable& table, KernelTables& out) {
  for (int i = 0; i < kLevelTableEntries; ++i) {
    const int channel = i / kLevelsPerChannel;
    const std::int32_t t = table.entries[i];
    out.levels[i] = static_cast<std::uint8_t>(t);
    for (int o = 0; o < 3; ++o) {
      out.sums[i][o] = kBackCoefficients[o][channel] * t + (channel == 0 ? kBackRounding[o] : 0);
    }
    out.sums[i][3] = 0;
  }
  for (int c = 0; c < 3; ++c) {
    const std::int32_t* entries = table.entries + c * kLevelsPerChannel;
    // The value of input v: its entry, or its offset (entry - v) mod 256.
    const auto value = [entries](int v, bool offsets) {
      return static_cast<std::uint8_t>(offsets ? entries[v] - v : entries[v]);
    };
    std::int32_t runs = 1;
    std::int32_t offset_runs = 1;
    for (int v = 1; v < kLevelsPerChannel; ++v) {
      runs += value(v, false) != value(v - 1, false) ? 1 : 0;
      offset_runs += value(v, true) != value(v - 1, true) ? 1 : 0;
    }
    DeriveRowSteps(entries, c, out);
    // Ties keep plain runs. The identity has one offset run against 256 plain runs.
    const bool offsets = offset_runs < runs;
    out.run_count[c] = runs;
    out.offset_run_count[c] = offset_runs;
    out.runs_are_offsets[c] = offsets ? 1 : 0;
    for (auto& run_value : out.run_values[c]) run_value = 0;
    for (auto& bound : out.run_bounds[c]) {
      for (auto& byte : bound) byte = 0;
    }
    if ((offsets ? offset_runs : runs) > kMaxRuns) continue;
    for (auto& bound : out.run_bounds[c]) {
      // 0x7F is the largest signed byte, so no key exceeds an unused bound and counting it adds
      // nothing.
      for (auto& byte : bound) byte = 0x7F;
    }
    int k = 0;
    out.run_values[c][0] = value(0, offsets);
    for (int v = 1; v < kLevelsPerChannel; ++v) {
      if (value(v, offsets) == value(v - 1, offsets)) continue;
      ++k;
      out.run_values[c][k] = value(v, offsets);
      // The bound is the last input of run k - 1, xored with 0x80 so that signed order matches
      // unsigned order. A change at v = 100 stores 0xE3 (-29), and only inputs from 100 upward
      // (key 0xE4, -28) exceed it.
      for (auto& byte : out.run_bounds[c][k - 1]) byte = static_cast<std::uint8_t>((v - 1) ^ 0x80);
    }
  }
}

constexpr KernelTables DerivedFromUnbuiltTable() {
  KernelTables tables{};
  Derive(LevelTable{}, tables);
  return tables;
}

} // namespace

constinit KernelTables kernel_tables = DerivedFromUnbuiltTable();

void DeriveKernelTables(const LevelTable& table, KernelTables& out) { Derive(table, out); }

void RefreshKernelTables() { Derive(level_table, kernel_tables); }

} // namespace kestrune
