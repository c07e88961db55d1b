#include "colour/kernel_tables.h"

namespace kestrune {

namespace {

constexpr void Derive(const LevelTable& table, KernelTables& out) {
  for (int i = 0; i < kLevelTableEntries; ++i) {
    const int channel = i / kLevelsPerChannel;
    const std::int32_t t = table.entries[i];
    out.levels[i] = static_cast<std::uint8_t>(t);
    out.pairs[i] =
        static_cast<std::int32_t>((static_cast<std::uint32_t>(t) << 16) | static_cast<std::uint16_t>((t - 128) * 256));
    for (int o = 0; o < 3; ++o) {
      out.sums[i][o] = kBackCoefficients[o][channel] * t + (channel == 0 ? kBackRounding[o] : 0);
    }
    out.sums[i][3] = 0;
  }
}

constexpr KernelTables DerivedFromUnbuiltTable() {
  KernelTables tables{};
  Derive(LevelTable{}, tables);
  return tables;
}

} // namespace

constinit KernelTables kernel_tables = DerivedFromUnbuiltTable();

void RefreshKernelTables() { Derive(level_table, kernel_tables); }

} // namespace kestrune
