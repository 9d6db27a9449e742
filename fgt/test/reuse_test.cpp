// A plan's tree kept across executes: whatever the plan served before (other weights, other
// targets, bandwidths that rescale the tree or that make it be rebuilt), an execute gives the
// bits of a fresh plan with the same bandwidths, on every tree method.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fgt.h"
#include "test_data.h"

namespace {

// Compares bytes, so a sum that differs in its last place, or only in the sign of a zero, counts
// as different.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Method {
  // The leaf goes into both source_leaf and target_leaf; the automatic method leaves them at 0.
  int method, leaf;
};

class TreeReuse : public ::testing::TestWithParam<int> {};

TEST_P(TreeReuse, HistoryNeverShowsInTheBits) {
  const int d = GetParam();
  const fgttest::Problem p = fgttest::make_problem(fgttest::Shape::uniform, d, 4000, 1500, 31 + d);
  const fgttest::Problem q = fgttest::make_problem(fgttest::Shape::far_target, d, 10, 2000, 32 + d);
  // Lends only its weights, which have both signs. It needs the same 4000 sources as p, since its
  // weights are applied to p's sources.
  const fgttest::Problem signs = fgttest::make_problem(fgttest::Shape::uniform, d, 4000, 10, 33 + d, true);
  std::vector<double> zeros_w(p.w);
  for (std::size_t i = 0; i < zeros_w.size(); i += 3) zeros_w[i] = 0.0;
  // h1; h1 * 1.05 (same powers of two: the tree is rescaled); ratios changed (rebuilt).
  std::vector<double> h1(d), h_scaled(d), h_other(d);
  for (int k = 0; k < d; ++k) {
    // For d = 2: h1 = 1, 1.2; h_scaled = 1.05, 1.26; h_other = 3, 1.5. The ratio of the two stays
    // 1 : 1.2 under scaling but turns into 2 : 1 in h_other.
    h1[k] = 1.0 + 0.2 * k;
    h_scaled[k] = h1[k] * 1.05;
    h_other[k] = 3.0 / (1.0 + k);
  }
  for (const Method m : {Method{FGT_METHOD_TREE, 16}, Method{FGT_METHOD_TREE_PRUNE, 16},
                         Method{FGT_METHOD_AUTO, 0}}) {
    fgt_opts o;
    fgt_default_opts(&o);
    o.method = m.method;
    o.source_leaf = o.target_leaf = m.leaf;
    // Makes a plan that has served nothing yet, with the same options and tolerance as the
    // long-lived one, so that history is the only difference between the two.
    auto fresh = [&](const std::vector<double> &h, const std::vector<double> &w,
                     const fgttest::Problem &t) {
      fgt_plan plan = nullptr;
      EXPECT_EQ(fgt_plan_create(d, p.n, p.x.data(), h.data(), 0.001, &o, &plan), FGT_OK);
      std::vector<double> out(t.m);
      EXPECT_EQ(fgt_plan_execute(plan, w.data(), t.m, t.y.data(), out.data()), FGT_OK);
      fgt_plan_destroy(plan);
      return out;
    };
    fgt_plan plan = nullptr;
    ASSERT_EQ(fgt_plan_create(d, p.n, p.x.data(), h1.data(), 0.001, &o, &plan), FGT_OK);
    // Executes the one long-lived plan, whose bandwidths are whatever the last set_bandwidths gave
    // it; the fresh plan beside it must be given the same ones.
    auto run = [&](const std::vector<double> &w, const fgttest::Problem &t) {
      std::vector<double> out(t.m);
      EXPECT_EQ(fgt_plan_execute(plan, w.data(), t.m, t.y.data(), out.data()), FGT_OK);
      return out;
    };
    const char *label = m.method == FGT_METHOD_AUTO ? "auto" : m.method == FGT_METHOD_TREE ? "tree" : "prune";
    // The order of the steps matters, as each one starts from the state the previous one left:
    // weights of both signs come before the rescaling, the rebuild follows a rescaled tree, and
    // the last step returns to h1 after both.
    EXPECT_TRUE(same_bits(run(p.w, p), fresh(h1, p.w, p))) << label << " first";
    EXPECT_TRUE(same_bits(run(signs.w, q), fresh(h1, signs.w, q))) << label << " mixed signs";
    ASSERT_EQ(fgt_plan_set_bandwidths(plan, h_scaled.data()), FGT_OK);
    EXPECT_TRUE(same_bits(run(zeros_w, p), fresh(h_scaled, zeros_w, p))) << label << " rescaled";
    ASSERT_EQ(fgt_plan_set_bandwidths(plan, h_other.data()), FGT_OK);
    EXPECT_TRUE(same_bits(run(p.w, q), fresh(h_other, p.w, q))) << label << " rebuilt";
    ASSERT_EQ(fgt_plan_set_bandwidths(plan, h1.data()), FGT_OK);
    EXPECT_TRUE(same_bits(run(p.w, p), fresh(h1, p.w, p))) << label << " back";
    fgt_plan_destroy(plan);
  }
}

INSTANTIATE_TEST_SUITE_P(Dimensions, TreeReuse, ::testing::Values(1, 2, 4, 6));

}  // namespace
