// kestrune-preview: runs the filter module as the host does (loaded by path,
// sliders moved through its setting-change entry, frames through its
// ProcessFrame) over PNG and JPEG pictures, one or a batch, or raw rgb24
// video; prints its level table, draws its curves, writes a colour chart,
// and serves the settings page (--serve). Parses the command line, refuses
// clashing paths before any work, and maps faults to the exit status.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "kestrune_version.h"
#include "module_runner/module_filter.h"
#include "picture/output_file.h"
#include "picture/picture_io.h"
#include "picture/png_io.h"
#include "preview/cli/batch.h"
#include "preview/cli/command_line_words.h"
#include "preview/cli/options.h"
#include "preview/cli/progress.h"
#include "preview/cli/raw_pipe.h"
#include "preview/common/chart.h"
#include "preview/common/curves.h"
#include "preview/common/settings_text.h"
#include "preview/server/server.h"
#include "video/video_filter.h"

extern "C" {
#include <libavutil/log.h>

using kestrune::Error;
using kestrune::UsageError;
using kestrune::picture::FormatOfName;

using kestrune::picture::IdentifyPath;
using kestrune::picture::OutputFile;
using kestrune::picture::PictureOutput;
using kestrune::picture::RemoveTemporaryFilesOnSignals;
using kestrune::runner::DefaultModulePath;
}

namespace {

using namespace kestrune::preview;

void PrintTable(const LevelCurves& curves, const std::string& path) {
  OutputFile out(path);
  std::fprintf(out.stream(), "input,red,green,blue\n");
  for (std::size_t v = 0; v < 256; ++v) {
    std::fprintf(out.stream(), "%zu,%d,%d,%d\n", v, curves[kestrune::kRed][v], curves[kestrune::kGreen][v],
                 curves[kestrune::kBlue][v]);
  }
  out.Commit();
}

void PrintHelp() {
  std::fputs(UsageText().c_str(), stdout);
  try {
    ModuleFilter filter(DefaultModulePath(), 1);
    std::printf("\nSliders of %s:\n%s", DefaultModulePath().c_str(), DescribeSliders(filter.declaration()).c_str());
  } catch (const Error& error) {
    std::printf("\n(cannot list the module's sliders: %s)\n", error.what());
  }
}

// --curves and --chart: the format their names say, PNG without an
// extension.
PictureOutput PictureFor(const std::string& path, const std::string& option) {
  return {FormatOfName(path, option).value_or(PictureFormat::kPng), kDefaultJpegQuality};
}

// One input filtered into a video file (-o OUT.mp4): its paths.
struct VideoJob {
  std::string input;
  std::string output;
};

// What the run filters: the pictures of a batch, or one video.
struct WorkPlan {
  BatchPlan pictures;
  std::optional<VideoJob> video;
};

// The module the run loads: --module, else the one beside the program;
// empty when the run needs none.
std::string ModulePathOf(const Options& options) {
  if (!options.needs_module()) return "";
  return options.module.empty() ? DefaultModulePath() : options.module;
}

// One input to a file whose name is a video container's is a video run.
bool IsVideoRun(const Options& options) {
  std::error_code error;
  return !options.serve && options.inputs.size() == 1 && !options.output.ends_with('/') &&
         !std::filesystem::is_directory(options.output, error) && kestrune::video::IsVideoOutputName(options.output);
}

// The video, or the batch of pictures, the inputs and -o ask for. Throws
// UsageError for picture options given to a video, for --quality without a
// JPEG output, and as PlanBatch does.
WorkPlan PlanWork(const Options& options) {
  WorkPlan plan;
  if (IsVideoRun(options)) {
    if (options.format || options.quality) {
      throw UsageError("--format and --quality are for pictures; a video takes --codec, --crf and --pix-fmt");
    }
    plan.video = VideoJob{options.inputs[0], options.output};
  } else if (!options.inputs.empty() && !options.serve) {
    plan.pictures = PlanBatch(options.inputs, options.output, options.format);
    plan.pictures.jpeg_quality = options.quality.value_or(kDefaultJpegQuality);
    plan.pictures.keep_metadata = !options.strip_metadata;
    const bool any_jpeg = std::any_of(plan.pictures.jobs.begin(), plan.pictures.jobs.end(),
                                      [](const BatchJob& job) { return job.format == PictureFormat::kJpeg; });
    if (options.quality && !any_jpeg) throw UsageError("--quality is for JPEG output, and -o writes PNG");
  }
  return plan;
}

// Every path the run reads and writes, compared before any work.
void CheckPaths(const Options& options, const WorkPlan& plan, const std::string& module_path) {
  std::vector<NamedPath> inputs;
  std::vector<NamedPath> outputs;
  if (options.needs_module()) inputs.push_back({"--module", module_path});
  for (const BatchJob& job : plan.pictures.jobs) {
    inputs.push_back({"input", job.input});
    outputs.push_back({"-o", job.output});
  }
  if (plan.video) {
    inputs.push_back({"input", plan.video->input});
    outputs.push_back({"-o", plan.video->output});
  }
  if (options.raw) outputs.push_back({"-o", options.output.empty() ? "-" : options.output});
  if (!options.curves.empty()) outputs.push_back({"--curves", options.curves});
  if (!options.table.empty()) outputs.push_back({"--table", options.table});
  if (!options.chart.empty()) outputs.push_back({"--chart", options.chart});
  RefuseClashes(inputs, outputs);
  for (const NamedPath& output : outputs) {
    if (output.option != "--table" && IdentifyPath(output.path).standard_output && IsTerminal(stdout)) {
      throw UsageError(output.option + " " + output.path +
                       " writes binary data to standard output, which is a terminal: send it to a pipe or a file");
    }
  }
}

// The video run's reports: a progress bar of frames on a terminal, notes
// above it.
class VideoReport : public kestrune::video::VideoObserver {
 public:
  void Start(std::int64_t expected_frames) override {
    progress_ = std::make_unique<Progress>(static_cast<std::size_t>(expected_frames), stderr, IsTerminal(stderr),
                                           std::chrono::milliseconds(400), " frames");
  }
  void FrameDone() override { progress_->Advance(); }
  void Note(const std::string& line) override {
    if (progress_) {
      progress_->Print("kestrune-preview: " + line);
    } else {
      std::fprintf(stderr, "kestrune-preview: %s\n", line.c_str());
    }
  }
  void Finish() {
    if (progress_) progress_->Finish();
  }

