// The RGBA and packed RGB level look-ups: the derived patterns, every vector form against
// the scalar form at every width about its step (in place and not, against
// no-access pages), and every form on all 16.7 M colours against the
// module's round trip through the host's YCbCr, under every table of the
// shared kernel cases.
#include "rgba_lut/rgba_lut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "all_colours.h"
#include "module_runner/guarded_pages.h"
#include "rgba_lut_forms.h"
#include "test_cases/kernel_cases.h"

namespace kestrune {
namespace {

using kernel_cases::Sliders;
using kernel_cases::TableCase;

using rgba_lut_forms::Form;
using rgba_lut_forms::KernelOf;
using rgba_lut_forms::kForms;
using rgba_lut_forms::kRgbForms;

// A form with its pixel size and its scalar truth.
struct Layout {
  const char* name;
  std::span<const Form> forms;
  std::size_t channels;
  RgbaLutKernel scalar;
};
const Layout kLayouts[] = {{"rgba", kForms, 4, &ApplyRgbaLutScalar}, {"rgb", kRgbForms, 3, &ApplyRgbLutScalar}};

// The shared cases, and tables of runs about the AVX2 search form's limit
// (it counts the bounds past its searched ones, up to that limit).
const std::vector<TableCase>& Tables() {
  static const std::vector<TableCase> tables = [] {
    std::vector<TableCase> cases = kernel_cases::Tables();
    for (std::int32_t runs = kRgbaLutAvx2SearchBounds; runs <= kRgbaLutAvx2SearchBounds + 2; ++runs) {
      cases.push_back({"Runs" + std::to_string(runs), std::to_array(kSliderDefaults), false, runs});
    }
    return cases;
  }();
  return tables;
}

// The patterns reproduce every entry: base plus the deltas of the
// thresholds reached, for every input of every channel, and alpha's
// patterns are never reached and add nothing. Alpha's bytes are exactly
// those of the layout (base 0, thresholds 0x7F, deltas 0), and the patterns
// past the bound count are 0, so a fill running past its bounds shows even
// where the kernels ignore the bytes it wrote.
TEST(RgbaLut, PatternsSumToEveryLevel) {
  int counted = 0;
  for (const TableCase& table : Tables()) {
    kernel_cases::UseTable(table);
    RgbaLut lut;
    DeriveRgbaLut(level_table, lut);
    if (lut.bound_count > kRgbaLutMaxBounds) continue;
    ++counted;
    EXPECT_EQ(lut.base >> 24, 0u) << table.name;
    for (int j = 0; j < kRgbaLutMaxBounds; ++j) {
      const bool used = j < lut.bound_count;
      EXPECT_EQ(lut.thresholds[j] >> 24, used ? 0x7Fu : 0u) << table.name << ", threshold " << j;
      EXPECT_EQ(lut.deltas[j] >> 24, 0u) << table.name << ", delta " << j;
      if (!used) {
        EXPECT_EQ(lut.thresholds[j] | lut.deltas[j], 0u) << table.name << ", unused pattern " << j;
      }
    }
    for (int position = 0; position < 4; ++position) {
      const auto byte = [&](std::uint32_t pattern) { return static_cast<int>((pattern >> (8 * position)) & 0xFF); };
      for (int v = 0; v < 256; ++v) {
        int level = byte(lut.base);
        for (int j = 0; j < lut.bound_count; ++j) {
          if (static_cast<std::int8_t>(v ^ 0x80) > static_cast<std::int8_t>(byte(lut.thresholds[j])))
            level += byte(lut.deltas[j]);
        }
        const int expected = position == 3 ? 0 : level_table.entries[position * kLevelsPerChannel + v];
        ASSERT_EQ(level & 0xFF, expected) << table.name << ", position " << position << ", input " << v;
      }
    }
  }
  // The shared cases hold tables on both sides of the bound limit.
  EXPECT_GT(counted, 0);
  EXPECT_LT(counted, static_cast<int>(Tables().size()));
}

// The nibble split is marked on the tables it holds for, among them the
// identity (256 levels at gammas of 100) and two levels (a step at 128),
// and not once one entry of one channel moves off it.
TEST(RgbaLut, SplitMarksExactlyTheTablesThatSplitByNibbles) {
  struct Case {
    const char* name;
    std::int32_t levels;
    int moved_channel; // -1: none
    int moved_input;
    std::int32_t split;
  };
  const Case cases[] = {
      {"identity", 256, -1, 0, 1},
      {"two levels", 2, -1, 0, 1},
      {"five levels", 5, -1, 0, 1},
      {"sixteen levels", 16, -1, 0, 0},
      {"identity, red 17 moved", 256, 0, 17, 0},
      {"identity, blue 255 moved", 256, 2, 255, 0},
      {"identity, green 0 moved", 256, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Sliders sliders = std::to_array(kSliderDefaults);
    for (int channel = 0; channel < kChannelCount; ++channel)
      sliders[static_cast<std::size_t>(SliderIndex(kLevelsGroup, channel))] = c.levels;
    LevelTable table{};
    LevelKey key{kUnbuiltKey, kUnbuiltKey, kUnbuiltKey};
    BuildLevelTableInto(sliders.data(), table, key);
    if (c.moved_channel >= 0) table.entries[c.moved_channel * kLevelsPerChannel + c.moved_input] ^= 1;
    RgbaLut lut;
    DeriveRgbaLut(table, lut);
    EXPECT_EQ(lut.split, c.split) << c.name;
  }
}

// A buffer of `bytes` bytes against a no-access page: its last byte just
// before one (kPageAfter) or its first just after one.
std::span<std::uint8_t> Against(const standin::GuardedPages& pages, std::size_t bytes, standin::Placement placement) {
  return placement == standin::Placement::kPageAfter ? std::span(pages.end() - bytes, bytes)
                                                     : std::span(pages.begin(), bytes);
}

// Every width from 0 to two of the longest steps plus 3, input and output
// each against a no-access page (after, then before), separate and in
// place, under every table: each form equals the scalar form and writes
// nothing but its output.
TEST(RgbaLut, EveryFormMatchesTheScalarFormAtEveryWidth) {
  constexpr std::size_t kLargest = 2 * std::max({kRgbaLutSse2Step, kRgbaLutAvx2Step, kRgbaLutAvx2GatherStep,
                                                 kRgbaLutAvx512Step, kRgbLutAvx512Step}) +
                                   3;
  std::mt19937 rng(5);
  int forms = 0;
  for (const Layout& layout : kLayouts) {
    for (const Form& form : layout.forms) {
      const RgbaLutKernel kernel = KernelOf(form);
      if (kernel == nullptr || kernel == layout.scalar) continue;
      ++forms;
      for (const TableCase& table : Tables()) {
        kernel_cases::UseTable(table);
        RgbaLut lut;
        DeriveRgbaLut(level_table, lut);
        for (std::size_t width = 0; width <= kLargest; ++width) {
          for (const auto placement : {standin::Placement::kPageAfter, standin::Placement::kPageBefore}) {
            SCOPED_TRACE(std::string(form.name) + ", " + table.name + ", width " + std::to_string(width));
            const std::size_t bytes = layout.channels * width;
            const standin::GuardedPages in_pages(bytes), out_pages(bytes);
            const std::span<std::uint8_t> in = Against(in_pages, bytes, placement);
            const std::span<std::uint8_t> out = Against(out_pages, bytes, placement);
            for (std::uint8_t& b : in) b = static_cast<std::uint8_t>(rng());
            std::fill(out.begin(), out.end(), std::uint8_t{0xA7});
            std::vector<std::uint8_t> expected(bytes);
            layout.scalar(in.data(), expected.data(), width, lut);
            const std::vector<std::uint8_t> original(in.begin(), in.end());

            kernel(in.data(), out.data(), width, lut);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
            EXPECT_TRUE(std::equal(in.begin(), in.end(), original.begin())) << "wrote its input";
            kernel(in.data(), in.data(), width, lut); // in place
            EXPECT_TRUE(std::equal(in.begin(), in.end(), expected.begin())) << "in place";
          }
        }
      }
    }
  }
  EXPECT_GE(forms, 1);
}

// All 16.7 M colours, with varying alpha, under every table: every form
// gives what the module's round trip through the host's YCbCr gives. A row
// of the all-colours frame at a time, so that the comparison stays in cache.
TEST(RgbaLut, EveryFormEqualsTheModuleRoundTripOnEveryColour) {
  using all_colours::kSide;
  std::vector<std::uint8_t> colours(4 * kSide), expected(4 * kSide), out(4 * kSide);
  std::vector<YcPixel> yc(kSide);
  std::vector<std::uint8_t> packed(3 * kSide), packed_expected(3 * kSide), packed_out(3 * kSide);
  for (const TableCase& table : Tables()) {
    kernel_cases::UseTable(table);
    RgbaLut lut;
    DeriveRgbaLut(level_table, lut);
    std::int64_t first_bad_row[std::size(kForms)];
    std::fill(std::begin(first_bad_row), std::end(first_bad_row), -1);
    std::int64_t first_bad_rgb_row[std::size(kRgbForms)];
    std::fill(std::begin(first_bad_rgb_row), std::end(first_bad_rgb_row), -1);
    for (std::size_t row = 0; row < kSide; ++row) {
      all_colours::FillRow(row, colours.data());
      expected = colours;
      all_colours::ModuleRoundTrip(expected.data(), yc.data());
      for (std::size_t f = 0; f < std::size(kForms); ++f) {
        const RgbaLutKernel kernel = KernelOf(kForms[f]);
        if (kernel == nullptr || first_bad_row[f] >= 0) continue;
        kernel(colours.data(), out.data(), kSide, lut);
        if (out != expected) first_bad_row[f] = static_cast<std::int64_t>(row);
      }
      // The packed RGB forms on the same colours, alpha dropped.
      for (std::size_t x = 0; x < kSide; ++x) {
        std::memcpy(&packed[3 * x], &colours[4 * x], 3);
        std::memcpy(&packed_expected[3 * x], &expected[4 * x], 3);
      }
      for (std::size_t f = 0; f < std::size(kRgbForms); ++f) {
        const RgbaLutKernel kernel = KernelOf(kRgbForms[f]);
        if (kernel == nullptr || first_bad_rgb_row[f] >= 0) continue;
        kernel(packed.data(), packed_out.data(), kSide, lut);
        if (packed_out != packed_expected) first_bad_rgb_row[f] = static_cast<std::int64_t>(row);
      }
    }
    for (std::size_t f = 0; f < std::size(kForms); ++f)
      EXPECT_EQ(first_bad_row[f], -1) << kForms[f].name << ", " << table.name;
    for (std::size_t f = 0; f < std::size(kRgbForms); ++f)
      EXPECT_EQ(first_bad_rgb_row[f], -1) << kRgbForms[f].name << ", " << table.name;
  }
}

TEST(RgbaLut, AutoIsTheCpusHighestForm) {
  EXPECT_EQ(RgbaLutKernelFor(KernelLevel::kAuto), RgbaLutKernelFor(CpuKernelLevel()));
  EXPECT_EQ(RgbaLutKernelFor(KernelLevel::kNone), &ApplyRgbaLutScalar);
  if (CpuKernelLevel() >= KernelLevel::kAvx2) {
    EXPECT_EQ(RgbaLutKernelFor(KernelLevel::kAvx2), &ApplyRgbaLutAvx2);
  }
  if (CpuKernelLevel() >= KernelLevel::kSse2) {
    EXPECT_EQ(RgbaLutKernelFor(KernelLevel::kSse2), &ApplyRgbaLutSse2);
  }
  EXPECT_EQ(RgbLutKernelFor(KernelLevel::kAuto), RgbLutKernelFor(CpuKernelLevel()));
  EXPECT_EQ(RgbLutKernelFor(KernelLevel::kAvx2), CpuKernelLevel() >= KernelLevel::kAvx2 ? &ApplyRgbLutScalar : nullptr);
  if (CpuKernelLevel() >= KernelLevel::kAvx512) {
    EXPECT_EQ(RgbLutKernelFor(KernelLevel::kAvx512), &ApplyRgbLutAvx512);
  }
}

} // namespace
} // namespace kestrune
