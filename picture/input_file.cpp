#include "picture/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrune::picture {

namespace {

// Closes the descriptor it holds unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Error CannotOpen(const std::string& path, int error) { return Error(path + ": cannot open: " + std::strerror(error)); }

// Waits, at most `wait`, for a FIFO opened without blocking to have a
// writer. A read of one byte tells: a byte (put in `first`) or EAGAIN when
// a writer holds it, 0 when none does; then poll() returns once one has
// written, or has come and gone (POLLHUP). True when the FIFO is ready to
// be read as it would be after a blocking open.
bool AwaitWriter(int fd, std::chrono::milliseconds wait, const std::string& path, int& first) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    if (n == 1) {
      first = byte;
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno != EINTR) throw Error(path + ": cannot read: " + std::strerror(errno));
    if (n == 0) break;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled > 0) return true;
    if (polled == 0) return false;
    if (errno != EINTR) throw Error(path + ": cannot wait for it: " + std::strerror(errno));
  }
}

} // namespace

std::string InputName(const std::string& path) { return path == "-" ? "stdin" : path; }

InputFile OpenInput(const std::string& path, std::chrono::milliseconds wait) {
  if (path == "-") {
    // Standard input, already open: a descriptor of its own, so that closing
    // the file leaves descriptor 0 (held open, as the program's start makes
    // sure) to the process.
    Descriptor fd(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    if (fd.get() < 0) throw CannotOpen(InputName(path), errno);
    InputFile file(fdopen(fd.get(), "rb"));
    if (file == nullptr) throw CannotOpen(InputName(path), errno);
    fd.release();
    return file;
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer with no bound.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw CannotOpen(path, errno);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) throw CannotOpen(path, errno);
  int first = EOF;
  if (S_ISFIFO(status.st_mode) && !AwaitWriter(fd.get(), wait, path, first)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    throw Error("input_not_written", {{"path", path}, {"seconds", std::int64_t{seconds}}},
                path + ": no program wrote to this FIFO within " + std::to_string(seconds) + " s");
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw CannotOpen(path, errno);
  InputFile file(fdopen(fd.get(), "rb"));
  if (file == nullptr) throw CannotOpen(path, errno);
  fd.release();
  if (first != EOF && std::ungetc(first, file.get()) == EOF) throw CannotOpen(path, EIO);
  return file;
}

} // namespace kestrune::picture
