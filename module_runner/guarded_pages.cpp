#include "module_runner/guarded_pages.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kestrune::standin {

namespace {

std::size_t PageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "guarded pages: %s failed\n", what);
  std::abort();
}

// Mappings given back, kept for reuse by the next request of the same size:
// tests and the fuzzer make many small frames, and a mapping costs several
// system calls.
struct Kept {
  unsigned char* mapping;
  std::size_t size;
};
constexpr std::size_t kKeptMax = 16;
constexpr std::size_t kKeptBytes = 1 << 20; // larger mappings are returned at once
std::atomic_flag kept_busy = ATOMIC_FLAG_INIT;
Kept kept[kKeptMax];
std::size_t kept_count = 0;

// Held briefly while the kept list changes (a spin lock: no thread library
// needed on any target).
class KeptLock {
 public:
  KeptLock() {
    while (kept_busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~KeptLock() { kept_busy.clear(std::memory_order_release); }
  KeptLock(const KeptLock&) = delete;
  KeptLock& operator=(const KeptLock&) = delete;
};

unsigned char* TakeKept(std::size_t size) {
  const KeptLock lock;
  for (std::size_t i = 0; i < kept_count; ++i) {
    if (kept[i].size != size) continue;
    unsigned char* mapping = kept[i].mapping;
    kept[i] = kept[--kept_count];
    return mapping;
  }
  return nullptr;
}

bool Keep(unsigned char* mapping, std::size_t size) {
  const KeptLock lock;
  if (kept_count == kKeptMax) return false;
  kept[kept_count++] = {mapping, size};
  return true;
}

} // namespace

GuardedPages::GuardedPages(std::size_t bytes) {
  const std::size_t page = PageSize();
  size_ = (bytes + page - 1) / page * page;
  // Small sizes rounded up to a power of two of pages, so that kept
  // mappings fit the next frame of a similar size.
  if (size_ <= kKeptBytes) {
    std::size_t rounded = page;
    while (rounded < size_) rounded *= 2;
    size_ = rounded;
  }
  const std::size_t total = size_ + 2 * page;
  mapping_ = TakeKept(size_);
  if (mapping_ != nullptr) {
    begin_ = mapping_ + page;
    return;
  }
#if defined(_WIN32)
  mapping_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  if (mapping_ == nullptr) Fail("VirtualAlloc");
  DWORD old_protection = 0;
  if (size_ > 0 && !VirtualProtect(mapping_ + page, size_, PAGE_READWRITE, &old_protection)) Fail("VirtualProtect");
#else
  void* mapping = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) Fail("mmap");
  mapping_ = static_cast<unsigned char*>(mapping);
  if (size_ > 0 && mprotect(mapping_ + page, size_, PROT_READ | PROT_WRITE) != 0) Fail("mprotect");
  // Frames of megabytes are offered to transparent huge pages: first
  // touches then fault once per 2 MiB (the aligned part) instead of once per
  // page. A request; refused, the memory is as good.
  constexpr std::size_t kHugePageBytes = 2 << 20;
  if (size_ >= kHugePageBytes) madvise(mapping_ + page, size_, MADV_HUGEPAGE);
#endif
  begin_ = mapping_ + page;
}

GuardedPages::~GuardedPages() {
  if (size_ <= kKeptBytes && Keep(mapping_, size_)) return;
#if defined(_WIN32)
  VirtualFree(mapping_, 0, MEM_RELEASE);
#else
  munmap(mapping_, size_ + 2 * PageSize());
#endif
}

} // namespace kestrune::standin
