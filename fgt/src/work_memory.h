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
// advised for transparent huge pages (Linux); smaller ones come from operator new. 32 MiB is
// where the C library maps every block afresh anyway (its largest threshold for reusing freed
// heap memory), so below it freed memory is reused as before, and from it on a block costs one
// fault per 2 MiB instead of one per 4 KiB, and its release hands back a few dozen pages instead
// of thousands. Measured (AMD EPYC, 80 MB filled and released): one thread 28 ms faults and
// 6 ms release on small pages, 5.5 ms and 0.25 ms on huge ones; the release is serial, so on
// 15 threads it was the largest part of a one-dimensional transform of 10^7 points. Memory the
// machine has never used before costs more on its first use either way.
constexpr std::size_t kHugeBlock = std::size_t{32} << 20;
// A lower threshold for a method whose arrays of 4-32 MiB are filled by many threads at once
// (the grid at N = M = 10^6: keys, coordinates, weights of 10^6 points). On small pages their
// faults contended for the page table lock: on huge pages from 4 MiB on the grid took
// 0.066-0.072 s on 15 threads instead of 0.076-0.084 s, 0.42 s instead of 0.44 s on one (d = 2,
// fgt_bench's workload, AMD EPYC, a loaded machine). Not for every method: the line sweep at
// 10^6, whose 8 MB arrays the C library hands back from freed memory, lost 8 % on 15 threads.
constexpr std::size_t kHugeBlockThreaded = std::size_t{4} << 20;

// Throws std::bad_alloc when the memory cannot be had. Blocks from `huge` bytes on are mapped on
// huge pages; work_free must be given the same threshold.
void *work_allocate(std::size_t bytes, std::size_t huge = kHugeBlock);
void work_free(void *p, std::size_t bytes, std::size_t huge = kHugeBlock) noexcept;

// An allocator over work_allocate whose resize leaves new elements uninitialised, so that large
// arrays are first touched (and their pages mapped) by the threads that fill them, not zeroed
// serially.
template <class T, std::size_t Huge = kHugeBlock>
struct WorkAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WorkAllocator<U, Huge>;
  };
  WorkAllocator() = default;
  template <class U>
  WorkAllocator(const WorkAllocator<U, Huge> &) {}
  T *allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T *>(work_allocate(n * sizeof(T), Huge));
  }
  void deallocate(T *p, std::size_t n) noexcept { work_free(p, n * sizeof(T), Huge); }
  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const WorkAllocator<U, Huge> &) const {
    return true;
  }
};

template <class T>
using WorkArray = std::vector<T, WorkAllocator<T>>;
// The same with huge pages from kHugeBlockThreaded on.
template <class T>
using ThreadedWorkArray = std::vector<T, WorkAllocator<T, kHugeBlockThreaded>>;

}  // namespace fgtcore
