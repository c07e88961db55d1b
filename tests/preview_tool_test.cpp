// The built kestrune-preview run as a user runs it, in a temporary folder:
// golden pictures, the raw pipe, batches, and every refusal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "preview_support.h"
#include "test_support.h"
#include "tools/preview/curves.h"
#include "tools/preview/png_io.h"

extern char** environ;

namespace kestrune {
namespace {

using namespace preview;

using Args = std::vector<std::string>;
using testing::TempDir;

struct ToolRun {
  int status; // exit status, or 128 + signal
  std::string out;
  std::string err;
};

class PreviewTool : public ::testing::Test {
 protected:
  // Runs the tool in work_ with `input` on stdin.
  ToolRun Tool(const Args& args, const std::string& input = "") { return Spawn(KESTRUNE_PREVIEW_PATH, args, input); }

  // Runs `program` in work_ with `input` on stdin.
  ToolRun Spawn(const std::string& program, const Args& args, const std::string& input = "") {
    testing::WriteBytes(io_ / "stdin", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (io_ / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (io_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (io_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work_.path().c_str());
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " + program);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), testing::ReadBytes(io_ / "stdout"),
            testing::ReadBytes(io_ / "stderr")};
  }

  std::string Path(const std::string& name) const { return work_ / name; }
  void Save(const std::string& name, const RgbImage& image) const { WritePng(Path(name), image); }
  RgbImage Load(const std::string& name) const { return ReadPng(Path(name)); }

  TempDir work_;
  TempDir io_;
};

RgbImage Mirrored(const RgbImage& image) {
  RgbImage mirror = image;
  for (std::int32_t row = 0; row < image.height; ++row) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      std::copy_n(image.at(image.width - 1 - x, row), image.channels(), mirror.at(x, row));
    }
  }
  return mirror;
}

RgbImage WithAlpha(const RgbImage& image) {
  RgbImage rgba = MakeImage(image.width, image.height, true);
  for (std::size_t i = 0; i < image.pixel_count(); ++i) {
    std::copy_n(&image.pixels[3 * i], 3, &rgba.pixels[4 * i]);
    rgba.pixels[4 * i + 3] = static_cast<std::uint8_t>(255 - i % 256);
  }
  return rgba;
}

// With levels 256 and both gammas 100 the table is the identity, and the
// round trip RGB -> YCbCr -> module -> YCbCr -> RGB loses nothing: the
// largest error is 0, for colour, alpha and grey alike.
TEST_F(PreviewTool, IdentitySettingsReturnEveryPictureUnchanged) {
  const RgbImage chart = testing::SmallChart();
  Save("chart.png", chart);
  Save("chart_alpha.png", WithAlpha(chart));
  for (const std::string name : {"chart", "chart_alpha"}) {
    const ToolRun run = Tool({"--levels", "256", name + ".png", "-o", name + "_out.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "kestrune-preview: levels 256,256,256  gamma1 100,100,100  gamma2 100,100,100  palette 16777216 colours "
              "(256 x 256 x 256)\n");
    EXPECT_EQ(testing::MaxSampleDifference(Load(name + ".png"), Load(name + "_out.png")), 0) << name;
  }
}

// Levels 2 keep 0 for inputs 0..127 and 255 for 128..255 in each channel:
// the chart becomes the eight corners of the colour cube, all of them.
TEST_F(PreviewTool, LevelsTwoGiveTheEightCornerColours) {
  const RgbImage chart = testing::SmallChart();
  Save("chart.png", chart);
  const ToolRun run = Tool({"--levels", "2", "chart.png", "-o", "two.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("palette 8 colours (2 x 2 x 2)"), std::string::npos) << run.err;
  const RgbImage two = Load("two.png");
  std::set<std::array<int, 3>> colours;
  for (std::size_t i = 0; i < chart.pixel_count(); ++i) {
    std::array<int, 3> colour{};
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t at = 3 * i + c;
      ASSERT_EQ(two.pixels[at], chart.pixels[at] >= 128 ? 255 : 0) << "pixel " << i << " channel " << c;
      colour[c] = two.pixels[at];
    }
    colours.insert(colour);
  }
  EXPECT_EQ(colours.size(), 8u);
}

// The palette is levels R x G x B after the module has had its say on
// linked sliders.
TEST_F(PreviewTool, NamesThePaletteSize) {
  const std::pair<Args, std::string> cases[] = {
      {{}, "palette 125 colours (5 x 5 x 5)"},
      {{"--levels", "3,4,5"}, "palette 60 colours (3 x 4 x 5)"},
      {{"--levels", ",8,"}, "levels 5,8,5  gamma1 100,100,100  gamma2 100,100,100  palette 200 colours (5 x 8 x 5)"},
      {{"--link", "--levels", ",8,"}, "levels 8,8,8  gamma1 100,100,100  gamma2 100,100,100  palette 512 colours"},
      {{"--link", "--gamma1", ",,150"}, "gamma1 150,150,150"},
  };
  for (const auto& [args, expected] : cases) {
    Args with_table = args;
    with_table.push_back("--table");
    const ToolRun run = Tool(with_table);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
  }
}

// The defaults map 0-31 to 0, 32-95 to 64, 96-159 to 128, 160-223 to 191 and
// 224-255 to 255 in every channel.
TEST_F(PreviewTool, PrintsTheLevelTableAsCsv) {
  const ToolRun run = Tool({"--table"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "input,red,green,blue");
  for (int v = 0; v < 256; ++v) {
    ASSERT_TRUE(std::getline(lines, line));
    const int out = v < 32 ? 0 : v < 96 ? 64 : v < 160 ? 128 : v < 224 ? 191 : 255;
    const std::string o = std::to_string(out);
    EXPECT_EQ(line, std::to_string(v) + "," + o + "," + o + "," + o);
  }
  EXPECT_FALSE(std::getline(lines, line));
}

// Two rgb24 frames through the pipe come out as the same two pictures filtered
// one by one.
TEST_F(PreviewTool, RawFramesMatchThePictures) {
  const RgbImage first = testing::SmallChart();
  const RgbImage second = Mirrored(first);
  Save("first.png", first);
  Save("second.png", second);
  const Args settings = {"--levels", "3,5,7", "--gamma1", "150", "--gamma2", "100,60,100"};
  std::string expected;
  for (const std::string name : {"first", "second"}) {
    Args args = settings;
    args.insert(args.end(), {name + ".png", "-o", name + "_out.png"});
    ASSERT_EQ(Tool(args).status, 0);
    const RgbImage out = Load(name + "_out.png");
    expected.append(out.pixels.begin(), out.pixels.end());
  }
  Args args = settings;
  args.insert(args.end(), {"--raw", std::to_string(first.width) + "x" + std::to_string(first.height)});
  const ToolRun run = Tool(args, std::string(first.pixels.begin(), first.pixels.end()) +
                                     std::string(second.pixels.begin(), second.pixels.end()));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == expected);
  EXPECT_NE(run.err.find("kestrune-preview: 2 frames"), std::string::npos) << run.err;
}

// The frames before a torn one are written; the torn one is not.
TEST_F(PreviewTool, RawStopsAtATornFrame) {
  const ToolRun run = Tool({"--levels", "256", "--raw", "4x2"}, std::string(24 + 10, '\x40'));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string(24, '\x40'));
  EXPECT_NE(run.err.find("stdin: frame 2 is torn: the input ends after 10 of its 24 bytes (4x2 rgb24)"),
            std::string::npos)
      << run.err;
}

TEST_F(PreviewTool, FiltersABatchIntoAFolderWithoutABarOffTheTerminal) {
  const RgbImage chart = testing::SmallChart();
  std::vector<std::string> inputs;
  for (int i = 0; i < 6; ++i) {
    inputs.push_back("in" + std::to_string(i) + ".png");
    Save(inputs.back(), i % 2 == 0 ? chart : WithAlpha(Mirrored(chart)));
  }
  Args args = {"--levels", "4", "--gamma2", "130"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"-o", "out"});
  const ToolRun batch = Tool(args);
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.err.find('\r'), std::string::npos) << batch.err;

