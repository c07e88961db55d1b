// The built kestrune-preview run as a user runs it, in a temporary folder:
// golden pictures, the raw pipe, batches, and every refusal.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "host/slider_layout.h"
#include "kestrune_version.h"
#include "picture/metadata.h"
#include "picture/picture_io.h"
#include "picture/png_io.h"
#include "preview/cli/options.h"
#include "preview/common/curves.h"
#include "preview_support.h"
#include "test_support.h"

extern char** environ;

namespace kestrune {

using picture::DecodePicture;
using picture::MakeImage;
using picture::ReadPng;
namespace {

using namespace preview;

using Args = std::vector<std::string>;
using testing::TempDir;
using testing::WithAlpha;

struct ToolRun {
  int status; // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peak_kb; // largest resident set
};

// How a run is confined: its address space and file sizes (0: as this
// process's), and whether it runs as another user (nobody), which only root
// can arrange.
// The address space the tool's shared libraries map before any work, which
// no input changes: FFmpeg's libraries, for videos, bring their codecs'
// libraries (about 170 MB of mappings on Debian 12). An address-space limit
// of a run counts above it.
constexpr rlim_t kLibraryAddressSpaceMb = 192;

struct RunAs {
  rlim_t address_space_mb = 0; // above kLibraryAddressSpaceMb
  rlim_t file_size_bytes = 0;
  bool other_user = false;
};
constexpr uid_t kNobody = 65534;

class PreviewTool : public ::testing::Test {
 protected:
  // Runs the tool in work_ with `input` on stdin.
  ToolRun Tool(const Args& args, const std::string& input = "", const RunAs& as = {}) {
    return Wait(Start(KESTRUNE_PREVIEW_PATH, args, input, {}, as));
  }

  // Runs `program` in work_ with `input` on stdin.
  ToolRun Spawn(const std::string& program, const Args& args, const std::string& input = "") {
    return Wait(Start(program, args, input));
  }

  // Starts `program` in work_ with `input` on stdin, `environment` added to
  // this process's, and the limits and user of `as`.
  pid_t Start(const std::string& program, const Args& args, const std::string& input = "",
              const std::vector<std::string>& environment = {}, const RunAs& as = {}) {
    testing::WriteBytes(io_ / "stdin", input);
    // Everything the child uses is made before fork: between fork and exec
    // it makes only system calls.
    const std::string in = io_ / "stdin";
    const std::string out = io_ / "stdout";
    const std::string err = io_ / "stderr";
    const std::string folder = work_.path().string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot run " + program);
    if (pid == 0) {
      const int fds[3] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                          open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
      for (int target = 0; target < 3; ++target) {
        if (fds[target] < 0 || dup2(fds[target], target) < 0) _exit(126);
      }
      if (chdir(folder.c_str()) != 0) _exit(126);
      if (as.address_space_mb > 0) {
        const rlim_t bytes = (as.address_space_mb + kLibraryAddressSpaceMb) << 20;
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
      }
      if (as.file_size_bytes > 0) {
        const rlimit limit{as.file_size_bytes, as.file_size_bytes};
        signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      }
      if (as.other_user && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                            setresuid(kNobody, kNobody, kNobody) != 0)) {
        _exit(126);
      }
      execve(program.c_str(), argv.data(), env.data());
      _exit(127);
    }
    return pid;
  }

  // Starts the tool with descriptors 0-2 as `actions` leaves them and
  // SIGPIPE at its default action, whatever this process does with it.
  pid_t SpawnTool(const Args& args, const posix_spawn_file_actions_t& actions) {
    const std::string program = KESTRUNE_PREVIEW_PATH;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("cannot run " + program);
    return pid;
  }

  // The exit status of `pid` (128 + N when signal N ended it), waited for
  // until it ends, or -1 when it is still running after `bound` (then it
  // is killed). Not a speed check: the bound is far above what any run
  // needs, so that a run that never ends fails the test instead of hanging
  // it.
  static int WaitAtMost(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(60)) {
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  ToolRun Wait(pid_t pid) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), testing::ReadBytes(io_ / "stdout"),
            testing::ReadBytes(io_ / "stderr"), usage.ru_maxrss};
  }

 public:
  std::string Path(const std::string& name) const { return work_ / name; }

 protected:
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

// The built tool, every slider at each bound of its declared range and one
// past it: min - 1 and max + 1 end with status 2 before any output, naming
// the option, channel and range; two runs with every slider at one of its
// ends (alternating, so that a value landing in another slider shows)
// describe exactly those settings.
TEST_F(PreviewTool, EverySliderPassesItsBoundsAndRefusesOnePastThem) {
  for (int slider = 0; slider < kSliderCount; ++slider) {
    const SliderRange range = SliderRangeOf(slider);
    const std::string option = std::string("--") + kGroupKeys[GroupOf(slider)];
    for (const std::int32_t value : {range.minimum - 1, range.maximum + 1}) {
      std::string entries = ",,";
      entries.insert(static_cast<std::size_t>(ChannelOf(slider)), std::to_string(value));
      const ToolRun run = Tool({option, entries, "--table"});
      EXPECT_EQ(run.status, 2) << option << " " << entries;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.rfind("kestrune-preview: " + option + " " + kChannelKeys[ChannelOf(slider)] + ": " +
                                  std::to_string(value) + " is outside the module's range " +
                                  std::to_string(range.minimum) + ".." + std::to_string(range.maximum) + "\n",
                              0),
                0u)
          << run.err;
    }
  }
  for (const int first_at_maximum : {0, 1}) {
    Args args;
    std::string settings;
    for (int group = 0; group < kGroupCount; ++group) {
      std::string entries;
      for (int channel = 0; channel < kChannelCount; ++channel) {
        const int slider = SliderIndex(group, channel);
        const SliderRange range = SliderRangeOf(slider);
        entries += std::string(channel > 0 ? "," : "") +
                   std::to_string((slider + first_at_maximum) % 2 == 1 ? range.maximum : range.minimum);
      }
      args.insert(args.end(), {std::string("--") + kGroupKeys[group], entries});
      settings += std::string(group > 0 ? "  " : "") + kGroupKeys[group] + " " + entries;
    }
    args.push_back("--table");
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("kestrune-preview: " + settings + "  palette ", 0), 0u) << run.err;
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

