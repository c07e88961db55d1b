/*
 * Turns a list of input pictures and an output path into read, filter and write jobs, then runs
 * them on threads. PlanBatch maps each input to its target and rejects collisions and
 * self-overwrites before any work starts. RunBatch creates the output folder, and every thread
 * then pulls job indices from a shared atomic counter, sharing one PreviewFilter and one Progress.
 * Failed jobs are counted rather than thrown.
 */
#include "tools/preview/batch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "tools/preview/png_io.h"

namespace kestrune::preview {

namespace fs = std::filesystem;

BatchPlan PlanBatch(const std::vector<std::string>& inputs, const std::string& output) {
  BatchPlan plan;
  std::error_code error;
  // Output goes to a folder when there are several inputs, when the path ends in '/', or when it
  // names an existing directory; if is_directory fails, error is set and the path counts as a
  // file.
  const bool to_folder = inputs.size() > 1 || output.ends_with('/') || fs::is_directory(output, error);
  if (!to_folder) {
    plan.jobs.push_back({inputs[0], output});
  } else {
    plan.folder = output;
    std::map<fs::path, std::string> claimed;
    for (const std::string& input : inputs) {
      const fs::path target = fs::path(output) / fs::path(input).filename().replace_extension(".png");
      // Keys are normalised before the lookup, so x/a.jpg and y/a.png, which both map to
      // out/a.png, are caught as a collision.
      const auto [previous, fresh] = claimed.emplace(target.lexically_normal(), input);
      if (!fresh) throw UsageError(input + " and " + previous->second + " would both write " + target.string());
      plan.jobs.push_back({input, target.string()});
    }
  }
  for (const BatchJob& job : plan.jobs) {
    // If exists or equivalent fails, error is set and the check reads as false, so the job is
    // kept.
    if (fs::exists(job.output, error) && fs::equivalent(job.input, job.output, error)) {
      throw UsageError(job.output + ": the output would replace its own input");
    }
  }
  return plan;
}

std::size_t RunBatch(PreviewFilter& filter, const BatchPlan& plan, Progress& progress, std::int32_t workers) {
  if (!plan.folder.empty()) {
    std::error_code error;
    fs::create_directories(plan.folder, error);
    if (error) throw PreviewError(plan.folder + ": cannot create the folder: " + error.message());
  }
  if (workers <= 0) workers = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  // With no jobs this makes workers zero, but the calling thread still runs work once and finds
  // nothing to do.
  workers = std::min(workers, static_cast<std::int32_t>(plan.jobs.size()));
  // Each worker converts its own picture on its own thread; frames queue for
  // the module, whose bands then run on all cores.
  const std::int32_t conversion_threads = workers > 1 ? 1 : 0;

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  auto work = [&] {
    for (std::size_t i = next++; i < plan.jobs.size(); i = next++) {
      const BatchJob& job = plan.jobs[i];
      try {
        RgbImage image = ReadPng(job.input);
        filter.Filter(image, conversion_threads);
        WritePng(job.output, image);
      } catch (const PreviewError& error) {
        ++failures;
        progress.Print(std::string("kestrune-preview: ") + error.what());
      } catch (const std::exception& error) { // std::bad_alloc for a picture too large for memory
        ++failures;
        progress.Print("kestrune-preview: " + job.input + ": " + error.what());
      }
      progress.Advance();
    }
  };
  std::vector<std::thread> threads;
  // The calling thread acts as the first worker, so only workers − 1 extra threads are started.
  for (std::int32_t t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  return failures;
}

} // namespace kestrune::preview
