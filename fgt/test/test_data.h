// test_data.h - point sets of the shapes the transform meets, an exact long double reference and
// the accuracy check every engine test applies.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fgttest {

enum class Shape { uniform, logit_sample, clusters_outliers, duplicates, far_target, far_source };

inline const char *shape_name(Shape s) {
  switch (s) {
    case Shape::uniform:
      return "uniform";
    case Shape::logit_sample:
      return "logit";
    case Shape::clusters_outliers:
      return "clusters";
    case Shape::duplicates:
      return "duplicates";
    case Shape::far_target:
      return "far_target";
    case Shape::far_source:
      return "far_source";
  }
  return "?";
}

struct Problem {
  int d = 1;
  std::int64_t n = 0, m = 0;
  std::vector<double> x, w, y;  // point matrices row after row, weights
};

// A one-dimensional problem from its sources, weights and targets.
inline Problem line_problem(std::vector<double> x, std::vector<double> w, std::vector<double> y) {
  Problem p;
  p.n = static_cast<std::int64_t>(x.size());
  p.m = static_cast<std::int64_t>(y.size());
  p.x = std::move(x);
  p.w = std::move(w);
  p.y = std::move(y);
  return p;
}

// Spread of the generated points in kernel units: the estimator's scaling gives a standard
// deviation of about n^0.2 / 1.5 per coordinate.
inline double spread_for(std::int64_t n) {
  return std::pow(static_cast<double>(n < 2 ? 2 : n), 0.2) / 1.5;
}

// The estimator's kind of sample: a Gaussian peak over a flat background inside the unit box,
// logit transformed, then divided per dimension by sqrt(2) times a normal-reference bandwidth.
inline void logit_points(std::mt19937_64 &rng, int d, std::int64_t count, std::int64_t n_ref,
                         std::vector<double> &out) {
  std::normal_distribution<double> peak(0.5, 0.08);
  std::uniform_real_distribution<double> flat(0.0, 1.0);
  const std::int64_t start = static_cast<std::int64_t>(out.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const bool in_peak = flat(rng) < 0.6;
    for (int k = 0; k < d; ++k) {
      double u = in_peak ? peak(rng) : flat(rng);
      u = std::fmin(std::fmax(u, 1e-9), 1.0 - 1e-9);
      out.push_back(std::log(u / (1.0 - u)));
    }
  }
  // Normal-reference scaling per dimension from the points themselves.
  for (int k = 0; k < d; ++k) {
    double s = 0.0, s2 = 0.0;
    for (std::int64_t i = 0; i < count; ++i) {
      const double v = out[start + i * d + k];
      s += v;
      s2 += v * v;
    }
    const double c = static_cast<double>(count < 2 ? 2 : count);
    const double sd = std::sqrt(std::fmax(s2 / c - (s / c) * (s / c), 1e-12));
    const double h = 1.06 * sd * std::pow(static_cast<double>(n_ref < 2 ? 2 : n_ref), -0.2);
    for (std::int64_t i = 0; i < count; ++i) out[start + i * d + k] /= std::sqrt(2.0) * h;
  }
}

inline void gaussian_points(std::mt19937_64 &rng, int d, std::int64_t count, double sd,
                            std::vector<double> &out) {
  std::normal_distribution<double> g(0.0, sd);
  for (std::int64_t i = 0; i < count * d; ++i) out.push_back(g(rng));
}

