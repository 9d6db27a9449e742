// One block of targets whose sums span hundreds of orders of magnitude: in five and more
// dimensions each target leaves a source node on its own (the near ones prune what the far ones
// must sum), and every target must still meet its own bound.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "test_data.h"

namespace {

using fgtcore::Method;

// Sources: a dense cluster at the origin and a sparse cloud around it. Targets: one block of 64
// on a ray from the cluster's centre out to 14 kernel units, where the sum is about e^-150 of
// the centre's (and a few at the centre itself).
fgttest::Problem ray_block(int d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> tight(0.0, 0.4), loose(0.0, 3.0);
  fgttest::Problem p;
  p.d = d;
  p.n = 4000;
  p.m = 64;
  for (std::int64_t i = 0; i < p.n; ++i)
    for (int k = 0; k < d; ++k) p.x.push_back(i % 4 == 0 ? loose(rng) : tight(rng));
  p.w.assign(static_cast<std::size_t>(p.n), 1.0);
  for (std::int64_t j = 0; j < p.m; ++j) {
    const double r = j < 4 ? 0.0 : 14.0 * static_cast<double>(j) / static_cast<double>(p.m);
    for (int k = 0; k < d; ++k) p.y.push_back(k == 0 ? r : 0.1 * tight(rng));
  }
  return p;
}

// The pruning-only tree with each leaf shape and tolerance keeps every target within its bound.
void expect_within_bound(const fgttest::Problem &p,
                         std::initializer_list<fgtcore::TreeShape> shapes,
                         std::initializer_list<double> tolerances) {
  const fgttest::Reference ref = fgttest::reference(p, 1.0);
  for (const fgtcore::TreeShape &shape : shapes)
    for (double eps : tolerances) {
      std::vector<double> out(p.m, std::nan(""));
      const fgtcore::Call call{p.d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps,
                               out.data()};
      fgtcore::transform(call, Method::tree_no_series, shape);
      EXPECT_EQ(fgttest::check(p, ref, eps, out.data()), "")
          << "d=" << p.d << " leaves " << shape.source_leaf << "/" << shape.target_leaf
          << " eps=" << eps;
    }
}

TEST(PerTargetPruning, EveryTargetOfAMixedBlockWithinItsOwnBound) {
  for (int d : {5, 8}) {
    const fgttest::Problem p = ray_block(d, 900 + d);
    // Leaves small and large (up to the float kernel's longest run), the targets as one block of
    // 64 or as several.
    expect_within_bound(p, {{16, 64}, {128, 64}, {512, 64}, {2048, 64}, {4096, 64}, {64, 16}},
                        {0.1, 0.01, 1e-4});
  }
}

// Sources on a thin shell of radius 4 kernel units about the origin, targets inside it near the
// centre: every source adds about as much as any other, so a leaf's box (which cuts across the
// shell) prunes nothing, and every leaf a target sums holds terms of the same small size. The
// float kernel may drop only terms each below its share of the allowance: dropping whole leaves
// of them (a threshold from the allowance alone, without the leaf's count) loses most of the
// sum.
fgttest::Problem shell(int d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> flat(-1.0, 1.0);
  fgttest::Problem p;
  p.d = d;
  p.n = 6000;
  p.m = 128;
  for (std::int64_t i = 0; i < p.n; ++i) {
    std::vector<double> v(d);
    double r2 = 0.0;
    for (double &c : v) {
      c = normal(rng);
      r2 += c * c;
    }
    const double r = 4.0 + 0.05 * flat(rng);
    for (double c : v) p.x.push_back(c * r / std::sqrt(r2));
  }
  p.w.assign(static_cast<std::size_t>(p.n), 1.0);
  for (std::int64_t j = 0; j < p.m * d; ++j) p.y.push_back(0.3 * flat(rng));
  return p;
}

TEST(PerTargetPruning, DroppedTermsOfSummedLeavesStayWithinTheBound) {
  for (int d : {5, 8}) {
    const fgttest::Problem p = shell(d, 300 + d);
    expect_within_bound(p, {{64, 64}, {256, 64}, {1024, 64}}, {0.1, 0.01, 1e-3});
  }
}

TEST(PerTargetPruning, SameBitsOnOneAndFourThreads) {
  const fgttest::Problem p = ray_block(5, 77);
  std::vector<double> one(p.m), four(p.m);
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    double *out = threads == 1 ? one.data() : four.data();
    const fgtcore::Call call{5, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), 0.01, out};
    fgtcore::transform(call, Method::tree_no_series, {16, 8});
  }
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_EQ(std::memcmp(one.data(), four.data(), sizeof(double) * one.size()), 0);
}

}  // namespace
