// The plan calls' promises to callers: each refused argument gets its own code and leaves out[]
// and the plan as they were; a plan serves any number of executes exactly as fresh plans would.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fgt.h"
#include "fgt_plan.hpp"
#include "test_data.h"

namespace {

// Serves both as a refused argument and as a fill for output arrays: an element that an execute
// fails to write stays NaN, and a later EXPECT_EQ with a number then fails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^62 - 1: a valid positive count, but at 8 bytes a double the array's size no longer fits in 64
// bits. A size computed without an overflow check would wrap round to a small one.
constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() / 2;

// Stricter than ==: memcmp tells 0.0 from -0.0 and takes two NaNs of the same pattern as equal.
// The sizes are compared first, so memcmp stays inside both arrays.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// --- fgt_plan_create -------------------------------------------------------------------------

struct CreateCase {
  const char *what;
  int d;
  // May be larger than the array behind it: the row with kHuge relies on create refusing the count
  // before it reads a source.
  std::int64_t n;
  bool null_sources;
  std::vector<double> h;  // empty: a null pointer
  double eps;
  fgt_opts opts;
  bool null_plan;
  int want;
};

// Starts from the library's own defaults, so a row that changes one field leaves the others at
// values the library accepts.
fgt_opts defaults() {
  fgt_opts o;
  fgt_default_opts(&o);
  return o;
}

fgt_opts with(int method, int threads, int source_leaf, int target_leaf) {
  fgt_opts o = defaults();
  o.method = method;
  o.threads = threads;
  o.source_leaf = source_leaf;
  o.target_leaf = target_leaf;
  return o;
}

// A refused row spoils one argument of an otherwise acceptable call, so the code it gets back can
// be traced to that check. The accepted rows mark the edges: no sources with a null pointer, a
// tolerance of 0 and a negative tolerance all give FGT_OK.
TEST(PlanCreate, EachArgumentCheckHasItsCode) {
  const fgt_opts def = defaults();
  const std::vector<CreateCase> cases = {
      {"valid", 2, 3, false, {1, 1}, 0.01, def, false, FGT_OK},
      {"no sources", 2, 0, true, {1, 1}, 0.01, def, false, FGT_OK},
      {"exact sum asked for", 2, 3, false, {1, 1}, 0.0, def, false, FGT_OK},
      {"negative tolerance", 2, 3, false, {1, 1}, -1.0, def, false, FGT_OK},
      {"every option set", 2, 3, false, {1, 1}, 0.01, with(FGT_METHOD_TREE_PRUNE, 3, 4, 2), false,
       FGT_OK},
      {"dimension 0", 0, 3, false, {1}, 0.01, def, false, FGT_ERR_DIMENSION},
      {"dimension -4", -4, 3, false, {1}, 0.01, def, false, FGT_ERR_DIMENSION},
      {"negative count", 2, -1, false, {1, 1}, 0.01, def, false, FGT_ERR_COUNT},
      {"null sources", 2, 3, true, {1, 1}, 0.01, def, false, FGT_ERR_NULL_POINTER},
      {"null bandwidths", 2, 3, false, {}, 0.01, def, false, FGT_ERR_NULL_POINTER},
      {"null plan", 2, 3, false, {1, 1}, 0.01, def, true, FGT_ERR_NULL_POINTER},
      {"zero bandwidth", 2, 3, false, {1, 0.0}, 0.01, def, false, FGT_ERR_BANDWIDTH},
      {"negative zero bandwidth", 2, 3, false, {-0.0, 1}, 0.01, def, false, FGT_ERR_BANDWIDTH},
      {"negative bandwidth", 2, 3, false, {1, -2}, 0.01, def, false, FGT_ERR_BANDWIDTH},
      {"NaN bandwidth", 2, 3, false, {kNaN, 1}, 0.01, def, false, FGT_ERR_BANDWIDTH},
      {"minus infinite bandwidth", 2, 3, false, {1, -kInf}, 0.01, def, false, FGT_ERR_BANDWIDTH},
      {"NaN tolerance", 2, 3, false, {1, 1}, kNaN, def, false, FGT_ERR_TOLERANCE},
      {"tolerance 1", 2, 3, false, {1, 1}, 1.0, def, false, FGT_ERR_TOLERANCE},
      {"infinite tolerance", 2, 3, false, {1, 1}, kInf, def, false, FGT_ERR_TOLERANCE},
      {"unknown method", 2, 3, false, {1, 1}, 0.01, with(4, 0, 0, 0), false, FGT_ERR_OPTIONS},
      {"negative method", 2, 3, false, {1, 1}, 0.01, with(-1, 0, 0, 0), false, FGT_ERR_OPTIONS},
      {"negative threads", 2, 3, false, {1, 1}, 0.01, with(0, -1, 0, 0), false, FGT_ERR_OPTIONS},
      {"negative source leaf", 2, 3, false, {1, 1}, 0.01, with(0, 0, -1, 0), false,
       FGT_ERR_OPTIONS},
      {"negative target leaf", 2, 3, false, {1, 1}, 0.01, with(0, 0, 0, -8), false,
       FGT_ERR_OPTIONS},
      // Counts no array can hold are refused before anything is read or allocated.
      {"count beyond any array", 3, kHuge, false, {1, 1, 1}, 0.01, def, false,
       FGT_ERR_OUT_OF_MEMORY},
  };
  // Six values, which make three points in two dimensions: enough for the rows with n = 3 and d =
  // 2. The row with d = 3 and kHuge has to be refused without a read.
  const std::vector<double> x = {0, 0, 1, 1, 2, 2};
  for (const CreateCase &c : cases) {
    // Starting from a value that is not null makes the check after a failed create mean something:
    // the null found there must have been written by fgt_plan_create.
    fgt_plan plan = reinterpret_cast<fgt_plan>(&plan);  // anything but null
    const int got = fgt_plan_create(c.d, c.n, c.null_sources ? nullptr : x.data(),
                                    c.h.empty() ? nullptr : c.h.data(), c.eps, &c.opts,
                                    c.null_plan ? nullptr : &plan);
    EXPECT_EQ(got, c.want) << c.what << ": " << fgt_error_string(got);
    // The library was not given this plan's address, so it still holds the made-up value from
    // above. Passing that to fgt_plan_destroy would free something that is no plan.
    if (c.null_plan) continue;
    if (c.want == FGT_OK)
      EXPECT_NE(plan, nullptr) << c.what;
    else
      EXPECT_EQ(plan, nullptr) << c.what << ": a failed create must leave a null plan";
    // One call serves both outcomes: after a refusal the plan is null, which destroy accepts.
    fgt_plan_destroy(plan);
  }
}

TEST(PlanCreate, NullOptionsMeanTheDefaults) {
  const double x[] = {0.0, 1.0}, h[] = {1.0};
  fgt_plan plan = nullptr;
  ASSERT_EQ(fgt_plan_create(1, 2, x, h, 0.01, nullptr, &plan), FGT_OK);
  fgt_plan_destroy(plan);
  fgt_plan_destroy(nullptr);  // accepted, does nothing
}

// AddressSanitizer's operator new aborts instead of throwing std::bad_alloc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kNewThrows = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, GCC through __SANITIZE_ADDRESS__. The test of the feature
// is nested because a preprocessor without __has_feature cannot parse the call, even behind a
// defined() in the same condition.
constexpr bool kNewThrows = false;
#else
constexpr bool kNewThrows = true;
#endif
#else
constexpr bool kNewThrows = true;
#endif

// Sources that fit in a ptrdiff_t but in no machine's memory: the allocation fails inside the
// library, which says so instead of letting std::bad_alloc out.
TEST(PlanCreate, AllocationFailureIsOutOfMemory) {
  if (!kNewThrows) GTEST_SKIP() << "operator new does not throw under AddressSanitizer";
  const double x[] = {0.0}, h[] = {1.0};
  fgt_plan plan = nullptr;
  // 2^58 doubles take 2^61 bytes, below the 2^63 limit of a ptrdiff_t, so a check on the size
  // alone lets them pass, unlike kHuge. x holds a single value, so the allocation must fail before
  // the sources are copied.
  EXPECT_EQ(fgt_plan_create(1, std::int64_t{1} << 58, x, h, 0.01, nullptr, &plan),
            FGT_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(plan, nullptr);
}

// --- fgt_plan_set_bandwidths and fgt_plan_execute ---------------------------------------------

class PlanCalls : public ::testing::Test {
 protected:
  // The result of the first execute becomes the reference for expect_unchanged. If an ASSERT fails
  // here, GoogleTest skips the test body but still runs TearDown, which then may find plan_ null;
  // destroy accepts that.
  void SetUp() override {
    ASSERT_EQ(fgt_plan_create(2, 3, x_.data(), h_, 0.01, nullptr, &plan_), FGT_OK);
    ASSERT_EQ(fgt_plan_execute(plan_, w_.data(), 2, y_.data(), first_.data()), FGT_OK);
  }
  void TearDown() override { fgt_plan_destroy(plan_); }

  // The plan still answers as it did before the refused call.
  void expect_unchanged(const char *what) {
    // The comparison is by bits, so even a change in the last place counts. A failed ASSERT below
    // returns from this helper alone, and the caller's loop goes on to its next row.
    std::vector<double> again(2);
    ASSERT_EQ(fgt_plan_execute(plan_, w_.data(), 2, y_.data(), again.data()), FGT_OK);
    EXPECT_TRUE(same_bits(first_, again)) << what << " changed the plan";
  }

  // Three sources (0, 0), (1, 0.5) and (-1, 2) with a weight for each, and two targets (0.5, 0.5)
  // and (3, 3). Tests that pass m = 2 rely on y_ holding four values.
  const std::vector<double> x_ = {0, 0, 1, 0.5, -1, 2}, w_ = {1, 2, 0.5}, y_ = {0.5, 0.5, 3, 3};
  const double h_[2] = {1.0, 2.0};
  // A default member initializer cannot use parentheses, and std::vector<double>{2} would be one
  // element of value 2.0; this form gives the two elements that execute writes.
  std::vector<double> first_ = std::vector<double>(2);
  fgt_plan plan_ = nullptr;
};

// The rows run one after another on the same plan, and the plan is executed after each, so a
// refused call that left a trace is reported under its own name. The NaN in the last dimension
// catches a check that looks at the first bandwidth alone, and -1e-300 one that tests the square,
// which underflows to 0.
TEST_F(PlanCalls, SetBandwidthsChecks) {
  struct Case {
    const char *what;
    bool null_plan;
    std::vector<double> h;  // empty: a null pointer
    int want;
  };
  const std::vector<Case> cases = {
      {"null plan", true, {1, 1}, FGT_ERR_NULL_POINTER},
      {"null bandwidths", false, {}, FGT_ERR_NULL_POINTER},
      {"NaN in the first dimension", false, {kNaN, 1}, FGT_ERR_BANDWIDTH},
      {"NaN in the last dimension", false, {1, kNaN}, FGT_ERR_BANDWIDTH},
      {"zero", false, {0.0, 1}, FGT_ERR_BANDWIDTH},
      {"negative", false, {1, -1e-300}, FGT_ERR_BANDWIDTH},
      {"minus infinity", false, {-kInf, 1}, FGT_ERR_BANDWIDTH},
  };
  for (const Case &c : cases) {
    const int got = fgt_plan_set_bandwidths(c.null_plan ? nullptr : plan_,
                                            c.h.empty() ? nullptr : c.h.data());
    EXPECT_EQ(got, c.want) << c.what;
    expect_unchanged(c.what);
  }
}

TEST_F(PlanCalls, ExecuteChecksAndWritesNothingWhenRefused) {
  struct Case {
    const char *what;
    bool null_plan;
    std::int64_t m;
    bool null_targets, null_out;
    int want;
  };
  // The pointers are needed only when there are targets: with m = 2 a missing one is refused, with
  // m = 0 both may be null. The kHuge row passes real but short arrays, so the refusal must come
  // before they are touched.
  const std::vector<Case> cases = {
      {"null plan", true, 2, false, false, FGT_ERR_NULL_POINTER},
      {"negative target count", false, -1, false, false, FGT_ERR_COUNT},
      {"targets missing for two", false, 2, true, false, FGT_ERR_NULL_POINTER},
      {"output missing for two", false, 2, false, true, FGT_ERR_NULL_POINTER},
      {"target count beyond any array", false, kHuge, false, false, FGT_ERR_OUT_OF_MEMORY},
      {"no targets, no pointers", false, 0, true, true, FGT_OK},
  };
  for (const Case &c : cases) {
    // The weights in w_ are positive, so no sum can be negative: a -7.0 still in place shows that
    // nothing was written. The row with m = 0 succeeds and must leave both values alone as well.
    std::vector<double> out = {-7.0, -7.0};
    const int got = fgt_plan_execute(c.null_plan ? nullptr : plan_, w_.data(), c.m,
                                     c.null_targets ? nullptr : y_.data(),
                                     c.null_out ? nullptr : out.data());
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(out[0], -7.0) << c.what;
    EXPECT_EQ(out[1], -7.0) << c.what;
    expect_unchanged(c.what);
  }
}

// Equal bits, not just close values: a null weight pointer has to lead to the same arithmetic in
// the same order as an array of ones.
TEST_F(PlanCalls, NullWeightsMeanOnes) {
  const std::vector<double> ones = {1, 1, 1};
  std::vector<double> a(2), b(2);
  ASSERT_EQ(fgt_plan_execute(plan_, nullptr, 2, y_.data(), a.data()), FGT_OK);
  ASSERT_EQ(fgt_plan_execute(plan_, ones.data(), 2, y_.data(), b.data()), FGT_OK);
  EXPECT_TRUE(same_bits(a, b));
}

TEST(PlanErrors, EveryCodeHasItsOwnText) {
  const int codes[] = {FGT_OK,
                       FGT_BAD_ARGUMENT,
                       FGT_ERR_DIMENSION,
                       FGT_ERR_COUNT,
                       FGT_ERR_BANDWIDTH,
                       FGT_ERR_TOLERANCE,
                       FGT_ERR_NULL_POINTER,
                       FGT_ERR_OPTIONS,
                       FGT_ERR_OUT_OF_MEMORY,
                       FGT_ERR_INTERNAL};
  // A set drops duplicates, so its size reaches the ten codes listed only if no two of them share
  // a text.
  std::set<std::string> texts;
  for (int c : codes) {
    const char *t = fgt_error_string(c);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(std::strlen(t), 5u) << c;
    texts.insert(t);
  }
  EXPECT_EQ(texts.size(), std::size(codes));
  // A number outside the list must still get a text, and one that differs from those of the real
  // codes, so that a caller cannot mistake it for a known error.
  const std::string unknown = fgt_error_string(12345);
  EXPECT_EQ(texts.count(unknown), 0u);
  EXPECT_NE(fgt_error_string(-1), nullptr);
}

// The text is put together from the three numeric macros and compared with both the library's
// answer and the header's string, so a version raised in one place but not in the others fails
// here.
TEST(PlanVersion, StringMatchesTheMacros) {
  char want[32];
  std::snprintf(want, sizeof want, "%d.%d.%d", FGT_VERSION_MAJOR, FGT_VERSION_MINOR,
                FGT_VERSION_PATCH);
  EXPECT_STREQ(fgt_version(), want);
  EXPECT_STREQ(FGT_VERSION_STRING, want);
}

// The one-shot call refuses what the plan refuses (one code for all) and writes nothing then.
TEST(OneShotCall, RefusalsWriteNothing) {
  const double x[] = {0.0, 1.0}, w[] = {1.0, 1.0}, y[] = {0.5};
  // The two far coordinates are finite, so a check for infinity or NaN alone would let them
  // through. The limit lies above 1e300, which PlanExtremes passes to the same call and expects to
  // be summed.
  const double far_x[] = {0.0, 0x1p1022}, infinite_w[] = {1.0, HUGE_VAL}, far_y[] = {-0x1p1022};
  struct Case {
    const char *what;
    int d, n, m;
    const double *x, *w, *y;
    double h, eps;
    bool null_out;
  };
  // Null weights are refused here, whereas fgt_plan_execute takes them as ones. Here too a row
  // spoils one argument, but the code is the same for the whole table, so c.what is what tells the
  // failures apart.
  const std::vector<Case> cases = {
      {"dimension 0", 0, 2, 1, x, w, y, 1.0, 0.01, false},
      {"negative source count", 1, -2, 1, x, w, y, 1.0, 0.01, false},
      {"negative target count", 1, 2, -1, x, w, y, 1.0, 0.01, false},
      {"NaN bandwidth", 1, 2, 1, x, w, y, kNaN, 0.01, false},
      {"negative bandwidth", 1, 2, 1, x, w, y, -1.0, 0.01, false},
      {"tolerance 1", 1, 2, 1, x, w, y, 1.0, 1.0, false},
      {"null sources", 1, 2, 1, nullptr, w, y, 1.0, 0.01, false},
      {"null weights", 1, 2, 1, x, nullptr, y, 1.0, 0.01, false},
      {"null targets", 1, 2, 1, x, w, nullptr, 1.0, 0.01, false},
      {"null output", 1, 2, 1, x, w, y, 1.0, 0.01, true},
      {"infinite weight", 1, 2, 1, x, infinite_w, y, 1.0, 0.01, false},
      {"source coordinate 2^1022", 1, 2, 1, far_x, w, y, 1.0, 0.01, false},
      {"target coordinate -2^1022", 1, 2, 1, x, w, far_y, 1.0, 0.01, false},
  };
  for (const Case &c : cases) {
    double out[] = {-7.0};
    EXPECT_EQ(fgt(c.d, c.n, c.m, 1, c.x, c.h, c.w, c.y, c.eps, c.null_out ? nullptr : out, 4, 1,
                  2, 0),
              FGT_BAD_ARGUMENT)
        << c.what;
    EXPECT_EQ(out[0], -7.0) << c.what;
  }
  // With both counts at zero no array is read, so null pointers are accepted here although the
  // rows above refuse them.
  EXPECT_EQ(fgt(1, 0, 0, 1, nullptr, 1.0, nullptr, nullptr, 0.01, nullptr, 4, 1, 2, 0), FGT_OK);
}

// The one-shot call reads the caller's sources where a plan reads its copy: the same bits as a
// plan made, executed once and destroyed, on the one-dimensional sweep (enough pairs for it), the
// tree and the exact sum.
TEST(OneShotCall, SameBitsAsAPlan) {
  struct Case {
    int d, n, m;
  };
  // The pairs of source and target number 108,000,000, 60,000,000 and 60,000: the sizes, together
  // with the dimension, steer the automatic choice to a different method in each case. The last
  // argument of make_problem is true for d = 1 alone and gives that case weights of both signs.
  for (const Case c : {Case{1, 12000, 9000}, Case{3, 20000, 3000}, Case{2, 300, 200}}) {
    const fgttest::Problem p =
        fgttest::make_problem(fgttest::Shape::logit_sample, c.d, c.n, c.m, 11, c.d == 1);
    std::vector<double> one_shot(c.m, kNaN), planned(c.m, kNaN);
    ASSERT_EQ(fgt(c.d, c.n, c.m, 1, p.x.data(), 0.7, p.w.data(), p.y.data(), 0.01,
                  one_shot.data(), 4, 1, 2, 0),
              FGT_OK);
    // The one-shot call takes a single bandwidth for all dimensions, a plan one per dimension, so
    // the same 0.7 is repeated d times.
    const std::vector<double> h(static_cast<std::size_t>(c.d), 0.7);
    fgt_plan plan = nullptr;
    ASSERT_EQ(fgt_plan_create(c.d, c.n, p.x.data(), h.data(), 0.01, nullptr, &plan), FGT_OK);
    // EXPECT rather than ASSERT, so that a failure here still reaches the destroy below.
    EXPECT_EQ(fgt_plan_execute(plan, p.w.data(), c.m, p.y.data(), planned.data()), FGT_OK);
    fgt_plan_destroy(plan);
    EXPECT_TRUE(same_bits(one_shot, planned)) << "d=" << c.d;
  }
}

// The C++ class throws what the C calls return: std::bad_alloc for memory, fgt_cxx::Error with
// the code and its text for the rest.
TEST(PlanForCxx, ThrowsTheCodes) {
  const double x[] = {0.0, 1.0}, good[] = {1.0}, nan_h[] = {kNaN}, y[] = {0.5};
  double out[] = {-7.0};
  try {
    // The constructor has to throw, so the line after it is reached only when the NaN was
    // accepted, and it reports that.
    fgt_cxx::Plan plan(1, 2, x, nan_h, 0.01);
    ADD_FAILURE() << "a NaN bandwidth was taken";
  } catch (const fgt_cxx::Error &e) {
    EXPECT_EQ(e.code(), FGT_ERR_BANDWIDTH);
    EXPECT_NE(std::string(e.what()).find(fgt_error_string(FGT_ERR_BANDWIDTH)), std::string::npos);
  }
  fgt_cxx::Plan plan(1, 2, x, good, 0.01);
  EXPECT_THROW(plan.execute(nullptr, -1, y, out), fgt_cxx::Error);
  EXPECT_THROW(plan.set_bandwidths(nan_h), fgt_cxx::Error);
  EXPECT_THROW(plan.execute(nullptr, kHuge, y, out), std::bad_alloc);
  // Checked after the two refused executes and before the good one, which is the first allowed to
  // replace the -7.0.
  EXPECT_EQ(out[0], -7.0);
  plan.execute(nullptr, 1, y, out);
  // Both sources lie 0.5 from the target, so each adds exp(-0.5^2) = exp(-0.25), together about
  // 1.5576. The margin is far below the plan's tolerance of 0.01: so small a problem is expected
  // to be summed exactly.
  EXPECT_NEAR(out[0], 2.0 * std::exp(-0.25), 1e-12);
}

// --- reuse ------------------------------------------------------------------------------------

// Large enough for the trees (not only the exact sum).
class PlanReuse : public ::testing::TestWithParam<int> {};

// Whatever a plan served before, an execute gives the bits a fresh plan with the same sources,
// bandwidths and tolerance gives: new weights (zeros among them), new targets, new bandwidths.
TEST_P(PlanReuse, EveryExecuteAsFromAFreshPlan) {
  const int d = GetParam();
  const fgttest::Problem p = fgttest::make_problem(fgttest::Shape::logit_sample, d, 20000, 6000, 3);
  // Lends only its 3000 targets, of another shape and number than p's; its ten sources go unused.
  const fgttest::Problem q = fgttest::make_problem(fgttest::Shape::clusters_outliers, d, 10, 3000, 4);
  std::vector<double> h1(d), h2(d), zeros_w(p.w);
  for (int k = 0; k < d; ++k) {
    // For d = 3 this gives h1 = 1, 1.25, 1.5 and h2 = 0.6, 0.3, 0.2: one set grows with the
    // dimension and the other shrinks, so the change is no common factor.
    h1[k] = 1.0 + 0.25 * k;
    h2[k] = 0.6 / (1.0 + k);
  }
  for (std::size_t i = 0; i < zeros_w.size(); i += 3) zeros_w[i] = 0.0;

  // The reference: a plan without a history. The checks are EXPECT because ASSERT returns without
  // a value, which a lambda that returns a vector cannot do.
  auto fresh = [&](const std::vector<double> &h, const std::vector<double> &w,
                   const fgttest::Problem &targets) {
    fgt_plan plan = nullptr;
    EXPECT_EQ(fgt_plan_create(d, p.n, p.x.data(), h.data(), 0.01, nullptr, &plan), FGT_OK);
    std::vector<double> out(targets.m);
    EXPECT_EQ(fgt_plan_execute(plan, w.data(), targets.m, targets.y.data(), out.data()), FGT_OK);
    fgt_plan_destroy(plan);
    return out;
  };

  // The caller's copy of the sources is changed after create: the plan keeps its own.
  std::vector<double> sources(p.x);
  fgt_plan plan = nullptr;
  ASSERT_EQ(fgt_plan_create(d, p.n, sources.data(), h1.data(), 0.01, nullptr, &plan), FGT_OK);
  // A plan that still read the caller's array would now get NaN, which its input checks would
  // refuse or its sums would show.
  for (double &v : sources) v = kNaN;
  auto run = [&](const std::vector<double> &w, const fgttest::Problem &targets) {
    // Filled with NaN where fresh() starts from zeros, so an element that neither execute wrote
    // differs in its bits and is noticed.
    std::vector<double> out(targets.m, kNaN);
    EXPECT_EQ(fgt_plan_execute(plan, w.data(), targets.m, targets.y.data(), out.data()), FGT_OK);
    return out;
  };
  EXPECT_TRUE(same_bits(run(p.w, p), fresh(h1, p.w, p))) << "first execute";
  EXPECT_TRUE(same_bits(run(zeros_w, p), fresh(h1, zeros_w, p))) << "new weights with zeros";
  EXPECT_TRUE(same_bits(run(p.w, q), fresh(h1, p.w, q))) << "new targets";
  ASSERT_EQ(fgt_plan_set_bandwidths(plan, h2.data()), FGT_OK);
  EXPECT_TRUE(same_bits(run(p.w, p), fresh(h2, p.w, p))) << "new bandwidths";
  // Going back to h1 after h2 shows that nothing derived from h2 survives in the plan.
  ASSERT_EQ(fgt_plan_set_bandwidths(plan, h1.data()), FGT_OK);
  EXPECT_TRUE(same_bits(run(zeros_w, q), fresh(h1, zeros_w, q))) << "bandwidths back";
  fgt_plan_destroy(plan);
}

INSTANTIATE_TEST_SUITE_P(Dimensions, PlanReuse, ::testing::Values(1, 3, 5));

TEST(PlanThreads, OptionGivesTheSameBitsAsTheDefault) {
  const fgttest::Problem p = fgttest::make_problem(fgttest::Shape::logit_sample, 2, 30000, 30000, 9);
  const std::vector<double> h = {0.8, 1.1};
  // Makes a new plan for each thread count, so no result or tree built under one count can be
  // reused under another. Equal bits require that the order of the additions not depend on how the
  // work is shared out, since rounding does.
  auto run = [&](int threads) {
    fgt_opts o;
    fgt_default_opts(&o);
    o.threads = threads;
    fgt_plan plan = nullptr;
    EXPECT_EQ(fgt_plan_create(2, p.n, p.x.data(), h.data(), 0.01, &o, &plan), FGT_OK);
    std::vector<double> out(p.m);
    EXPECT_EQ(fgt_plan_execute(plan, p.w.data(), p.m, p.y.data(), out.data()), FGT_OK);
    fgt_plan_destroy(plan);
    return out;
  };
  const std::vector<double> one = run(1);
  EXPECT_TRUE(same_bits(one, run(3)));
  EXPECT_TRUE(same_bits(one, run(0)));
}

// A plan limited to one thread runs its whole call on it, the input checks included: no other
// thread is started (counted in /proc/self/task; the test runs in a process of its own).
TEST(PlanThreads, OneThreadStartsNoOther) {
  std::FILE *probe = std::fopen("/proc/self/status", "r");
  if (probe == nullptr) GTEST_SKIP() << "no /proc to count threads in";
  std::fclose(probe);
  // With a single thread available, the library would start no other even if it ignored the
  // option, and the test would prove nothing.
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "one thread only";
  // Takes the count from the "Threads:" line of /proc/self/status. sscanf returns 1 only on that
  // line, which ends the loop; if the file cannot be opened, the result is -1.
  auto threads_now = [] {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    int count = -1;
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "Threads: %d", &count) == 1) break;
    if (f != nullptr) std::fclose(f);
    return count;
  };
  // Enough values (n + 2 m of them) for the checks to be worth threads.
  const fgttest::Problem p = fgttest::make_problem(fgttest::Shape::logit_sample, 1, 200000, 200000, 4);
  const double h = 0.5;
  fgt_opts o;
  fgt_default_opts(&o);
  o.threads = 1;
  // Taken after make_problem, so threads which that call may have started belong to the baseline.
  const int before = threads_now();
  fgt_plan plan = nullptr;
  ASSERT_EQ(fgt_plan_create(1, p.n, p.x.data(), &h, 0.01, &o, &plan), FGT_OK);
  std::vector<double> out(p.m);
  EXPECT_EQ(fgt_plan_execute(plan, p.w.data(), p.m, p.y.data(), out.data()), FGT_OK);
  fgt_plan_destroy(plan);
  // Comparing after the destroy still works because OpenMP runtimes usually keep their worker
  // threads for the next parallel region, so a team started during the call would still be
  // counted.
  EXPECT_EQ(threads_now(), before);
}

