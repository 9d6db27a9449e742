// rand_stream.cpp - the C runtime's rand() sequence from any position: a copy of the GNU C
// library's generator with a jump ahead, or rand() itself.
#include "rand_stream.h"

#include <array>
#include <cstdlib>

namespace yieldfit {

namespace {

constexpr int kDegree = 31;

// x[n] = x[n-31] + x[n-3]: the characteristic polynomial is z^31 - z^28 - 1, so z^31 = z^28 + 1
// modulo it. Polynomials of degree below 31, coefficients mod 2^32.
using Poly = std::array<std::uint32_t, kDegree>;

Poly multiply(const Poly &a, const Poly &b) {
  std::uint32_t full[2 * kDegree - 1] = {};
  for (int i = 0; i < kDegree; ++i)
    for (int j = 0; j < kDegree; ++j) full[i + j] += a[i] * b[j];
  for (int k = 2 * kDegree - 2; k >= kDegree; --k) {
    full[k - 3] += full[k];
    full[k - kDegree] += full[k];
  }
  Poly r;
  for (int i = 0; i < kDegree; ++i) r[i] = full[i];
  return r;
}

// z^n modulo the characteristic polynomial: x[m + n] = sum_i r[i] x[m + i] for every m.
Poly power_of_z(std::uint64_t n) {
  Poly result{}, base{};
  result[0] = 1;
  base[1] = 1;
  for (; n > 0; n >>= 1) {
    if (n & 1) result = multiply(result, base);
    base = multiply(base, base);
  }
  return result;
}

// The 31 words srand(seed) fills the state with, in the order the generator overwrites them:
// the seed (1 for 0) and 30 steps of the multiplicative generator 16807 x mod (2^31 - 1),
// computed as the library computes them; the first word overwritten is the fourth.
std::array<std::uint32_t, kDegree> seeded_words(unsigned seed) {
  if (seed == 0) seed = 1;
  std::int32_t state[kDegree];
  state[0] = static_cast<std::int32_t>(seed);
  std::int32_t word = static_cast<std::int32_t>(seed);
  for (int i = 1; i < kDegree; ++i) {
    const long hi = word / 127773, lo = word % 127773;
    word = static_cast<std::int32_t>(16807 * lo - 2836 * hi);
    if (word < 0) word += 2147483647;
    state[i] = word;
  }
  std::array<std::uint32_t, kDegree> x;
  for (int t = 0; t < kDegree; ++t) x[t] = static_cast<std::uint32_t>(state[(3 + t) % kDegree]);
  return x;
}

// srand discards the first 310 numbers: rand()'s first number is x[341] >> 1.
constexpr std::uint64_t kDiscarded = 310;

}  // namespace

RandStream::RandStream(unsigned seed, std::uint64_t skip) {
  if (runtime_matches(seed)) {
    copied_ = true;
    start_copy(seed, skip);
    return;
  }
  std::srand(seed);
  for (std::uint64_t i = 0; i < skip; ++i) (void)std::rand();
}

int RandStream::runtime_next() { return std::rand(); }

void RandStream::start_copy(unsigned seed, std::uint64_t skip) {
  // The words x[0 .. 60] from the seeded ones, then the window x[n .. n + 30] at n = 310 + skip
  // from them through z^n.
  std::uint32_t x[2 * kDegree - 1];
  const auto first = seeded_words(seed);
  for (int t = 0; t < kDegree; ++t) x[t] = first[t];
  for (int t = kDegree; t < 2 * kDegree - 1; ++t) x[t] = x[t - kDegree] + x[t - 3];
  const Poly c = power_of_z(kDiscarded + skip);
  for (int j = 0; j < kDegree; ++j) {
    std::uint32_t v = 0;
    for (int i = 0; i < kDegree; ++i) v += c[i] * x[i + j];
    window_[j] = v;
  }
  front_ = 0;
  back_ = kDegree - kSeparation;
}

bool RandStream::runtime_matches(unsigned seed) {
  RandStream copy(seed);
  std::srand(seed);
  // Enough numbers to pass through the whole window several times.
  for (int i = 0; i < 400; ++i)
    if (std::rand() != copy.next()) return false;
  return true;
}

}  // namespace yieldfit
