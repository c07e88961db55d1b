// A one-line progress bar for batches, drawn on a terminal only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace kestrune::preview {

// True when `stream` is a terminal.
bool IsTerminal(std::FILE* stream);

class Progress {
 public:
  // Counts `total` items. The bar is drawn on `out` only when `enabled`
  // (give IsTerminal(out)), and only once `delay` has passed, so that a job
  // of a moment shows none.
  Progress(std::size_t total, std::FILE* out, bool enabled,
           std::chrono::milliseconds delay = std::chrono::milliseconds(400));
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more item done. Redraws at most every 100 ms, and at the last item.
  // Thread-safe, as are the others.
  void Advance();
  // Writes a line of its own (a failure, say), above the bar.
  void Print(const std::string& line);
  // Clears the bar.
  void Finish();

 private:
  void Draw();  // with mutex_ held
  void Clear(); // with mutex_ held

  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::FILE* out_;
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point last_draw_{};
  std::chrono::milliseconds delay_;
  bool drawn_ = false;
};

} // namespace kestrune::preview