// Coordinates whose quotients by tiny bandwidths overflow: coinciding points still give 1, far
// ones 0, through a plan (source or target overflowing) and through the one-shot call.
TEST(PlanExtremes, OverflowingQuotientsStillSumExactly) {
  // 1e300 / 1e-10 is 1e310, beyond the largest double of about 1.8e308. Scaled first and
  // subtracted later, a coinciding source and target would give infinity minus infinity, a NaN,
  // instead of the distance 0. The target 1e-320 is so near the source at 0 that its kernel value
  // rounds to 1, which leaves that source's weight, 2.
  const double x[] = {1e300, 0.0}, w[] = {1.0, 2.0}, y[] = {1e300, 1e-320, -1e300};
  for (double h : {1e-10, 1e-300}) {
    fgt_plan plan = nullptr;
    ASSERT_EQ(fgt_plan_create(1, 2, x, &h, 0.01, nullptr, &plan), FGT_OK);
    double out[3] = {kNaN, kNaN, kNaN};
    ASSERT_EQ(fgt_plan_execute(plan, w, 3, y, out), FGT_OK);
    EXPECT_EQ(out[0], 1.0) << h;
    EXPECT_EQ(out[1], 2.0) << h;
    EXPECT_EQ(out[2], 0.0) << h;
    // Only the target overflows: a plan over the source at 0 alone.
    fgt_plan_destroy(plan);
    // x + 1 and w + 1 select the second source, at 0 with weight 2. The target at 1e300 now
    // coincides with nothing and gets 0 where it had 1 before.
    ASSERT_EQ(fgt_plan_create(1, 1, x + 1, &h, 0.01, nullptr, &plan), FGT_OK);
    ASSERT_EQ(fgt_plan_execute(plan, w + 1, 3, y, out), FGT_OK);
    EXPECT_EQ(out[0], 0.0) << h;
    EXPECT_EQ(out[1], 2.0) << h;
    fgt_plan_destroy(plan);
    double one_shot[3] = {kNaN, kNaN, kNaN};
    ASSERT_EQ(fgt(1, 2, 3, 1, x, h, w, y, 0.01, one_shot, 4, 1, 2, 0), FGT_OK);
    EXPECT_EQ(one_shot[0], 1.0) << h;
    EXPECT_EQ(one_shot[1], 2.0) << h;
    EXPECT_EQ(one_shot[2], 0.0) << h;
  }
}

// Zero sources allow null for both sources and weights, but the outputs must still be written: the
// NaN fill fails the test if execute returns early without setting them.
TEST(PlanEmpty, NoSourcesGiveZeros) {
  const double h[] = {1.0, 1.0}, y[] = {0, 0, 5, 5};
  fgt_plan plan = nullptr;
  ASSERT_EQ(fgt_plan_create(2, 0, nullptr, h, 0.01, nullptr, &plan), FGT_OK);
  double out[] = {kNaN, kNaN};
  ASSERT_EQ(fgt_plan_execute(plan, nullptr, 2, y, out), FGT_OK);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  fgt_plan_destroy(plan);
}

}  // namespace
