// work_memory.cpp - large working blocks on huge pages where the system has them.
#include "work_memory.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace fgtcore {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void *work_allocate(std::size_t bytes, std::size_t huge) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= huge) {
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX) - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t size = rounded(bytes), mapped = size + kHugePage;
    void *raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // Aligned to 2 MiB: the surplus before and after goes back at once.
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > begin) munmap(raw, aligned - begin);
    const std::uintptr_t tail = aligned + size, end = begin + mapped;
    if (end > tail) munmap(reinterpret_cast<void *>(tail), end - tail);
    void *p = reinterpret_cast<void *>(aligned);
    madvise(p, size, MADV_HUGEPAGE);  // advice only: without it the pages are merely smaller
    return p;
  }
#endif
  return ::operator new(bytes);
}

void work_free(void *p, std::size_t bytes, std::size_t huge) noexcept {
  if (p == nullptr) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= huge) {
    munmap(p, rounded(bytes));
    return;
  }
#endif
  ::operator delete(p);
}

}  // namespace fgtcore
