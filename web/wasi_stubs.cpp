// The three system calls the C and C++ libraries reach for in this build:
// writing a message to stderr (libc++'s, just before it aborts on an
// impossible length) and closing or seeking that stream. This module has no
// files, so each fails with EBADF; defined here, they leave the .wasm with
// no imports at all, so no WASI runtime is needed to run it.
#include <cstdint>

namespace {
constexpr std::int32_t kBadFileDescriptor = 8; // WASI's errno EBADF
} // namespace

extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier): the names wasi-libc imports them by.
std::int32_t __imported_wasi_snapshot_preview1_fd_write(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  return kBadFileDescriptor;
}
std::int32_t __imported_wasi_snapshot_preview1_fd_seek(std::int32_t, std::int64_t, std::int32_t, std::int32_t) {
  return kBadFileDescriptor;
}
std::int32_t __imported_wasi_snapshot_preview1_fd_close(std::int32_t) { return kBadFileDescriptor; }
// NOLINTEND(bugprone-reserved-identifier)
}
