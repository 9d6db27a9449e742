// The bootstrap: the resampling index, the spread of the replicate estimates, and replicates
// from multiplicities against replicates from copied rows.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bootstrap.h"
#include "fgt.h"
#include "problem_setup.h"
#include "reference_estimate.h"
#include "stats.h"

namespace {

TEST(Bootstrap, ResampleIndexIsExactInSixtyFourBits) {
  struct Case {
    std::int64_t count;
    int u;
    std::int64_t index;
  };
  const Case cases[] = {
      {10, 0, 0},
      {10, INT_MAX, 9},                            // the largest draw stays inside
      {2147483647, INT_MAX, 2147483646},           // count x u needs 62 bits
      {3, 715827883, 1},                           // 3 x 715827883 = 2^31 + 1: just past a third
      {3, 715827882, 0},                           // 3 x 715827882 = 2^31 - 2: just below
      {1000000, 1 << 30, 500000},
  };
  for (const auto &c : cases) EXPECT_EQ(yieldfit::resample_index(c.count, c.u), c.index) << c.count << " " << c.u;
}

TEST(Bootstrap, SpreadOfReplicateEstimates) {
  const std::vector<double> spread_of_four = {1, 2, 3, 4};
  EXPECT_DOUBLE_EQ(yieldfit::replicate_spread(spread_of_four.data(), 4), std::sqrt(5.0 / 3.0));
  // identical estimates have no spread, whatever rounding the one-pass formula suffers
  for (double v : {0.1, 0.7, 3.3, 17.123456789, 1e6 + 0.1, 0.0}) {
    for (int b : {2, 3, 7, 100}) {
      const std::vector<double> same(b, v);
      EXPECT_EQ(yieldfit::replicate_spread(same.data(), b), 0.0) << v << " x " << b;
    }
  }
  const double one[] = {2.5};
  EXPECT_TRUE(std::isnan(yieldfit::replicate_spread(one, 1)));
}

// A Run after its first evaluation pass, on a problem of the reference kind.
struct FirstPass {
  yieldfit::Setup setup;
  std::unique_ptr<yieldfit::Run> run;

  FirstPass(const reference::Problem &p, double tolerance)
      : setup(reference::setup_of(p, 0, p.seed)) {
    run = std::make_unique<yieldfit::Run>(setup);
    run->tolerance = tolerance;
    yieldfit::evaluation_pass(*run);
  }
};

// Replicates the plain way: copies of the drawn rows, nrd on the copied reference rows, both
// copies divided by the scaled bandwidths and a fresh exact transform over all copies, on the
// same draws (the caller seeds the generator).
std::vector<double> estimates_from_copies(const yieldfit::Run &run, int b) {
  const int nref = run.nref, m = run.m, d = run.d;
  std::vector<double> ref(run.ref.size()), data(run.data.size()), signal(m), sums(m), ones(nref, 1.0);
  std::vector<double> estimates;
  for (int r = 0; r < b; ++r) {
    for (int i = 0; i < nref; ++i) {
      const auto j = yieldfit::resample_index(nref, std::rand());
      std::copy_n(&run.ref[j * d], d, &ref[i * d]);
    }
    for (int i = 0; i < m; ++i) {
      const auto j = yieldfit::resample_index(m, std::rand());
      std::copy_n(&run.data[j * d], d, &data[i * d]);
      signal[i] = run.signal[j];
    }
    double h[setupio::kMaxDimension];
    stats::nrd(nref, d, h, ref.data());
    double norm = std::pow(3.141593, -d * 0.5);
    for (int k = 0; k < d; ++k) {
      h[k] *= 1.4142135623730951;
      norm /= h[k];
    }
    for (int i = 0; i < nref; ++i)
      for (int k = 0; k < d; ++k) ref[i * d + k] /= h[k];
    for (int i = 0; i < m; ++i)
      for (int k = 0; k < d; ++k) data[i * d + k] /= h[k];
    EXPECT_EQ(fgt(d, nref, m, 1, ref.data(), 1.0, ones.data(), data.data(), 0.0, sums.data(), 4, 1, 2, 0), FGT_OK);
    for (double &s : sums) s = s == 0.0 ? 0.0005 : (norm * s) / nref;
    double fit[3] = {0.1, 0, 0};
    stats::findmle(m, fit, sums.data(), signal.data());
    estimates.push_back(fit[0]);
  }
  return estimates;
}

// With exact transforms the multiplicities give each replicate the estimate of its resampled
// rows, to rounding: the same draws, the same bandwidths, the same sums.
TEST(Bootstrap, ReplicatesAreThoseOfTheResampledRows) {
  struct Case {
    const char *what;
    reference::Problem problem;
  };
  const Case cases[] = {
      {"one dimension", reference::peak_on_flat(300, 120, 1, 0.3, 31)},
      {"two dimensions", reference::peak_on_flat(500, 200, 2, 0.25, 32)},
      {"three dimensions, fewer events than rows drawn twice", reference::peak_on_flat(400, 40, 3, 0.3, 33)},
      {"enough rows to draw the next replicate ahead", reference::peak_on_flat(70000, 200, 1, 0.3, 34)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FirstPass pass(c.problem, 0.0);
    const int b = 4;
    std::srand(77);
    const std::vector<double> fast = yieldfit::replicate_estimates(*pass.run, b);
    std::srand(77);
    const std::vector<double> plain = estimates_from_copies(*pass.run, b);
    ASSERT_EQ(fast.size(), plain.size());
    for (int r = 0; r < b; ++r) {
      EXPECT_GT(plain[r], 0.0) << r;
      EXPECT_NEAR(fast[r], plain[r], 1e-9 * std::fabs(plain[r])) << r;
    }
    // The replicates leave the run as its first pass left it.
    EXPECT_EQ(pass.run->fit[0], FirstPass(c.problem, 0.0).run->fit[0]);
  }
}

// Large enough for the tree method and several threads: the same bits for any thread count.
TEST(Bootstrap, ReplicatesDoNotDependOnTheThreadCount) {
  const auto problem = reference::peak_on_flat(20000, 1500, 3, 0.2, 41);
  const int saved = omp_get_max_threads();
  std::vector<std::vector<double>> results;
  for (int threads : {1, 4, 7}) {
    omp_set_num_threads(threads);
    FirstPass pass(problem, 0.01);
    std::srand(5);
    results.push_back(yieldfit::replicate_estimates(*pass.run, 3));
  }
  omp_set_num_threads(saved);
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << i;
}

}  // namespace