 private:
  std::unique_ptr<Progress> progress_;
};

int FilterVideoFile(ModuleFilter& filter, const Options& options, const VideoJob& job) {
  av_log_set_level(AV_LOG_FATAL); // faults come as this program's own messages
  const kestrune::video::VideoSettings settings{
      options.video.codec, options.video.crf, options.video.pix_fmt,
      options.video.max_memory_mib.value_or(kestrune::video::kDefaultMaxMemoryMiB)};
  const auto start = std::chrono::steady_clock::now();
  VideoReport report;
  kestrune::video::VideoResult result;
  try {
    result = kestrune::video::FilterVideo(filter, job.input, job.output, settings, options.limits, report);
  } catch (...) {
    report.Finish();
    throw;
  }
  report.Finish();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "kestrune-preview: %lld frames into %s in %.1f s (%.1f fps): %s\n",
               static_cast<long long>(result.frames), job.output.c_str(), elapsed.count(),
               static_cast<double>(result.frames) / std::max(elapsed.count(), 1e-9), result.summary.c_str());
  if (result.retimed > 0) {
    std::fprintf(
        stderr,
        "kestrune-preview: %lld frames had no timestamp after the one before; each got that one's plus one tick\n",
        static_cast<long long>(result.retimed));
  }
  if (result.broken_packets > 0) {
    std::fprintf(stderr, "kestrune-preview: %lld broken packets of the input were skipped\n",
                 static_cast<long long>(result.broken_packets));
  }
  return 0;
}

