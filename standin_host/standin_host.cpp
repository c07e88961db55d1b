/*
 * Plays the host for a filter: each StandInHost keeps a copy of the filter's declaration record
 * whose slider, checkbox and service fields point into the host itself, and drives the filter's
 * frame and setting-change entries with it. Services are plain functions handed only the live
 * record, so a registry maps each record's address back to its host, under a mutex.
 * RunBandsOnThreads shares bands among threads through an atomic counter.
 */
#include "standin_host/standin_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrune::standin {

namespace {

// The service table carries no context pointer, so services find their host
// through the live record they are handed.
std::mutex registry_mutex;
std::unordered_map<const void*, StandInHost*>& Registry() {
  // A function-local static, so it exists before the first host registers.
  static std::unordered_map<const void*, StandInHost*> hosts;
  return hosts;
}

} // namespace

StandInHost::StandInHost(const FilterTable& declaration, ParallelOptions parallel)
    : live_record_(declaration), parallel_(parallel) {
  for (int i = 0; i < kSliderCount; ++i) {
    const bool declared = declaration.slider_defaults != nullptr && i < declaration.slider_count;
    // Sliders past the declared count, or all of them when no defaults are declared, start at 0.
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
  // Keyed by the member record's address, the one the filter hands back to services; the
  // destructor erases it.
  Registry()[&live_record_] = this;
}

StandInHost::~StandInHost() {
  const std::lock_guard lock(registry_mutex);
  Registry().erase(&live_record_);
}

void StandInHost::set_parallel(const ParallelOptions& parallel) {
  parallel_ = parallel;
  // Without the offer the filter sees a null run_parallel.
  services_.run_parallel = parallel.offer_run_parallel ? &StandInHost::RunParallel : nullptr;
}

std::int32_t StandInHost::ProcessFrame(HostFrame& frame) {
  return live_record_.process_frame(&live_record_, frame.info());
}

std::int32_t StandInHost::SettingChanged(std::int32_t code) {
  return live_record_.on_setting_changed(&live_record_, code);
}

StandInHost& StandInHost::FromLiveRecord(void* live_record) {
  const std::lock_guard lock(registry_mutex);
  const auto found = Registry().find(live_record);
  // A record not in the registry aborts at once.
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

std::int32_t StandInHost::RunParallel(BandWorker worker, void* p1, void* p2) {
  // p1 is taken to be the live record; the registry lock is released before any band runs.
  const ParallelOptions& options = FromLiveRecord(p1).parallel_;
  RunBandsOnThreads(worker, p1, p2, options.band_count, options.thread_count);
  return 1;
}

void RunBandsOnThreads(BandWorker worker, void* p1, void* p2, std::int32_t band_count, std::int32_t thread_count) {
  if (band_count <= 0) return;
  // hardware_concurrency may report 0, hence the floor of 1; the cap then keeps threads from
  // starting with no band, e.g. 3 bands and 8 threads give 3 threads.
  if (thread_count <= 0) thread_count = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  thread_count = std::min(thread_count, band_count);

  std::atomic<std::int32_t> next_band{0};
  auto run_bands = [&] {
    // Each increment claims one band, so every band runs once whichever thread takes it.
    for (std::int32_t band = next_band++; band < band_count; band = next_band++) worker(band, band_count, p1, p2);
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(thread_count - 1));
  for (std::int32_t t = 1; t < thread_count; ++t) threads.emplace_back(run_bands);
  // The calling thread works too, and joining before returning keeps next_band and the arguments
  // alive for the workers.
  run_bands();
  for (std::thread& thread : threads) thread.join();
}

} // namespace kestrune::standin
