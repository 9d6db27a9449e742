// Every vector path this CPU offers (AVX-512, AVX2, portable), each forced in turn: the kernels
// against the plain loop, the float kernel against the double one, the engine's bound on every
// target, and the same bits for any number of threads within a path. A machine with AVX2 alone
// runs the AVX2 and portable cases; here they stay tested beside the AVX-512 one.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "direct.h"
#include "direct_kernel.h"
#include "engine.h"
#include "fixtures.h"
#include "simd_exp.h"
#include "test_data.h"

namespace {

using fgtcore::VectorPath;

// Caps the vector path for one scope.
struct PathScope {
  explicit PathScope(VectorPath p) { fgtcore::limit_vector_path(p); }
  ~PathScope() { fgtcore::limit_vector_path(VectorPath::avx512); }
};

class VectorPaths : public ::testing::TestWithParam<VectorPath> {
 protected:
  void SetUp() override {
    fgtcore::limit_vector_path(GetParam());
    const VectorPath got = fgtcore::vector_path();
    fgtcore::limit_vector_path(VectorPath::avx512);
    if (got != GetParam()) GTEST_SKIP() << "this CPU lacks the path";
  }
};

// The double kernel against the scalar loop, every dimension up to 11 (the unrolled ones and the
// general one), run lengths around every multiple of the lane counts, and a scaling or none.
TEST_P(VectorPaths, DoubleKernelMatchesScalarLoop) {
  const PathScope scope(GetParam());
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g(0.0, 1.2);
  for (int d = 1; d <= 11; ++d)
    for (std::int64_t len : {1, 7, 8, 9, 16, 17, 31, 64, 100})
      for (bool scaled : {false, true}) {
        const std::int64_t stride = len + 5, nt = 7;
        std::vector<double> x(stride * d), w(stride), y(nt * d), factor(d, 0.7);
        for (double &v : x) v = g(rng);
        for (double &v : w) v = std::fabs(g(rng));
        for (double &v : y) v = g(rng);
        const fgtcore::Units units{scaled ? factor.data() : nullptr, nullptr};
        const fgtcore::SourceRun src{x.data(), stride, w.data(), 3, 3 + len};
        const fgtcore::TargetSet tgt{y.data(), d, 1, nt};
        double a[nt], b[nt];
        fgtcore::direct_run(d, units, src, tgt, a);
        fgtcore::direct_run_scalar(d, units, src, tgt, b);
        for (int t = 0; t < nt; ++t)
          EXPECT_NEAR(a[t], b[t], 1e-14 * b[t] + 1e-300) << "d=" << d << " len=" << len;
      }
}

// The float kernel's sum times exp(-offset) against the double sum, and its offset the smallest
// squared distance (within float rounding).
TEST_P(VectorPaths, FloatKernelWithinSingleRoundingOfDoubleSum) {
  if (GetParam() == VectorPath::portable) GTEST_SKIP() << "the float kernel needs AVX2";
  const PathScope scope(GetParam());
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int d : {1, 3, 5, 10, 12})
    for (std::int64_t len : {1, 15, 16, 17, 40, 1024}) {
      const std::int64_t nt = 5;
      std::vector<double> x(len * d), w(len), y(nt * d);
      std::vector<float> xf(len * d), wf(len), yf(nt * d);
      for (std::int64_t q = 0; q < len * d; ++q) xf[q] = static_cast<float>(x[q] = 1.5 * u(rng));
      for (std::int64_t i = 0; i < len; ++i) wf[i] = static_cast<float>(w[i] = 0.5 + 0.5 * u(rng));
      for (int k = 0; k < d; ++k)
        for (std::int64_t t = 0; t < nt; ++t)
          yf[k * nt + t] = static_cast<float>(y[t * d + k] = 2.0 * u(rng));
      // The double kernel on the float values, so that only the float arithmetic differs.
      std::vector<double> xd(xf.begin(), xf.end()), wd(wf.begin(), wf.end()), yd(nt * d);
      for (int k = 0; k < d; ++k)
        for (std::int64_t t = 0; t < nt; ++t) yd[t * d + k] = yf[k * nt + t];
      double sum[nt], off[nt], want[nt];
      fgtcore::direct_run_float(d, {xf.data(), len, wf.data(), 0, len}, yf.data(), nt, nt, 87.3f, sum, off);
      fgtcore::direct_run_scalar(d, {}, {xd.data(), len, wd.data(), 0, len}, {yd.data(), d, 1, nt},
                                 want);
      for (int t = 0; t < nt; ++t) {
        const double got = sum[t] * std::exp(-off[t]);
        EXPECT_NEAR(got, want[t], 2e-5 * want[t]) << "d=" << d << " len=" << len;
      }
    }
}