// A raw pipe whose output's reader goes while its input stays silent stops
// at once, as a write to the closed pipe does (status 1, "Broken pipe"),
// having written whole frames only.
TEST_F(PreviewTool, RawStopsWhenItsOutputClosesWhateverItsInputDoes) {
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, (io_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = SpawnTool({"--levels", "256", "--raw", "4x2"}, actions);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);

  const std::string frame(24, '\x40');
  ASSERT_EQ(write(in_pipe[1], frame.data(), frame.size()), 24);
  std::string out(24, '\0');
  for (std::size_t got = 0; got < out.size();) {
    const ssize_t n = read(out_pipe[0], out.data() + got, out.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(out, frame);
  close(out_pipe[0]); // the reader goes; the input stays open and silent

  const int status = WaitAtMost(pid);
  close(in_pipe[1]);
  ASSERT_NE(status, -1) << "the raw pipe waited for its input after its output closed";
  EXPECT_EQ(status, 1);
  const std::string err = testing::ReadBytes(io_ / "stderr");
  EXPECT_NE(err.find("kestrune-preview: stdout: cannot write: Broken pipe\n"), std::string::npos) << err;
}

struct ClosedStreamsCase {
  std::string name;
  std::set<int> closed; // of descriptors 0-2, those the tool starts without
  std::string input;    // stdin's bytes, when it is open
  std::string message;  // on stderr, when it is open
};

class PreviewToolClosedStreams : public PreviewTool, public ::testing::WithParamInterface<ClosedStreamsCase> {};

// The raw pipe started with standard descriptors closed ends with the
// fault of reading a closed stdin or writing a closed stdout, as when
// nothing else has their numbers: a pipe or file it opens itself is never
// taken for one of them.
TEST_P(PreviewToolClosedStreams, FailsToReadOrWriteTheClosedOnes) {
  const ClosedStreamsCase& c = GetParam();
  testing::WriteBytes(io_ / "stdin", c.input);
  const std::string paths[3] = {io_ / "stdin", io_ / "stdout", io_ / "stderr"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (c.closed.contains(fd)) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, paths[fd].c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT, 0644);
    }
  }
  const pid_t pid = SpawnTool({"--levels", "256", "--raw", "4x4"}, actions);
  posix_spawn_file_actions_destroy(&actions);
  const int status = WaitAtMost(pid);
  ASSERT_NE(status, -1) << "the raw pipe did not end";
  EXPECT_EQ(status, 1);
  if (!c.closed.contains(1)) {
    EXPECT_EQ(testing::ReadBytes(io_ / "stdout"), "");
  }
  if (!c.closed.contains(2)) {
    const std::string err = testing::ReadBytes(io_ / "stderr");
    EXPECT_NE(err.find("kestrune-preview: " + c.message + "\n"), std::string::npos) << err;
  }
}

const std::string kRawFrame4x4(4 * 4 * 3, '\x40');

INSTANTIATE_TEST_SUITE_P(
    Raw, PreviewToolClosedStreams,
    ::testing::Values(ClosedStreamsCase{"Stdin", {0}, "", "stdin: cannot read: Bad file descriptor"},
                      ClosedStreamsCase{"Stdout", {1}, kRawFrame4x4, "stdout: cannot write: Bad file descriptor"},
                      ClosedStreamsCase{"StdinAndStdout", {0, 1}, "", "stdin: cannot read: Bad file descriptor"},
                      ClosedStreamsCase{"All", {0, 1, 2}, "", ""}),
    testing::CaseName());

// A raw pipe whose output's reader goes while a frame is being written into
// the pipe reports the write's fault (EPIPE) and ends with status 1 rather
// than being ended by SIGPIPE: the frame is larger than the pipe holds, so
// once its first bytes are in the pipe the tool is writing the rest.
TEST_F(PreviewTool, RawReportsAWriteIntoAPipeWithoutReader) {
  constexpr RawSize kSize{2048, 1024};
  const std::size_t frame_bytes = std::size_t{kSize.width} * kSize.height * 3;
  testing::WriteBytes(io_ / "stdin", std::string(frame_bytes, '\x40'));
  int out_pipe[2];
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (io_ / "stdin").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, (io_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = SpawnTool(
      {"--levels", "256", "--raw", std::to_string(kSize.width) + "x" + std::to_string(kSize.height)}, actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);

  // Until the first bytes are in the pipe; the bound only fails a tool that
  // never writes.
  int queued = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ioctl(out_pipe[0], FIONREAD, &queued) == 0 && queued == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int pipe_bytes = fcntl(out_pipe[0], F_GETPIPE_SZ);
  close(out_pipe[0]);
  const int status = WaitAtMost(pid);
  EXPECT_GT(queued, 0);
  EXPECT_LT(static_cast<std::size_t>(pipe_bytes), frame_bytes);
  EXPECT_EQ(status, 1) << "128 + " << SIGPIPE << " is SIGPIPE";
  const std::string err = testing::ReadBytes(io_ / "stderr");
  EXPECT_NE(err.find("kestrune-preview: stdout: cannot write: Broken pipe\n"), std::string::npos) << err;
}

// Bytes after a JPEG's picture are not read: four small JPEGs each followed
// by 1 GiB (sparse, so the test costs no disk) filter in little memory and
// address space, as the pictures alone do.
TEST_F(PreviewTool, BytesAfterAPictureCostNoMemory) {
  const RgbImage chart = testing::SmallChart();
  const std::string jpeg = testing::EncodeJpeg(chart);
  Args args;
  for (int i = 0; i < 4; ++i) {
    args.push_back("trailing" + std::to_string(i) + ".jpg");
    testing::WriteBytes(Path(args.back()), jpeg);
    std::filesystem::resize_file(Path(args.back()), jpeg.size() + (std::uintmax_t{1} << 30));
  }
  testing::WriteBytes(Path("alone.jpg"), jpeg);
  args.insert(args.end(), {"alone.jpg", "-o", "out"});
  RunAs as;
#if !KESTRUNE_SANITIZED
  as.address_space_mb = 256;
#endif
  const ToolRun run = Tool(args, "", as);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(run.peak_kb, 64 * 1024 * KESTRUNE_MEMORY_ALLOWANCE) << "peak KB";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(testing::MaxSampleDifference(Load("out/trailing" + std::to_string(i) + ".png"), Load("out/alone.png")),
              0);
  }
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
  EXPECT_NE(run.err.find("kestrune-preview: bad.png: not a PNG or JPEG file\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kestrune-preview: 1 of 2 pictures failed\n"), std::string::npos) << run.err;
  std::set<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(Path("out"))) {
    written.insert(entry.path().filename().string());
  }
  EXPECT_EQ(written, (std::set<std::string>{"good.png"}));
}

