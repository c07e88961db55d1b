// The stand-in host: plays the host's side of the calling contract for
// tests, benchmarks and tools. It keeps a live filter record with its own
// slider and checkbox values, offers a service table with RefreshWindow
// (which counts its calls) and, unless told otherwise, RunParallel backed by
// real threads, and calls the filter's entries through the record's words.
// Never part of the module.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "host/host_records.h"
#include "module_runner/host_frame.h"

namespace kestrune::standin {

// Work of the host's own around each band of a RunParallel call, on the
// band's thread: before(band_index, band_count, context) just before the
// worker's call for that band, after(...) just after it. Null hooks do
// nothing.
struct BandHooks {
  void (*before)(std::int32_t band_index, std::int32_t band_count, void* context) = nullptr;
  void (*after)(std::int32_t band_index, std::int32_t band_count, void* context) = nullptr;
  void* context = nullptr;
};

struct ParallelOptions {
  bool offer_run_parallel = true; // false: RunParallel slot left null
  std::int32_t band_count = 8;    // bands handed to each RunParallel call
  std::int32_t thread_count = 0;  // threads running them; 0 = UsableCpuCount()
  BandHooks hooks = {};           // run around each band
};

class StandInHost {
 public:
  // Builds the live record from a declaration: a copy of every word, the
  // sliders and checkbox set to the declared defaults (0 where the
  // declaration has none), and words 17, 18 and 24 pointing at this host's
  // values and services.
  explicit StandInHost(const FilterTable& declaration, ParallelOptions parallel = {});
  ~StandInHost();
  StandInHost(const StandInHost&) = delete;
  StandInHost& operator=(const StandInHost&) = delete;

  std::array<std::int32_t, kSliderCount>& sliders() { return sliders_; }
  std::int32_t& checkbox() { return checkbox_; }
  FilterTable* live_record() { return &live_record_; }
  const ParallelOptions& parallel() const { return parallel_; }
  void set_parallel(const ParallelOptions& parallel);

  // How often the filter asked for the settings window to be redrawn.
  int refresh_calls() const { return refresh_calls_; }

  // The host's calls into the filter, through the record's entry words.
  // A frame record of the host's own making (such as a view of some of a
  // HostFrame's rows) goes in as it is.
  std::int32_t ProcessFrame(HostFrame& frame);
  std::int32_t ProcessFrame(FrameInfo& frame);
  std::int32_t SettingChanged(std::int32_t code);

 private:
  static std::int32_t KESTRUNE_CDECL RefreshWindow(FilterTable* live_record);
  static std::int32_t KESTRUNE_CDECL RunParallel(BandWorker worker, void* p1, void* p2);
  static StandInHost& FromLiveRecord(void* live_record);

  FilterTable live_record_{};
  HostServices services_{};
  std::array<std::int32_t, kSliderCount> sliders_{};
  std::int32_t checkbox_ = 0;
  ParallelOptions parallel_;
  int refresh_calls_ = 0;
};

// Hands out the band indices first..count-1, each once, to any number of
// threads. The counter is 64-bit: each thread overshoots the count once, so
// for any int32 count it stays far from wrapping into negative (or reused)
// indices.
class BandCounter {
 public:
  explicit BandCounter(std::int32_t count = 0, std::int32_t first = 0) { Reset(count, first); }
  void Reset(std::int32_t count, std::int32_t first = 0) {
    count_ = count;
    next_.store(first, std::memory_order_relaxed);
  }
  // The next band in `band`; false once all are handed out.
  bool Take(std::int32_t& band) {
    const std::int64_t next = next_.fetch_add(1, std::memory_order_relaxed);
    if (next >= count_) return false;
    band = static_cast<std::int32_t>(next);
    return true;
  }

 private:
  std::atomic<std::int64_t> next_{0};
  std::int32_t count_ = 0;
};

// Runs worker(i, band_count, p1, p2) for i in 0..band_count-1 on
// thread_count threads (0: runner::UsableCpuCount(); the calling thread is
// one of them) and returns when all are done; one band runs on the calling
// thread alone. The threads are kept between calls, one pool per thread
// count; a call that finds its pool busy with another caller's job starts
// threads of its own.
void RunBandsOnThreads(BandWorker worker, void* p1, void* p2, std::int32_t band_count, std::int32_t thread_count);

} // namespace kestrune::standin
