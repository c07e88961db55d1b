#include "module_runner/standin_host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "module_runner/usable_cpus.h"

namespace kestrune::standin {

namespace {

// The service table carries no context pointer, so services find their host
// through the live record they are handed.
std::mutex registry_mutex;
std::unordered_map<const void*, StandInHost*>& Registry() {
  static std::unordered_map<const void*, StandInHost*> hosts;
  return hosts;
}

} // namespace

StandInHost::StandInHost(const FilterTable& declaration, ParallelOptions parallel)
    : live_record_(declaration), parallel_(parallel) {
  for (int i = 0; i < kSliderCount; ++i) {
    const bool declared = declaration.slider_defaults != nullptr && i < declaration.slider_count;
    sliders_[static_cast<std::size_t>(i)] = declared ? declaration.slider_defaults[i] : 0;
  }
  const bool checkbox_declared = declaration.checkbox_defaults != nullptr && declaration.checkbox_count > 0;
  checkbox_ = checkbox_declared ? declaration.checkbox_defaults[0] : 0;

  services_.refresh_window = &StandInHost::RefreshWindow;
  set_parallel(parallel);
  live_record_.slider_values = sliders_.data();
  live_record_.checkbox_values = &checkbox_;
  live_record_.host_services = &services_;

  const std::lock_guard lock(registry_mutex);
  Registry()[&live_record_] = this;
}

StandInHost::~StandInHost() {
  const std::lock_guard lock(registry_mutex);
  Registry().erase(&live_record_);
}

void StandInHost::set_parallel(const ParallelOptions& parallel) {
  parallel_ = parallel;
  services_.run_parallel = parallel.offer_run_parallel ? &StandInHost::RunParallel : nullptr;
}

std::int32_t StandInHost::ProcessFrame(HostFrame& frame) { return ProcessFrame(*frame.info()); }

std::int32_t StandInHost::ProcessFrame(FrameInfo& frame) { return live_record_.process_frame(&live_record_, &frame); }

std::int32_t StandInHost::SettingChanged(std::int32_t code) {
  return live_record_.on_setting_changed(&live_record_, code);
}

StandInHost& StandInHost::FromLiveRecord(void* live_record) {
  const std::lock_guard lock(registry_mutex);
  const auto found = Registry().find(live_record);
  if (found == Registry().end()) {
    std::fprintf(stderr, "stand-in host: a service was called with a record it does not own\n");
    std::abort();
  }
  return *found->second;
}

std::int32_t StandInHost::RefreshWindow(FilterTable* live_record) {
  ++FromLiveRecord(live_record).refresh_calls_;
  return 1;
}

namespace {

// A RunParallel call whose bands the host's hooks surround.
struct HookedJob {
  BandWorker worker;
  void* p1;
  void* p2;
  BandHooks hooks;
};

void KESTRUNE_CDECL RunHookedBand(std::int32_t band_index, std::int32_t band_count, void* job_record, void*) {
  const HookedJob& job = *static_cast<const HookedJob*>(job_record);
  if (job.hooks.before != nullptr) job.hooks.before(band_index, band_count, job.hooks.context);
  job.worker(band_index, band_count, job.p1, job.p2);
  if (job.hooks.after != nullptr) job.hooks.after(band_index, band_count, job.hooks.context);
}

} // namespace

std::int32_t StandInHost::RunParallel(BandWorker worker, void* p1, void* p2) {
  const ParallelOptions& options = FromLiveRecord(p1).parallel_;
  if (options.hooks.before == nullptr && options.hooks.after == nullptr) {
    RunBandsOnThreads(worker, p1, p2, options.band_count, options.thread_count);
  } else {
    HookedJob job{worker, p1, p2, options.hooks};
    RunBandsOnThreads(&RunHookedBand, &job, nullptr, options.band_count, options.thread_count);
  }
  return 1;
}

namespace {

struct BandJob {
  BandWorker worker;
  void* p1;
  void* p2;
  std::int32_t band_count;
};

// Takes bands from the shared counter and runs them until none is left.
void RunBandsFrom(const BandJob& job, BandCounter& bands) {
  for (std::int32_t band = 0; bands.Take(band);) job.worker(band, job.band_count, job.p1, job.p2);
}

// Threads kept waiting between jobs, as a host's are: a frame pays for a
// wake-up, not for starting threads. Run hands one job at a time to the
// helpers and the calling thread, which take bands from a shared counter.
class BandThreadPool {
 public:
  explicit BandThreadPool(std::int32_t helper_count) {
    helpers_.reserve(static_cast<std::size_t>(helper_count));
    for (std::int32_t i = 0; i < helper_count; ++i) helpers_.emplace_back([this] { HelperLoop(); });
  }