bool IsPng(const std::string& bytes) { return bytes.starts_with(testing::kPngSignature); }
bool IsJpeg(const std::string& bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

struct FormatCase {
  std::string name;
  Args args;                                       // run in a folder holding in.png and alpha.png
  std::vector<std::pair<std::string, bool>> files; // each output and whether it is a JPEG (else a PNG)
  std::string note = {};                           // a line of stderr, when there must be one
};

class PreviewToolFormat : public PreviewTool, public ::testing::WithParamInterface<FormatCase> {};

// Outputs are what their names say: .jpg and .jpeg (any case) are JPEGs
// whose colours stay near the PNG's, .png and names without an extension
// are PNGs unless --format says otherwise, and a folder's pictures take
// --format's extension. JPEGs keep the colour at full resolution (4:4:4)
// and take --quality; alpha into a JPEG is dropped with a note.
TEST_P(PreviewToolFormat, WritesWhatTheNameSays) {
  const FormatCase& c = GetParam();
  const RgbImage chart = testing::SmallChart();
  Save("in.png", chart);
  Save("alpha.png", WithAlpha(chart));
  const ToolRun run = Tool(c.args);
  ASSERT_EQ(run.status, 0) << run.err;
  if (c.note.empty()) {
    EXPECT_EQ(run.err.find("alpha"), std::string::npos) << run.err;
  } else {
    EXPECT_NE(run.err.find(c.note + "\n"), std::string::npos) << run.err;
  }
  ASSERT_EQ(Tool({"--levels", "4", "in.png", "-o", "reference.png"}).status, 0);
  const RgbImage reference = Load("reference.png");
  for (const auto& [name, jpeg] : c.files) {
    const std::string bytes = name == "-" ? run.out : testing::ReadBytes(Path(name));
    ASSERT_TRUE(jpeg ? IsJpeg(bytes) : IsPng(bytes)) << name;
    const RgbImage picture = DecodePicture(testing::Bytes(bytes), name);
    EXPECT_FALSE(jpeg && picture.has_alpha) << name;
    RgbImage colours = picture;
    if (picture.has_alpha) colours = testing::WithoutAlpha(picture);
    if (jpeg) {
      // Quality 75 and 90 keep the small chart (all edges) within a few
      // levels on average (2 and 4); another picture differs by tens.
      EXPECT_LT(testing::MeanSampleDifference(colours, reference), 6.0) << name;
    } else {
      EXPECT_EQ(testing::MaxSampleDifference(colours, reference), 0) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PreviewToolFormat,
    ::testing::Values(
        FormatCase{"Png", {"--levels", "4", "in.png", "-o", "out.png"}, {{"out.png", false}}},
        FormatCase{"Jpg", {"--levels", "4", "in.png", "-o", "out.jpg"}, {{"out.jpg", true}}},
        FormatCase{"JpegUpperCase", {"--levels", "4", "in.png", "-o", "OUT.JPEG"}, {{"OUT.JPEG", true}}},
        FormatCase{"QualityGiven", {"--levels", "4", "--quality", "75", "in.png", "-o", "q.jpg"}, {{"q.jpg", true}}},
        FormatCase{"NoExtensionIsPng", {"--levels", "4", "in.png", "-o", "out"}, {{"out", false}}},
        FormatCase{"StdoutAsJpeg", {"--levels", "4", "--format", "jpeg", "in.png", "-o", "-"}, {{"-", true}}},
        FormatCase{"FolderKeepsPng",
                   {"--levels", "4", "in.png", "alpha.png", "-o", "out"},
                   {{"out/in.png", false}, {"out/alpha.png", false}}},
        FormatCase{"FolderAsJpeg",
                   {"--levels", "4", "--format", "jpeg", "in.png", "alpha.png", "-o", "out"},
                   {{"out/in.jpg", true}, {"out/alpha.jpg", true}},
                   "kestrune-preview: alpha.png has alpha, which JPEG cannot hold: out/alpha.jpg keeps its colours "
                   "only"},
        FormatCase{
            "CurvesAsJpeg", {"--levels", "4", "in.png", "-o", "out.png", "--curves", "c.jpg"}, {{"out.png", false}}}),
    testing::CaseName());

// --quality sets the JPEG's quantisation, and JPEGs keep every chroma
// sample (4:4:4).
TEST_F(PreviewTool, JpegQualityAndFullChroma) {
  Save("in.png", testing::SmallChart());
  std::size_t sizes[2] = {};
  for (const int quality : {20, 100}) {
    const std::string name = "q" + std::to_string(quality) + ".jpg";
    ASSERT_EQ(Tool({"--quality", std::to_string(quality), "in.png", "-o", name}).status, 0);
    const std::string bytes = testing::ReadBytes(Path(name));
    EXPECT_EQ(testing::JpegSubsampling(bytes), TJSAMP_444) << name;
    sizes[quality == 100] = bytes.size();
  }
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_TRUE(IsJpeg(testing::ReadBytes(Path("q20.jpg"))));
}

// "-" as an input is standard input: a picture piped in filters as the file
// does, to a file or to standard output (- -o -); its faults name stdin; an
// output that is the very file standard input reads is refused.
TEST_F(PreviewTool, DashReadsStandardInput) {
  Save("in.png", testing::SmallChart());
  const std::string png = testing::ReadBytes(Path("in.png"));
  ASSERT_EQ(Tool({"--levels", "4", "in.png", "-o", "from-file.png"}).status, 0);
  const std::string expected = testing::ReadBytes(Path("from-file.png"));
  const ToolRun to_file = Tool({"--levels", "4", "-", "-o", "from-stdin.png"}, png);
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(testing::ReadBytes(Path("from-stdin.png")), expected);
  const ToolRun piped = Tool({"--levels", "4", "-", "-o", "-"}, png);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, expected);
  const ToolRun not_a_picture = Tool({"-", "-o", "out.png"}, "not a picture");
  EXPECT_EQ(not_a_picture.status, 1);
  EXPECT_NE(not_a_picture.err.find("\nkestrune-preview: stdin: not a PNG or JPEG file\n"), std::string::npos)
      << not_a_picture.err;
  const std::string stdin_file = io_ / "stdin";
  const ToolRun clash = Tool({"-", "-o", stdin_file}, png);
  EXPECT_EQ(clash.status, 2);
  EXPECT_TRUE(clash.err.starts_with("kestrune-preview: -o " + stdin_file + " would overwrite the input -\n"))
      << clash.err;
}

// A phone's photo stored sideways (EXIF orientation 6) comes out upright in
// either format, its EXIF (orientation now 1), profile and XMP kept; with
// --strip-metadata it is upright with none of them.
TEST_F(PreviewTool, PhonePhotosStandUprightWithTheirMetadataUnlessStripped) {
  RgbImage stored = testing::SmallChart();
  stored.metadata.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
  stored.metadata.icc.assign(300, 7);
  stored.metadata.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  picture::WriteJpeg(Path("phone.jpg"), stored, 95);
  for (const char* output : {"upright.jpg", "upright.png"}) {
    ASSERT_EQ(Tool({"phone.jpg", "-o", output}).status, 0) << output;
    const RgbImage upright = picture::ReadPicture(Path(output));
    EXPECT_EQ(upright.width, stored.height) << output;
    EXPECT_EQ(upright.height, stored.width) << output;
    EXPECT_EQ(picture::ExifOrientation(upright.metadata.exif), 1) << output;
    EXPECT_EQ(upright.metadata.exif.size(), stored.metadata.exif.size()) << output;
    EXPECT_EQ(upright.metadata.xmp, stored.metadata.xmp) << output;
  }
  // A JPEG keeps any profile; a PNG's iCCP only one libpng takes, which this is not.
  EXPECT_EQ(picture::ReadPicture(Path("upright.jpg")).metadata.icc, stored.metadata.icc);
  ASSERT_EQ(Tool({"--strip-metadata", "phone.jpg", "-o", "stripped.jpg"}).status, 0);
  const RgbImage stripped = picture::ReadPicture(Path("stripped.jpg"));
  EXPECT_EQ(stripped.width, stored.height);
  EXPECT_TRUE(stripped.metadata.empty());
}

// Any file name works: UTF-8 names with spaces and Japanese as inputs,
// outputs and folders, and a batch into a folder keeps each picture's own
// name.
TEST_F(PreviewTool, TakesJapaneseNamesWithSpaces) {
  const RgbImage chart = testing::SmallChart();
  const std::string photo = "\u5199\u771f \u30c6\u30b9\u30c8.jpg";    // 写真 テスト.jpg
  const std::string folder = "\u51fa\u529b \u30d5\u30a9\u30eb\u30c0"; // 出力 フォルダ
  const std::string single = "\u7d50\u679c 4\u968e\u8abf.jpg";        // 結果 4階調.jpg
  const std::string curves = "\u30ab\u30fc\u30d6 \u56f3.png";         // カーブ 図.png
  testing::WriteBytes(Path(photo), testing::EncodeJpeg(chart));
  Save("in.png", chart);

  const ToolRun batch = Tool({"--levels", "4", photo, "in.png", "-o", folder, "--curves", curves});
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_NE(batch.err.find("2 pictures into " + folder + " in "), std::string::npos) << batch.err;
  const ToolRun one = Tool({"--levels", "4", photo, "-o", single});
  ASSERT_EQ(one.status, 0) << one.err;

  std::set<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(Path(folder))) {
    written.insert(entry.path().filename().string());
  }
  EXPECT_EQ(written, (std::set<std::string>{"\u5199\u771f \u30c6\u30b9\u30c8.png", "in.png"}));
  const RgbImage from_folder = Load(folder + "/\u5199\u771f \u30c6\u30b9\u30c8.png");
  EXPECT_EQ(from_folder.width, chart.width);
  EXPECT_TRUE(IsJpeg(testing::ReadBytes(Path(single))));
  EXPECT_TRUE(IsPng(testing::ReadBytes(Path(curves))));
  const ToolRun refused = Tool({photo, "-o", "\u7d50\u679c.gif"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("-o \u7d50\u679c.gif: cannot write .gif pictures"), std::string::npos) << refused.err;
}

// Installed into a prefix (bin/, lib/kestrune/), the tool finds its module
// by its own real path, also when run through a link from elsewhere.
TEST_F(PreviewTool, InstalledToolFindsItsInstalledModule) {
  const ToolRun install = Spawn(KESTRUNE_CMAKE_COMMAND, {"--install", KESTRUNE_BINARY_DIR, "--prefix", Path("prefix")});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(Path("prefix/lib/kestrune/kestrune.so")));
  EXPECT_TRUE(std::filesystem::is_regular_file(Path("prefix/lib/frei0r-1/kestrune.so")));
  std::filesystem::create_directory(Path("elsewhere"));
  std::filesystem::create_symlink(Path("prefix/bin/kestrune-preview"), Path("elsewhere/kestrune-preview"));
  for (const std::string program : {"prefix/bin/kestrune-preview", "elsewhere/kestrune-preview"}) {
    const ToolRun help = Spawn(Path(program), {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Sliders of " + Path("prefix/lib/kestrune/kestrune.so") + ":\n"), std::string::npos)
        << program << "\n"
        << help.out;
    const ToolRun table = Spawn(Path(program), {"--levels", "3", "--table"});
    EXPECT_EQ(table.status, 0) << program << ": " << table.err;
  }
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
  for (const std::string line :
       {"  --levels R  R(\u968e\u8abf)  2..256, default 5\n", "  --levels B  B(\u968e\u8abf)  2..256, default 5\n",
        "  --gamma1 G  gamma1G  1..260, default 100\n", "  --gamma2 B  gamma2B  1..260, default 100\n",
        "  --link  RGB\u30b9\u30e9\u30a4\u30c9\u30d0\u30fc\u540c\u671f  default ticked\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
  // Where the Japanese texts are, in English.
  EXPECT_NE(run.out.find("In Japanese (\u65e5\u672c\u8a9e): the settings page (--serve) has a language switch, and "
                         "the release zip's README.txt"),
            std::string::npos)
      << run.out;
}

// --version prints the project's version (project() in CMakeLists.txt) and
// nothing else, also beside options that alone would be refused.
TEST_F(PreviewTool, VersionIsTheProjects) {
  for (const Args& args : {Args{"--version"}, Args{"--levels", "3", "--version"}}) {
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "kestrune-preview " KESTRUNE_VERSION "\n");
    EXPECT_EQ(run.err, "");
  }
}

// The README shows docs/*.png and the zip's READMEs packaging/images/*.png;
// tools/docs-pictures.sh makes them anew.
TEST_F(PreviewTool, ReadmePicturesAreUpToDate) {
  const ToolRun run = Spawn("/bin/bash", {KESTRUNE_SOURCE_DIR "/tools/docs-pictures.sh", KESTRUNE_PREVIEW_PATH,
                                          work_.path().string(), "no", Path("images")});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const std::string name : {"chart.png", "example.png", "example-curves.png"}) {
    EXPECT_EQ(testing::MaxSampleDifference(Load(name), ReadPng(KESTRUNE_SOURCE_DIR "/docs/" + name)), 0)
        << "docs/" << name << " is out of date: run tools/docs-pictures.sh";
  }
  std::set<std::string> images;
  for (const auto& entry : std::filesystem::directory_iterator(Path("images"))) {
    images.insert(entry.path().filename().string());
  }
  std::set<std::string> shipped;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRUNE_SOURCE_DIR "/packaging/images")) {
    shipped.insert(entry.path().filename().string());
  }
  EXPECT_EQ(images, shipped) << "packaging/images is out of date: run tools/docs-pictures.sh";
  for (const std::string& name : images) {
    EXPECT_EQ(
        testing::MaxSampleDifference(Load("images/" + name), ReadPng(KESTRUNE_SOURCE_DIR "/packaging/images/" + name)),
        0)
        << "packaging/images/" << name << " is out of date: run tools/docs-pictures.sh";
  }
}

struct FaultCase {
  std::string name;
  Args args;
  std::string input; // on stdin
  int status;
  std::string message;              // a line of stderr
  std::set<std::string> added = {}; // entries the run may add (an output folder)
  long peak_mb = 0;                 // when not 0: the largest resident set allowed
  RunAs as = {};                    // the run's address space (not under sanitizers), file sizes and user
};

class PreviewToolFault : public PreviewTool, public ::testing::WithParamInterface<FaultCase> {};

// Each fault: the message names the file and the fault, the status is
// non-zero, the folder holds only what it held before (no output, no
// temporary file, every file and link as it was), and hostile files cost
// little memory.
TEST_P(PreviewToolFault, NamesTheFaultAndWritesNothing) {
  const FaultCase& c = GetParam();
  Save("good.png", testing::SmallChart());
  const std::string good = testing::ReadBytes(Path("good.png"));
  testing::WriteBytes(Path("text.png"), "GIF89a, not a PNG\n");
  testing::WriteBytes(Path("truncated.png"), good.substr(0, good.size() * 2 / 3));
  testing::WriteBytes(Path("bad_filter.png"), testing::BadFilterPng());
  testing::WriteBytes(Path("oversized_chunk.png"), testing::OversizedChunkPng());
  for (const std::string name : {"huge.png", "huge1.png", "huge2.png", "huge3.png"}) {
    testing::WriteBytes(Path(name), testing::HugeClaimPng());
  }
  testing::WriteBytes(Path("wide.png"), testing::HugeClaimPng(1000001, 64, 8, 2));
  std::filesystem::create_directory(Path("folder.png"));
  std::filesystem::create_symlink("good.png", Path("good_link.png"));
  // Links to a file not there yet, one through the other and one from
  // another folder: all name elsewhere/target.png.
  std::filesystem::create_directories(Path("elsewhere"));
  std::filesystem::create_directories(Path("sub"));
  std::filesystem::create_symlink("elsewhere/target.png", Path("dangling.png"));
  std::filesystem::create_symlink("dangling.png", Path("dangling_chain.png"));
  std::filesystem::create_symlink("../elsewhere/target.png", Path("sub/dangling_up.png"));
  // Files this run may not replace: read-only, and (as another user)
  // another user's file in a sticky folder.
  testing::WriteBytes(Path("read_only.png"), "keep");
  std::filesystem::permissions(Path("read_only.png"), std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::others_read);
  std::filesystem::create_directories(Path("sticky"));
  testing::WriteBytes(Path("sticky/theirs.png"), "keep");
  std::filesystem::permissions(Path("sticky"), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  std::filesystem::permissions(Path("sticky/theirs.png"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_read | std::filesystem::perms::others_write);
  RunAs as = c.as;
  if (as.other_user) {
    if (geteuid() != 0) {
      if (c.name == "AnotherUsersFileInAStickyFolder") GTEST_SKIP() << "only root can run as another user";
      as.other_user = false; // a read-only file is refused to its owner too
    } else {
      std::filesystem::permissions(work_.path(), std::filesystem::perms::all);
    }
  }
#if KESTRUNE_SANITIZED
  as.address_space_mb = 0; // the sanitizers reserve terabytes of address space
#endif
  const std::set<std::string> before = work_.Entries();

  const ToolRun run = Tool(c.args, c.input, as);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.err.find(c.message + "\n"), std::string::npos) << run.err;
  std::set<std::string> expected = before;
  expected.insert(c.added.begin(), c.added.end());
  EXPECT_EQ(work_.Entries(), expected);
  EXPECT_EQ(testing::ReadBytes(Path("good.png")), good);
  EXPECT_TRUE(std::filesystem::is_symlink(Path("good_link.png")));
  for (const std::string kept : {"read_only.png", "sticky/theirs.png"})
    EXPECT_EQ(testing::ReadBytes(Path(kept)), "keep");
  EXPECT_TRUE(std::filesystem::is_empty(Path("elsewhere")));
  if (c.peak_mb > 0) {
    EXPECT_LT(run.peak_kb, c.peak_mb * 1024 * KESTRUNE_MEMORY_ALLOWANCE) << "peak KB";
  }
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
        FaultCase{"NotPng", {"text.png", "-o", "out.png"}, "", 1, "kestrune-preview: text.png: not a PNG or JPEG file"},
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
        FaultCase{"LevelsEmpty",
                  {"--levels", "", "--table"},
                  "",
                  2,
                  "kestrune-preview: --levels: empty value; give N or R,G,B"},
        FaultCase{"LevelsOutOfRange",
                  {"--levels", "99999999999999999999", "--table"},
                  "",
                  2,
                  "kestrune-preview: --levels: 99999999999999999999 is out of range"},
        FaultCase{
            "RawHeightMissing", {"--raw", "1920x"}, "", 2, "kestrune-preview: --raw: the height is missing in '1920x'"},
        FaultCase{"BandsAboveTheMaximum",
                  {"--bands", "2147483647", "--table"},
                  "",
                  2,
                  "kestrune-preview: --bands: 2147483647 is outside 1..65536"},
        // Every output against every input and every other output, before
        // any work: the chart is not written either.
        FaultCase{"CurvesOntoTheInput",
                  {"good.png", "--curves", "good.png", "-o", "y.png", "--chart", "chart.png"},
                  "",
                  2,
                  "kestrune-preview: --curves good.png would overwrite the input good.png"},
        FaultCase{"CurvesOntoTheOutput",
                  {"good.png", "--curves", "x.png", "-o", "x.png"},
                  "",
                  2,
                  "kestrune-preview: -o x.png and --curves x.png name the same file"},
        FaultCase{"OutputThroughALinkOntoTheInput",
                  {"good.png", "-o", "good_link.png"},
                  "",
                  2,
                  "kestrune-preview: -o good_link.png would overwrite the input good.png"},
        FaultCase{"OutputOntoTheModule",
                  {"--module", "good.png", "--curves", "./good.png"},
                  "",
                  2,
                  "kestrune-preview: --curves ./good.png would overwrite the --module good.png"},
        FaultCase{"ChartOntoTheTable",
                  {"--chart", "c.png", "--table=./c.png"},
                  "",
                  2,
                  "kestrune-preview: --table ./c.png and --chart c.png name the same file"},
        FaultCase{"ClashThroughLinksToNothingYet",
                  {"good.png", "-o", "dangling.png", "--curves", "dangling_chain.png"},
                  "",
                  2,
                  "kestrune-preview: -o dangling.png and --curves dangling_chain.png name the same file"},
        FaultCase{"ClashThroughLinksFromAnotherFolder",
                  {"good.png", "-o", "sub/dangling_up.png", "--chart", "./elsewhere/../elsewhere/target.png"},
                  "",
                  2,
                  "kestrune-preview: -o sub/dangling_up.png and --chart ./elsewhere/../elsewhere/target.png name the "
                  "same file"},
        // Faults after an output was opened: the write, then the file size
        // limit (EFBIG) on the temporary file.
        FaultCase{"FullDevice",
                  {"good.png", "-o", "/dev/full"},
                  "",
                  1,
                  "kestrune-preview: /dev/full: cannot write: No space left on device"},
        FaultCase{"FileTooLarge", // the chart's PNG is 18 KB
                  {"--chart", "out.png"},
                  "",
                  1,
                  "kestrune-preview: out.png: cannot write: File too large",
                  {},
                  0,
                  RunAs{0, 8192}},
        FaultCase{"ReadOnlyFile",
                  {"good.png", "-o", "read_only.png"},
                  "",
                  1,
                  "kestrune-preview: read_only.png: not replaced: this user may not write it (Permission denied)",
                  {},
                  0,
                  RunAs{0, 0, true}},
        FaultCase{"AnotherUsersFileInAStickyFolder",
                  {"good.png", "-o", "sticky/theirs.png"},
                  "",
                  1,
                  "kestrune-preview: sticky/theirs.png: not replaced: another user's file in a sticky folder",
                  {},
                  0,
                  RunAs{0, 0, true}},
        FaultCase{"TwoOutputsToStdout",
                  {"good.png", "-o", "-", "--table"},
                  "",
                  2,
                  "kestrune-preview: -o - and --table - name the same file"},
        // Hostile and broken files: the tool's own message, at once, in
        // little memory.
        // Hostile claims cost little resident memory and little address
        // space (256 MiB: the tool's threads and libraries).
        FaultCase{"HugeClaim",
                  {"huge.png", "-o", "out.png"},
                  "",
                  1,
                  "kestrune-preview: huge.png: picture claims 16384x16384 pixels, above the limit 67108864; "
                  "--max-pixels raises it",
                  {},
                  64,
                  RunAs{256}},
        FaultCase{"HugeClaimsAllowedInABatch",
                  {"--max-pixels", "268435456", "huge.png", "huge1.png", "huge2.png", "huge3.png", "-o", "out"},
                  "",
                  1,
                  "kestrune-preview: huge2.png: truncated PNG: the image data ends early",
                  {"out"},
                  64,
                  RunAs{256}},
        FaultCase{"OversizedChunk",
                  {"oversized_chunk.png", "-o", "out.png"},
                  "",
                  1,
                  "kestrune-preview: oversized_chunk.png: truncated PNG: the file ends early",
                  {},
                  64,
                  RunAs{256}},
        // A side above what the PNG writer takes is refused from the header,
        // however many pixels are allowed.
        FaultCase{"SideAboveTheWriters",
                  {"--max-pixels", "268435456", "wide.png", "-o", "out.png"},
                  "",
                  1,
                  "kestrune-preview: wide.png: picture claims 1000001x64 pixels, a side above 1000000, the longest a "
                  "PNG is written with",
                  {},
                  64,
                  RunAs{256}},
        FaultCase{"CorruptData",
                  {"bad_filter.png", "-o", "out.png"},
                  "",
                  1,
                  "kestrune-preview: bad_filter.png: corrupt PNG data (bad adaptive filter value)"},
        // Outputs are what their names say: a name the tool cannot write is
        // refused before any work.
        FaultCase{"OutputOfAnUnwritableType",
                  {"good.png", "-o", "out.gif", "--chart", "chart.png"},
                  "",
                  2,
                  "kestrune-preview: -o out.gif: cannot write .gif pictures; name it .png, .jpg or .jpeg"},
        FaultCase{"CurvesOfAnUnwritableType",
                  {"--curves", "curves.webp", "--levels", "3"},
                  "",
                  2,
                  "kestrune-preview: --curves curves.webp: cannot write .webp pictures; name it .png, .jpg or .jpeg"},
        FaultCase{"FormatAgainstTheName",
                  {"--format", "jpeg", "good.png", "-o", "out.png"},
                  "",
                  2,
                  "kestrune-preview: -o out.png names a PNG file, but --format asks for JPEG"},
        FaultCase{"QualityForAPng",
                  {"--quality", "80", "good.png", "-o", "out.png"},
                  "",
                  2,
                  "kestrune-preview: --quality is for JPEG output, and -o writes PNG"},
        FaultCase{"QualityOutOfRange",
                  {"--quality", "0", "good.png", "-o", "out.jpg"},
                  "",
                  2,
                  "kestrune-preview: --quality: 0 is outside 1..100"},
        FaultCase{"FormatUnknown",
                  {"--format", "gif", "good.png", "-o", "out"},
                  "",
                  2,
                  "kestrune-preview: --format: 'gif' is not png or jpeg"},
        FaultCase{"ModuleMissing",
                  {"--module", "./none.so", "--table"},
                  "",
                  1,
                  "kestrune-preview: ./none.so: cannot load module: ./none.so: cannot open shared object file: No such "
                  "file or directory"}),
    testing::CaseName());

// Feeds `bytes` into the FIFO at `path` to the first reader that opens it;
// readers that open it later find it at its end. Stops when dropped.
class FifoFeeder {
 public:
  FifoFeeder(std::string path, std::string bytes)
      : path_(std::move(path)), bytes_(std::move(bytes)), thread_([this] { Feed(); }) {}
  ~FifoFeeder() {
    stop_ = true;
    thread_.join();
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

 private:
  void Feed() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr); // a reader that leaves early: EPIPE, not a signal
    bool fed = false;
    while (!stop_) {
      // Without a reader this fails at once (ENXIO) rather than waiting.
      const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      fcntl(fd, F_SETFL, 0);
      for (std::size_t at = 0; !fed && at < bytes_.size();) {
        const ssize_t wrote = write(fd, bytes_.data() + at, bytes_.size() - at);
        if (wrote <= 0) break;
        at += static_cast<std::size_t>(wrote);
      }
      fed = true;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string path_;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A FIFO no program writes to, given as a picture or as a video's input,
// ends the run with the fault named once the step deadline passes, rather
// than leaving it in open() for ever. The two runs go side by side.
TEST_F(PreviewTool, FifoWithoutWriterEndsTheRun) {
  struct FifoRun {
    std::string input;
    std::string output;
    pid_t pid = 0;
  };
  FifoRun runs[] = {{"fifo.png", "out.png"}, {"fifo.mkv", "out.mkv"}};
  for (FifoRun& run : runs) {
    ASSERT_EQ(mkfifo(Path(run.input).c_str(), 0600), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (io_ / (run.input + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    run.pid = SpawnTool({Path(run.input), "-o", Path(run.output)}, actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  for (const FifoRun& run : runs) {
    const int status = WaitAtMost(run.pid);
    EXPECT_EQ(status, 1) << run.input << " (-1: still waiting after far longer than the deadline)";
    const std::string err = testing::ReadBytes(io_ / (run.input + ".err"));
    EXPECT_NE(err.find("kestrune-preview: " + Path(run.input) + ": no program wrote to this FIFO within 20 s\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(Path(run.output))) << run.output;
  }
}

struct DestinationCase {
  std::string name;
  Args args;
  // What the folder and stdout hold afterwards.
  std::function<void(const PreviewTool&, const ToolRun&)> check;
  Args same_output_as = {}; // when given: stdout is as these arguments write it
};

class PreviewToolDestination : public PreviewTool, public ::testing::WithParamInterface<DestinationCase> {};

// Outputs go where their paths lead: standard output for -, through devices
// and links to them, to the target of a link to a file (the link stays).
// Nothing else in the folder changes and no temporary file stays. Inputs are
// read once: a FIFO (fifo.png, fed good.png's bytes, or fifo.jpg, fed
// good.jpg's) gives the same picture as the file.
TEST_P(PreviewToolDestination, WritesThroughThePath) {
  const DestinationCase& c = GetParam();
  Save("good.png", testing::SmallChart());
  testing::WriteBytes(Path("good.jpg"), testing::EncodeJpeg(testing::SmallChart()));
  ASSERT_EQ(mkfifo(Path("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("fifo.jpg").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", Path("null"));
  std::filesystem::create_symlink("/proc/self/fd/1", Path("stdout"));
  testing::WriteBytes(Path("real.png"), "keep");
  std::filesystem::create_symlink("real.png", Path("link.png"));
  std::filesystem::create_directory(Path("elsewhere"));
  std::filesystem::create_symlink("elsewhere/target.png", Path("dangling.png"));
  const std::set<std::string> before = work_.Entries();

  const std::string fifo = std::find(c.args.begin(), c.args.end(), "fifo.jpg") != c.args.end() ? "jpg" : "png";
  const ToolRun run = [&] {
    const FifoFeeder feeder(Path("fifo." + fifo), testing::ReadBytes(Path("good." + fifo)));
    return Tool(c.args);
  }();
  ASSERT_EQ(run.status, 0) << run.err;
  for (const std::string link : {"null", "stdout", "link.png", "dangling.png"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(Path(link))) << link;
  }
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  std::set<std::string> after = work_.Entries();
  after.erase("out.csv");
  EXPECT_EQ(after, before);
  c.check(*this, run);
  if (!c.same_output_as.empty()) {
    EXPECT_TRUE(run.out == Tool(c.same_output_as).out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PreviewToolDestination,
    ::testing::Values(
        DestinationCase{"Dash",
                        {"good.png", "-o", "-"},
                        [](const PreviewTool&, const ToolRun& run) { EXPECT_TRUE(IsPng(run.out)); }},
        DestinationCase{"LinkToStdout",
                        {"good.png", "-o", "stdout"},
                        [](const PreviewTool&, const ToolRun& run) { EXPECT_TRUE(IsPng(run.out)); }},
        DestinationCase{"LinkToADevice", {"good.png", "-o", "null", "--curves", "null"}, [](auto&, auto&) {}},
        DestinationCase{"Device", {"good.png", "-o", "/dev/null"}, [](auto&, auto&) {}},
        DestinationCase{"LinkToAFile",
                        {"good.png", "-o", "link.png"},
                        [](const PreviewTool& tool, const ToolRun&) {
                          EXPECT_TRUE(IsPng(testing::ReadBytes(tool.Path("real.png"))));
                        }},
        DestinationCase{"DanglingLink",
                        {"good.png", "-o", "dangling.png"},
                        [](const PreviewTool& tool, const ToolRun&) {
                          EXPECT_TRUE(IsPng(testing::ReadBytes(tool.Path("elsewhere/target.png"))));
                          EXPECT_EQ(std::filesystem::directory_iterator(tool.Path("elsewhere"))->path().filename(),
                                    "target.png");
                        }},
        DestinationCase{"FifoInput",
                        {"fifo.png", "-o", "-"},
                        [](const PreviewTool&, const ToolRun& run) { EXPECT_TRUE(IsPng(run.out)); },
                        {"good.png", "-o", "-"}},
        DestinationCase{"FifoJpegInput",
                        {"fifo.jpg", "-o", "-"},
                        [](const PreviewTool&, const ToolRun& run) { EXPECT_TRUE(IsPng(run.out)); },
                        {"good.jpg", "-o", "-"}},
        DestinationCase{"TableToAFile",
                        {"--table=out.csv", "--levels", "256"},
                        [](const PreviewTool& tool, const ToolRun& run) {
                          EXPECT_EQ(run.out, "");
                          EXPECT_TRUE(
                              testing::ReadBytes(tool.Path("out.csv")).starts_with("input,red,green,blue\n0,0,0,0\n"));
                        }}),
    testing::CaseName());

struct SignalCase {
  std::string name;
  int signal_number;
  bool named_temporaries; // as on a file system without O_TMPFILE
};

class PreviewToolSignal : public PreviewTool, public ::testing::WithParamInterface<SignalCase> {};

// A batch ended by a signal leaves no temporary file, named or anonymous, and
// ends by that signal (128 + signal).
TEST_P(PreviewToolSignal, LeavesNoTemporaryFiles) {
  const SignalCase& c = GetParam();
  const RgbImage chart = MakeChart(1024, 768);
  Args args;
  for (int i = 0; i < 24; ++i) {
    args.push_back("in" + std::to_string(i) + ".png");
    if (i == 0)
      Save(args.back(), chart);
    else
      std::filesystem::copy_file(Path("in0.png"), Path(args.back()));
  }
  args.insert(args.end(), {"-o", "out"});
  const pid_t pid =
      Start(KESTRUNE_PREVIEW_PATH, args, "", {c.named_temporaries ? "KESTRUNE_PREVIEW_NAMED_TEMPORARY=1" : "X=1"});

  // Interrupt while a picture is being written: a named temporary file
  // exists, or (anonymous ones being invisible) the first output has appeared.
  const auto writing = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Path("out"), error)) {
      const std::string name = entry.path().filename().string();
      if (c.named_temporaries ? name.find(".tmp-") != std::string::npos : !name.starts_with(".")) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!writing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, c.signal_number);
  const ToolRun run = Wait(pid);
  EXPECT_EQ(run.status, 128 + c.signal_number) << run.err;
  for (const auto& entry : std::filesystem::directory_iterator(Path("out"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, PreviewToolSignal,
                         ::testing::Values(SignalCase{"InterruptNamed", SIGINT, true},
                                           SignalCase{"TerminateNamed", SIGTERM, true},
                                           SignalCase{"HangUpNamed", SIGHUP, true},
                                           SignalCase{"TerminateAnonymous", SIGTERM, false}),
                         testing::CaseName());

// A clip whose frames claim more memory than a run may take (the Memory
// rule of video/video_filter.h: the frames in flight, the decoder's and
// the encoder's frames) is refused before decoding, in little memory; the
// 2-frame 8192x8192 clip alone made libx264's look-ahead and the decoder's
// references take over 2 GiB. The clips are real, flat and tiny on disk.
struct MemoryClaimCase {
  std::string name;
  std::string size;   // the clip's frames, WxH
  std::string clip;   // its file: .mp4, or a raw H.264 stream
  std::string output; // the run's output
  Args more;          // further options
  std::string limit;  // the limit the refusal names, in MiB
};

class PreviewToolMemoryClaim : public PreviewTool, public ::testing::WithParamInterface<MemoryClaimCase> {};

TEST_P(PreviewToolMemoryClaim, IsRefusedBeforeDecoding) {
  const MemoryClaimCase& c = GetParam();
  if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  const std::string make =
      "cd '" + Path("") + "' && ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=gray:s=" + c.size +
      ":r=25 -frames:v 2 -c:v libx264 -preset ultrafast -tune zerolatency -threads 1 '" + c.clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  Args args = {c.clip, "-o", c.output};
  args.insert(args.end(), c.more.begin(), c.more.end());

  // Not a speed check: the bound only turns a run that decodes and encodes
  // the clip after all into a failure rather than a long wait.
  const pid_t pid = Start(KESTRUNE_PREVIEW_PATH, args);
  int status = 0;
  rusage usage{};
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((ended = wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
    FAIL() << "still running after 120 s";
  }
  const std::string err = testing::ReadBytes(io_ / "stderr");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << err;
  EXPECT_NE(err.find(c.clip + ": frames of " + c.size + " need about "), std::string::npos) << err;
  EXPECT_NE(
      err.find(" MiB to filter and encode, above the limit of " + c.limit + " MiB (--max-memory MiB raises it)\n"),
      std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(Path(c.output)));
#if !KESTRUNE_SANITIZED
  EXPECT_LT(usage.ru_maxrss, 2048L * 1024 * KESTRUNE_MEMORY_ALLOWANCE) << "peak KB";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Claims, PreviewToolMemoryClaim,
    ::testing::Values(
        MemoryClaimCase{"Mp4At8192", "8192x8192", "claim.mp4", "out.mp4", {}, "8192"},
        MemoryClaimCase{"RawH264At7168", "7168x7168", "claim.h264", "out.mp4", {}, "8192"},
        MemoryClaimCase{"LosslessAt8192", "8192x8192", "claim.mp4", "out.mkv", {"--codec", "ffv1"}, "8192"},
        MemoryClaimCase{"SmallUnderALowerLimit", "64x64", "small.mp4", "out.mp4", {"--max-memory", "1"}, "1"}),
    testing::CaseName());

} // namespace
} // namespace kestrune
