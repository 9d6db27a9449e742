// analysis_output.h - yieldfit's analysis options: the per-event table, the likelihood scan and
// the interval lines, from files opened before the fit to their commit at the end of the run.
//
// File formats (tab-separated, one header line):
//   --events: "event  signal_density  background_density  signal_probability", one row per data
//             event in input order, event numbered from 1; densities as the fit used them (logit
//             coordinates, the signal times the Jacobian, the background after the zero-sum
//             floor), numbers with "%.17g" so they read back as the same doubles.
//   --scan:   "signal_events  minus_2_delta_ln_L", evenly spaced rows in rising order, "%.10g".
#pragma once

#include <optional>
#include <string>

#include "analysis.h"
#include "setupio.h"

namespace yieldfit {

struct AnalysisOptions {
  std::optional<std::string> events_path;  // none: no per-event table
  std::optional<std::string> scan_path;    // none: no scan
  bool interval = false;
  bool any() const { return events_path || scan_path || interval; }
};

class AnalysisOutput {
 public:
  // Opens the files asked for, so that one which cannot be written is refused with an
  // InputError before anything is computed; so are an empty path and the same path for both.
  explicit AnalysisOutput(const AnalysisOptions &options);

  // Computes what was asked for from the fit's inputs (m densities each) and its estimate, and
  // fills the files' buffers. Returns an empty string, or why the likelihood cannot be
  // evaluated (then nothing is written).
  std::string take_fit(const double *signal, const double *background, int m, double estimate);

  // Prints the interval lines when asked for, then commits the files (throws InputError when
  // one cannot be written after all).
  void finish();

 private:
  AnalysisOptions options_;
  std::optional<setupio::OutputFile> events_, scan_;
  LikelihoodInterval interval_;
};

}  // namespace yieldfit
