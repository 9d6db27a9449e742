// workload.cpp - sample generation, logit transform, normal-reference scaling.
#include "workload.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// Beta(1.5, 3) as X / (X + Y) with X ~ Gamma(1.5), Y ~ Gamma(3).
double beta(std::mt19937_64 &rng) {
  std::gamma_distribution<double> ga(1.5, 1.0), gb(3.0, 1.0);
  const double a = ga(rng), b = gb(rng);
  return a / (a + b);
}

// A bounded sample in the unit box: a share of the points from a Gaussian peak (every
// coordinate, truncated to the box by drawing again), the others from the background law per
// coordinate; then the logit transform.
struct Law {
  double signal, mean, sd;
  bool beta_background;  // Beta(1.5, 3), else uniform
};
constexpr Law kEstimatorLaw{0.4, 0.5, 0.1, false};
constexpr Law kPeakLaw{0.3, 0.6, 0.05, true};

void draw(std::mt19937_64 &rng, int d, std::int64_t count, const Law &law,
          std::vector<double> &out) {
  std::uniform_real_distribution<double> flat(0.0, 1.0);
  std::normal_distribution<double> peak(law.mean, law.sd);
  out.resize(static_cast<std::size_t>(count) * d);
  for (std::int64_t i = 0; i < count; ++i) {
    const bool signal = flat(rng) < law.signal;
    for (int k = 0; k < d; ++k) {
      double u;
      do u = signal ? peak(rng) : law.beta_background ? beta(rng) : flat(rng);
      while (!(u > 0.0 && u < 1.0));
      out[i * d + k] = std::log(u / (1.0 - u));
    }
  }
}

// 1.06 * min(sd, IQR / 1.34) * n^-0.2 for coordinate k.
double normal_reference(const std::vector<double> &pts, int d, std::int64_t n, int k) {
  std::vector<double> v(n);
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += v[i] = pts[i * d + k];
  const double mean = s / static_cast<double>(n);
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  const double sd = std::sqrt(ss / static_cast<double>(n - 1));
  std::sort(v.begin(), v.end());
  const double iqr = v[3 * n / 4] - v[n / 4];
  return 1.06 * std::min(sd, iqr / 1.34) * std::pow(static_cast<double>(n), -0.2);
}

void scale(Workload &w) {
  const int d = w.d;
  const std::int64_t n = w.n, m = w.m;
  for (int k = 0; k < d; ++k) {
    const double scaled = 1.4142135623730951 * normal_reference(w.sources, d, n, k);
    for (std::int64_t i = 0; i < n; ++i) w.sources[i * d + k] /= scaled;
    for (std::int64_t j = 0; j < m; ++j) w.targets[j * d + k] /= scaled;
  }
  w.weights.assign(n, 1.0);
}

Workload make_law_workload(int d, std::int64_t n, std::int64_t m, std::uint64_t seed,
                           const Law &law) {
  Workload w{d, n, m, {}, {}, {}};
  std::mt19937_64 rng(seed);
  draw(rng, d, n, law, w.sources);
  draw(rng, d, m, law, w.targets);
  scale(w);
  return w;
}

}  // namespace

Workload make_workload(int d, std::int64_t n, std::int64_t m, std::uint64_t seed) {
  return make_law_workload(d, n, m, seed, kEstimatorLaw);
}

Workload make_peak_workload(int d, std::int64_t n, std::int64_t m, std::uint64_t seed) {
  return make_law_workload(d, n, m, seed, kPeakLaw);
}
