#include "preview/cli/progress.h"

#include <unistd.h>

namespace kestrune::preview {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

Progress::Progress(std::size_t total, std::FILE* out, bool enabled, std::chrono::milliseconds delay)
    : total_(total), out_(out), enabled_(enabled), start_(Clock::now()), delay_(delay) {}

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
  const std::size_t filled = total_ == 0 ? kBarWidth : done_ * kBarWidth / total_;
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  std::fprintf(out_, "\r[%s%s] %zu/%zu  %.1f s\033[K", std::string(filled, '#').c_str(),
               std::string(kBarWidth - filled, '-').c_str(), done_, total_, seconds);
  std::fflush(out_);
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  std::fprintf(out_, "\r\033[K");
  std::fflush(out_);
}

} // namespace kestrune::preview
