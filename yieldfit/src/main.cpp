// yieldfit - how many signal events hide in a sample.
//
// Reads the setup file ("setup.dat", or the one named on the command line), gives every event a
// truncated-normal signal density and a kernel-density background from the reference sample
// (both in logit coordinates), fits the signal fraction by maximum likelihood and prints the
// estimated number of signal events, its error and, when asked, a bootstrap error.
//
// Exit status: 0 on success; 1 when the estimate is not a finite number (the likelihood has no
// maximum) or a bootstrap replicate has no meaningful estimate; 2 when the command line is
// wrong, or the setup file is missing, malformed or describes a problem with no meaningful
// answer (among them reference rows that do not spread in some coordinate under automatic
// bandwidths, and a replicate count of 1).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_line.h"
#include "estimator.h"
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
    "and the data rows. Prints the estimate and its error on standard output; writes no file.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 success; 1 no finite estimate, or a bootstrap replicate without one;\n"
    "2 a wrong command line, or a setup file that is missing, malformed or without a\n"
    "meaningful answer.\n";

setupio::ProgramUsage usage() {
  setupio::ProgramUsage u;
  u.program = "yieldfit";
  u.operands = {"SETUP"};
  u.help = kHelp;
  u.version = fgt_version();
  return u;
}

void print_bandwidths(const yieldfit::Run &run) {
  std::printf("Optimal bandwidths: %.3lf", run.bandwidths[0]);
  for (int k = 1; k < run.d; ++k) std::printf("  %.3lf", run.bandwidths[k]);
  std::printf("\n");
}

int run_estimator(const std::string &setup_path) {
  setupio::SetupReader in(setup_path);
  const yieldfit::Counts counts = yieldfit::read_counts(in);
  std::srand(static_cast<unsigned>(counts.seed));
  yieldfit::Setup setup = yieldfit::read_setup_body(in, counts);
  if (const std::string note = in.unread_note("the data rows"); !note.empty())
    std::fprintf(stderr, "%s\n", note.c_str());
  const bool automatic = setup.automatic_bandwidths();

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

  if (counts.b > 0 && estimate > 0.0) {
    std::fflush(stdout);
    yieldfit::Progress progress(counts.b);
    try {
      const double error = yieldfit::bootstrap_error(run, counts.b, [&](int r) { progress.update(r + 1); });
      progress.finish();
      std::printf("Bootstrap Error:  %.3lf\n", error);
    } catch (const yieldfit::ReplicateFailure &e) {
      progress.finish();
      std::fprintf(stderr, "yieldfit: bootstrap replicate %d: %s, so no bootstrap error can be given\n",
                   e.replicate + 1, e.reason.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  const auto args = setupio::parse_arguments(argc, argv, usage(), status);
  if (!args) return status;
  const std::string setup = args->operand(0, "setup.dat");
  return setupio::program_main("yieldfit", [&] { return run_estimator(setup); }, setup);
}
