// analysis_output.cpp - writing the per-event table, the scan and the interval lines.
#include "analysis_output.h"

#include <cstdio>
#include <utility>

namespace yieldfit {

AnalysisOutput::AnalysisOutput(const AnalysisOptions &options) : options_(options) {
  for (const auto &[name, path] : {std::pair{"--events", &options_.events_path}, std::pair{"--scan", &options_.scan_path}})
    if (*path && (*path)->empty())
      throw setupio::InputError(std::string("yieldfit: ") + name + " was given an empty file name");
  // Two absent paths compare equal, so the first test keeps a run without either file from being
  // refused here.
  if (options_.events_path && options_.events_path == options_.scan_path)
    throw setupio::InputError("yieldfit: --events and --scan name the same file (" + *options_.events_path +
                              "); give each its own");
  // Opening waits until both names have passed the checks, so a refused option leaves no file
  // opened.
  if (options_.events_path) events_.emplace(*options_.events_path);
  if (options_.scan_path) scan_.emplace(*options_.scan_path);
}

std::string AnalysisOutput::take_fit(const double *signal, const double *background, int m, double estimate) {
  // The longest row, an int and three %.17g numbers of at most 24 characters each, stays under 90
  // characters, so len never exceeds the buffer.
  char line[128];
  // With only the per-event table asked for, no curve is built and no density is checked.
  if (options_.interval || scan_) {
    const LikelihoodCurve curve(signal, background, m, estimate);
    if (!curve.problem().empty()) return curve.problem();
    if (options_.interval) interval_ = likelihood_interval(curve);
    if (scan_) {
      scan_->write("signal_events\tminus_2_delta_ln_L\n");
      for (const ScanPoint &p : likelihood_scan(curve)) {
        const int len = std::snprintf(line, sizeof line, "%.10g\t%.10g\n", p.n, p.q);
        scan_->write(std::string_view(line, static_cast<std::size_t>(len)));
      }
    }
  }
  if (events_) {
    // The estimate is not clamped as in the curve; 30 of 120 events gives f = 0.25, and densities
    // 2 and 1 then give 0.5 / (0.5 + 0.75) = 0.4.
    const double f = m > 0 ? estimate / m : 0.0;
    events_->write("event\tsignal_density\tbackground_density\tsignal_probability\n");
    for (int i = 0; i < m; ++i) {
      const int len = std::snprintf(line, sizeof line, "%d\t%.17g\t%.17g\t%.17g\n", i + 1, signal[i], background[i],
                                    signal_probability(f, signal[i], background[i]));
      events_->write(std::string_view(line, static_cast<std::size_t>(len)));
    }
  }
  return {};
}

// Needs a successful take_fit first, or the interval lines would show the initial zeros.
void AnalysisOutput::finish() {
  if (options_.interval) {
    std::printf("Likelihood interval:  %.3lf  %.3lf\n", interval_.low, interval_.high);
    if (interval_.has_limit) std::printf("Upper limit (95%% CL):  %.3lf\n", interval_.limit);
  }
  std::fflush(stdout);  // a file that is standard output itself (/dev/stdout) comes after the lines
  // If this commit throws, the scan is not committed either.
  if (events_) events_->commit();
  if (scan_) scan_->commit();
}

}  // namespace yieldfit
