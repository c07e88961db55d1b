// Scenarios run by both builds of the filter, the native one and the 32-bit
// Windows one, each reducing every scenario to a 64-bit digest: the frames a
// host gets back, the level tables built from the sliders and the results of
// the tables' power function (the last two with the filter's code linked in).
// Equal digests mean equal results, bit for bit. The inputs come from an
// explicit generator and the digests from an explicit hash, in integer code,
// so both sides compute the same inputs.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "colour/level_table.h"
#include "colour/portable_pow.h"

namespace kestrune::crosscheck {

inline constexpr std::int32_t kMinInt = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// splitmix64: a fixed sequence of 64-bit words from a seed.
class SplitMix64 {
 public:
  explicit constexpr SplitMix64(std::uint64_t seed) : state_(seed) {}
  constexpr std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// FNV-1a over bytes, values fed least significant byte first.
class Fnv1a {
 public:
  void Byte(std::uint8_t byte) { hash_ = (hash_ ^ byte) * 0x100000001B3u; }
  void Bytes(std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) Byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void Int16(std::int16_t value) { Bytes(static_cast<std::uint16_t>(value), 2); }
  void Int32(std::int32_t value) { Bytes(static_cast<std::uint32_t>(value), 4); }
  void Double(double value) { Bytes(std::bit_cast<std::uint64_t>(value), 8); }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325u;
};

struct Pixel {
  std::int16_t y, cb, cr;
};

enum class Fill {
  kRandom,   // any 16-bit values, with nominal values and the extremes mixed in
  kGreyRamp, // y = 0, 1, ..., 4096, 0, ...: grey whose R = G = B takes every
             // value 0..255, so each table entry shows in the result
};

// How the Windows host enters the filter. Both builds give the same digest
// for every mode; only the Windows host can vary it.
enum class HostMode {
  kPlain,
  kX87Precision53, // the x87 unit set to 53-bit precision, as many hosts run
  kStackOff4,      // entries and band workers entered with the stack 4, 8 or
  kStackOff8,      // 12 bytes off a 16-byte boundary, as a host built for
  kStackOff12,     // 4-byte alignment may call them
};

struct FrameScenario {
  const char* name;
  std::int32_t sliders[9];
  std::int32_t width, height, row_pitch;
  std::int32_t band_count; // bands per RunParallel call; 0: the RunParallel slot is null
  std::int32_t thread_count;
  Fill fill;
  std::uint64_t seed;
  HostMode mode = HostMode::kPlain;
};

// clang-format off
inline constexpr FrameScenario kFrameScenarios[] = {
    {"defaults", {5, 5, 5, 100, 100, 100, 100, 100, 100}, 64, 48, 64, 8, 4, Fill::kRandom, 1},
    {"odd-width-wide-pitch", {4, 9, 256, 33, 100, 260, 180, 1, 100}, 37, 29, 41, 12, 4, Fill::kRandom, 2},
    {"more-bands-than-rows", {3, 7, 2, 150, 80, 100, 100, 120, 60}, 19, 3, 23, 8, 8, Fill::kRandom, 3},
    {"one-band-per-row", {6, 6, 6, 90, 90, 90, 110, 110, 110}, 5, 16, 5, 16, 4, Fill::kRandom, 4},
    {"single-band-no-run-parallel", {4, 9, 256, 33, 100, 260, 180, 1, 100}, 33, 17, 40, 0, 1, Fill::kRandom, 5},
    {"one-band-through-run-parallel", {2, 3, 4, 1, 2, 3, 257, 258, 259}, 31, 9, 31, 1, 1, Fill::kRandom, 6},
    {"width-one-pitch-seven", {7, 7, 7, 100, 100, 100, 100, 100, 100}, 1, 50, 7, 6, 3, Fill::kRandom, 7},
    {"sliders-far-out-of-range", {-5, 0, 100000, kMinInt, 0, 2000, kMaxInt, -1, 1024}, 45, 21, 47, 5, 3, Fill::kRandom, 8},
    {"levels-one-and-max-int", {1, kMaxInt, kMinInt, -300, 1023, 1024, 5000, 0, 99}, 40, 40, 40, 7, 4, Fill::kRandom, 9},
    {"width-zero", {9, 9, 9, 100, 100, 100, 100, 100, 100}, 0, 5, 4, 4, 2, Fill::kRandom, 10},
    {"width-negative", {9, 9, 9, 100, 100, 100, 100, 100, 100}, -3, 5, 4, 4, 2, Fill::kRandom, 11},
    {"height-zero", {9, 9, 9, 100, 100, 100, 100, 100, 100}, 6, 0, 6, 4, 2, Fill::kRandom, 12},
    {"height-negative", {9, 9, 9, 100, 100, 100, 100, 100, 100}, 6, -2, 6, 4, 2, Fill::kRandom, 13},
    // Grey ramps read every entry of the three channel maps.
    {"ramp-defaults", {5, 5, 5, 100, 100, 100, 100, 100, 100}, 64, 65, 67, 8, 4, Fill::kGreyRamp, 0},
    {"ramp-identity", {256, 256, 256, 100, 100, 100, 100, 100, 100}, 64, 65, 64, 8, 4, Fill::kGreyRamp, 0},
    {"ramp-levels-2-3-7", {2, 3, 7, 100, 100, 100, 100, 100, 100}, 64, 65, 64, 8, 4, Fill::kGreyRamp, 0},
    {"ramp-gamma1-200", {5, 5, 5, 200, 200, 200, 100, 100, 100}, 64, 65, 64, 8, 4, Fill::kGreyRamp, 0},
    {"ramp-gamma2-200", {5, 5, 5, 100, 100, 100, 200, 200, 200}, 64, 65, 64, 8, 4, Fill::kGreyRamp, 0},
    {"ramp-gamma-extremes", {17, 64, 255, 1, 1023, 260, 1023, 1, 3}, 64, 65, 64, 8, 4, Fill::kGreyRamp, 0},
    {"ramp-gamma-near-100", {256, 200, 101, 99, 101, 100, 101, 99, 100}, 64, 65, 64, 8, 4, Fill::kGreyRamp, 0},
    {"ramp-levels-256-gamma-259", {256, 256, 256, 259, 2, 259, 2, 259, 2}, 64, 65, 64, 8, 4, Fill::kGreyRamp, 0},
    // The same frames once more, entered the ways a real host may enter.
    {"x87-53-bit-host",
     {11, 13, 17, 77, 133, 250, 45, 190, 3},
     64,
     65,
     64,
     8,
     4,
     Fill::kGreyRamp,
     0,
     HostMode::kX87Precision53},
    {"x87-53-bit-host-random",
     {12, 14, 18, 78, 134, 251, 46, 191, 4},
     50,
     30,
     55,
     6,
     3,
     Fill::kRandom,
     14,
     HostMode::kX87Precision53},
    {"stack-off-by-4",
     {4, 9, 256, 33, 100, 260, 180, 1, 100},
     37,
     29,
     41,
     12,
     4,
     Fill::kRandom,
     2,
     HostMode::kStackOff4},
    {"stack-off-by-8",
     {4, 9, 256, 33, 100, 260, 180, 1, 100},
     37,
     29,
     41,
     12,
     4,
     Fill::kRandom,
     2,
     HostMode::kStackOff8},
    {"stack-off-by-12", {2, 3, 4, 61, 62, 63, 64, 65, 66}, 37, 29, 41, 0, 1, Fill::kRandom, 2, HostMode::kStackOff12},
};
// clang-format on

// Calls set(x, row, pixel) for every pixel of the scenario's image, row by
// row. Nothing for widths or heights of zero or below.
template <class SetPixel>
void FillImage(const FrameScenario& s, SetPixel set) {
  SplitMix64 rng(s.seed);
  auto component = [&rng](std::int32_t low, std::int32_t high) {
    const std::uint64_t bits = rng.Next();
    switch (bits & 7) {
      case 0:
        return static_cast<std::int16_t>((bits >> 3) & 1 ? INT16_MAX : INT16_MIN);
      case 1:
        return static_cast<std::int16_t>(bits >> 48); // any 16-bit value
      default: {
        const auto span = static_cast<std::uint64_t>(high - low + 1);
        return static_cast<std::int16_t>(low + static_cast<std::int32_t>((bits >> 8) % span));
      }
    }
  };
  for (std::int32_t row = 0; row < s.height; ++row) {
    for (std::int32_t x = 0; x < s.width; ++x) {
      if (s.fill == Fill::kGreyRamp) {
        set(x, row, Pixel{static_cast<std::int16_t>((row * s.width + x) % 4097), 0, 0});
      } else {
        const std::int16_t y = component(0, 4096);
        const std::int16_t cb = component(-2048, 2047);
        set(x, row, Pixel{y, cb, component(-2048, 2047)});
      }
    }
  }
}

// Digest of the scenario's image as get(x, row) returns it.
template <class GetPixel>
std::uint64_t DigestImage(const FrameScenario& s, GetPixel get) {
  Fnv1a hash;
  for (std::int32_t row = 0; row < s.height; ++row) {
    for (std::int32_t x = 0; x < s.width; ++x) {
      const Pixel p = get(x, row);
      hash.Int16(p.y);
      hash.Int16(p.cb);
      hash.Int16(p.cr);
    }
  }
  return hash.value();
}

// The level-table sweep: every levels value 2..256 and some beyond, each with
// these (gamma1, gamma2) pairs, three pairs per table build (one per channel).
inline constexpr std::int32_t kSweepGammaPairs[][2] = {
    {1, 100},   {2, 100},   {3, 100},     {7, 100},          {33, 100},  {50, 100},   {99, 100},   {101, 100},
    {150, 100}, {200, 100}, {259, 100},   {260, 100},        {261, 100}, {1023, 100}, {1024, 100}, {0, 100},
    {100, 1},   {100, 2},   {100, 3},     {100, 99},         {100, 101}, {100, 200},  {100, 260},  {100, 1023},
    {100, -7},  {1, 1},     {1023, 1023}, {1, 1023},         {1023, 1},  {3, 260},    {260, 3},    {99, 101},
    {101, 99},  {200, 200}, {50, 150},    {kMinInt, kMaxInt}};
inline constexpr int kSweepBuildsPerLevels = sizeof kSweepGammaPairs / sizeof kSweepGammaPairs[0] / kChannelCount;
inline constexpr std::int32_t kSweepExtraLevels[] = {kMinInt, -5, 0, 1, 257, 100000, kMaxInt};

// Calls sink(name, digest) for every levels value (2..256, then the extra
// ones), digesting the tables BuildLevelTable makes from the sweep's pairs.
template <class Sink>
void DigestLevelTables(Sink sink) {
  auto digest = [&sink](std::int32_t levels) {
    Fnv1a hash;
    for (int build = 0; build < kSweepBuildsPerLevels; ++build) {
      std::int32_t sliders[kSliderCount];
      for (int c = 0; c < kChannelCount; ++c) {
        sliders[SliderIndex(kLevelsGroup, c)] = levels;
        sliders[SliderIndex(kGamma1Group, c)] = kSweepGammaPairs[kChannelCount * build + c][0];
        sliders[SliderIndex(kGamma2Group, c)] = kSweepGammaPairs[kChannelCount * build + c][1];
      }
      BuildLevelTable(sliders);
      for (std::int32_t entry : level_table.entries) hash.Int32(entry);
    }
    sink("table.levels." + std::to_string(levels), hash.value());
  };
  for (std::int32_t levels = kLevelsSliderMin; levels <= kLevelsSliderMax; ++levels) digest(levels);
  for (std::int32_t levels : kSweepExtraLevels) digest(levels);
}

// Calls sink(name, digest) for blocks of PortablePow results: the table's
// inputs v / 255 (for 255 steps) with the exponents 100 / g of every gamma g,
// 64 gammas a block; then random pairs over a broad range.
template <class Sink>
void DigestPowResults(Sink sink) {
  constexpr std::int32_t kGammasPerBlock = 64;
  const double s = 255.0;
  const double inv = 1.0 / s;
  for (std::int32_t first = 1; first <= 1023; first += kGammasPerBlock) {
    Fnv1a hash;
    for (std::int32_t g = first; g < first + kGammasPerBlock && g <= 1023; ++g) {
      for (int v = 0; v < 256; ++v) hash.Double(PortablePow(((s * (1.0 / 255.0)) * inv) * v, 100.0 / g));
    }
    sink("pow.gammas-from." + std::to_string(first), hash.value());
  }
  Fnv1a hash;
  SplitMix64 rng(0x5EED);
  for (int i = 0; i < 20000; ++i) {
    // x in [0, 4) with 53 random bits, y in [-64, 64) on a 2^-20 grid.
    const double x = static_cast<double>(rng.Next() >> 11) * 0x1p-51;
    const auto steps = static_cast<std::int64_t>(rng.Next() >> 37) - (std::int64_t{1} << 26);
    hash.Double(PortablePow(x, static_cast<double>(steps) * 0x1p-20));
  }
  sink("pow.random", hash.value());
}

} // namespace kestrune::crosscheck
