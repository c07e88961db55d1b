// The faults the other suites count on being caught are caught: an access
// just past guarded memory, or just past a frame placed against a no-access
// page, faults at that very byte with or without a sanitizer; and, in the
// builds with UndefinedBehaviorSanitizer, an out-of-range shift ends the
// process instead of printing and going on.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "module_runner/guarded_pages.h"
#include "module_runner/host_frame.h"

namespace kestrune {
namespace {

using standin::GuardedPages;
using standin::HostFrame;
using standin::Placement;

constexpr int kFaultedWhereExpected = 3;
constexpr int kFaultedElsewhere = 4;

const volatile unsigned char* expected_fault = nullptr;

// Reports whether the fault hit the expected byte, and ends the process:
// only async-signal-safe calls.
extern "C" void OnFault(int, siginfo_t* info, void*) {
  const bool there = info->si_addr == const_cast<const unsigned char*>(expected_fault);
  const char* message = there ? "fault at the expected byte\n" : "fault elsewhere\n";
  (void)!write(STDERR_FILENO, message, std::strlen(message));
  _exit(there ? kFaultedWhereExpected : kFaultedElsewhere);
}

enum class Access { kRead, kWrite };

// Reads or writes the byte at `at`; a fault there ends the process with
// kFaultedWhereExpected. When the access goes through, the previous fault
// handlers (a sanitizer's) are restored and it returns.
void AccessByte(unsigned char* at, Access access) {
  expected_fault = at;
  struct sigaction action {};
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  struct sigaction previous_segv {};
  struct sigaction previous_bus {};
  sigaction(SIGSEGV, &action, &previous_segv);
  sigaction(SIGBUS, &action, &previous_bus);
  volatile unsigned char* byte = at;
  if (access == Access::kRead) {
    const unsigned char value = *byte;
    (void)value;
  } else {
    *byte = 0x5A;
  }
  sigaction(SIGSEGV, &previous_segv, nullptr);
  sigaction(SIGBUS, &previous_bus, nullptr);
}

#define EXPECT_FAULTS_AT(at, access) \
  EXPECT_EXIT(AccessByte(at, access), ::testing::ExitedWithCode(kFaultedWhereExpected), "fault at the expected byte")

class FaultDetectionTest : public ::testing::Test {
 protected:
  // Forks and execs the test binary afresh for each death test: safe with
  // threads, and the only style ThreadSanitizer accepts.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Sizes of one byte, about a page, and above the largest kept mapping; the
// byte before begin() and the byte at end() fault on read and on write,
// the first and last usable bytes do not. A mapping given back and handed
// out again keeps its guards.
TEST_F(FaultDetectionTest, GuardedPagesFaultJustOutsideEitherEnd) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const std::size_t bytes : {std::size_t{1}, page - 1, page, page + 1, 3 * page, (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    for (const bool reused : {false, true}) {
      if (reused) {
        const GuardedPages given_back(bytes);
      }
      GuardedPages pages(bytes);
      ASSERT_GE(static_cast<std::size_t>(pages.end() - pages.begin()), bytes);
      AccessByte(pages.begin(), Access::kWrite);
      AccessByte(pages.end() - 1, Access::kWrite);
      for (const Access access : {Access::kRead, Access::kWrite}) {
        EXPECT_FAULTS_AT(pages.begin() - 1, access);
        EXPECT_FAULTS_AT(pages.end(), access);
      }
    }
  }
}

// A frame against a no-access page after it faults on the byte after its
// last pixel, whatever its pitch (the last row has no gap); one against a
// page before it faults on the byte before its first pixel. The image's own
// first and last bytes are readable.
TEST_F(FaultDetectionTest, FramesAgainstAPageFaultJustPastTheirPixels) {
  const struct {
    std::int32_t width, height, row_pitch;
  } shapes[] = {{1, 1, 1}, {7, 2, 10}, {64, 3, 64}, {129, 2, 132}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) + " pitch " +
                 std::to_string(shape.row_pitch));
    HostFrame after(shape.width, shape.height, shape.row_pitch, Placement::kPageAfter);
    auto* last_end = reinterpret_cast<unsigned char*>(&after.at(shape.width - 1, shape.height - 1) + 1);
    AccessByte(last_end - 1, Access::kRead);
    EXPECT_FAULTS_AT(last_end, Access::kRead);

    HostFrame before(shape.width, shape.height, shape.row_pitch, Placement::kPageBefore);
    auto* first = reinterpret_cast<unsigned char*>(&before.at(0, 0));
    AccessByte(first, Access::kRead);
    EXPECT_FAULTS_AT(first - 1, Access::kRead);
  }
}

#if KESTRUNE_SANITIZE_UNDEFINED
volatile std::int32_t shift_operand = 1;
volatile std::int32_t shift_result = 0;

void ShiftBy(std::int32_t bits) { shift_result = shift_operand << bits; }

// The row kernels' scalar parts shift by computed amounts; a shift of the
// type's width or more is reported and the report ends the run
// (-fsanitize=undefined includes shift, -fno-sanitize-recover=all makes it
// fatal), so a test that reaches one fails.
TEST_F(FaultDetectionTest, AShiftByTheTypesWidthEndsTheRun) {
  ShiftBy(31); // in range: no report
  EXPECT_DEATH(ShiftBy(32), "shift exponent 32 is too large");
  EXPECT_DEATH(ShiftBy(-1), "shift exponent -1 is negative");
}
#else
TEST_F(FaultDetectionTest, AShiftByTheTypesWidthEndsTheRun) {
  GTEST_SKIP() << "built without UndefinedBehaviorSanitizer";
}
#endif

} // namespace
} // namespace kestrune
