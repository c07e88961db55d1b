#include "preview/cli/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "module_runner/usable_cpus.h"
#include "picture/output_file.h"
#include "picture/picture_io.h"
#include "picture/png_io.h"
#include "preview/cli/command_line_words.h"

namespace kestrune::preview {

using picture::DecodeLimits;
using picture::PictureReader;
using picture::PngWriter;
using picture::RgbImage;
using picture::WriteJpeg;

using picture::ExtensionOf;
using picture::FileIdentity;
using picture::FormatOfName;
using picture::IdentifyInputPath;
using picture::IdentifyPath;
using picture::NameOf;
using picture::PictureFormat;
using runner::ModuleFilter;

namespace fs = std::filesystem;

BatchPlan PlanBatch(const std::vector<std::string>& inputs, const std::string& output,
                    std::optional<PictureFormat> format) {
  BatchPlan plan;
  std::error_code error;
  const bool to_folder = inputs.size() > 1 || output.ends_with('/') || fs::is_directory(output, error);
  if (!to_folder) {
    const std::optional<PictureFormat> named = FormatOfName(output, "-o");
    if (named && format && *named != *format) {
      throw UsageError(std::string("-o ") + output + " names a " + NameOf(*named) + " file, but --format asks for " +
                       NameOf(*format));
    }
    plan.jobs.push_back({inputs[0], output, named.value_or(format.value_or(PictureFormat::kPng))});
  } else {
    plan.folder = output;
    const PictureFormat folder_format = format.value_or(PictureFormat::kPng);
    std::map<fs::path, std::string> claimed;
    for (const std::string& input : inputs) {
      const fs::path target =
          fs::path(output) / fs::path(input).filename().replace_extension(ExtensionOf(folder_format));
      const auto [previous, fresh] = claimed.emplace(target.lexically_normal(), input);
      if (!fresh) throw UsageError(input + " and " + previous->second + " would both write " + target.string());
      plan.jobs.push_back({input, target.string(), folder_format});
    }
  }
  return plan;
}

void RefuseClashes(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
  std::vector<FileIdentity> input_ids;
  for (const NamedPath& input : inputs) input_ids.push_back(IdentifyInputPath(input.path));
  std::vector<FileIdentity> output_ids;
  for (const NamedPath& output : outputs) output_ids.push_back(IdentifyPath(output.path));
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (output_ids[o] == input_ids[i]) {
        throw UsageError(outputs[o].option + " " + outputs[o].path + " would overwrite the " + inputs[i].option + " " +
                         inputs[i].path);
      }
    }
    for (std::size_t other = 0; other < o; ++other) {
      if (output_ids[o] == output_ids[other] && !output_ids[o].character_device) {
        throw UsageError(outputs[other].option + " " + outputs[other].path + " and " + outputs[o].option + " " +
                         outputs[o].path + " name the same file");
      }
    }
  }
}

namespace {

// Pixels claimed by the pictures in flight, against a ceiling.
class PixelBudget {
 public:
  explicit PixelBudget(std::int64_t capacity) : capacity_(capacity) {}

