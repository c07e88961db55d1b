/*
 * Streams rgb24 frames of one fixed size from one descriptor, through the filter, to another,
 * overlapping the work. While a frame is filtered, the next one is read on an async task, and the
 * previous one may still be written on another. Input that ends cleanly at a frame boundary ends
 * the stream; input that ends partway through a frame is an error.
 */
#include "preview/raw_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace kestrune::preview {

namespace {

// Reads until `length` bytes or the end of the input; returns the count.
std::size_t ReadFull(int fd, std::uint8_t* data, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = read(fd, data + got, length - got);
    // A return of zero means the input has ended; the caller uses the count to tell a clean end
    // from a torn frame.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PreviewError(std::string("stdin: cannot read: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void WriteFull(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PreviewError(std::string("stdout: cannot write: ") + std::strerror(errno));
    }
    // write may accept only part of the buffer, so the loop advances by the amount it took.
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The next frame, or an empty image at a clean end of the input.
RgbImage ReadFrame(int fd, RawSize size, std::int64_t index) {
  RgbImage frame = MakeImage(size.width, size.height, false);
  const std::size_t got = ReadFull(fd, frame.pixels.data(), frame.pixels.size());
  if (got == frame.pixels.size()) return frame;
  if (got == 0) return {};
  throw PreviewError("stdin: frame " + std::to_string(index + 1) + " is torn: the input ends after " +
                     std::to_string(got) + " of its " + std::to_string(frame.pixels.size()) + " bytes (" +
                     std::to_string(size.width) + "x" + std::to_string(size.height) + " rgb24)");
}

} // namespace

std::int64_t FilterRawFrames(PreviewFilter& filter, RawSize size, int in_fd, int out_fd) {
  std::int64_t frames = 0;
  RgbImage frame = ReadFrame(in_fd, size, frames);
  RgbImage written; // the frame being written, kept alive until its write ends
  std::future<void> writing;
  while (!frame.pixels.empty()) {
    // Reading frame `frames + 1` overlaps with filtering this frame; the index serves only to
    // number the message for a torn frame.
    std::future<RgbImage> next = std::async(std::launch::async, ReadFrame, in_fd, size, frames + 1);
    filter.Filter(frame, 0);
    // The previous write must finish before `written` is replaced, because that task is still
    // reading its buffer.
    if (writing.valid()) writing.get();
    written = std::move(frame);
    writing = std::async(std::launch::async, WriteFull, out_fd, written.pixels.data(), written.pixels.size());
    ++frames;
    frame = next.get();
  }
  if (writing.valid()) writing.get();
  return frames;
}

} // namespace kestrune::preview