// The float kernel with cuts: terms whose squared distance is beyond a target's cut go, the
// others stay (within float rounding of the distances), and the group boxes, which let the
// kernel skip groups wholly beyond every cut of the targets beside each other, change no bit.
TEST_P(VectorPaths, FloatKernelCutsByDistanceAndGroupBoxesChangeNothing) {
  if (GetParam() == VectorPath::portable) GTEST_SKIP() << "the float kernel needs AVX2";
  const PathScope scope(GetParam());
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int d : {5, 8, 10})
    for (std::int64_t len : {40, 1000, 1024, 4096}) {
      const std::int64_t nt = 9, groups = (len + 15) / 16;
      const std::int64_t runs = (groups + 15) / 16;
      std::vector<float> xf(len * d), wf(len), yf(nt * d), glo((groups + runs) * d),
          ghi((groups + runs) * d);
      // Groups about centres spread over the run's box, so that cuts separate them.
      for (std::int64_t g = 0; g < groups; ++g) {
        std::vector<double> c(d);
        for (double &v : c) v = 4.0 * u(rng);
        for (std::int64_t i = 16 * g; i < std::min(len, 16 * g + 16); ++i)
          for (int k = 0; k < d; ++k) xf[k * len + i] = static_cast<float>(c[k] + 0.7 * u(rng));
      }
      for (std::int64_t i = 0; i < len; ++i) wf[i] = static_cast<float>(0.5 + 0.5 * u(rng));
      for (std::int64_t g = 0; g < groups; ++g)
        for (int k = 0; k < d; ++k) {
          float lo = xf[k * len + 16 * g], hi = lo;
          for (std::int64_t i = 16 * g; i < std::min(len, 16 * g + 16); ++i) {
            lo = std::min(lo, xf[k * len + i]);
            hi = std::max(hi, xf[k * len + i]);
          }
          glo[k * groups + g] = lo;
          ghi[k * groups + g] = hi;
        }
      // The runs of 16 groups: the box of their boxes.
      for (int k = 0; k < d; ++k)
        for (std::int64_t r = 0; r < runs; ++r) {
          float lo = glo[k * groups + 16 * r], hi = ghi[k * groups + 16 * r];
          for (std::int64_t g = 16 * r; g < std::min(groups, 16 * r + 16); ++g) {
            lo = std::min(lo, glo[k * groups + g]);
            hi = std::max(hi, ghi[k * groups + g]);
          }
          glo[groups * d + k * runs + r] = lo;
          ghi[groups * d + k * runs + r] = hi;
        }
      for (std::int64_t q = 0; q < nt * d; ++q) yf[q] = static_cast<float>(2.0 * u(rng));
      float cut[nt];
      for (std::int64_t t = 0; t < nt; ++t) cut[t] = static_cast<float>(10.0 + 30.0 * u(rng));
      cut[nt - 1] = 3.0e38f;  // no cut
      double sum[nt], off[nt], sum_box[nt], off_box[nt];
      fgtcore::FloatRun run{xf.data(), len, wf.data(), 0, len};
      fgtcore::direct_run_float(d, run, yf.data(), nt, nt, 87.3f, sum, off, cut);
      run.glo = glo.data();
      run.ghi = ghi.data();
      fgtcore::direct_run_float(d, run, yf.data(), nt, nt, 87.3f, sum_box, off_box, cut);
      for (std::int64_t t = 0; t < nt; ++t) {
        // Terms below the cut, with some margin either side for the float distances.
        double inner = 0.0, outer = 0.0;
        for (std::int64_t i = 0; i < len; ++i) {
          double d2 = 0.0;
          for (int k = 0; k < d; ++k) {
            const double df = static_cast<double>(yf[k * nt + t]) - xf[k * len + i];
            d2 += df * df;
          }
          const double term = wf[i] * std::exp(-d2);
          if (d2 < cut[t] - 1e-3) inner += term;
          if (d2 <= cut[t] + 1e-3) outer += term;
        }
        const bool none = off[t] > cut[t];
        EXPECT_EQ(none, off_box[t] > cut[t]) << "d=" << d << " len=" << len << " t=" << t;
        const double got = none ? 0.0 : sum[t] * std::exp(-off[t]);
        EXPECT_GE(got, inner * (1.0 - 2e-5)) << "d=" << d << " len=" << len << " t=" << t;
        EXPECT_LE(got, outer * (1.0 + 2e-5)) << "d=" << d << " len=" << len << " t=" << t;
        if (!none) {
          EXPECT_EQ(sum[t], sum_box[t]) << "d=" << d << " len=" << len << " t=" << t;
          EXPECT_EQ(off[t], off_box[t]) << "d=" << d << " len=" << len << " t=" << t;
        }
      }
    }
}

