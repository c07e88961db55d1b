// The stand-in host's band distribution.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "module_runner/standin_host.h"

namespace kestrune {
namespace {

// Each band once, none outside first..count-1, however often threads ask
// past the end: at the top of the int32 range, where a 32-bit counter would
// wrap to negative indices.
TEST(BandCounter, HandsOutEachBandOnceUpToIntMax) {
  constexpr std::int32_t kFirst = INT_MAX - 20000;
  standin::BandCounter counter(INT_MAX, kFirst);
  std::vector<int> seen(INT_MAX - kFirst, 0);
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<std::int32_t> mine;
      for (int ask = 0; ask < 20000; ++ask) { // many asks past the end
        std::int32_t band = -1;
        if (counter.Take(band)) mine.push_back(band);
      }
      const std::lock_guard lock(mutex);
      for (const std::int32_t band : mine) {
        ASSERT_GE(band, kFirst);
        ++seen[static_cast<std::size_t>(band - kFirst)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], 1) << "band " << kFirst + static_cast<std::int64_t>(i);
}

// RunBandsOnThreads hands every band of a call to the worker exactly once.
TEST(RunBandsOnThreads, RunsEveryBandOnce) {
  for (const std::int32_t bands : {1, 7, 1000}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(bands));
    standin::RunBandsOnThreads(
        [](std::int32_t band, std::int32_t, void* p1, void*) {
          ++(*static_cast<std::vector<std::atomic<int>>*>(p1))[static_cast<std::size_t>(band)];
        },
        &runs, nullptr, bands, 4);
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << bands;
  }
}

} // namespace
} // namespace kestrune
