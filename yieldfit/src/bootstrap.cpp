// bootstrap.cpp - bootstrap replicates as multiplicities of the original rows, on the run's plan.
#include "bootstrap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "stats.h"

namespace yieldfit {

namespace {

// One replicate's draws of the runtime's rand(), as many and in the order the resampling of the
// rows takes them: one per reference row, then one per data row.
struct Draws {
  std::vector<int> ref_count;  // how often each reference row was drawn
  std::vector<int> drawn;      // the data row drawn for each row of the resampled data

  explicit Draws(const Run &run)
      : ref_count(static_cast<std::size_t>(run.nref)), drawn(static_cast<std::size_t>(run.m)) {}

  void make(const Run &run, RandStream *stream) {
    auto draw = [stream] { return stream != nullptr ? stream->next() : std::rand(); };
    std::fill(ref_count.begin(), ref_count.end(), 0);
    for (int i = 0; i < run.nref; ++i) ++ref_count[static_cast<std::size_t>(resample_index(run.nref, draw()))];
    for (int i = 0; i < run.m; ++i) drawn[i] = static_cast<int>(resample_index(run.m, draw()));
  }
};

// The next replicate's draws, made on a thread of their own while the current replicate's
// transform runs: nothing else draws meanwhile, so the sequence is the same as drawn in turn.
class DrawAhead {
 public:
  void start(Draws &draws, const Run &run, RandStream *stream) {
    thread_ = std::thread([&draws, &run, stream] { draws.make(run, stream); });
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  ~DrawAhead() { wait(); }

 private:
  std::thread thread_;
};

// The replicates' working space, created once before the first; each replicate overwrites it.
struct Resample {
  int d;
  std::vector<int> order;          // stats::column_order of the reference rows, sorted once
  Draws draws, next;               // this replicate's draws and the next one's
  std::vector<double> weights;     // the reference rows' counts as the transform's source weights
  std::vector<int> slot;           // a drawn data row's place among the distinct ones; -1: not drawn
  std::vector<double> targets;     // the distinct drawn data rows, in row order (distinct x d)
  std::vector<double> sums;        // the transform at them
  std::vector<double> densities;   // their background densities
  std::vector<double> background;  // per row of the resampled data, gathered from densities
  std::vector<double> signal;      // per row of the resampled data, gathered from the run's
  std::int64_t distinct = 0;

  explicit Resample(const Run &run)
      : d(run.d),
        order(static_cast<std::size_t>(run.nref) * run.d),
        draws(run),
        next(run),
        weights(static_cast<std::size_t>(run.nref)),
        slot(static_cast<std::size_t>(run.m)),
        targets(static_cast<std::size_t>(run.m) * run.d),
        sums(static_cast<std::size_t>(run.m)),
        densities(static_cast<std::size_t>(run.m)),
        background(static_cast<std::size_t>(run.m)),
        signal(static_cast<std::size_t>(run.m)) {
    stats::column_order(run.nref, run.d, run.ref.data(), order.data());
  }

  // The transform's inputs from the draws: the weights, and the distinct data rows drawn, each
  // once, in row order.
  void prepare(const Run &run) {
    for (int i = 0; i < run.nref; ++i) weights[i] = draws.ref_count[i];
    std::fill(slot.begin(), slot.end(), -1);
    for (const int j : draws.drawn) slot[j] = 0;
    distinct = 0;
    const std::size_t row_bytes = sizeof(double) * static_cast<std::size_t>(d);
    for (int j = 0; j < run.m; ++j) {
      if (slot[j] < 0) continue;
      slot[j] = static_cast<int>(distinct);
      std::memcpy(&targets[distinct * d], &run.data[static_cast<std::size_t>(j) * d], row_bytes);
      ++distinct;
    }
  }

