#include "preview/cli/raw_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kestrune::preview {

using runner::ModuleFilter;
using runner::RgbPixels;

namespace {

void WriteFull(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("stdout: cannot write: ") + std::strerror(errno));
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// A pipe's buffer as large as an unprivileged process may make it by
// default (/proc/sys/fs/pipe-max-size), so that a frame crosses it in
// fewer reads and writes, each waking the process at the other end less
// often.
constexpr int kPipeBytes = 1 << 20;

// Grows `fd`'s buffer to kPipeBytes when it is a pipe with a smaller one;
// leaves other descriptors, and pipes the system will not grow, as they are.
void GrowPipe(int fd) {
  const int current = fcntl(fd, F_GETPIPE_SZ);
  if (current >= 0 && current < kPipeBytes) fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

// Memory for a frame's pixels, of unspecified content, aligned to 2 MiB and
// offered to the system's transparent huge pages (MADV_HUGEPAGE): first
// touching it then takes a fault per 2 MiB rather than per 4 KiB page, and
// where faults are dear (under a hypervisor) that costs as much as several
// frames' work. Where the system gives no huge pages it is ordinary memory.
class FrameMemory {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  explicit FrameMemory(std::size_t bytes)
      : bytes_((std::max<std::size_t>(bytes, 1) + kHugePage - 1) / kHugePage * kHugePage) {
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, bytes_));
    if (data_ == nullptr) throw std::bad_alloc();
    madvise(data_, bytes_, MADV_HUGEPAGE); // a request: refused, the memory is as good
  }
  ~FrameMemory() { std::free(data_); }
  FrameMemory(const FrameMemory&) = delete;
  FrameMemory& operator=(const FrameMemory&) = delete;

  std::uint8_t* data() const { return data_; }

 private:
  std::size_t bytes_;
  std::uint8_t* data_ = nullptr;
};

// A frame in flight: its pixels (allocated once and reused for later
// frames), its place in the stream and how many of its rows are read.
struct Slot {
  FrameMemory memory;
  RgbPixels rgb;
  std::int64_t index = 0;
  std::int32_t rows_read = 0;
  explicit Slot(RawSize size) : memory(FrameBytes(size)), rgb{memory.data(), size.width, size.height, 3} {}
  static std::size_t FrameBytes(RawSize size) {
    return static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 3;
  }
};

// The output's reader has gone (a pipe's read end closed, a terminal hung
// up): the fault a write would meet.
Error OutputClosed() { return Error(std::string("stdout: cannot write: ") + std::strerror(EPIPE)); }

