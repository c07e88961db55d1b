/*
 * Draws one progress line on a stream, each member taking mutex_ so threads may call them at once.
 * Advance counts an item and draws only after the delay, at most every 100 ms, except at the last
 * item or the first draw. Print clears the bar, writes its line and redraws the bar if shown;
 * Finish clears it and marks it undrawn.
 */
#include "preview/cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kestrune::preview {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

Progress::Progress(std::size_t total, std::FILE* out, bool enabled, std::chrono::milliseconds delay, std::string unit)
    : total_(total), out_(out), enabled_(enabled), start_(Clock::now()), delay_(delay), unit_(std::move(unit)) {}

void Progress::Advance() {
  const std::lock_guard lock(mutex_);
  ++done_;
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < delay_) return;
  if (done_ < total_ && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  Draw();
}

void Progress::Print(const std::string& line) {
  const std::lock_guard lock(mutex_);
  Clear();
  std::fprintf(out_, "%s\n", line.c_str());
  if (drawn_) Draw();
  std::fflush(out_);
}

void Progress::Finish() {
  const std::lock_guard lock(mutex_);
  Clear();
  drawn_ = false;
}

void Progress::Draw() {
  constexpr std::size_t kBarWidth = 30;
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  std::fputc('\r', out_);
  if (total_ > 0) {
    // 5 of 12 done: 5 * 30 / 12 = 12 of 30 cells filled; min keeps an overcount from overfilling
    // the bar.
    const std::size_t filled = std::min(done_, total_) * kBarWidth / total_;
    std::fprintf(out_, "[%s%s] %zu/%zu", std::string(filled, '#').c_str(), std::string(kBarWidth - filled, '-').c_str(),
                 done_, total_);
  } else {
    std::fprintf(out_, "%zu", done_);
  }
  std::fprintf(out_, "%s  %.1f s  %.1f/s", unit_.c_str(), seconds, rate);
  if (total_ > done_ && rate > 0) {
    // Rounded to whole seconds: 7 items left at 2/s gives 3.5 + 0.5 = 4 s, shown 0:04.
    const auto left = static_cast<long long>(static_cast<double>(total_ - done_) / rate + 0.5);
    std::fprintf(out_, "  %lld:%02lld left", left / 60, left % 60);
  }
  // Erases what a longer earlier line left to the right.
  std::fputs("\033[K", out_);
  std::fflush(out_);
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  std::fprintf(out_, "\r\033[K");
  std::fflush(out_);
}

} // namespace kestrune::preview