  // Each resampled data row's background density (from the sum at its original row) and
  // signal density.
  void gather(const Run &run) {
    for (int i = 0; i < run.m; ++i) {
      const int j = draws.drawn[i];
      background[i] = densities[static_cast<std::size_t>(slot[j])];
      signal[i] = run.signal[static_cast<std::size_t>(j)];
    }
  }
};

}  // namespace

std::vector<double> replicate_estimates(Run &run, int b, const std::function<void(int)> &progress) {
  return replicate_estimates(run, 0, b, nullptr, progress);
}

std::vector<double> replicate_estimates(Run &run, int first, int count, RandStream *stream,
                                        const std::function<void(int)> &progress) {
  const int d = run.d, b = count;
  Laps laps(run.times);
  Resample rs(run);
  laps.lap(&StageTimes::nrd);
  std::vector<double> estimates(static_cast<std::size_t>(std::max(b, 0)), 0.0);
  if (b > 0) rs.draws.make(run, stream);
  // A thread costs some tens of microseconds to start, a draw about ten nanoseconds: small
  // samples draw in turn.
  const bool draw_ahead = static_cast<std::int64_t>(run.nref) + run.m >= (1 << 16);

  for (int i = 0; i < b; ++i) {
    const int r = first + i;
    rs.prepare(run);
    laps.lap(&StageTimes::resample);

    double h[setupio::kMaxDimension];
    stats::nrd_of_resample(run.nref, d, h, run.ref.data(), rs.order.data(), rs.draws.ref_count.data());
    laps.lap(&StageTimes::nrd);
    if (const int k = unspread_dimension(d, h); k >= 0)
      throw ReplicateFailure{r, "the resampled reference rows do not spread in coordinate " + std::to_string(k + 1) +
                                    " (bandwidth " + std::to_string(h[k]) + "); more distinct reference rows are needed"};

    DrawAhead ahead;
    if (i + 1 < b && draw_ahead) ahead.start(rs.next, run, stream);
    double scaled[setupio::kMaxDimension];
    const double norm = scaled_bandwidths(d, h, scaled);
    reference_sums(run, scaled, rs.weights.data(), rs.distinct, rs.targets.data(), rs.sums.data());
    laps.lap(&StageTimes::transform);

    // The multiplicities sum to nref, the size of the resampled reference sample.
    densities_from_sums(rs.distinct, run.nref, norm, rs.sums.data(), rs.densities.data());
    rs.gather(run);
    double fit[3] = {0.1, 0.0, 0.0};
    stats::findmle(run.m, fit, rs.background.data(), rs.signal.data());
    laps.lap(&StageTimes::fit);
    if (!std::isfinite(fit[0]))
      throw ReplicateFailure{r, yield_unbounded(run.m, rs.background.data(), rs.signal.data())
                                    ? "the resampled sample's signal yield is unbounded (no event's signal density is "
                                      "below its background density)"
                                    : "the fit gave no finite estimate"};
    estimates[static_cast<std::size_t>(i)] = fit[0];
    if (progress) progress(r);
    ahead.wait();
    if (i + 1 < b && !draw_ahead) rs.next.make(run, stream);
    std::swap(rs.draws, rs.next);
    laps.lap(&StageTimes::resample);
  }
  return estimates;
}

double bootstrap_error(Run &run, int b, const std::function<void(int)> &progress) {
  const std::vector<double> estimates = replicate_estimates(run, b, progress);
  return replicate_spread(estimates.data(), b);
}

double replicate_spread(const double *estimates, int b) {
  double s1 = 0.0, s2 = 0.0;
  for (int r = 0; r < b; ++r) {
    s1 += estimates[r];
    s2 += estimates[r] * estimates[r];
  }
  double variance = (s2 - s1 * s1 / b) / (b - 1);
  if (b > 1) {
    // Identical estimates have no spread, but the one-pass formula's rounding can leave a small
    // positive or negative variance for them; and a variance below zero is rounding in any case.
    bool identical = true;
    for (int r = 1; r < b && identical; ++r) identical = estimates[r] == estimates[0];
    if (identical || variance < 0.0) variance = 0.0;
  }
  return std::sqrt(variance);
}

}  // namespace yieldfit