// Opens `address` with xdg-open where a desktop is ($DISPLAY or
// $WAYLAND_DISPLAY set), without waiting for the browser; its output is
// dropped, and a missing xdg-open leaves the printed address to be opened.
void OpenInBrowser(const std::string& address) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  // The browser starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  const int failed = posix_spawnp(&child, "xdg-open", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return;
  // xdg-open returns once the browser has the address; its exit is reaped
  // so it leaves no zombie.
  std::thread([child] {
    int status = 0;
    static_cast<void>(::waitpid(child, &status, 0));
  }).detach();
}

// The signals that end the page's server: blocked on every thread, so
// that one thread takes them with sigwait and stops the server, which then
// ends as it does (an export cancelled, its file not left behind, the
// private folder of clips removed); the process then ends by the signal.
class ServerSignals {
 public:
  ServerSignals() {
    sigemptyset(&set_);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signal_number);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~ServerSignals() {
    if (taken_ != 0) {
      std::signal(taken_, SIG_DFL);
      std::raise(taken_); // pending while blocked: delivered once unblocked
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ServerSignals(const ServerSignals&) = delete;
  ServerSignals& operator=(const ServerSignals&) = delete;

  // Waits on a thread of its own for a signal, then stops `server`.
  void StopOnSignal(PreviewServer& server) {
    std::thread([this, &server] {
      int signal_number = 0;
      if (sigwait(&set_, &signal_number) == 0) {
        taken_ = signal_number;
        server.Stop();
      }
    }).detach();
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<int> taken_{0};
};

// --serve: the settings page until the program is ended (Ctrl-C). A video
// input (a name of a video container) opens as a clip.
int Serve(const Options& options, ModuleFilter& filter) {
  av_log_set_level(AV_LOG_FATAL); // faults come as this program's own messages
  RgbImage picture;
  std::string name;
  const bool clip = !options.inputs.empty() && kestrune::video::IsVideoOutputName(options.inputs[0]);
  if (!options.inputs.empty() && !clip) {
    name = options.inputs[0];
    picture = ReadPicture(name, options.limits);
  }
  ServerSignals signals;
  const std::size_t budget_mib =
      static_cast<std::size_t>(options.video.max_memory_mib.value_or(kestrune::preview::kPageMemoryBudgetMiB));
  PreviewServer server(filter, std::move(picture), name, options.limits, kestrune::preview::kMaxUploadBytes,
                       budget_mib << 20);
  if (clip) server.OpenClip(options.inputs[0]);
  const std::int32_t port = server.Bind(options.listen, options.port);
  signals.StopOnSignal(server);
  if (!IsLoopbackAddress(options.listen)) {
    std::fprintf(stderr,
                 "kestrune-preview: warning: listening on %s: whoever on other machines has the address printed "
                 "below (it holds the page's secret, sent unencrypted) can use the page\n",
                 options.listen.c_str());
  }
  const std::string host = options.listen.find(':') != std::string::npos && !options.listen.starts_with('[')
                               ? "[" + options.listen + "]"
                               : options.listen;
  std::printf("kestrune-preview: serving the settings page at http://%s:%d/?token=%s (Ctrl-C ends)\n", host.c_str(),
              port, server.token().c_str());
  std::fflush(stdout);
  if (options.open_browser)
    OpenInBrowser(std::string("http://") + host + ":" + std::to_string(port) + "/?token=" + server.token());
  server.Run();
  return 0;
}

// The module loaded, its sliders checked against its declaration; none
// when the run needs no module.
std::unique_ptr<ModuleFilter> LoadModule(const Options& options, const std::string& module_path) {
  if (!options.needs_module()) return nullptr;
  auto filter = std::make_unique<ModuleFilter>(module_path, options.bands);
  CheckSliderRanges(options.sliders, filter->declaration());
  return filter;
}

// The settings on stderr, and the level table and curves where asked for.
void WriteLevelOutputs(ModuleFilter& filter, const Options& options) {
  const LevelCurves curves = filter.Curves();
  std::fprintf(stderr, "kestrune-preview: %s\n", DescribeSettings(filter.sliders(), curves).c_str());
  if (!options.table.empty()) PrintTable(curves, options.table);
  if (!options.curves.empty()) {
    WritePicture(options.curves, DrawCurves(curves, filter.sliders()), PictureFor(options.curves, "--curves"));
  }
}

// --raw: frames from stdin to -o (stdout when not given).
void FilterRawVideo(ModuleFilter& filter, const Options& options) {
  std::signal(SIGPIPE, SIG_IGN); // a closed stdout is reported as a write fault
  OutputFile raw_output(options.output.empty() ? "-" : options.output);
  const std::int64_t frames = FilterRawFrames(filter, *options.raw, STDIN_FILENO, fileno(raw_output.stream()));
  raw_output.Commit();
  std::fprintf(stderr, "kestrune-preview: %lld frames\n", static_cast<long long>(frames));
}

// The batch of pictures with a progress bar; returns the exit status: 1
// when any picture failed.
int FilterPictures(ModuleFilter& filter, const BatchPlan& plan, const DecodeLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  Progress progress(plan.jobs.size(), stderr, IsTerminal(stderr));
  const std::size_t failed = RunBatch(filter, plan, progress, limits);
  progress.Finish();
  if (failed > 0) {
    std::fprintf(stderr, "kestrune-preview: %zu of %zu pictures failed\n", failed, plan.jobs.size());
    return 1;
  }
  if (plan.jobs.size() > 1) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "kestrune-preview: %zu pictures into %s in %.1f s\n", plan.jobs.size(), plan.folder.c_str(),
                 elapsed.count());
  }
  return 0;
}

int Run(const Options& options) {
  // Everything that can refuse the command line does so before any output.
  const std::string module_path = ModulePathOf(options);
  const WorkPlan plan = PlanWork(options);
  CheckPaths(options, plan, module_path);
  if (options.video.given() && !plan.video) {
    throw UsageError("--codec, --crf and --pix-fmt need a video output: -o OUT.mp4 (or .mkv, .mov, .webm, ...)");
  }
  const std::unique_ptr<ModuleFilter> filter = LoadModule(options, module_path);

  if (!options.chart.empty()) WritePicture(options.chart, MakeChart(), PictureFor(options.chart, "--chart"));
  if (!filter) return 0;

  filter->Apply(options.sliders);
  if (options.serve) return Serve(options, *filter);
  WriteLevelOutputs(*filter, options);
  if (options.raw) FilterRawVideo(*filter, options);
  if (plan.video) return FilterVideoFile(*filter, options, *plan.video);
  if (!plan.pictures.jobs.empty()) return FilterPictures(*filter, plan.pictures, options.limits);
  return 0;
}

// Gives each of descriptors 0, 1 and 2 that is closed at start /dev/null,
// opened the other way round (stdin for writing, stdout and stderr for
// reading). No pipe, file or socket the program opens later can then take
// a standard stream's number (the raw pipe would read its own wake-up pipe
// as stdin), while reading a closed stdin or writing a closed stdout still
// fails with EBADF and is reported as such, not taken for empty input or
// output thrown away. False when /dev/null cannot be opened.
bool ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: `fd`, as those below it are open.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      close(opened);
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (!ReserveStandardDescriptors()) {
    std::fprintf(stderr, "kestrune-preview: a standard stream is closed and /dev/null cannot be opened in its place\n");
    return 1;
  }
  try {
    const Options options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      PrintHelp();
      return 0;
    }
    if (options.version) {
      std::printf("kestrune-preview %s\n", KESTRUNE_VERSION);
      return 0;
    }
    RemoveTemporaryFilesOnSignals();
    return Run(options);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "kestrune-preview: %s\nTry 'kestrune-preview --help'.\n", error.what());
    return 2;
  } catch (const Error& error) {
    std::fprintf(stderr, "kestrune-preview: %s\n", kestrune::preview::CommandLineWords(error).c_str());
    return 1;
  }
}