// The engine on each path: every target within its bound (usual shapes and hostile fixtures,
// three tolerances, both tree methods), and the same bits on one and on four threads.
TEST_P(VectorPaths, EngineKeepsBoundAndBitsOnEveryPath) {
  const PathScope scope(GetParam());
  using fgtcore::Method;
  for (int d : {2, 5, 10}) {
    std::vector<fgttest::Fixture> cases = fgttest::guarantee_fixtures(d, 300, 60, 40 + d);
    cases.push_back({"logit", fgttest::make_problem(fgttest::Shape::logit_sample, d, 600, 150, 3),
                     std::vector<double>(d, 1.0)});
    for (const fgttest::Fixture &f : cases) {
      const fgttest::Reference ref = fgttest::reference(f.p, f.h);
      const fgttest::Problem &p = f.p;
      for (double eps : {0.1, 0.01, 1e-4})
        for (Method method : {Method::tree, Method::tree_no_series, Method::wide, Method::direct}) {
          auto run = [&](int threads) {
            const int saved = omp_get_max_threads();
            omp_set_num_threads(threads);
            std::vector<double> out(p.m, std::nan(""));
            fgtcore::Call call{p.d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps,
                               out.data()};
            call.bandwidths = f.h.data();
            fgtcore::transform(call, method, fgtcore::TreeShape{16, 8});
            omp_set_num_threads(saved);
            return out;
          };
          const std::vector<double> one = run(1), four = run(4);
          EXPECT_EQ(fgttest::check(p, ref, method == Method::direct ? 0.0 : eps, one.data()), "")
              << "d=" << d << " " << f.name << " eps=" << eps << " "
              << fgtcore::method_name(method);
          EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0)
              << "d=" << d << " " << f.name << " eps=" << eps;
        }
    }
  }
}

std::string path_label(const ::testing::TestParamInfo<VectorPath> &info) {
  switch (info.param) {
    case VectorPath::avx512:
      return "avx512";
    case VectorPath::avx2:
      return "avx2";
    default:
      return "portable";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorPaths,
                         ::testing::Values(VectorPath::avx512, VectorPath::avx2,
                                           VectorPath::portable),
                         path_label);

// The exact sum in panels of target blocks over cached source chunks: the same bits whatever
// the number of threads (and so whatever the block and panel sizes that follow from it), across
// several chunks of sources.
TEST(DirectSum, SameBitsForAnyThreadsAcrossChunksAndPanels) {
  const int d = 3;
  const fgttest::Problem p = fgttest::make_problem(fgttest::Shape::logit_sample, d, 5000, 3001, 17);
  auto run = [&](int threads) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::vector<double> out(p.m, std::nan(""));
    fgtcore::direct_sum(d, p.n, p.m, p.x.data(), fgtcore::Units{}, p.w.data(), p.y.data(),
                        out.data());
    omp_set_num_threads(saved);
    return out;
  };
  const std::vector<double> one = run(1);
  const fgttest::Reference ref = fgttest::reference(p, 1.0);
  EXPECT_EQ(fgttest::check(p, ref, 0.0, one.data()), "");
  for (int threads : {2, 3, 8}) {
    const std::vector<double> other = run(threads);
    EXPECT_EQ(std::memcmp(one.data(), other.data(), one.size() * sizeof(double)), 0)
        << threads << " threads";
  }
}

}  // namespace
