// rand_stream.h - the numbers rand() gives after srand(seed), from any position in the sequence on.
#pragma once

#include <cstdint>

namespace yieldfit {

// The sequence of the C runtime's rand() after srand(seed), as a stream of its own that can
// start at any position: a process that computes only some of the bootstrap's replicates draws
// exactly the numbers those replicates draw in a single process.
//
// Where the runtime's generator is the GNU C library's (an additive feedback generator over 31
// words, x[n] = x[n-31] + x[n-3] mod 2^32, each number x[n] >> 1), the stream computes the
// numbers itself, checked against rand() when the stream is made: a jump of any length costs a
// few thousand operations, and drawing takes no lock. With any other runtime it draws from
// rand() itself, after srand(seed) and as many discarded draws as it skips.
class RandStream {
 public:
  // The stream after srand(seed) and `skip` draws of rand(). Reseeds the runtime's generator
  // (the check against it draws from it): callers that draw from rand() themselves call
  // srand afterwards.
  RandStream(unsigned seed, std::uint64_t skip);

  // The next number, as rand() would give it.
  int next() {
    if (!copied_) return runtime_next();
    const std::uint32_t v = window_[front_] + window_[back_];
    window_[front_] = v;
    front_ = front_ == kDegree - 1 ? 0 : front_ + 1;
    back_ = back_ == kDegree - 1 ? 0 : back_ + 1;
    return static_cast<int>(v >> 1);
  }

  // True when the numbers are computed here, false when they come from rand() itself.
  bool copied() const { return copied_; }

  // Whether the runtime's rand() after srand(seed) gives the numbers this copy computes (the
  // first few hundred compared). Reseeds the runtime's generator.
  static bool runtime_matches(unsigned seed);

 private:
  static constexpr int kDegree = 31, kSeparation = 3;
  // The copy after srand(seed), unchecked.
  explicit RandStream(unsigned seed) : copied_(true) { start_copy(seed, 0); }
  static int runtime_next();
  void start_copy(unsigned seed, std::uint64_t skip);

  bool copied_ = false;
  // The last 31 words of the sequence, the oldest at front_; back_ holds the one the next word
  // adds to it (three places before the next word).
  std::uint32_t window_[kDegree] = {};
  int front_ = 0, back_ = 0;
};

}  // namespace yieldfit
