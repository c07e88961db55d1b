#include "colour/kernel_tables.h"

namespace kestrune {

namespace {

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
    std::int32_t runs = 1;
    for (int v = 1; v < kLevelsPerChannel; ++v) runs += entries[v] != entries[v - 1] ? 1 : 0;
    out.run_count[c] = runs;
    for (auto& value : out.run_values[c]) value = 0;
    for (auto& bound : out.run_bounds[c]) {
      for (auto& byte : bound) byte = 0;
    }
    if (runs > kMaxRuns) continue;
    for (auto& bound : out.run_bounds[c]) {
      for (auto& byte : bound) byte = 0x7F;
    }
    int k = 0;
    out.run_values[c][0] = static_cast<std::uint8_t>(entries[0]);
    for (int v = 1; v < kLevelsPerChannel; ++v) {
      if (entries[v] == entries[v - 1]) continue;
      ++k;
      out.run_values[c][k] = static_cast<std::uint8_t>(entries[v]);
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
