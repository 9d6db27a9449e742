// fixtures.h - small inputs that each show one way a transform can break its accuracy promise:
// weights of any spread, points far from the origin, large weights times tiny kernel values,
// extreme bandwidths. Each comes with its own bandwidths and is checked against the exact long
// double sum like every other problem.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_data.h"

namespace fgttest {

struct Fixture {
  std::string name;
  Problem p;
  std::vector<double> h;  // one bandwidth per dimension
};

// The largest error of any target divided by what the promise allows it (1 is the limit; a NaN
// or a negative output for non-negative weights counts as infinitely bad).
inline double worst_ratio(const Problem &p, const Reference &ref, double eps, const double *out) {
  const long double tol = eps > 0.0 ? eps : 1e-12;
  bool non_negative = true;
  for (double v : p.w) non_negative = non_negative && v >= 0.0;
  long double worst = 0.0L;
  for (std::int64_t j = 0; j < p.m; ++j) {
    if (std::isnan(out[j]) || (non_negative && out[j] < 0.0)) return INFINITY;
    const long double err = std::fabs(static_cast<long double>(out[j]) - ref.g[j]);
    const long double bound = std::fmax(tol * ref.g_abs[j], 1e-300L);
    worst = std::fmax(worst, err / bound);
  }
  return static_cast<double>(worst);
}

// The tolerance sweep: 0.5 down to 1e-12, two values per decade.
inline std::vector<double> tolerance_sweep() {
  std::vector<double> e;
  for (int k = 0;; ++k) {
    const double v = 0.5 * std::pow(10.0, -0.5 * k);
    if (v < 1e-12) break;
    e.push_back(v);
  }
  e.push_back(1e-12);
  return e;
}

// The fixtures for dimension d, n sources and m targets each.
inline std::vector<Fixture> guarantee_fixtures(int d, std::int64_t n, std::int64_t m,
                                               std::uint64_t seed) {
  std::vector<Fixture> fx;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const std::vector<double> unit_h(static_cast<std::size_t>(d), 1.0);
  auto gaussian = [&](std::int64_t count, double sd, std::vector<double> &v) {
    gaussian_points(rng, d, count, sd, v);
  };
  auto base = [&](double sd) {
    Problem p;
    p.d = d;
    p.n = n;
    p.m = m;
    gaussian(n, sd, p.x);
    gaussian(m, sd, p.y);
    p.w.assign(static_cast<std::size_t>(n), 1.0);
    return p;
  };
  const double sd = spread_for(n);

  // 1. Weights of any spread: log-uniform over 1e-50 .. 1e50 and over 1e-40 .. 1e15 (the tree
  // keeps the second), so every leaf mixes them.
  for (int top : {50, 15}) {
    Problem p = base(sd);
    const double low = top == 50 ? -50.0 : -40.0;
    for (double &w : p.w) w = std::pow(10.0, low + (top - low) * uni(rng));
    fx.push_back({top == 50 ? "weights 1e-50..1e50" : "weights 1e-40..1e15", p, unit_h});
  }
  // Zeros beside non-zeros: every third weight 0, as in a bootstrap resample.
  {
    Problem p = base(sd);
    for (std::int64_t i = 0; i < n; ++i) p.w[i] = i % 3 == 0 ? 0.0 : 0.2 + 0.8 * uni(rng);
    fx.push_back({"a third of the weights 0", p, unit_h});
  }
  // The nearest sources weightless (or nearly), the weighted ones ten kernel widths away (their
  // terms are e^-100 of the nearest ones').
  for (double near_w : {0.0, 1e-40}) {
    Problem p;
    p.d = d;
    p.n = n;
    p.m = m;
    gaussian(n, 0.3, p.x);
    gaussian(m, 0.3, p.y);
    for (std::int64_t i = 0; i < n; ++i) {
      const bool far = i % 2 == 1;
      if (far) p.x[i * d] += 10.0;
      p.w.push_back(far ? 1.0 : near_w);
    }
    fx.push_back({near_w == 0.0 ? "nearest sources weightless" : "nearest sources weigh 1e-40",
                  p, unit_h});
  }
  // 2. Coordinates far from the origin: a common offset of 1e8 and of 1e12 kernel units, a
  // ratio |x| / h of 1e14 with a tiny bandwidth, and one axis a million times wider; bandwidths
  // that are not powers of two, so that dividing by them rounds.
  const std::vector<double> odd_h(static_cast<std::size_t>(d), 0.37);
  for (double offset : {1e8, 1e12}) {
    Problem p = base(sd);
    for (double &v : p.x) v = (v + offset) * 0.37;
    for (double &v : p.y) v = (v + offset) * 0.37;
    fx.push_back({offset == 1e8 ? "offset 1e8" : "offset 1e12", p, odd_h});
  }
  {
    Problem p = base(sd);
    const double h = 1e-12;
    for (double &v : p.x) v = 100.0 + v * h;
    for (double &v : p.y) v = 100.0 + v * h;
    fx.push_back({"|x|/h 1e14", p, std::vector<double>(static_cast<std::size_t>(d), h)});
  }
  {
    Problem p = base(sd);
    for (std::int64_t i = 0; i < n; ++i) p.x[i * d] *= 1e6;
    for (std::int64_t j = 0; j < m; ++j) p.y[j * d] = p.x[(j % n) * d] + 0.5 * uni(rng);
    for (double &v : p.x) v *= 0.37;
    for (double &v : p.y) v *= 0.37;
    fx.push_back({"one axis 1e6 wider", p, odd_h});
  }
  // 3. Large weights times tiny kernel values: sources 26 to 37 kernel units from the targets
  // (r^2 from about 700 to 1400) weighing 1e200 to 1e300.
  {
    Problem p;
    p.d = d;
    p.n = n;
    p.m = m;
    gaussian(n, 0.5, p.x);
    gaussian(m, 0.5, p.y);
    for (std::int64_t i = 0; i < n; ++i) {
      p.x[i * d] += 26.0 + 11.0 * uni(rng);
      p.w.push_back(std::pow(10.0, 200.0 + 100.0 * uni(rng)));
    }
    fx.push_back({"weights to 1e300 at r^2 to 1400", p, unit_h});
  }
  // 4. Extreme bandwidths: h so small that 1/h overflows (points on a grid of subnormal
  // spacing), and h = 1e300 over coordinates of that size.
  {
    Problem p = base(sd);
    const double h = 1e-310;
    for (double &v : p.x) v = std::round(v * 4.0) * 2.5e-311;
    for (double &v : p.y) v = std::round(v * 4.0) * 2.5e-311;
    fx.push_back({"h 1e-310", p, std::vector<double>(static_cast<std::size_t>(d), h)});
  }
  {
    Problem p = base(sd);
    for (double &v : p.x) v *= 1e300;
    for (double &v : p.y) v *= 1e300;
    fx.push_back({"h 1e300", p, std::vector<double>(static_cast<std::size_t>(d), 1e300)});
  }
  // Weights of both signs.
  {
    Problem p = make_problem(Shape::uniform, d, n, m, seed + 1, true);
    fx.push_back({"mixed signs", p, unit_h});
  }
  return fx;
}

}  // namespace fgttest
