// One memory budget for the settings page's server: the bytes that requests
// in flight may hold at once (upload bodies, pictures being decoded and
// prepared). Work that cannot reserve its bytes is refused at once ("busy")
// rather than queued, so no number of clients makes the server hold more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kestrune::preview {

// The page's budget unless --max-memory says otherwise with --serve, in
// MiB.
inline constexpr std::int64_t kPageMemoryBudgetMiB = 768;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Bytes held by reservations now.
  std::size_t used() const {
    const std::lock_guard lock(mutex_);
    return used_;
  }

  // A claim on `bytes` of the budget, given back when it ends (or shrunk by
  // Keep). Empty (false) when the budget has fewer bytes free.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        Release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
      }
      return *this;
    }
    ~Reservation() { Release(); }

    explicit operator bool() const { return budget_ != nullptr; }
    std::size_t bytes() const { return budget_ != nullptr ? bytes_ : 0; }

    // Gives back all but `bytes` (no more than held).
    void Keep(std::size_t bytes) {
      if (budget_ == nullptr || bytes >= bytes_) return;
      budget_->Give(bytes_ - bytes);
      bytes_ = bytes;
    }
    void Release() {
      if (budget_ != nullptr) budget_->Give(bytes_);
      budget_ = nullptr;
    }

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  Reservation TryReserve(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    if (bytes > capacity_ - used_) return {};
    used_ += bytes;
    return {this, bytes};
  }

 private:
  void Give(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    used_ -= bytes;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
};

} // namespace kestrune::preview
