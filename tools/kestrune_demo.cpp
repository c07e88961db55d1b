// Filters a generated colour-bar pattern through the stand-in host and
// prints what it did: the settings, the frame, the time and a few pixels
// before and after.
#include <chrono>
#include <cstdio>

#include "colour/frame_processing.h"
#include "standin_host/standin_host.h"

namespace {

using kestrune::YcPixel;
using kestrune::standin::HostFrame;
using kestrune::standin::StandInHost;

// Eight vertical bars in YCbCr (white, yellow, cyan, green, magenta, red,
// blue, black), darkening from top to bottom.
void FillColourBars(HostFrame& frame) {
  static constexpr YcPixel kBars[] = {{4096, 0, 0},       {3629, -2048, 333},  {2868, 691, -2048},
                                      {2401, -1357, -1714}, {1695, 1357, 1714}, {1228, -691, 2047},
                                      {467, 2047, -333},   {0, 0, 0}};
  for (int row = 0; row < frame.height(); ++row) {
    for (int x = 0; x < frame.width(); ++x) {
      YcPixel bar = kBars[x * 8 / frame.width()];
      const int shade = 256 - row * 192 / frame.height();
      bar = {static_cast<std::int16_t>(bar.y * shade / 256), static_cast<std::int16_t>(bar.cb * shade / 256),
             static_cast<std::int16_t>(bar.cr * shade / 256)};
      frame.at(x, row) = bar;
    }
  }
}

void PrintPixel(const char* label, const YcPixel& p) { std::printf("  %-8s (%5d, %5d, %5d)\n", label, p.y, p.cb, p.cr); }

} // namespace

int main() {
  kestrune::FilterTable declaration{};
  declaration.process_frame = &kestrune::ProcessFrame;
  StandInHost host(declaration, {.band_count = 16, .thread_count = 0});
  host.sliders() = {5, 5, 5, 100, 100, 100, 100, 100, 100};

  HostFrame frame(1920, 1080, 1920 + 64);
  FillColourBars(frame);
  const HostFrame before(frame);

  const auto start = std::chrono::steady_clock::now();
  host.ProcessFrame(frame);
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);

  std::printf("Kestrune demo: levels 5/5/5, gamma1 100, gamma2 100\n");
  std::printf("frame %dx%d (pitch %d) in 16 bands on all cores: %.2f ms\n", frame.width(), frame.height(),
              frame.row_pitch(), elapsed.count());
  for (int bar = 0; bar < 8; ++bar) {
    const int x = bar * 240 + 120;
    std::printf("bar %d, row 540:\n", bar);
    PrintPixel("before", before.at(x, 540));
    PrintPixel("after", frame.at(x, 540));
  }
  std::printf("pixels past the width untouched: %s\n", frame.OutsideImageUntouched() ? "yes" : "NO");
  return frame.OutsideImageUntouched() ? 0 : 1;
}
