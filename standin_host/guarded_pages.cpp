/*
 * Reserves a read-write span rounded up to whole pages with one no-access page on each side, so a
 * touch just before or past the span faults instead of passing silently; any failing system call
 * prints its name and aborts.
 */
#include "standin_host/guarded_pages.h"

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

} // namespace

GuardedPages::GuardedPages(std::size_t bytes) {
  const std::size_t page = PageSize();
  // With 4096-byte pages, 5000 bytes give size_ 8192 and total 16384; 0 bytes give size_ 0, only
  // the two guard pages, and the protection change is skipped.
  size_ = (bytes + page - 1) / page * page;
  const std::size_t total = size_ + 2 * page;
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
#endif
  begin_ = mapping_ + page;
}

GuardedPages::~GuardedPages() {
#if defined(_WIN32)
  VirtualFree(mapping_, 0, MEM_RELEASE);
#else
  // munmap needs the full length, rebuilt here as in the constructor.
  munmap(mapping_, size_ + 2 * PageSize());
#endif
}

} // namespace kestrune::standin
