// libFuzzer target: arbitrary frame bytes, sizes, slider values and kernel
// ceiling through the scalar routine and through the fast path (every row
// kernel the CPU has, and ProcessFrame under the ceiling). Any difference,
// or a write outside the image, aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "colour/frame_processing.h"
#include "colour/level_table.h"
#include "colour/pixel_convert.h"
#include "colour/row_kernels.h"
#include "standin_host/host_frame.h"
#include "standin_host/standin_host.h"

namespace {

using kestrune::KernelLevel;
using kestrune::standin::HostFrame;

// Input layout: width (2 bytes, 0..511), height (1 byte, 0..7), pitch gap
// (1 byte, 0..15), ceiling (1 byte), nine sliders (2 bytes each, signed),
// then pixel bytes, repeated to fill the image.
constexpr std::size_t kHeaderBytes = 5 + 2 * kestrune::kSliderCount;

std::int32_t Read16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

void Fill(HostFrame& frame, const std::uint8_t* bytes, std::size_t count) {
  std::size_t next = 0;
  for (std::int32_t row = 0; row < frame.height(); ++row) {
    for (std::int32_t x = 0; x < frame.width(); ++x) {
      std::uint8_t pixel[sizeof(kestrune::YcPixel)] = {};
      for (std::uint8_t& b : pixel) b = count == 0 ? 0 : bytes[next++ % count];
      std::memcpy(&frame.at(x, row), pixel, sizeof pixel);
    }
  }
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "kernels fuzz: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const std::int32_t width = (data[0] | (data[1] << 8)) & 511;
  const std::int32_t height = data[2] & 7;
  const std::int32_t pitch = width + (data[3] & 15);
  const auto ceiling = static_cast<KernelLevel>(data[4] % 5);
  kestrune::FilterTable declaration{};
  declaration.process_frame = &kestrune::ProcessFrame;
  kestrune::standin::StandInHost host(declaration, {.offer_run_parallel = false});
  for (int i = 0; i < kestrune::kSliderCount; ++i)
    host.sliders()[static_cast<std::size_t>(i)] = Read16(data + 5 + 2 * i);

  HostFrame input(width, height, pitch);
  Fill(input, data + kHeaderBytes, size - kHeaderBytes);

  HostFrame expected(input);
  kestrune::BuildLevelTable(host.sliders().data());
  for (std::int32_t row = 0; row < height; ++row) {
    kestrune::ConvertRowScalar(&expected.at(0, row), width, kestrune::level_table);
  }

  for (KernelLevel level : {KernelLevel::kSse2, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    const kestrune::RowKernel kernel = kestrune::RowKernelFor(level);
    if (kernel == nullptr) continue;
    HostFrame frame(input);
    for (std::int32_t row = 0; row < height; ++row) {
      kernel(&frame.at(0, row), width, kestrune::level_table, kestrune::kernel_tables);
    }
    Check(frame.SameImage(expected), kestrune::KernelLevelName(level));
    Check(frame.OutsideImageUntouched(), "a kernel wrote outside the image");
  }

  kestrune::SetKernelCeiling(ceiling);
  HostFrame frame(input);
  host.ProcessFrame(frame);
  Check(frame.SameImage(expected), "ProcessFrame");
  Check(frame.OutsideImageUntouched(), "ProcessFrame wrote outside the image");
  return 0;
}
