#include "preview/cli/raw_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::preview {

namespace {

void WriteFull(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PreviewError(std::string("stdout: cannot write: ") + std::strerror(errno));
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// A frame in flight: its pixels (allocated once and reused for later
// frames) and its place in the stream.
struct Slot {
  RgbImage rgb;
  std::int64_t index = 0;
  explicit Slot(RawSize size) : rgb(MakeImage(size.width, size.height, false)) {}
};

// The output's reader has gone (a pipe's read end closed, a terminal hung
// up): the fault a write would meet.
PreviewError OutputClosed() { return PreviewError(std::string("stdout: cannot write: ") + std::strerror(EPIPE)); }

// The frames in flight and who waits for what: the reader fills free slots,
// the workers convert and filter queued ones, the writer takes finished ones
// in stream order. The reader waits for input in poll() beside the output
// (whose POLLERR or POLLHUP says its reader has gone) and a wake-up pipe,
// so neither a silent input nor a closed output keeps the pipeline waiting.
class Pipeline {
 public:
  Pipeline(const RawFrameWorker& make_worker, RawSize size, int in_fd, int out_fd, std::int32_t workers,
           std::int32_t slots)
      : make_worker_(make_worker),
        size_(size),
        in_fd_(in_fd),
        out_fd_(out_fd),
        max_slots_(static_cast<std::size_t>(slots)) {
    if (pipe2(wake_fds_, O_CLOEXEC) != 0)
      throw PreviewError(std::string("cannot make a pipe: ") + std::strerror(errno));
    threads_.emplace_back([this] { Read(); });
    for (std::int32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }

  ~Pipeline() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    const char wake = 1;
    while (write(wake_fds_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    for (std::thread& thread : threads_) thread.join();
    close(wake_fds_[0]);
    close(wake_fds_[1]);
  }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Writes every frame in stream order and returns their count; rethrows a
  // read fault (a torn frame) after the frames before it are written.
  std::int64_t WriteAll(int out_fd) {
    for (std::int64_t next = 0;; ++next) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return output_closed_ || finished_.contains(next) || (reading_done_ && frames_read_ == next);
        });
        if (output_closed_) throw OutputClosed();
        const auto found = finished_.find(next);
        if (found == finished_.end()) {
          if (read_fault_) std::rethrow_exception(read_fault_);
          return next;
        }
        slot = found->second;
        finished_.erase(found);
      }
      WriteFull(out_fd, slot->rgb.pixels.data(), slot->rgb.pixels.size());
      {
        const std::lock_guard lock(mutex_);
        free_.push_back(slot);
      }
      changed_.notify_all();
    }
  }

 private:
  enum class Wait { kInput, kStop };

  // Waits until the input can be read without blocking, the pipeline stops,
  // or the output's reader goes (output_closed_ set; the writer then stops).
  Wait WaitForInput() {
    pollfd fds[3] = {{in_fd_, POLLIN, 0}, {out_fd_, 0, 0}, {wake_fds_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        throw PreviewError(std::string("cannot wait for stdin: ") + std::strerror(errno));
      }
      if (fds[2].revents != 0) return Wait::kStop;
      if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) {
        {
          const std::lock_guard lock(mutex_);
          output_closed_ = true;
        }
        changed_.notify_all();
        return Wait::kStop;
      }
      if (fds[0].revents != 0) return Wait::kInput; // data, its end, or a fault read() reports
    }
  }

  // Reads until `length` bytes, the end of the input or a stop; returns the
  // count.
  std::size_t ReadFull(std::uint8_t* data, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
      if (WaitForInput() == Wait::kStop) break;
      const ssize_t n = read(in_fd_, data + got, length - got);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw PreviewError(std::string("stdin: cannot read: ") + std::strerror(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  void Read() {
    try {
      for (std::int64_t index = 0;; ++index) {
        Slot* slot = nullptr;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || !free_.empty() || slots_.size() < max_slots_; });
          if (stopping_) break;
          if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
          }
        }
        if (slot == nullptr) { // a new slot only while all the others are in flight
          slots_.push_back(std::make_unique<Slot>(size_));
          slot = slots_.back().get();
        }
        std::vector<std::uint8_t>& pixels = slot->rgb.pixels;
        const std::size_t got = ReadFull(pixels.data(), pixels.size());
        if (got == 0) break;
        {
          const std::lock_guard lock(mutex_);
          if (stopping_ || output_closed_) break; // the frame read in part is dropped
        }
        if (got != pixels.size()) {
          throw PreviewError("stdin: frame " + std::to_string(index + 1) + " is torn: the input ends after " +
                             std::to_string(got) + " of its " + std::to_string(pixels.size()) + " bytes (" +
                             std::to_string(size_.width) + "x" + std::to_string(size_.height) + " rgb24)");
        }
        slot->index = index;
        {
          const std::lock_guard lock(mutex_);
          queued_.push_back(slot);
          frames_read_ = index + 1;
        }
        changed_.notify_all();
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      read_fault_ = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      reading_done_ = true;
    }
    changed_.notify_all();
  }

  // Each worker filters through a frame function of its own, made on its
  // own thread when its first frame comes.
  void Work() {
    std::function<void(RgbImage&)> filter_frame;
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !queued_.empty() || reading_done_; });
        if (stopping_ || queued_.empty()) return;
        slot = queued_.front();
        queued_.pop_front();
      }
      if (!filter_frame) filter_frame = make_worker_();
      filter_frame(slot->rgb);
      {
        const std::lock_guard lock(mutex_);
        finished_.emplace(slot->index, slot);
      }
      changed_.notify_all();
    }
  }

  const RawFrameWorker& make_worker_;
  RawSize size_;
  int in_fd_;
  int out_fd_;
  int wake_fds_[2] = {-1, -1}; // written once to stop the reader's poll()
  std::size_t max_slots_;
  std::vector<std::unique_ptr<Slot>> slots_; // made and read by the reader alone
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot*> free_;
  std::deque<Slot*> queued_;
  std::map<std::int64_t, Slot*> finished_;
  std::int64_t frames_read_ = 0;
  bool reading_done_ = false;
  bool stopping_ = false;
  bool output_closed_ = false;
  std::exception_ptr read_fault_;
  std::vector<std::thread> threads_;
};

} // namespace

std::int64_t PipeRawFrames(const RawFrameWorker& make_worker, RawSize size, int in_fd, int out_fd,
                           std::int32_t workers) {
  Pipeline pipeline(make_worker, size, in_fd, out_fd, workers, workers + 2);
  return pipeline.WriteAll(out_fd);
}

std::int64_t FilterRawFrames(PreviewFilter& filter, RawSize size, int in_fd, int out_fd) {
  // One worker: each frame is spread over every core by itself. Its chunk
  // frame is made (and first touched) on its own thread.
  const RawFrameWorker make_worker = [&filter, size]() -> std::function<void(RgbImage&)> {
    auto chunk =
        std::make_shared<standin::HostFrame>(size.width, std::min(PreviewFilter::RowsPerChunk(size.width), size.height));
    const std::int32_t band_rows = PreviewFilter::RowsPerBand(size.width);
    return [&filter, chunk, band_rows](RgbImage& frame) { filter.FilterInBands(frame, *chunk, band_rows); };
  };
  return PipeRawFrames(make_worker, size, in_fd, out_fd, 1);
}

} // namespace kestrune::preview
