// yieldfit - how many signal events hide in a sample.
//
// Reads the setup file ("setup.dat", or the one named on the command line), gives every event a
// truncated-normal signal density and a kernel-density background from the reference sample
// (both in logit coordinates), fits the signal fraction by maximum likelihood and prints the
// estimated number of signal events, its error and, when asked, a bootstrap error; on request
// also a per-event table, the likelihood curve and the likelihood interval (analysis_output.h).
//
// Exit status: 0 on success; 1 when the estimate is not a finite number (the likelihood has no
// maximum), a bootstrap replicate has no meaningful estimate, or the likelihood asked for by
// --interval or --scan cannot be evaluated; 2 when the command line is wrong, a file asked for by
// --events or --scan cannot be written, or the setup file is missing, malformed or describes a
// problem with no meaningful answer (among them reference rows that do not spread in some
// coordinate under automatic bandwidths, and a replicate count of 1).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bootstrap.h"
#include "cluster.h"
#include "command_line.h"
#include "estimator.h"
#include "analysis_output.h"
#include "estimator_setup.h"
#include "fgt.h"
#include "progress.h"
#include "program_main.h"
#include "setupio.h"

namespace {

const char kHelp[] =
    "Estimates how many signal events a sample of events holds: the signal is a product of\n"
    "normal distributions truncated to a box, the background a Gaussian kernel density estimate\n"
    "of a reference sample, and the signal fraction is fitted by maximum likelihood.\n"
    "\n"
    "Reads SETUP (default: setup.dat in the working folder): five counts (reference rows,\n"
    "data rows, dimension, bootstrap replicates, seed), the box's lower and upper bounds, the\n"
    "bandwidths (first one 0: automatic), the signal means and widths, then the reference rows\n"
    "and the data rows. Prints the estimate and its error on standard output; writes no file\n"
    "unless asked to by --events or --scan.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "  --events FILE  write one tab-separated row per data event, in input order, under the\n"
    "                 header \"event signal_density background_density signal_probability\":\n"
    "                 the event's number from 1, its densities as the fit used them (logit\n"
    "                 coordinates; signal times the Jacobian; background after the floor) and\n"
    "                 f s / (f s + (1 - f) b) at the fitted signal fraction f\n"
    "  --scan FILE    write -2 delta ln L against the number of signal events, tab-separated\n"
    "                 under the header \"signal_events minus_2_delta_ln_L\": 201 evenly spaced\n"
    "                 counts from where it reaches 4 below the estimate (or from 0) to where it\n"
    "                 reaches 4 above it (or the number of events)\n"
    "  --interval     after the other lines, print \"Likelihood interval:  LOW  HIGH\" (68.27 %,\n"
    "                 -2 delta ln L = 1, the signal count kept between 0 and the number of\n"
    "                 events) and, when the estimate is 0 or LOW is 0, \"Upper limit (95% CL):  U\"\n"
    "                 (-2 delta ln L = 2.71)\n"
    "FILE is replaced only when the run succeeds; one that cannot be written is refused before\n"
    "anything is computed.\n"
    "\n"
    "Exit status: 0 success; 1 no finite estimate, or a bootstrap replicate without one, or\n"
    "(--interval, --scan) a likelihood that cannot be evaluated at the estimate; 2 a wrong\n"
    "command line, a setup file that is missing, malformed or without a meaningful answer, or\n"
    "an output file that cannot be written.\n";

setupio::ProgramUsage usage() {
  setupio::ProgramUsage u;
  u.program = "yieldfit";
  u.operands = {"SETUP"};
  u.options = {{"--events", "FILE", "per-event densities and signal probabilities to FILE"},
               {"--scan", "FILE", "-2 delta ln L against the number of signal events to FILE"},
               {"--interval", "", "print the likelihood interval, and an upper limit near 0"}};
  u.help = kHelp;
  u.version = fgt_version();
  return u;
}

void print_bandwidths(const yieldfit::Run &run) {
  std::printf("Optimal bandwidths: %.3lf", run.bandwidths[0]);
  for (int k = 1; k < run.d; ++k) std::printf("  %.3lf", run.bandwidths[k]);
  std::printf("\n");
}

int run_estimator(yieldfit::Cluster &cluster, const std::string &setup_path,
                  const yieldfit::AnalysisOptions &options) {
  setupio::SetupReader in(setup_path);
  const yieldfit::Counts counts = yieldfit::read_counts(in);
  std::srand(static_cast<unsigned>(counts.seed));
  yieldfit::Setup setup = yieldfit::read_setup_body(in, counts);
  if (const std::string note = in.unread_note("the data rows"); !note.empty())
    std::fprintf(stderr, "%s\n", note.c_str());
  const bool automatic = setup.automatic_bandwidths();
  std::optional<yieldfit::AnalysisOutput> analysis;  // opens its files now, before any computing
  if (options.any()) analysis.emplace(options);
  cluster.share(setup);  // with more processes: they start on their replicates

  yieldfit::Run run(setup);
  if (automatic) {
    yieldfit::automatic_bandwidths(run);
    print_bandwidths(run);
    if (const int k = yieldfit::unspread_dimension(run); k >= 0) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "%s: the reference rows do not spread in coordinate %d (automatic "
                   "bandwidth %g), so no kernel density can be built from them\n",
                   setup_path.c_str(), k + 1, run.bandwidths[k]);
      return 2;
    }
  }

  std::fflush(stdout);
  {
    yieldfit::SlowStepNotice notice("first pass: background densities of " + std::to_string(counts.m) + " events");
    yieldfit::evaluation_pass(run);
  }
  const double estimate = run.fit[0];
  std::printf("Estimated number of signal events:  %.3lf\n", estimate);
  if (estimate > 0.0) std::printf("Error:  %.3lf\n", run.fit[1]);

  if (!std::isfinite(estimate)) {
    std::fflush(stdout);
    if (yieldfit::yield_unbounded(run))
      std::fprintf(stderr,
                   "yieldfit: the signal yield is unbounded: no event's signal density is below its "
                   "background density, so the likelihood grows without limit as the signal "
                   "fraction rises\n");
    else
      std::fprintf(stderr, "yieldfit: the fit gave no finite estimate (%g)\n", estimate);
    return 1;
  }
  // From the densities of this fit, before the bootstrap reuses their buffers.
  if (analysis) {
    if (const std::string why = analysis->take_fit(run.signal.data(), run.background.data(), run.m, estimate);
        !why.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "yieldfit: the likelihood cannot be evaluated: %s\n", why.c_str());
      return 1;
    }
  }

  if (counts.b > 0 && estimate > 0.0) {
    std::fflush(stdout);
    yieldfit::Progress progress(counts.b);
    try {
      const double error = cluster.bootstrap_error(run, counts.b, [&](int r) { progress.update(r + 1); });
      progress.finish();
      std::printf("Bootstrap Error:  %.3lf\n", error);
    } catch (const yieldfit::ReplicateFailure &e) {
      progress.finish();
      std::fprintf(stderr, "yieldfit: bootstrap replicate %d: %s, so no bootstrap error can be given\n",
                   e.replicate + 1, e.reason.c_str());
      return 1;
    }
  }
  if (analysis) analysis->finish();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  const auto args = setupio::parse_arguments(argc, argv, usage(), status);
  if (!args) return status;
  const std::string setup = args->operand(0, "setup.dat");
  yieldfit::AnalysisOptions analysis;
  if (args->has("--events")) analysis.events_path = args->options.at("--events");
  if (args->has("--scan")) analysis.scan_path = args->options.at("--scan");
  analysis.interval = args->has("--interval");
  // Every process reads the same command line; with more processes (an MPI launch) the first
  // reads the setup file and prints, the others serve it replicates.
  yieldfit::Cluster cluster;
  if (!cluster.leader()) return cluster.serve();
  return cluster.finish(setupio::program_main(
      "yieldfit", [&] { return run_estimator(cluster, setup, analysis); }, setup));
}