// The frames in flight and who waits for what: the reader fills free slots
// `piece_rows` rows at a time, a frame being queued once its first piece is
// read; a worker takes the next queued frame and filters its rows as they
// are read, so that they are filtered while still in cache; the writer takes
// finished frames in stream order. The reader waits for input in poll() beside the output
// (whose POLLERR or POLLHUP says its reader has gone) and a wake-up pipe,
// so neither a silent input nor a closed output keeps the pipeline waiting.
class RawFramePipeline {
 public:
  RawFramePipeline(const RawRowsWorker& make_worker, RawSize size, std::int32_t piece_rows, int in_fd, int out_fd,
                   std::int32_t workers, std::int32_t slots)
      : make_worker_(make_worker),
        size_(size),
        piece_rows_(std::max(piece_rows, 1)),
        in_fd_(in_fd),
        out_fd_(out_fd),
        max_slots_(static_cast<std::size_t>(slots)) {
    if (pipe2(wake_fds_, O_CLOEXEC) != 0) throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    threads_.emplace_back([this] { Read(); });
    for (std::int32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }

  ~RawFramePipeline() {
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

  RawFramePipeline(const RawFramePipeline&) = delete;
  RawFramePipeline& operator=(const RawFramePipeline&) = delete;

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
      WriteFull(out_fd, slot->rgb.pixels, Slot::FrameBytes(size_));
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
        throw Error(std::string("cannot wait for stdin: ") + std::strerror(errno));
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
        throw Error(std::string("stdin: cannot read: ") + std::strerror(errno));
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
        if (!ReadFrame(*slot, index)) break;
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

  // Reads frame `index` into the slot piece by piece, queueing it once its
  // first piece is read and counting each piece's rows as read. False when
  // the input ends before the frame or the pipeline stops (a frame read in
  // part is then dropped); throws when the input ends inside the frame.
  bool ReadFrame(Slot& slot, std::int64_t index) {
    std::uint8_t* const pixels = slot.rgb.pixels;
    const std::size_t frame_bytes = Slot::FrameBytes(size_);
    const std::size_t row_bytes = frame_bytes / static_cast<std::size_t>(size_.height);
    slot.index = index;
    slot.rows_read = 0;
    std::size_t got = 0;
    for (std::int32_t rows = 0; rows < size_.height;) {
      const std::int32_t end = std::min(size_.height - rows, piece_rows_) + rows;
      const std::size_t wanted = static_cast<std::size_t>(end) * row_bytes;
      got += ReadFull(pixels + got, wanted - got);
      {
        const std::lock_guard lock(mutex_);
        if (stopping_ || output_closed_) return false;
      }
      if (got == 0) return false;
      if (got != wanted) {
        throw Error("stdin: frame " + std::to_string(index + 1) + " is torn: the input ends after " +
                    std::to_string(got) + " of its " + std::to_string(frame_bytes) + " bytes (" +
                    std::to_string(size_.width) + "x" + std::to_string(size_.height) + " rgb24)");
      }
      {
        const std::lock_guard lock(mutex_);
        if (rows == 0) queued_.push_back(&slot);
        slot.rows_read = end;
        if (end == size_.height) frames_read_ = index + 1;
      }
      changed_.notify_all();
      rows = end;
    }
    return true;
  }

  // Each worker filters through a rows function of its own, made on its
  // own thread when its first frame comes. It takes the rows of its frame
  // as they are read, and drops the frame when the input ends inside it.
  void Work() {
    RawRowsFilter filter_rows;
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !queued_.empty() || reading_done_; });
        if (stopping_ || queued_.empty()) return;
        slot = queued_.front();
        queued_.pop_front();
      }
      if (!filter_rows) filter_rows = make_worker_();
      for (std::int32_t first = 0; first < size_.height;) {
        std::int32_t end = 0;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || reading_done_ || slot->rows_read > first; });
          if (stopping_ || slot->rows_read <= first) return;
          end = slot->rows_read;
        }
        filter_rows(slot->rgb, {first, end});
        first = end;
      }
      {
        const std::lock_guard lock(mutex_);
        finished_.emplace(slot->index, slot);
      }
      changed_.notify_all();
    }
  }

  const RawRowsWorker& make_worker_;
  RawSize size_;
  std::int32_t piece_rows_;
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

std::int64_t PipeRawFrames(const RawRowsWorker& make_worker, RawSize size, std::int32_t piece_rows, int in_fd,
                           int out_fd, std::int32_t workers) {
  RawFramePipeline pipeline(make_worker, size, piece_rows, in_fd, out_fd, workers, workers + 2);
  return pipeline.WriteAll(out_fd);
}

std::int64_t FilterRawFrames(ModuleFilter& filter, RawSize size, int in_fd, int out_fd) {
  GrowPipe(in_fd);
  GrowPipe(out_fd);
  // Pieces of one chunk frame's rows: each is filtered by one ProcessFrame
  // as soon as it is read. One worker: each piece spreads over every core by
  // itself. Its chunk frame is made (and first touched) on its own thread.
  const std::int32_t chunk_rows = std::min(ModuleFilter::RowsPerChunk(size.width), size.height);
  const RawRowsWorker make_worker = [&filter, size, chunk_rows]() -> RawRowsFilter {
    auto chunk = std::make_shared<standin::HostFrame>(size.width, chunk_rows);
    const std::int32_t band_rows = ModuleFilter::RowsPerBand(size.width);
    return [&filter, chunk, band_rows](RgbPixels frame, BandRows rows) {
      filter.FilterInBands(frame, rows, *chunk, band_rows);
    };
  };
  return PipeRawFrames(make_worker, size, chunk_rows, in_fd, out_fd, 1);
}

} // namespace kestrune::preview
