// A one-line progress bar for batches and videos, drawn on a terminal only:
// items done of the total, items per second and the time left.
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
  // Counts `total` items (0: unknown; then no bar and no time left). The
  // bar is drawn on `out` only when `enabled` (give IsTerminal(out)), and
  // only once `delay` has passed, so that a job of a moment shows none.
  // `unit` names the items after their count (" frames").
  Progress(std::size_t total, std::FILE* out, bool enabled,
           std::chrono::milliseconds delay = std::chrono::milliseconds(400), std::string unit = "");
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
  std::string unit_;
  bool drawn_ = false;
};

} // namespace kestrune::preview
