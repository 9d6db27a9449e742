// Direct Gaussian sum: accumulation into the output, degenerate counts, thread independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "stats.h"

namespace {

// Checks the Gaussian sum in two ways: small hand-worked cases, and random data compared with a
// plain sequential loop. Both tests demand exact equality rather than a tolerance, so each
// expected value must be built with the same additions in the same order as the routine. The
// output is seeded before every run because the routine adds to what it finds there.
const double kUntouched = -12345.0;

struct Case {
  const char *what;
  int nsrc, ntgt, d, calls;
  std::vector<double> src, tgt, out_before;
  std::vector<double> out_after;  // ntgt entries, then one that must stay untouched
};

TEST(Dnp, Table) {
  // Expected sums keep source order: target (1, 1) is at squared distance 2 from (0, 0) and 1 from
  // (1, 2), giving (0 + exp(-2)) + exp(-1).
  const double e1 = std::exp(-1.0);
  const Case cases[] = {
      {"one source, one target", 1, 1, 1, 1, {0}, {1}, {0, kUntouched}, {e1, kUntouched}},
      {"adds to what is there", 1, 1, 1, 1, {0}, {1}, {5, kUntouched}, {5 + e1, kUntouched}},
      {"two calls add twice", 1, 1, 1, 2, {0}, {1}, {0, kUntouched}, {e1 + e1, kUntouched}},
      {"coinciding source gives exactly 1", 2, 1, 1, 1, {3, 4}, {3}, {0, kUntouched},
       {1 + e1, kUntouched}},
      {"squared distance over two dimensions, sources in order", 2, 2, 2, 1, {0, 0, 1, 2},
       {1, 1, 0, 2}, {0, 0.5, kUntouched},
       {(0 + std::exp(-2.0)) + e1, (0.5 + std::exp(-4.0)) + e1, kUntouched}},
      {"no dimensions add the source count", 3, 2, 0, 1, {}, {}, {0.25, 1, kUntouched},
       {3.25, 4, kUntouched}},
      {"no sources", 0, 1, 1, 1, {}, {1}, {7, kUntouched}, {7, kUntouched}},
      {"no targets", 1, 0, 1, 1, {0}, {}, {kUntouched}, {kUntouched}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> out = c.out_before;
    for (int call = 0; call < c.calls; ++call)
      stats::dnp(c.nsrc, c.ntgt, c.d, c.src.data(), c.tgt.data(), out.data());
    EXPECT_EQ(out, c.out_after);
  }
}

// Bits of the threaded routine against the plain loop written here, for several thread counts.
TEST(Dnp, ThreadsGiveTheSequentialBits) {
  // The work estimate 400 * 333 * (3 + 1) = 532800 exceeds the routine's threshold of 65536, so
  // the parallel branch is taken; much smaller sizes would leave it untested.
  const int nsrc = 400, ntgt = 333, d = 3;
  std::mt19937 gen(11);
  std::normal_distribution<double> normal(0.0, 1.5);
  std::vector<double> src(nsrc * d), tgt(ntgt * d), start(ntgt);
  for (double &v : src) v = normal(gen);
  for (double &v : tgt) v = normal(gen);
  for (double &v : start) v = normal(gen);

  std::vector<double> expected = start;
  for (int i = 0; i < ntgt; ++i) {
    for (int j = 0; j < nsrc; ++j) {
      double dist = 0;
      for (int k = 0; k < d; ++k) dist += (src[j * d + k] - tgt[i * d + k]) * (src[j * d + k] - tgt[i * d + k]);
      expected[i] = expected[i] + std::exp(-dist);
    }
  }

  const int saved = omp_get_max_threads();
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    std::vector<double> out = start;
    stats::dnp(nsrc, ntgt, d, src.data(), tgt.data(), out.data());
    // Comparing bytes also tells -0.0 from +0.0, which == would not.
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), ntgt * sizeof(double)), 0);
  }
  // The thread setting outlives this test, so it is put back for later ones.
  omp_set_num_threads(saved);
}

}  // namespace
