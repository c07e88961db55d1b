// The declaration as the host reads it: through the module loaded by path.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_runner/module_loader.h"
#include "test_support.h"

namespace kestrune {
namespace {

using standin::LoadedModule;

// UTF-8 to code page 932 through the C library's iconv, independently of
// how the module spells its bytes.
std::string ToShiftJis(const std::string& utf8) {
  // iconv_open reports failure as (iconv_t)-1, not as a null handle.
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv cannot convert to CP932");
  std::string in = utf8;
  // A CP932 character takes at most two bytes and never more than its UTF-8 form, so twice the
  // input always fits.
  std::string out(in.size() * 2 + 1, '\0');
  char* in_ptr = in.data();
  char* out_ptr = out.data();
  std::size_t in_left = in.size();
  std::size_t out_left = out.size();
  const std::size_t result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  // Leftover input also counts as failure, so a character that CP932 cannot express throws instead
  // of being cut off.
  if (result == static_cast<std::size_t>(-1) || in_left != 0) throw std::runtime_error("iconv failed: " + utf8);
  // out_left is the unused space: for "Kestrune", 17 bytes less 9 unused leaves 8.
  out.resize(out.size() - out_left);
  return out;
}

// Compares a zero-terminated text byte for byte, terminator included.
void ExpectText(const char* actual, const std::string& utf8) {
  ASSERT_NE(actual, nullptr) << utf8;
  const std::string expected = ToShiftJis(utf8);
  // std::string(actual) stops at the first zero byte, so a terminator too early shows up as a
  // shorter text.
  EXPECT_EQ(std::string(actual), expected) << utf8;
  EXPECT_EQ(actual[expected.size()], '\0') << utf8;
}

class DeclarationTest : public ::testing::Test {
 protected:
  LoadedModule module_{KESTRUNE_MODULE_PATH};
  // Members are set up in declaration order, so module_ is loaded before table_ binds to the
  // record it returns.
  const FilterTable& table_ = module_.declaration();
};

TEST_F(DeclarationTest, HeaderWords) {
  EXPECT_EQ(table_.option_bits, 0x00040000);
  EXPECT_EQ(table_.slider_count, 9);
  EXPECT_EQ(table_.checkbox_count, 1);
  EXPECT_NE(table_.process_frame, nullptr);
  EXPECT_NE(table_.on_setting_changed, nullptr);
  ExpectText(table_.name, "Kestrune");
  ExpectText(table_.information, "Kestrune ver0.0.1 by Dovrel");
}

// The header test checks the words it expects; this one requires every other field to be zero or
// null.
TEST_F(DeclarationTest, EveryUnlistedWordIsZero) {
  EXPECT_EQ(table_.reserved_1, 0);
  EXPECT_EQ(table_.reserved_2, 0);
  EXPECT_EQ(table_.reserved_13, 0);
  EXPECT_EQ(table_.reserved_14, 0);
  EXPECT_EQ(table_.reserved_16, 0);
  EXPECT_EQ(table_.slider_values, nullptr);
  EXPECT_EQ(table_.checkbox_values, nullptr);
  EXPECT_EQ(table_.reserved_19, 0);
  EXPECT_EQ(table_.reserved_20, 0);
  EXPECT_EQ(table_.reserved_22, 0);
  EXPECT_EQ(table_.reserved_23, 0);
  EXPECT_EQ(table_.host_services, nullptr);
  for (std::intptr_t word : table_.reserved_25_34) EXPECT_EQ(word, 0);
}

struct SliderDeclaration {
  const char* name;
  std::int32_t default_value, minimum, maximum;
};

TEST_F(DeclarationTest, SlidersInIndexOrder) {
  // Listed by slider index: levels R, G, B, then gamma1 and gamma2 for each channel. Names are
  // given in UTF-8 and converted by ExpectText.
  const SliderDeclaration expected[kSliderCount] = {
      {"R(階調)", 5, 2, 256},   {"G(階調)", 5, 2, 256},   {"B(階調)", 5, 2, 256},
      {"gamma1R", 100, 1, 260}, {"gamma1G", 100, 1, 260}, {"gamma1B", 100, 1, 260},
      {"gamma2R", 100, 1, 260}, {"gamma2G", 100, 1, 260}, {"gamma2B", 100, 1, 260}};
  for (int i = 0; i < kSliderCount; ++i) {
    SCOPED_TRACE("slider " + std::to_string(i));
    ExpectText(table_.slider_names[i], expected[i].name);
    EXPECT_EQ(table_.slider_defaults[i], expected[i].default_value);
    EXPECT_EQ(table_.slider_minimums[i], expected[i].minimum);
    EXPECT_EQ(table_.slider_maximums[i], expected[i].maximum);
    // Default within range, e.g. 2 ≤ 5 ≤ 256 and 1 ≤ 100 ≤ 260.
    EXPECT_LE(table_.slider_minimums[i], table_.slider_defaults[i]);
    EXPECT_LE(table_.slider_defaults[i], table_.slider_maximums[i]);
  }
}

TEST_F(DeclarationTest, LinkCheckbox) {
  ExpectText(table_.checkbox_labels[0], "RGBスライドバー同期");
  EXPECT_EQ(table_.checkbox_defaults[0], 1);
}

TEST_F(DeclarationTest, SameRecordOnEveryCall) {
  FilterTable* first = module_.get_filter_table()();
  FilterTable copy;
  // The copy is taken before the second call, so anything that call rewrites shows up in memcmp.
  std::memcpy(&copy, first, sizeof copy);
  FilterTable* second = module_.get_filter_table()();
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::memcmp(&copy, second, sizeof copy), 0);
}

TEST(ModuleLoading, MissingFileIsReportedWithItsPath) {
  try {
    // The constructor must throw a runtime_error naming the path. FAIL runs only if it does not
    // throw.
    LoadedModule missing("/nonexistent/kestrune.so");
    FAIL() << "loading a missing file succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/kestrune.so"), std::string::npos) << error.what();
  }
}

} // namespace
} // namespace kestrune
