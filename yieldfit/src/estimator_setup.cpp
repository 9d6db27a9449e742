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

// Reads d reals and returns where they started, for messages about one of them.
std::size_t read_vector(setupio::SetupReader &in, double *dst, int d, const char *what) {
  const std::size_t at = in.position();
  for (int k = 0; k < d; ++k) dst[k] = in.read_real(what);
  return at;
}

// Every coordinate strictly inside its interval: on a bound the logit coordinate is infinite,
// beyond it NaN, and either turns the estimate into nonsense without a word. `at` is where the
// rows started in the file.
void check_inside_box(const setupio::SetupReader &in, const Setup &s, const std::vector<double> &rows,
                      std::size_t at, const char *sample) {
  const int d = s.counts.d;
  const std::int64_t n = static_cast<std::int64_t>(rows.size()) / d;
  for (std::int64_t i = 0; i < n; ++i) {
    for (int k = 0; k < d; ++k) {
      const double x = rows[static_cast<std::size_t>(i * d + k)];
      if (!(x > s.lower[k] && x < s.upper[k])) {
        in.refuse_number(at, i * d + k,
                         std::string(sample) + " row " + std::to_string(i + 1) + ", coordinate " +
                             std::to_string(k + 1) + ": " + show_real(x) + " is not strictly inside (" +
                             show_real(s.lower[k]) + ", " + show_real(s.upper[k]) + ")");
      }
    }
  }
}

}  // namespace

Counts read_counts(setupio::SetupReader &in) {
  Counts c;
  c.at = in.position();
  c.nref = in.read_int("the reference count");
  c.m = in.read_int("the data count");
  c.d = in.read_int("the dimension");
  c.b = in.read_int("the replicate count");
  c.seed = in.read_int("the seed");
  if (c.nref < 0) in.refuse_number(c.at, 0, "the reference count must not be negative, found " + std::to_string(c.nref));
  if (c.m < 0) in.refuse_number(c.at, 1, "the data count must not be negative, found " + std::to_string(c.m));
  if (c.d < 1 || c.d > setupio::kMaxDimension)
    in.refuse_number(c.at, 2, "the dimension must be 1 to " + std::to_string(setupio::kMaxDimension) + ", found " +
                         std::to_string(c.d));
  // The bootstrap error is the spread of the replicate estimates; one estimate has none.
  if (c.b == 1)
    in.refuse_number(c.at, 3,
                     "the replicate count is 1, but one replicate has no spread and gives no bootstrap error: "
                     "ask for 0 (no bootstrap) or at least 2");
  return c;
}

Setup read_setup_body(setupio::SetupReader &in, const Counts &counts) {
  Setup s;
  s.counts = counts;
  const int d = counts.d;
  const std::size_t lower_at = read_vector(in, s.lower, d, "the lower bounds");
  const std::size_t upper_at = read_vector(in, s.upper, d, "the upper bounds");
  const std::size_t bandwidths_at = read_vector(in, s.bandwidths, d, "the bandwidths");
  const std::size_t means_at = read_vector(in, s.means, d, "the signal means");
  const std::size_t widths_at = read_vector(in, s.widths, d, "the signal widths");

  for (int k = 0; k < d; ++k) {
    const std::string dim = " of dimension " + std::to_string(k + 1);
    if (!std::isfinite(s.lower[k]))
      in.refuse_number(lower_at, k, "the lower bound" + dim + " must be finite, found " + show_real(s.lower[k]));
    if (!std::isfinite(s.upper[k]))
      in.refuse_number(upper_at, k, "the upper bound" + dim + " must be finite, found " + show_real(s.upper[k]));
    if (!(s.lower[k] < s.upper[k]))
      in.refuse_number(upper_at, k,
                       "the lower bound" + dim + " must be below its upper bound, found " + show_real(s.lower[k]) +
                           " and " + show_real(s.upper[k]));
    if (!std::isfinite(s.means[k]))
      in.refuse_number(means_at, k, "the signal mean" + dim + " must be finite, found " + show_real(s.means[k]));
    if (!(s.widths[k] > 0.0) || !std::isfinite(s.widths[k]))
      in.refuse_number(widths_at, k,
                       "the signal width" + dim + " must be a positive finite number, found " + show_real(s.widths[k]));
  }
  if (!s.automatic_bandwidths()) {
    // The kernel normalisation divides by the product of the scaled bandwidths; bandwidths so
    // small that it overflows would turn every background density into an infinity.
    double norm = std::pow(3.141593, -d * 0.5);
    for (int k = 0; k < d; ++k) {
      if (!(s.bandwidths[k] > 0.0) || !std::isfinite(s.bandwidths[k]))
        in.refuse_number(bandwidths_at, k,
                         "the bandwidth of dimension " + std::to_string(k + 1) +
                             " must be a positive finite number (or the first one 0 for automatic bandwidths), found " +
                             show_real(s.bandwidths[k]));
      norm = norm / (s.bandwidths[k] * 1.4142135623730951);
      if (!std::isfinite(norm))
        in.refuse_number(bandwidths_at, k,
                         "the bandwidths up to dimension " + std::to_string(k + 1) + " (this one " +
                             show_real(s.bandwidths[k]) +
                             ") are so small that the kernel density's normalisation overflows");
    }
  }

  // The signal density divides by the signal's probability inside the box, computed as the
  // density itself computes it.
  // The message points at the signal mean of the dimension with the least probability.
  double box = 1.0, least = 2.0;
  int least_k = 0;
  for (int k = 0; k < d; ++k) {
    const double p = stats::pnorm(s.upper[k], s.means[k], s.widths[k]) - stats::pnorm(s.lower[k], s.means[k], s.widths[k]);
    box = p * box;
    if (p < least) least = p, least_k = k;
  }
  if (!(box > 0.0) || !std::isfinite(1.0 / box))
    in.refuse_number(means_at, least_k,
                     "the signal has no probability inside the box (its probability there computes to " + show_real(box) +
                         "), least of all in dimension " + std::to_string(least_k + 1) + " (" + show_real(least) +
                         "): move the signal means or widen the signal widths");

  if (s.needs_nrd() && counts.nref < 2) {
    const char *who = !s.automatic_bandwidths() ? "the bootstrap (its replicates compute bandwidths) needs"
                      : counts.b > 0            ? "automatic bandwidths and the bootstrap need"
                                                : "automatic bandwidths need";
    in.refuse_number(counts.at, 0, std::string(who) + " at least 2 reference rows, found " + std::to_string(counts.nref));
  }

  const std::size_t ref_at = in.position();
  s.ref = setupio::read_real_block(in, static_cast<std::int64_t>(counts.nref) * d, "the reference rows");
  const std::size_t data_at = in.position();
  s.data = setupio::read_real_block(in, static_cast<std::int64_t>(counts.m) * d, "the data rows");
  check_inside_box(in, s, s.ref, ref_at, "reference");
  check_inside_box(in, s, s.data, data_at, "data");
  return s;
}

}  // namespace yieldfit
