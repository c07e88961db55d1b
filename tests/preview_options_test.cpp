// kestrune-preview's command line: parsing, and the slider ranges read from
// the loaded module's declaration.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/slider_layout.h"
#include "module_runner/module_loader.h"
#include "preview/cli/options.h"
#include "preview_support.h"
#include "test_support.h"

namespace kestrune {

using picture::kDefaultMaxPixels;
using picture::kMaxPixels;
using runner::CheckSlider;
namespace {

using namespace preview;

using Args = std::vector<std::string>;
using Values = std::array<std::optional<std::int32_t>, kSliderCount>;
// Stands for a slider the command line leaves unset, so each nine-entry Values row below reads as
// levels R,G,B, then gamma1 R,G,B, then gamma2 R,G,B, with a number only where an option gave one.
constexpr std::nullopt_t _ = std::nullopt;

// One command line and the slider values and link flag ParseOptions must give for it; the name
// becomes the instance's suffix through CaseName.
struct SliderCase {
  std::string name;
  Args args;
  Values values;
  bool link;
};

class SliderOptionsTest : public ::testing::TestWithParam<SliderCase> {};

TEST_P(SliderOptionsTest, GivesTheSliderValues) {
  const SliderCase& c = GetParam();
  // "--table" is appended so each line has something to do; sliders alone are refused with
  // "nothing to do", as the NothingToDo case below shows.
  Args args = c.args;
  args.push_back("--table");
  const Options options = ParseOptions(args);
  // All nine optionals are compared at once, so a value landing in the wrong slider, or an entry
  // filled that should stay unset, fails here.
  EXPECT_EQ(options.sliders.values, c.values);
  EXPECT_EQ(options.sliders.link, c.link);
}

// One value fills all three channels unless --link is given, where it is one move of the R slider;
// empty entries stay unset; a later option overwrites only the entries it gives, so "3" then ",9,"
// leaves 3,9,3.
INSTANTIATE_TEST_SUITE_P(
    Forms, SliderOptionsTest,
    ::testing::Values(SliderCase{"None", {}, {_, _, _, _, _, _, _, _, _}, false},
                      SliderCase{"OneForAll", {"--levels", "7"}, {7, 7, 7, _, _, _, _, _, _}, false},
                      SliderCase{"Triple", {"--gamma1", "50,100,260"}, {_, _, _, 50, 100, 260, _, _, _}, false},
                      SliderCase{"EqualsForm", {"--gamma2=80"}, {_, _, _, _, _, _, 80, 80, 80}, false},
                      SliderCase{"EmptyEntriesKeepDefaults", {"--levels", ",8,"}, {_, 8, _, _, _, _, _, _, _}, false},
                      SliderCase{"Negative", {"--levels", "-3"}, {-3, -3, -3, _, _, _, _, _, _}, false},
                      // Under --link one value is one move of the R slider.
                      SliderCase{"LinkOneValue", {"--link", "--levels", "8"}, {8, _, _, _, _, _, _, _, _}, true},
                      SliderCase{"LinkOneEntry", {"--link", "--gamma2", ",,30"}, {_, _, _, _, _, _, _, _, 30}, true},
                      SliderCase{
                          "LaterWins", {"--levels", "3", "--levels", ",9,"}, {3, 9, 3, _, _, _, _, _, _}, false}),
    testing::CaseName());

// The message is the exact what() text of the UsageError ParseOptions must throw.
struct RefusedCase {
  std::string name;
  Args args;
  std::string message;
};

class RefusedOptionsTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptionsTest, NamesTheFault) {
  const RefusedCase& c = GetParam();
  try {
    // Acceptance records a failure and goes on; an exception of another type is not caught here
    // and fails the test as an error.
    ParseOptions(c.args);
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

// Most cases carry "--table" so the refusal is about the option under test and not "nothing to
// do"; 100000x100000 is 10000000000 pixels, above the 268435456 ceiling, and the two out-of-range
// numbers lie beyond what a 32-bit signed value holds.
INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedOptionsTest,
    ::testing::Values(
        RefusedCase{"UnknownOption", {"--colour", "in.png"}, "unknown option '--colour'"},
        RefusedCase{"UnknownShortOption", {"-x"}, "unknown option '-x'"},
        RefusedCase{"MissingValue", {"--table", "--levels"}, "--levels: needs a value"},
        RefusedCase{"NotANumber", {"--table", "--levels", "five"}, "--levels: 'five' is not a whole number"},
        RefusedCase{"TrailingJunk", {"--table", "--gamma1", "100%"}, "--gamma1: '100%' is not a whole number"},
        RefusedCase{"TwoEntries", {"--table", "--levels", "3,4"}, "--levels: expected N or R,G,B, got '3,4'"},
        RefusedCase{"LinkTwoEntries",
                    {"--table", "--link", "--levels", "3,4,"},
                    "--levels: with --link the group moves together; give one value, e.g. 8 or ,8,"},
        RefusedCase{"RawNoSize", {"--raw", "640"}, "--raw: expected WIDTHxHEIGHT, got '640'"},
        RefusedCase{"RawZero", {"--raw", "0x480"}, "--raw: width and height must be at least 1"},
        RefusedCase{"RawHuge", {"--raw", "100000x100000"}, "--raw: 100000x100000 is more than 268435456 pixels"},
        RefusedCase{"RawWithPictures",
                    {"--raw", "4x4", "in.png", "-o", "out.png"},
                    "--raw writes the video to stdout: it does not combine with input pictures or --table"},
        RefusedCase{"RawWithTable",
                    {"--raw", "4x4", "--table"},
                    "--raw writes the video to stdout: it does not combine with input pictures or --table"},
        RefusedCase{"PicturesWithoutOutput", {"in.png"}, "input pictures need -o OUTPUT"},
        RefusedCase{"OutputWithoutPictures", {"--table", "-o", "out"}, "-o given without input pictures"},
        RefusedCase{"BandsZero", {"--table", "--bands", "0"}, "--bands: 0 is outside 1..65536"},
        RefusedCase{"BandsAboveTheMaximum", {"--table", "--bands", "65537"}, "--bands: 65537 is outside 1..65536"},
        RefusedCase{"LevelsEmpty", {"--table", "--levels", ""}, "--levels: empty value; give N or R,G,B"},
        RefusedCase{"LevelsEmptyEquals", {"--table", "--gamma1="}, "--gamma1: empty value; give N or R,G,B"},
        RefusedCase{"OutOfRange",
                    {"--table", "--levels", "99999999999999999999"},
                    "--levels: 99999999999999999999 is out of range"},
        RefusedCase{
            "OutOfRangeNegative", {"--table", "--gamma2", "1,-3000000000,1"}, "--gamma2: -3000000000 is out of range"},
        RefusedCase{"RawNoHeight", {"--raw", "1920x"}, "--raw: the height is missing in '1920x'"},
        RefusedCase{"RawNoWidth", {"--raw", "x1080"}, "--raw: the width is missing in 'x1080'"},
        RefusedCase{"MaxPixelsZero", {"--table", "--max-pixels", "0"}, "--max-pixels: 0 is outside 1..268435456"},
        RefusedCase{"MaxPixelsAboveTheCeiling",
                    {"--table", "--max-pixels", "268435457"},
                    "--max-pixels: 268435457 is outside 1..268435456"},
        RefusedCase{"MaxMemoryZero", {"--table", "--max-memory", "0"}, "--max-memory: 0 is outside 1..16777216"},
        RefusedCase{
            "MaxMemoryNotANumber", {"--table", "--max-memory", "2G"}, "--max-memory: '2G' is not a whole number"},
        RefusedCase{"SeveralPicturesToStdout",
                    {"a.png", "b.png", "-o", "-"},
                    "-o -: several pictures cannot all go to standard output; name a folder"},
        RefusedCase{"ServeWithCurves",
                    {"--serve", "--curves", "c.png"},
                    "--serve shows everything on the page: it does not combine with --raw, --table, --curves, -o, "
                    "--format or --quality"},
        RefusedCase{"NoOpenWithoutServe", {"--no-open", "--table"}, "--no-open is for --serve"},
        RefusedCase{"ServeWithQuality",
                    {"--serve", "--quality", "80"},
                    "--serve shows everything on the page: it does not combine with --raw, --table, --curves, -o, "
                    "--format or --quality"},
        RefusedCase{
            "FormatWithoutPictures", {"--format", "jpeg", "--table"}, "--format is for pictures written with -o"},
        RefusedCase{"QualityNotANumber",
                    {"--quality", "high", "a.png", "-o", "b.jpg"},
                    "--quality: 'high' is not a whole number"},
        RefusedCase{"NothingToDo", {"--levels", "3"}, "nothing to do"}),
    testing::CaseName());

TEST(Options, ModesAndPaths) {
  // "--" ends the options, so "-odd.png" is an input; the inputs on either side of --curves keep
  // their order and c.png is taken as its value, not as a picture.
  const Options pictures = ParseOptions({"a.png", "--curves", "c.png", "b.png", "--output=out", "--", "-odd.png"});
  EXPECT_EQ(pictures.inputs, (Args{"a.png", "b.png", "-odd.png"}));
  EXPECT_EQ(pictures.output, "out");
  EXPECT_EQ(pictures.curves, "c.png");
  EXPECT_TRUE(pictures.needs_module());

  const Options raw = ParseOptions({"--raw", "1920x1080", "--module", "m.so", "--bands", "3", "-o", "video.rgb"});
  EXPECT_EQ(raw.output, "video.rgb");
  // Without --max-pixels the limit is kDefaultMaxPixels.
  EXPECT_EQ(raw.limits.max_pixels, kDefaultMaxPixels);
  ASSERT_TRUE(raw.raw.has_value());
  EXPECT_EQ(raw.raw->width, 1920);
  EXPECT_EQ(raw.raw->height, 1080);
  EXPECT_EQ(raw.module, "m.so");
  EXPECT_EQ(raw.bands, 3);

  const Options chart = ParseOptions({"--chart", "chart.png"});
  EXPECT_FALSE(chart.needs_module());

  EXPECT_EQ(ParseOptions({"--table"}).table, "-");
  EXPECT_EQ(ParseOptions({"--table=t.csv"}).table, "t.csv");
  // 268435456 is both the top of the --max-pixels range and kMaxPixels, so the bound itself is
  // accepted.
  EXPECT_EQ(ParseOptions({"--table", "--max-pixels", "268435456"}).limits.max_pixels, kMaxPixels);
  // Without --max-memory the limit stays unset rather than taking a default; 16777216 is the top
  // of its 1..16777216 range.
  EXPECT_FALSE(ParseOptions({"--table"}).video.max_memory_mib.has_value());
  EXPECT_EQ(ParseOptions({"in.mp4", "-o", "out.mp4", "--max-memory", "16777216"}).video.max_memory_mib, 16777216);
  EXPECT_EQ(ParseOptions({"--raw", "16384x16384"}).raw->height, 16384); // exactly the ceiling
  EXPECT_TRUE(ParseOptions({"--raw", "4x4", "-"}).inputs.empty());      // "-" names its standard input
  EXPECT_EQ(ParseOptions({"-", "-o", "-"}).inputs, Args{"-"});          // a picture from stdin to stdout

  // --serve opens the browser unless told not to.
  EXPECT_TRUE(ParseOptions({"--serve"}).open_browser);
  EXPECT_FALSE(ParseOptions({"--serve", "--no-open", "a.png"}).open_browser);
}

// --help alone is accepted although it names no input, output or mode.
TEST(Options, HelpNeedsNothingElse) { EXPECT_TRUE(ParseOptions({"--help"}).help); }

// --version answers before the combinations are checked: "--levels 3" alone
// has nothing to do.
TEST(Options, VersionNeedsNothingElse) {
  // The second line would be refused as "nothing to do" without --version, as the last check
  // shows.
  for (const Args& args : {Args{"--version"}, Args{"--levels", "3", "--version"}}) {
    const Options options = ParseOptions(args);
    EXPECT_TRUE(options.version) << args.back();
    EXPECT_FALSE(options.help);
  }
  EXPECT_THROW(ParseOptions({"--levels", "3"}), UsageError);
}

// The allowed ranges come from the module's own declaration.
struct RangeCase {
  // An empty message means CheckSliderRanges must accept the values.
  std::string name;
  Args args;
  std::string message; // empty: accepted
};

class SliderRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SliderRangeTest, RefusesValuesOutsideTheDeclaredRange) {
  const RangeCase& c = GetParam();
  // The module is loaded so the ranges checked are those its declaration states.
  standin::LoadedModule module(KESTRUNE_MODULE_PATH);
  Args args = c.args;
  args.push_back("--table");
  // Parsing takes any whole number; only CheckSliderRanges against the declaration refuses values
  // outside the range.
  const Options options = ParseOptions(args);
  try {
    CheckSliderRanges(options.sliders, module.declaration());
    EXPECT_EQ(c.message, "");
  } catch (const UsageError& error) {
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

// Levels run 2..256 and both gammas 1..260; one value fills all three channels, and the message
// names the channel refused, R for "1" given to all and B for "5,5,0".
INSTANTIATE_TEST_SUITE_P(
    Bounds, SliderRangeTest,
    ::testing::Values(
        RangeCase{"LevelsLowest", {"--levels", "2"}, ""}, RangeCase{"LevelsHighest", {"--levels", "256"}, ""},
        RangeCase{"LevelsBelow", {"--levels", "1"}, "--levels R: 1 is outside the module's range 2..256"},
        RangeCase{"LevelsAboveInG", {"--levels", ",257,"}, "--levels G: 257 is outside the module's range 2..256"},
        RangeCase{"Gamma1Lowest", {"--gamma1", "1"}, ""},
        RangeCase{"Gamma1Zero", {"--gamma1", "5,5,0"}, "--gamma1 B: 0 is outside the module's range 1..260"},
        RangeCase{"Gamma2Highest", {"--gamma2", "260"}, ""},
        // The level table accepts gammas up to 1023; the sliders stop at 260.
        RangeCase{"Gamma2Above", {"--gamma2", "261"}, "--gamma2 R: 261 is outside the module's range 1..260"}),
    testing::CaseName());

// Every slider at each bound of its declared range and one past it, given
// through its own option and channel entry: the value lands in that slider
// alone, min and max pass, min - 1 and max + 1 are refused naming the
// option, the channel and the range. Ranges and keys from slider_layout.h;
// the module must declare the same.
TEST(SliderRanges, EverySliderPassesItsBoundsAndRefusesOnePastThem) {
  standin::LoadedModule module(KESTRUNE_MODULE_PATH);
  for (int slider = 0; slider < kSliderCount; ++slider) {
    const SliderRange range = SliderRangeOf(slider);
    // The option comes from the slider's group key and the name adds its channel key, giving texts
    // such as "--levels G" that the error message must begin with.
    const std::string option = std::string("--") + kGroupKeys[GroupOf(slider)];
    const std::string name = option + " " + kChannelKeys[ChannelOf(slider)];
    for (const std::int32_t value : {range.minimum - 1, range.minimum, range.maximum, range.maximum + 1}) {
      SCOPED_TRACE(name + " " + std::to_string(value));
      // Inserting the number at the channel's index of ",," puts it in that entry alone: channel 0
      // gives "5,,", channel 1 ",5," and channel 2 ",,5".
      std::string entries = ",,";
      entries.insert(static_cast<std::size_t>(ChannelOf(slider)), std::to_string(value));
      const Options options = ParseOptions({option, entries, "--table"});
      // Every other slider must stay unset, so a value that leaks into a neighbour fails.
      Values expected{};
      expected[static_cast<std::size_t>(slider)] = value;
      EXPECT_EQ(options.sliders.values, expected);
      // Of the four values only minimum and maximum are inside; minimum - 1 and maximum + 1 must
      // throw.
      const bool inside = value >= range.minimum && value <= range.maximum;
      try {
        CheckSliderRanges(options.sliders, module.declaration());
        EXPECT_TRUE(inside) << "accepted";
      } catch (const UsageError& error) {
        EXPECT_FALSE(inside) << error.what();
        EXPECT_EQ(std::string(error.what()), name + ": " + std::to_string(value) + " is outside the module's range " +
                                                 std::to_string(range.minimum) + ".." + std::to_string(range.maximum));
        // The code and parameters every entry (the page's routes too) sends.
        EXPECT_EQ(error.code(), "slider_out_of_range");
        // The params give the slider's key and index, the declared range and the value refused,
        // besides the text.
        EXPECT_EQ(error.params(), (ErrorParams{{"slider", std::string(kSliderKeys.of[slider].text)},
                                               {"index", slider},
                                               {"min", range.minimum},
                                               {"max", range.maximum},
                                               {"value", value}}));
      }
    }
  }
}

// A value for a slider the declaration does not state (a module of fewer
// sliders, a table without ranges) is refused with its own code, whatever
// the value.
TEST(SliderRanges, ASliderTheModuleDoesNotDeclareHasItsOwnCode) {
  // A declaration of two sliders with levels-like ranges 2..256; no_ranges states nine sliders but
  // leaves its minimum and maximum arrays unset.
  const std::int32_t minimums[2] = {2, 2};
  const std::int32_t maximums[2] = {256, 256};
  FilterTable two{};
  two.slider_count = 2;
  two.slider_minimums = minimums;
  two.slider_maximums = maximums;
  FilterTable no_ranges{};
  no_ranges.slider_count = kSliderCount;
  struct Case {
    const char* name;
    // A reference is enough: two and no_ranges outlive the loop over the braced list of cases.
    const FilterTable& declaration;
    int slider;
    std::int32_t value;
    const char* code; // "": accepted
  };
  // Slider 1 is declared, so 256 passes and 257 is out of range; slider 2 is past the count of
  // two; under no_ranges even slider 0 is unknown, whatever its value.
  for (const Case& c :
       {Case{"declared", two, 1, 256, ""}, Case{"declared, above", two, 1, 257, "slider_out_of_range"},
        Case{"past the count", two, 2, 5, "no_such_slider"}, Case{"no ranges", no_ranges, 0, 5, "no_such_slider"}}) {
    SCOPED_TRACE(c.name);
    try {
      CheckSlider(c.declaration, c.slider, c.value);
      EXPECT_STREQ(c.code, "");
    } catch (const UsageError& error) {
      EXPECT_EQ(error.code(), c.code) << error.what();
      // Only a no_such_slider refusal has its text and params checked here; they hold the slider's
      // key and index and, unlike the out-of-range refusal, no range or value.
      if (error.code() == "no_such_slider") {
        EXPECT_EQ(std::string(error.what()),
                  "--" + std::string(kSliderKeys.of[c.slider].text) + ": the module declares no such slider");
        EXPECT_EQ(error.params(),
                  (ErrorParams{{"slider", std::string(kSliderKeys.of[c.slider].text)}, {"index", c.slider}}));
      }
    }
  }
}

} // namespace
} // namespace kestrune