  for (const std::string& input : inputs) {
    ASSERT_EQ(Tool({"--levels", "4", "--gamma2", "130", input, "-o", "single.png"}).status, 0);
    EXPECT_EQ(testing::MaxSampleDifference(Load("out/" + input), Load("single.png")), 0) << input;
  }
}

TEST_F(PreviewTool, ABadPictureInABatchFailsAloneAndLeavesNoOutput) {
  Save("good.png", testing::SmallChart());
  testing::WriteBytes(Path("bad.png"), "not a picture");
  const ToolRun run = Tool({"good.png", "bad.png", "-o", "out"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kestrune-preview: bad.png: not a PNG file\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kestrune-preview: 1 of 2 pictures failed\n"), std::string::npos) << run.err;
  std::set<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(Path("out"))) {
    written.insert(entry.path().filename().string());
  }
  EXPECT_EQ(written, (std::set<std::string>{"good.png"}));
}

TEST_F(PreviewTool, WritesTheChartAndTheCurves) {
  const ToolRun run = Tool({"--chart", "chart.png", "--curves", "curves.png", "--levels", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  const RgbImage chart = Load("chart.png");
  EXPECT_EQ(chart.width, 512);
  EXPECT_EQ(chart.height, 320);
  const RgbImage curves = Load("curves.png");
  EXPECT_EQ(curves.width, CurvesLayout::kWidth);
  EXPECT_EQ(curves.height, CurvesLayout::kHeight);
}

// The ranges come from the module's declaration, not from the tool's text.
TEST_F(PreviewTool, HelpListsTheModulesSliders) {
  const ToolRun run = Tool({"--help"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Usage:\n")) << run.out;
  for (const std::string line : {"  --levels R  2..256, default 5\n", "  --levels B  2..256, default 5\n",
                                 "  --gamma1 G  1..260, default 100\n", "  --gamma2 B  1..260, default 100\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
}

// The README shows docs/*.png; tools/docs-pictures.sh makes them anew.
TEST_F(PreviewTool, ReadmePicturesAreUpToDate) {
  const ToolRun run =
      Spawn("/bin/bash", {KESTRUNE_SOURCE_DIR "/tools/docs-pictures.sh", KESTRUNE_PREVIEW_PATH, work_.path().string()});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const std::string name : {"chart.png", "example.png", "example-curves.png"}) {
    EXPECT_EQ(testing::MaxSampleDifference(Load(name), ReadPng(KESTRUNE_SOURCE_DIR "/docs/" + name)), 0)
        << "docs/" << name << " is out of date: run tools/docs-pictures.sh";
  }
}

struct FaultCase {
  std::string name;
  Args args;
  std::string input; // on stdin
  int status;
  std::string message; // a line of stderr
};

class PreviewToolFault : public PreviewTool, public ::testing::WithParamInterface<FaultCase> {};

// Each fault: the message names the file and the fault, the status is
// non-zero, and the folder holds only what it held before: no output, no
// temporary file.
TEST_P(PreviewToolFault, NamesTheFaultAndWritesNothing) {
  const FaultCase& c = GetParam();
  Save("good.png", testing::SmallChart());
  const std::string good = testing::ReadBytes(Path("good.png"));
  testing::WriteBytes(Path("text.png"), "GIF89a, not a PNG\n");
  testing::WriteBytes(Path("truncated.png"), good.substr(0, good.size() * 2 / 3));
  std::filesystem::create_directory(Path("folder.png"));
  const std::set<std::string> before = work_.Entries();

  const ToolRun run = Tool(c.args, c.input);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.err.find(c.message + "\n"), std::string::npos) << run.err;
  EXPECT_EQ(work_.Entries(), before);
}

const std::string kOutOfRange = "kestrune-preview: --levels R: 300 is outside the module's range 2..256";

INSTANTIATE_TEST_SUITE_P(
    Faults, PreviewToolFault,
    ::testing::Values(
        FaultCase{"MissingFile",
                  {"missing.png", "-o", "out.png"},
                  "",
                  1,
                  "kestrune-preview: missing.png: cannot open: No such file or directory"},
        FaultCase{"Unreadable",
                  {"folder.png", "-o", "out.png"},
                  "",
                  1,
                  "kestrune-preview: folder.png: cannot read: Is a directory"},
        FaultCase{"NotPng", {"text.png", "-o", "out.png"}, "", 1, "kestrune-preview: text.png: not a PNG file"},
        FaultCase{"TruncatedPng",
                  {"truncated.png", "-o", "out.png"},
                  "",
                  1,
                  "kestrune-preview: truncated.png: truncated PNG: the file ends early"},
        FaultCase{"OutputFolderMissing",
                  {"good.png", "-o", "nowhere/out.png"},
                  "",
                  1,
                  "kestrune-preview: nowhere/out.png: cannot create: No such file or directory"},
        FaultCase{"UnknownOption",
                  {"--colour", "good.png", "-o", "out.png"},
                  "",
                  2,
                  "kestrune-preview: unknown option '--colour'"},
        FaultCase{"OutOfRange", {"--levels", "300", "good.png", "-o", "out.png"}, "", 2, kOutOfRange},
        FaultCase{"OutOfRangeBeforeAnyOutput",
                  {"--levels", "300", "--chart", "chart.png", "--curves", "c.png"},
                  "",
                  2,
                  kOutOfRange},
        FaultCase{
            "RawSizeMalformed", {"--raw", "4by2"}, "", 2, "kestrune-preview: --raw: expected WIDTHxHEIGHT, got '4by2'"},
        FaultCase{"RawShorterThanAFrame",
                  {"--raw", "4x2"},
                  "12345",
                  1,
                  "kestrune-preview: stdin: frame 1 is torn: the input ends after 5 of its 24 bytes (4x2 rgb24)"},
        FaultCase{"RawTorn",
                  {"--raw", "2x2"},
                  std::string(12 + 12 + 7, 'x'),
                  1,
                  "kestrune-preview: stdin: frame 3 is torn: the input ends after 7 of its 12 bytes (2x2 rgb24)"},
        FaultCase{"ModuleMissing",
                  {"--module", "./none.so", "--table"},
                  "",
                  1,
                  "kestrune-preview: ./none.so: cannot load module: ./none.so: cannot open shared object file: No such "
                  "file or directory"}),
    testing::CaseName());

} // namespace
} // namespace kestrune