// Sources and targets of a shape with unit weights (or weights of both signs).
inline Problem make_problem(Shape shape, int d, std::int64_t n, std::int64_t m, std::uint64_t seed,
                            bool mixed_signs = false) {
  Problem p;
  p.d = d;
  p.n = n;
  p.m = m;
  std::mt19937_64 rng(seed);
  const double spread = spread_for(n);
  std::uniform_real_distribution<double> uni(-2.0 * spread, 2.0 * spread);
  auto fill = [&](std::vector<double> &v, std::int64_t count, bool is_target) {
    switch (shape) {
      case Shape::uniform:
        for (std::int64_t i = 0; i < count * d; ++i) v.push_back(uni(rng));
        break;
      case Shape::logit_sample:
        logit_points(rng, d, count, n, v);
        break;
      case Shape::clusters_outliers: {
        std::normal_distribution<double> tight(0.0, 0.01);
        for (std::int64_t i = 0; i < count; ++i) {
          const std::int64_t c = i % 4;
          const bool outlier = i % 97 == 13;
          for (int k = 0; k < d; ++k) {
            const double centre =
                outlier ? 1000.0 * ((k + c) % 2 ? 1 : -1) : 3.0 * static_cast<double>(c) * (k % 2 ? 1 : -1);
            v.push_back(centre + tight(rng));
          }
        }
        break;
      }
      case Shape::duplicates:
        for (std::int64_t i = 0; i < count; ++i)
          for (int k = 0; k < d; ++k) v.push_back(0.7 * static_cast<double>((i * 7 + k) % 5));
        break;
      case Shape::far_target:
      case Shape::far_source: {
        gaussian_points(rng, d, count, spread, v);
        // One point far from all others: its sums are tiny (or, beyond about 27 kernel units,
        // below every floating-point number) and must come out relatively right.
        const bool move = (shape == Shape::far_target) == is_target;
        if (move && count > 0) {
          const double far = count > 2 ? 18.0 + 4.0 * spread : 18.0;
          v[v.size() - static_cast<std::size_t>(d)] += far;
          if (count > 3) v[v.size() - static_cast<std::size_t>(2 * d)] -= far + 9.0;
        }
        break;
      }
    }
  };
  fill(p.x, n, false);
  fill(p.y, m, true);
  std::uniform_real_distribution<double> wd(mixed_signs ? -1.0 : 0.2, 1.0);
  for (std::int64_t i = 0; i < n; ++i)
    p.w.push_back(shape == Shape::logit_sample && !mixed_signs ? 1.0 : wd(rng));
  return p;
}

// Exact sums in long double: g_j = sum_i w_i exp(-|y_j - x_i|^2 / h^2), and the same with |w_i|.
struct Reference {
  std::vector<long double> g, g_abs;
};

// With a bandwidth per dimension.
inline Reference reference(const Problem &p, const std::vector<double> &h) {
  Reference r;
  r.g.assign(p.m, 0.0L);
  r.g_abs.assign(p.m, 0.0L);
  for (std::int64_t j = 0; j < p.m; ++j) {
    long double s = 0.0L, sa = 0.0L;
    for (std::int64_t i = 0; i < p.n; ++i) {
      long double d2 = 0.0L;
      for (int k = 0; k < p.d; ++k) {
        const long double diff =
            (static_cast<long double>(p.y[j * p.d + k]) - p.x[i * p.d + k]) / h[k];
        d2 += diff * diff;
      }
      if (!(d2 <= 1e4000L)) continue;  // infinite or undefined distance: the limit 0
      const long double k = std::exp(-d2);
      s += p.w[i] * k;
      sa += std::fabs(static_cast<long double>(p.w[i])) * k;
    }
    r.g[j] = s;
    r.g_abs[j] = sa;
  }
  return r;
}

inline Reference reference(const Problem &p, double h) {
  return reference(p, std::vector<double>(static_cast<std::size_t>(p.d), h));
}

// First violation of the accuracy promise, or an empty string. eps <= 0 means exact: then a
// relative 1e-12 is allowed for rounding.
inline std::string check(const Problem &p, const Reference &ref, double eps, const double *out) {
  const long double tol = eps > 0.0 ? eps : 1e-12;
  bool non_negative = true;
  for (double v : p.w) non_negative = non_negative && v >= 0.0;
  for (std::int64_t j = 0; j < p.m; ++j) {
    const long double err = std::fabs(static_cast<long double>(out[j]) - ref.g[j]);
    const long double bound = std::fmax(tol * ref.g_abs[j], 1e-300L);
    if (std::isnan(out[j]) || !(err <= bound) || (non_negative && out[j] < 0.0)) {
      char msg[200];
      std::snprintf(msg, sizeof msg, "target %lld: got %.9g, exact %.9Lg, error %.3Lg of %.3Lg",
                    static_cast<long long>(j), out[j], ref.g[j], err, ref.g_abs[j]);
      return msg;
    }
  }
  return "";
}

}  // namespace fgttest