  ~BandThreadPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      ++generation_;
    }
    job_posted_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }

  BandThreadPool(const BandThreadPool&) = delete;
  BandThreadPool& operator=(const BandThreadPool&) = delete;

  // Runs every band of the job and returns when all have returned. Only one
  // job at a time: false, with nothing run, when another caller's job is
  // under way.
  bool TryRun(const BandJob& job) {
    const std::unique_lock run_lock(run_mutex_, std::try_to_lock);
    if (!run_lock.owns_lock()) return false;
    {
      const std::lock_guard lock(mutex_);
      job_ = job;
      next_band_.Reset(job.band_count);
      busy_helpers_ = helpers_.size();
      ++generation_;
    }
    job_posted_.notify_all();
    RunBandsFrom(job, next_band_);
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [this] { return busy_helpers_ == 0; });
    return true;
  }

 private:
  void HelperLoop() {
    std::uint64_t seen = 0;
    for (;;) {
      BandJob job;
      {
        std::unique_lock lock(mutex_);
        job_posted_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (stopping_) return;
        job = job_;
      }
      RunBandsFrom(job, next_band_);
      const std::lock_guard lock(mutex_);
      if (--busy_helpers_ == 0) job_done_.notify_one();
    }
  }

  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable job_posted_;
  std::condition_variable job_done_;
  BandJob job_{};
  std::uint64_t generation_ = 0;
  std::size_t busy_helpers_ = 0;
  bool stopping_ = false;
  BandCounter next_band_;
  std::vector<std::thread> helpers_;
};

// One pool per thread count, kept for the life of the process.
BandThreadPool& PoolFor(std::int32_t thread_count) {
  static std::mutex pools_mutex;
  static std::map<std::int32_t, std::unique_ptr<BandThreadPool>> pools;
  const std::lock_guard lock(pools_mutex);
  std::unique_ptr<BandThreadPool>& pool = pools[thread_count];
  if (!pool) pool = std::make_unique<BandThreadPool>(thread_count - 1);
  return *pool;
}

// For a caller that finds its pool busy: threads of its own for this job.
void RunOnNewThreads(const BandJob& job, std::int32_t thread_count) {
  BandCounter next_band(job.band_count);
  const auto run_bands = [&] { RunBandsFrom(job, next_band); };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(thread_count - 1));
  for (std::int32_t t = 1; t < thread_count; ++t) threads.emplace_back(run_bands);
  run_bands();
  for (std::thread& thread : threads) thread.join();
}

} // namespace

void RunBandsOnThreads(BandWorker worker, void* p1, void* p2, std::int32_t band_count, std::int32_t thread_count) {
  if (band_count <= 0) return;
  if (band_count == 1) { // the calling thread alone, without a pool
    worker(0, 1, p1, p2);
    return;
  }
  if (thread_count <= 0) thread_count = runner::UsableCpuCount();
  thread_count = std::min(thread_count, band_count);
  const BandJob job = {worker, p1, p2, band_count};
  if (!PoolFor(thread_count).TryRun(job)) RunOnNewThreads(job, thread_count);
}

} // namespace kestrune::standin
