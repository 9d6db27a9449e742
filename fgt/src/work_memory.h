// work_memory.h - memory for the engine's large working arrays: left uninitialised (the threads
// that fill them touch their pages first), and, from 32 MiB on, taken from the system in huge
// pages where it offers them.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace fgtcore {

// Blocks from kHugeBlock bytes on are mapped by the library itself, aligned to 2 MiB and
// advised for transparent huge pages (Linux); smaller ones come from operator new. A block so
// mapped costs one fault per 2 MiB instead of one per 4 KiB, and its release hands back a few
// dozen pages instead of thousands. Measured (AMD EPYC, 80 MB filled and released): one thread
// 28 ms faults and 6 ms release on small pages, 5.5 ms and 0.25 ms on huge ones; the release is
// serial, so on 15 threads it was the largest part of a one-dimensional transform of 10^7
// points. The threshold was 32 MiB (where the C library maps every block afresh anyway); the
// arrays of 4-32 MiB of a grid transform at N = M = 10^6 (keys, coordinates, weights of 10^6
// points) then faulted on small pages from many threads at once, contending for the page table
// lock: at 4 MiB that transform took 0.066-0.072 s on 15 threads instead of 0.076-0.084 s, and
// 0.42 s instead of 0.44 s on one (d = 2, fgt_bench's workload, a loaded machine; the line
// sweep at 10^6 and 10^7 unchanged). Memory the machine has never used before costs more on its
// first use either way.
constexpr std::size_t kHugeBlock = std::size_t{4} << 20;

// Throws std::bad_alloc when the memory cannot be had.
void *work_allocate(std::size_t bytes);
void work_free(void *p, std::size_t bytes) noexcept;

// An allocator over work_allocate whose resize leaves new elements uninitialised, so that large
// arrays are first touched (and their pages mapped) by the threads that fill them, not zeroed
// serially.
template <class T>
struct WorkAllocator {
  using value_type = T;
  WorkAllocator() = default;
  template <class U>
  WorkAllocator(const WorkAllocator<U> &) {}
  T *allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T *>(work_allocate(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t n) noexcept { work_free(p, n * sizeof(T)); }
  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const WorkAllocator<U> &) const {
    return true;
  }
};

template <class T>
using WorkArray = std::vector<T, WorkAllocator<T>>;

}  // namespace fgtcore
