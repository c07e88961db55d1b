// Memory between two no-access pages: an access to the byte before begin()
// or to the byte at end() faults (mmap + mprotect PROT_NONE here, VirtualAlloc
// + PAGE_NOACCESS on Windows), so a frame placed against either edge shows a
// read past its first or last pixel at once, with or without a sanitizer.
#pragma once

#include <cstddef>

namespace kestrune::standin {

class GuardedPages {
 public:
  // At least `bytes` readable and writable bytes in whole pages, of
  // unspecified content. Aborts when the system gives no memory. Small
  // mappings are kept for reuse when released (their guard pages stay
  // no-access).
  explicit GuardedPages(std::size_t bytes);
  ~GuardedPages();
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  unsigned char* begin() const { return begin_; }
  unsigned char* end() const { return begin_ + size_; }

 private:
  unsigned char* mapping_ = nullptr; // the first guard page
  unsigned char* begin_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace kestrune::standin