  // Waits until `pixels` fit beside those in flight, or nothing is in flight.
  void Acquire(std::int64_t pixels) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + pixels <= capacity_; });
    in_flight_ += pixels;
  }

  void Release(std::int64_t pixels) {
    {
      const std::lock_guard lock(mutex_);
      in_flight_ -= pixels;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::int64_t capacity_;
  std::int64_t in_flight_ = 0;
};

struct BudgetShare {
  PixelBudget& budget;
  std::int64_t pixels;
  BudgetShare(PixelBudget& b, std::int64_t p) : budget(b), pixels(p) { budget.Acquire(pixels); }
  ~BudgetShare() { budget.Release(pixels); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
};

// Creates plan.folder (and its parents) when the plan writes into one.
void CreateOutputFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw Error(folder + ": cannot create the folder: " + error.message());
}

// `requested` threads, or one per usable CPU when 0 or less; never more than
// there are jobs.
std::int32_t WorkerCount(std::int32_t requested, std::size_t jobs) {
  std::int32_t workers = requested;
  if (workers <= 0) workers = runner::UsableCpuCount();
  return std::min(workers, static_cast<std::int32_t>(jobs));
}

// The jobs of a plan shared by its workers: each worker takes the next job
// until none is left, reading, filtering and writing one picture at a time.
class BatchWorkers {
 public:
  BatchWorkers(ModuleFilter& filter, const BatchPlan& plan, Progress& progress, const DecodeLimits& limits,
               std::int32_t workers)
      : filter_(filter),
        plan_(plan),
        progress_(progress),
        limits_(limits),
        kept_pixels_(kBatchPixelsInFlight / workers) {}

  // Runs `workers` workers, the calling thread one of them; returns the
  // number of failed jobs.
  std::size_t Run(std::int32_t workers) {
    std::vector<std::thread> threads;
    for (std::int32_t t = 1; t < workers; ++t) threads.emplace_back([this] { Work(); });
    Work();
    for (std::thread& thread : threads) thread.join();
    return failures_;
  }

 private:
  // One worker: its decoded picture's buffer and its writer's buffers serve
  // picture after picture.
  void Work() {
    RgbImage image;
    PngWriter writer;
    for (std::size_t i = next_++; i < plan_.jobs.size(); i = next_++) {
      RunJob(plan_.jobs[i], image, writer);
      ReleaseLargeBuffers(image, writer);
      progress_.Advance();
    }
  }

  // A failed job is counted and reported, and the others go on.
  void RunJob(const BatchJob& job, RgbImage& image, PngWriter& writer) {
    try {
      ReadFilterWrite(job, image, writer);
    } catch (const Error& error) {
      ++failures_;
      progress_.Print("kestrune-preview: " + CommandLineWords(error));
    } catch (const std::exception& error) { // std::bad_alloc for a picture too large for memory
      ++failures_;
      progress_.Print("kestrune-preview: " + job.input + ": " + error.what());
    }
  }

  // The picture's pixels are decoded only once they fit in the budget
  // beside the others in flight, and held against it until written.
  void ReadFilterWrite(const BatchJob& job, RgbImage& image, PngWriter& writer) {
    PictureReader reader(job.input, limits_);
    const BudgetShare share(budget_, reader.budget_pixels());
    reader.ReadPixels(image);
    if (!plan_.keep_metadata) image.metadata = {};
    {
      const std::lock_guard lock(filter_mutex_);
      filter_.Filter(image, 0);
    }
    WriteOutput(job, image, writer);
  }

  void WriteOutput(const BatchJob& job, const RgbImage& image, PngWriter& writer) {
    if (job.format == PictureFormat::kJpeg) {
      if (image.has_alpha) {
        progress_.Print("kestrune-preview: " + job.input + " has alpha, which JPEG cannot hold: " + job.output +
                        " keeps its colours only");
      }
      WriteJpeg(job.output, image, plan_.jpeg_quality);
    } else {
      writer.Write(job.output, image);
    }
  }

  // A worker keeps its buffers for the next picture only when the picture
  // is at most its share of the budget, so the buffers kept between
  // pictures stay within one budget altogether.
  void ReleaseLargeBuffers(RgbImage& image, PngWriter& writer) const {
    if (static_cast<std::int64_t>(image.pixel_count()) > kept_pixels_) {
      image = RgbImage{};
      writer.ReleaseBuffers();
    }
  }

  ModuleFilter& filter_;
  const BatchPlan& plan_;
  Progress& progress_;
  const DecodeLimits& limits_;
  const std::int64_t kept_pixels_;
  PixelBudget budget_{kBatchPixelsInFlight};
  // One picture at a time goes to the host's YCbCr, through the module and
  // back, each step in bands on every usable CPU, so one host frame serves the
  // whole batch (a fresh frame costs as much as filtering one) while the
  // other workers read and write.
  std::mutex filter_mutex_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> failures_{0};
};

} // namespace

std::size_t RunBatch(ModuleFilter& filter, const BatchPlan& plan, Progress& progress, const DecodeLimits& limits,
                     std::int32_t workers) {
  CreateOutputFolder(plan.folder);
  const std::int32_t threads = WorkerCount(workers, plan.jobs.size());
  BatchWorkers batch(filter, plan, progress, limits, threads);
  return batch.Run(threads);
}

} // namespace kestrune::preview
