// Threads: trees large enough that their top levels are split by all threads, and transforms
// over them, give the same bits for any number of threads; the trees stay well formed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine.h"
#include "kd_tree.h"
#include "test_data.h"
#include "thread_counts.h"

namespace {

using fgttest::Shape;

// Nodes are numbered level by level (children in the order of their parents), every node's run
// is split between its children, and its box is the tight box of its run.
void expect_well_formed(const fgtcore::KdTree &t) {
  std::int32_t next = 1;  // the number the next child must have
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const fgtcore::KdTree::Node &nd = t.nodes[i];
    if (nd.left >= 0) {
      ASSERT_EQ(nd.left, next) << "node " << i;
      ASSERT_EQ(nd.right, next + 1) << "node " << i;
      next += 2;
      ASSERT_EQ(t.nodes[nd.left].begin, nd.begin);
      ASSERT_EQ(t.nodes[nd.left].end, t.nodes[nd.right].begin);
      ASSERT_EQ(t.nodes[nd.right].end, nd.end);
    }
    for (int k = 0; k < t.d; ++k) {
      double lo = t.x[k * t.n + nd.begin], hi = lo;
      for (std::int64_t p = nd.begin; p < nd.end; ++p) {
        lo = std::min(lo, t.x[k * t.n + p]);
        hi = std::max(hi, t.x[k * t.n + p]);
      }
      ASSERT_EQ(lo, t.box_lo(static_cast<std::int64_t>(i))[k]) << "node " << i;
      ASSERT_EQ(hi, t.box_hi(static_cast<std::int64_t>(i))[k]) << "node " << i;
    }
  }
}

TEST(Threads, LargeTreeIsTheSameForAnyThreadCount) {
  const int d = 3;
  const fgttest::Problem p = fgttest::make_problem(Shape::logit_sample, d, 240000, 0, 31);
  auto build = [&] { return fgtcore::build_kd_tree(d, p.n, p.x.data(), nullptr, 256); };
  const fgtcore::KdTree one = fgttest::with_threads(1, build);
  expect_well_formed(one);
  for (int threads : {3, 8}) {
    const fgtcore::KdTree many = fgttest::with_threads(threads, build);
    EXPECT_EQ(many.index, one.index) << threads << " threads";
    EXPECT_EQ(many.lo, one.lo) << threads << " threads";
    EXPECT_EQ(many.hi, one.hi) << threads << " threads";
    ASSERT_EQ(many.nodes.size(), one.nodes.size()) << threads << " threads";
  }
}

// Sources enough for the threads to share the trees' top levels, the traversal and its
// expansions; fewer targets under the sanitizers.
#ifdef FGT_TESTS_SANITIZED
constexpr std::int64_t kTargets = 1500;
#else
constexpr std::int64_t kTargets = 20000;
#endif

TEST(Threads, TransformBitsDoNotDependOnTheThreadCount) {
  for (int d : {2, 3})
    for (fgtcore::Method method : {fgtcore::Method::tree, fgtcore::Method::lattice}) {
      const fgttest::Problem p =
          fgttest::make_problem(Shape::logit_sample, d, 220000, kTargets, 40 + d);
      auto run = [&] {
        std::vector<double> out(p.m);
        fgtcore::transform({d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), 0.01, out.data()},
                           method);
        return out;
      };
      fgttest::expect_same_bits_on_any_thread_count(
          run, "d=" + std::to_string(d) + " " + fgtcore::method_name(method));
    }
}

}  // namespace
