// analysis.h - what a fit offers beyond its estimate: signal probabilities, the likelihood curve
// in the number of signal events, the likelihood interval and an upper limit.
//
// Everything here works from the fit's inputs alone - one signal and one background density per
// event, as the fit used them - and the fit's estimate; nothing reaches into the run.
#pragma once

#include <string>
#include <vector>

namespace yieldfit {

// The probability that an event with signal density s and background density b is signal, at
// the signal fraction f: f s / (f s + (1 - f) b).
double signal_probability(double f, double s, double b);

// -2 Delta ln L of the mixture (1 - a) b_i + a s_i as a function of the number of signal events
// n = M a, measured from the likelihood's maximum over the physical range 0 <= n <= M. The
// maximum is the fit's estimate clamped to that range: an estimate of 0 (the slope at 0 is not
// positive) puts it on the boundary 0, where the curve then starts at 0 and rises. The log
// likelihood is concave in a, so the curve falls towards the maximum and rises beyond it.
class LikelihoodCurve {
 public:
  // m events; signal and background hold m densities each and must outlive the curve.
  LikelihoodCurve(const double *signal, const double *background, int m, double estimate);

  int events() const { return m_; }
  double best() const { return best_; }  // the count at the maximum, in [0, M]

  // Empty when the curve can be evaluated; otherwise why not, for people (an event whose
  // mixture density at the maximum is not a positive finite number).
  const std::string &problem() const { return problem_; }

  // -2 Delta ln L at n signal events (0 <= n <= M), at least 0; +infinity where some event's
  // mixture density is 0. Summed in event order, so the bits do not depend on the caller.
  double at(double n) const;

  // The count below the maximum where the curve reaches `level`, or 0 when it stays below
  // `level` down to 0; likewise above the maximum, or M. Found by Brent's method on the bracket
  // [0, best] or [best, M] to within 1e-7 events.
  double below(double level) const;
  double above(double level) const;

 private:
  int m_;
  double best_;
  std::vector<double> slope_;  // (s_i - b_i) / mixture_i at the maximum
  std::string problem_;
};

// The 68.27 % likelihood interval (where -2 Delta ln L = 1) and, when the maximum is at 0 or the
// interval reaches 0, the 95 % upper limit (where -2 Delta ln L = 2.71).
struct LikelihoodInterval {
  double low = 0, high = 0;
  bool has_limit = false;
  double limit = 0;
};
LikelihoodInterval likelihood_interval(const LikelihoodCurve &curve);

// One point of a likelihood scan: a number of signal events and -2 Delta ln L there.
struct ScanPoint {
  double n, q;
};

// `points` (at least 2) evenly spaced counts from the curve's crossing of 4 below the maximum
// (or from 0) to its crossing of 4 above it (or M), both ends included: the range holds the
// interval and the upper limit with room to spare. The points are spread over OpenMP threads,
// each summed alone, so the values do not depend on the number of threads.
std::vector<ScanPoint> likelihood_scan(const LikelihoodCurve &curve, int points = 201);

}  // namespace yieldfit
