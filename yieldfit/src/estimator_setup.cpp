// estimator_setup.cpp - reading and checking the estimator's setup file.
//
// Every check here refuses an input that would otherwise run to the end and print a NaN, an
// infinity or a silently wrong estimate: the box must be a proper box, the signal a proper
// normal distribution with some probability inside it, every event strictly inside the box (on
// or beyond a bound its logit coordinate is infinite or NaN).
#include "estimator_setup.h"

#include <cmath>
#include <string>

#include "stats.h"

namespace yieldfit {
namespace {

using setupio::show_real;

void read_vector(setupio::SetupReader &in, double *dst, int d, const char *what) {
  for (int k = 0; k < d; ++k) dst[k] = in.read_real(what);
}

// Every coordinate strictly inside its interval: on a bound the logit coordinate is infinite,
// beyond it NaN, and either turns the estimate into nonsense without a word.
void check_inside_box(const setupio::SetupReader &in, const Setup &s, const std::vector<double> &rows,
                      const char *sample) {
  const int d = s.counts.d;
  const std::int64_t n = static_cast<std::int64_t>(rows.size()) / d;
  for (std::int64_t i = 0; i < n; ++i) {
    for (int k = 0; k < d; ++k) {
      const double x = rows[static_cast<std::size_t>(i * d + k)];
      if (!(x > s.lower[k] && x < s.upper[k])) {
        in.refuse(std::string(sample) + " row " + std::to_string(i + 1) + ", coordinate " +
                       std::to_string(k + 1) + ": " + show_real(x) + " is not strictly inside (" +
                       show_real(s.lower[k]) + ", " + show_real(s.upper[k]) + ")");
      }
    }
  }
}

}  // namespace

Counts read_counts(setupio::SetupReader &in) {
  Counts c;
  c.nref = in.read_int("the reference count");
  c.m = in.read_int("the data count");
  c.d = in.read_int("the dimension");
  c.b = in.read_int("the replicate count");
  c.seed = in.read_int("the seed");
  if (c.nref < 0) in.refuse("the reference count must not be negative, found " + std::to_string(c.nref));
  if (c.m < 0) in.refuse("the data count must not be negative, found " + std::to_string(c.m));
  if (c.d < 1 || c.d > setupio::kMaxDimension)
    in.refuse("the dimension must be 1 to " + std::to_string(setupio::kMaxDimension) + ", found " +
              std::to_string(c.d));
  return c;
}

Setup read_setup_body(setupio::SetupReader &in, const Counts &counts) {
  Setup s;
  s.counts = counts;
  const int d = counts.d;
  read_vector(in, s.lower, d, "the lower bounds");
  read_vector(in, s.upper, d, "the upper bounds");
  read_vector(in, s.bandwidths, d, "the bandwidths");
  read_vector(in, s.means, d, "the signal means");
  read_vector(in, s.widths, d, "the signal widths");

  for (int k = 0; k < d; ++k) {
    const std::string dim = " of dimension " + std::to_string(k + 1);
    if (!std::isfinite(s.lower[k])) in.refuse("the lower bound" + dim + " must be finite, found " + show_real(s.lower[k]));
    if (!std::isfinite(s.upper[k])) in.refuse("the upper bound" + dim + " must be finite, found " + show_real(s.upper[k]));
    if (!(s.lower[k] < s.upper[k]))
      in.refuse("the lower bound" + dim + " must be below its upper bound, found " + show_real(s.lower[k]) +
                     " and " + show_real(s.upper[k]));
    if (!std::isfinite(s.means[k])) in.refuse("the signal mean" + dim + " must be finite, found " + show_real(s.means[k]));
    if (!(s.widths[k] > 0.0) || !std::isfinite(s.widths[k]))
      in.refuse("the signal width" + dim + " must be a positive finite number, found " + show_real(s.widths[k]));
  }
  if (!s.automatic_bandwidths()) {
    for (int k = 0; k < d; ++k) {
      if (!(s.bandwidths[k] > 0.0) || !std::isfinite(s.bandwidths[k]))
        in.refuse("the bandwidth of dimension " + std::to_string(k + 1) +
                       " must be a positive finite number (or the first one 0 for automatic bandwidths), found " +
                       show_real(s.bandwidths[k]));
    }
  }

  // The signal density divides by the signal's probability inside the box, computed as the
  // density itself computes it.
  double box = 1.0;
  for (int k = 0; k < d; ++k)
    box = (stats::pnorm(s.upper[k], s.means[k], s.widths[k]) - stats::pnorm(s.lower[k], s.means[k], s.widths[k])) * box;
  if (!(box > 0.0) || !std::isfinite(1.0 / box))
    in.refuse("the signal has no probability inside the box (its probability there computes to " + show_real(box) +
                   "): move the signal means or widen the signal widths");

  if (s.needs_nrd() && counts.nref < 2) {
    const char *who = !s.automatic_bandwidths() ? "the bootstrap (its replicates compute bandwidths) needs"
                      : counts.b > 0            ? "automatic bandwidths and the bootstrap need"
                                                : "automatic bandwidths need";
    in.refuse(std::string(who) + " at least 2 reference rows, found " + std::to_string(counts.nref));
  }

  s.ref = setupio::read_real_block(in, static_cast<std::int64_t>(counts.nref) * d, "the reference rows");
  s.data = setupio::read_real_block(in, static_cast<std::int64_t>(counts.m) * d, "the data rows");
  check_inside_box(in, s, s.ref, "reference");
  check_inside_box(in, s, s.data, "data");
  return s;
}

}  // namespace yieldfit
