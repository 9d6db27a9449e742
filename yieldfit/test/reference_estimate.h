// reference_estimate.h - the estimate worked out independently of the program, for its tests.
//
// Straight from the model: the truncated-normal signal density (with a box probability of exactly
// 1, which the tests arrange by keeping the box more than ten widths from the mean), the Jacobian
// in its algebraic form (x - lo)(hi - x)/(hi - lo), the kernel density as an exact sum in logit
// coordinates, bandwidths by a plain sort, and the fitted fraction by bisection on the score.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace reference {

struct Problem {
  int nref = 0, m = 0, d = 0, b = 0, seed = 1;
  std::vector<double> lower, upper, bw, mean, width;
  std::vector<double> ref, data;  // raw coordinates, already at float precision

  // The setup file for this problem; every real printed so that it reads back as the same float.
  std::string setup_text() const {
    std::ostringstream s;
    s.precision(9);
    s << nref << " " << m << " " << d << " " << b << " " << seed << "\n";
    for (const auto *v : {&lower, &upper, &bw, &mean, &width}) {
      for (double x : *v) s << x << " ";
      s << "\n";
    }
    for (std::size_t i = 0; i < ref.size(); ++i) s << ref[i] << ((i + 1) % d ? " " : "\n");
    for (std::size_t i = 0; i < data.size(); ++i) s << data[i] << ((i + 1) % d ? " " : "\n");
    return s.str();
  }
};

inline double as_float(double x) { return static_cast<double>(static_cast<float>(x)); }

inline double logit(double x, double lo, double hi) { return std::log((x - lo) / (hi - x)); }

// Normal-reference bandwidth of one column.
inline double nrd_column(std::vector<double> c) {
  const std::size_t n = c.size();
  double mean = 0;
  for (double x : c) mean += x;
  mean /= static_cast<double>(n);
  double ss = 0;
  for (double x : c) ss += (x - mean) * (x - mean);
  const double sigma = std::sqrt(ss / static_cast<double>(n - 1));
  std::sort(c.begin(), c.end());
  const std::size_t i1 = static_cast<std::size_t>(static_cast<double>(n) * 0.25),
                    i3 = static_cast<std::size_t>(static_cast<double>(n) * 0.75);
  const double q1 = 0.75 * c[i1] + 0.25 * c[i1 + 1], q3 = 0.25 * c[i3 - 1] + 0.75 * c[i3];
  const double r = (q3 - q1) / 1.34;
  return 1.06 * std::min(sigma, r) * std::pow(static_cast<double>(n), -0.2);
}

struct Result {
  std::vector<double> bandwidths;  // in logit units
  double estimate = 0, error = 0;
};

// background_scale multiplies every background density that is not the zero-sum floor, to see
// where a transform that is off by a given share in every target would move the fit.
inline Result solve(const Problem &p, double background_scale = 1.0) {
  const int d = p.d;
  Result res;
  std::vector<double> tref(p.ref.size()), tdata(p.data.size()), sig(p.m), bg(p.m);
  for (std::size_t i = 0; i < p.ref.size(); ++i) tref[i] = logit(p.ref[i], p.lower[i % d], p.upper[i % d]);
  for (std::size_t i = 0; i < p.data.size(); ++i) tdata[i] = logit(p.data[i], p.lower[i % d], p.upper[i % d]);
  res.bandwidths = p.bw;
  if (p.bw[0] == 0.0) {
    for (int k = 0; k < d; ++k) {
      std::vector<double> col;
      for (int i = 0; i < p.nref; ++i) col.push_back(tref[i * d + k]);
      res.bandwidths[k] = nrd_column(col);
    }
  }
  const double pi = 3.141593;
  for (int j = 0; j < p.m; ++j) {
    double s = 1.0;
    for (int k = 0; k < d; ++k) {
      const double x = p.data[j * d + k], mu = p.mean[k], w = p.width[k];
      const double jac = (x - p.lower[k]) * (p.upper[k] - x) / (p.upper[k] - p.lower[k]);
      s *= 0.3989423 / w * std::exp(-(x - mu) * (x - mu) / (2 * w * w)) * jac;
    }
    sig[j] = s;
    double sum = 0;
    for (int i = 0; i < p.nref; ++i) {
      double e = 0;
      for (int k = 0; k < d; ++k) {
        const double u = tdata[j * d + k] - tref[i * d + k], h = res.bandwidths[k];
        e += u * u / (2 * h * h);
      }
      sum += std::exp(-e);
    }
    double norm = std::pow(2 * pi, -d * 0.5);
    for (int k = 0; k < d; ++k) norm /= res.bandwidths[k];
    bg[j] = sum == 0.0 ? 0.0005 : background_scale * norm * sum / p.nref;
  }
  auto score = [&](double a) {
    double t = 0;
    for (int j = 0; j < p.m; ++j) t += (sig[j] - bg[j]) / ((1 - a) * bg[j] + a * sig[j]);
    return t;
  };
  if (p.m == 0 || !(score(0.0) > 0)) return res;
  double lo = 0, hi = 1;
  while (score(hi) > 0) hi *= 2;
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (lo + hi);
    (score(mid) > 0 ? lo : hi) = mid;
  }
  const double a = 0.5 * (lo + hi);
  double d2 = 0;
  for (int j = 0; j < p.m; ++j) {
    const double w = (sig[j] - bg[j]) / ((1 - a) * bg[j] + a * sig[j]);
    d2 -= w * w;
  }
  res.estimate = p.m * a;
  res.error = p.m / std::sqrt(-d2);
  return res;
}

// A signal peak on a flat background in the box [0, 2]^d, deterministic from `seed`.
inline Problem peak_on_flat(int nref, int m, int d, double signal_share, unsigned seed) {
  Problem p;
  p.nref = nref;
  p.m = m;
  p.d = d;
  p.seed = 5;
  for (int k = 0; k < d; ++k) {
    p.lower.push_back(0.0);
    p.upper.push_back(2.0);
    p.bw.push_back(as_float(0.4 + 0.1 * k));
    p.mean.push_back(1.0);
    p.width.push_back(as_float(0.08));
  }
  std::srand(seed);
  auto uniform = [] { return (std::rand() + 0.5) / (RAND_MAX + 1.0); };
  auto flat = [&] { return as_float(0.01 + 1.98 * uniform()); };
  auto peak = [&] {
    // Box-Muller, kept well inside the box
    const double z = std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    return as_float(1.0 + 0.08 * std::max(-4.0, std::min(4.0, z)));
  };
  for (int i = 0; i < nref * d; ++i) p.ref.push_back(flat());
  for (int j = 0; j < m; ++j) {
    const bool is_signal = uniform() < signal_share;
    for (int k = 0; k < d; ++k) p.data.push_back(is_signal ? peak() : flat());
  }
  return p;
}

}  // namespace reference
