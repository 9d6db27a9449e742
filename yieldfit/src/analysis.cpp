// analysis.cpp - signal probabilities, the likelihood curve, its interval, limit and scan.
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "setupio.h"

namespace yieldfit {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Where -2 Delta ln L = 1: the 68.27 % interval of one parameter. And 2.71, the 90 % point of
// chi-square with one degree of freedom, rounded as is customary: the one-sided 95 % limit.
constexpr double kIntervalLevel = 1.0;
constexpr double kLimitLevel = 2.71;
// The scan reaches out to -2 Delta ln L = 4 (two standard deviations) on either side, beyond
// both levels above.
constexpr double kScanLevel = 4.0;
// Root-finding tolerance in events.
constexpr double kTolerance = 1e-7;

// A root of g in [a, b], where g(a) and g(b) differ in sign (fa, fb given), by Brent's method:
// inverse quadratic or secant steps while they shrink the bracket fast enough, bisection
// otherwise. An infinite end value only makes the interpolation fall back to bisection.
template <class G>
double brent_root(const G &g, double a, double b, double fa, double fb, double tol) {
  const double eps = std::numeric_limits<double>::epsilon();
  double c = a, fc = fa, d = b - a, e = d;
  for (int iter = 0; iter < 300; ++iter) {
    if ((fb > 0.0 && fc > 0.0) || (fb < 0.0 && fc < 0.0)) {
      c = a;
      fc = fa;
      d = e = b - a;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol1 = 2.0 * eps * std::fabs(b) + 0.5 * tol;
    const double xm = 0.5 * (c - b);
    if (std::fabs(xm) <= tol1 || fb == 0.0) return b;
    if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
      const double s = fb / fa;
      double p, q;
      if (a == c) {
        p = 2.0 * xm * s;
        q = 1.0 - s;
      } else {
        const double qa = fa / fc, r = fb / fc;
        p = s * (2.0 * xm * qa * (qa - r) - (b - a) * (r - 1.0));
        q = (qa - 1.0) * (r - 1.0) * (s - 1.0);
      }
      if (p > 0.0) q = -q;
      p = std::fabs(p);
      // NaN from infinite values fails this test and so bisects.
      if (2.0 * p < std::min(3.0 * xm * q - std::fabs(tol1 * q), std::fabs(e * q))) {
        e = d;
        d = p / q;
      } else {
        d = xm;
        e = d;
      }
    } else {
      d = xm;
      e = d;
    }
    a = b;
    fa = fb;
    b += std::fabs(d) > tol1 ? d : (xm >= 0.0 ? tol1 : -tol1);
    fb = g(b);
  }
  return b;
}

}  // namespace

double signal_probability(double f, double s, double b) {
  const double fs = f * s;
  return fs / (fs + (1.0 - f) * b);
}

LikelihoodCurve::LikelihoodCurve(const double *signal, const double *background, int m, double estimate)
    : m_(std::max(m, 0)), best_(0.0), slope_(static_cast<std::size_t>(std::max(m, 0))) {
  // The maximum over the physical range; the log likelihood is concave in the fraction, so it is
  // the fit's maximum moved to the nearer end when the fit lies outside.
  best_ = std::clamp(estimate, 0.0, static_cast<double>(m_));
  if (std::isnan(estimate)) problem_ = "the estimate is not a number";
  const double a = m_ > 0 ? best_ / m_ : 0.0;
  for (int i = 0; i < m_ && problem_.empty(); ++i) {
    const double s = signal[i], b = background[i];
    const double mixture = (1.0 - a) * b + a * s;
    if (!(mixture > 0.0) || !std::isfinite(mixture) || !std::isfinite(s - b)) {
      problem_ = "data row " + std::to_string(i + 1) + " has the mixture density " + setupio::show_real(mixture) +
                 " at the estimate (signal density " + setupio::show_real(s) + ", background density " +
                 setupio::show_real(b) + ")";
      break;
    }
    slope_[static_cast<std::size_t>(i)] = (s - b) / mixture;
  }
}

double LikelihoodCurve::at(double n) const {
  if (m_ == 0) return 0.0;
  // mixture_i(a) / mixture_i(best) = 1 + (a - a_best) slope_i exactly, so the difference of log
  // likelihoods is a sum of log1p terms, free of the cancellation between two large sums.
  const double delta = (n - best_) / m_;
  double sum = 0.0;
  for (const double w : slope_) {
    const double x = delta * w;
    if (x <= -1.0) return kInf;  // a mixture density of 0 (or below it by rounding)
    sum += std::log1p(x);
  }
  // Never below 0, the value at the maximum: rounding there would only show as -0 or -1e-13.
  return std::max(0.0, -2.0 * sum);
}

double LikelihoodCurve::below(double level) const {
  const double q0 = at(0.0);
  if (!(q0 > level)) return 0.0;
  const auto g = [&](double n) { return at(n) - level; };
  return brent_root(g, 0.0, best_, q0 - level, g(best_), kTolerance);
}

double LikelihoodCurve::above(double level) const {
  const double top = static_cast<double>(m_);
  const double qm = at(top);
  if (!(qm > level)) return top;
  const auto g = [&](double n) { return at(n) - level; };
  return brent_root(g, best_, top, g(best_), qm - level, kTolerance);
}

LikelihoodInterval likelihood_interval(const LikelihoodCurve &curve) {
  LikelihoodInterval iv;
  iv.low = curve.below(kIntervalLevel);
  iv.high = curve.above(kIntervalLevel);
  iv.has_limit = curve.best() == 0.0 || iv.low == 0.0;
  if (iv.has_limit) iv.limit = curve.above(kLimitLevel);
  return iv;
}

std::vector<ScanPoint> likelihood_scan(const LikelihoodCurve &curve, int points) {
  points = std::max(points, 2);
  const double lo = curve.below(kScanLevel), hi = curve.above(kScanLevel);
  std::vector<ScanPoint> scan(static_cast<std::size_t>(points));
  // Threads only where the sums are long enough to pay for starting them.
  const bool parallel = static_cast<double>(points) * curve.events() > 1e6;
#pragma omp parallel for schedule(dynamic) if (parallel)
  for (int j = 0; j < points; ++j) {
    const double n = j + 1 == points ? hi : lo + (hi - lo) * j / (points - 1);
    scan[static_cast<std::size_t>(j)] = {n, curve.at(n)};
  }
  return scan;
}

}  // namespace yieldfit
