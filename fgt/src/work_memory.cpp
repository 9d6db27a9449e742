// work_memory.cpp - large working blocks on huge pages where the system has them.
#include "work_memory.h"

#include <cstdint>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace fgtcore {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Mapped blocks released by one call, kept for the next: the same call again (a bootstrap, a
// scan, a caller's loop) finds its working arrays' pages mapped already instead of faulting
// them in afresh, which on many threads at once contend for the page tables' locks, and nothing
// is handed back to the system in between. A request takes a cached block of exactly its
// (rounded) size; one that finds none (a call of another shape) first hands every cached block
// back, so that no call needs more memory than it did without the cache. At most kCachedBlocks
// blocks and kCachedBytes in all are kept, the largest going first when a new one needs the
// room; fgt_release_memory hands them all back.
constexpr int kCachedBlocks = 8;
constexpr std::size_t kCachedBytes = std::size_t{512} << 20;

struct BlockCache {
  std::mutex lock;
  void *block[kCachedBlocks] = {};
  std::size_t size[kCachedBlocks] = {};
  std::size_t held = 0;

  // A cached block of `want` bytes; or null, with every cached block written to out (at most
  // kCachedBlocks) for the caller to unmap outside the lock (want 0: none is wanted).
  void *take(std::size_t want, void **out, std::size_t *out_size, int *count) {
    const std::lock_guard<std::mutex> guard(lock);
    *count = 0;
    for (int i = 0; i < kCachedBlocks; ++i)
      if (block[i] != nullptr && size[i] == want) {
        void *p = block[i];
        block[i] = nullptr;
        held -= want;
        return p;
      }
    for (int i = 0; i < kCachedBlocks; ++i)
      if (block[i] != nullptr) {
        out[*count] = block[i];
        out_size[*count] = size[i];
        ++*count;
        block[i] = nullptr;
      }
    held = 0;
    return nullptr;
  }

  // Keeps block p of `bytes`; the blocks it lets go of (p itself where it cannot be kept) are
  // written to out (at most kCachedBlocks + 1) for the caller to unmap outside the lock.
  int give(void *p, std::size_t bytes, void **out, std::size_t *out_size) {
    if (bytes > kCachedBytes) {
      out[0] = p;
      out_size[0] = bytes;
      return 1;
    }
    const std::lock_guard<std::mutex> guard(lock);
    int count = 0;
    while (true) {
      int free_slot = -1, largest = -1;
      for (int i = 0; i < kCachedBlocks; ++i) {
        if (block[i] == nullptr) {
          if (free_slot < 0) free_slot = i;
        } else if (largest < 0 || size[i] > size[largest]) {
          largest = i;
        }
      }
      if (free_slot >= 0 && held + bytes <= kCachedBytes) {
        block[free_slot] = p;
        size[free_slot] = bytes;
        held += bytes;
        return count;
      }
      // Room is made only for a block no larger than those it replaces.
      if (largest < 0 || size[largest] < bytes) {
        out[count] = p;
        out_size[count] = bytes;
        return count + 1;
      }
      out[count] = block[largest];
      out_size[count] = size[largest];
      ++count;
      held -= size[largest];
      block[largest] = nullptr;
    }
  }
};

// Never destroyed: blocks released by threads still running at exit find it alive. Null where
// even its own few bytes could not be had (then nothing is kept).
BlockCache *block_cache() {
  static BlockCache *cache = new (std::nothrow) BlockCache;
  return cache;
}
#endif

}  // namespace

void *work_allocate(std::size_t bytes, std::size_t huge) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= huge) {
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX) - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t size = rounded(bytes), mapped = size + kHugePage;
    {
      void *out[kCachedBlocks];
      std::size_t out_size[kCachedBlocks];
      int count = 0;
      BlockCache *cache = block_cache();
      void *kept = cache != nullptr ? cache->take(size, out, out_size, &count) : nullptr;
      for (int i = 0; i < count; ++i) munmap(out[i], out_size[i]);
      if (kept != nullptr) return kept;
    }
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

void work_release_cached() noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void *out[kCachedBlocks];
  std::size_t out_size[kCachedBlocks];
  int count = 0;
  if (BlockCache *cache = block_cache()) cache->take(0, out, out_size, &count);
  for (int i = 0; i < count; ++i) munmap(out[i], out_size[i]);
#endif
}

void work_free(void *p, std::size_t bytes, std::size_t huge) noexcept {
  if (p == nullptr) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= huge) {
    void *out[kCachedBlocks + 1];
    std::size_t out_size[kCachedBlocks + 1];
    BlockCache *cache = block_cache();
    const int count = cache != nullptr ? cache->give(p, rounded(bytes), out, out_size) : 0;
    if (cache == nullptr) munmap(p, rounded(bytes));
    for (int i = 0; i < count; ++i) munmap(out[i], out_size[i]);
    return;
  }
#endif
  ::operator delete(p);
}

}  // namespace fgtcore
