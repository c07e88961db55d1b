// The native side of the cross-check: runs every scenario of
// crosscheck_scenarios.h through the native build (frames through the module
// loaded by path, level tables and the power function through the linked
// code) and prints one "name digest" line per scenario. The Windows host
// program compares its own digests with these.
//   kestrune-crosscheck-digests path/to/kestrune.so > expected-digests.txt
// Exits non-zero if a frame comes back with a pixel outside its image changed.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>

#include "module_runner/host_frame.h"
#include "module_runner/module_loader.h"
#include "module_runner/standin_host.h"
#include "win32/crosscheck_scenarios.h"

namespace kestrune::crosscheck {
namespace {

void Print(const std::string& name, std::uint64_t digest) { std::printf("%s %016" PRIx64 "\n", name.c_str(), digest); }

bool DigestFrames(const standin::LoadedModule& module) {
  standin::StandInHost host(module.declaration());
  bool ok = true;
  for (const FrameScenario& s : kFrameScenarios) {
    host.set_parallel(
        {.offer_run_parallel = s.band_count > 0, .band_count = s.band_count, .thread_count = s.thread_count});
    std::copy(std::begin(s.sliders), std::end(s.sliders), host.sliders().begin());
    standin::HostFrame frame(s.width, s.height, s.row_pitch);
    FillImage(s, [&frame](std::int32_t x, std::int32_t row, Pixel p) { frame.at(x, row) = {p.y, p.cb, p.cr}; });
    const std::int32_t result = host.ProcessFrame(frame);
    if (result != 1 || !frame.OutsideImageUntouched()) {
      std::fprintf(stderr, "frame.%s: ProcessFrame returned %d or wrote outside the image\n", s.name, result);
      ok = false;
    }
    Print(std::string("frame.") + s.name, DigestImage(s, [&frame](std::int32_t x, std::int32_t row) {
            const YcPixel& p = frame.at(x, row);
            return Pixel{p.y, p.cb, p.cr};
          }));
  }
  return ok;
}

} // namespace
} // namespace kestrune::crosscheck

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s path/to/kestrune.so\n", argv[0]);
    return 2;
  }
  try {
    const kestrune::standin::LoadedModule module(argv[1]);
    const bool frames_ok = kestrune::crosscheck::DigestFrames(module);
    kestrune::crosscheck::DigestLevelTables(kestrune::crosscheck::Print);
    kestrune::crosscheck::DigestPowResults(kestrune::crosscheck::Print);
    return frames_ok ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}
