// yieldfit - how many signal events hide in a sample.
//
// Reads "setup.dat", gives every event a truncated-normal signal density and a kernel-density
// background from the reference sample (both in logit coordinates), fits the signal fraction by
// maximum likelihood and prints the estimated number of signal events, its error and, when
// asked, a bootstrap error.
//
// Exit status: 0 on success; 1 when the estimate is not a finite number (the likelihood has no
// maximum) or a bootstrap replicate has no meaningful estimate; 2 when
// "setup.dat" is missing, malformed or describes a problem with no meaningful answer (among
// them reference rows that do not spread in some coordinate under automatic bandwidths).
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bootstrap.h"
#include "cluster.h"
#include "estimator.h"
#include "estimator_setup.h"
#include "progress.h"
#include "program_main.h"
#include "setupio.h"

namespace {

void print_bandwidths(const yieldfit::Run &run) {
  std::printf("Optimal bandwidths: %.3lf", run.bandwidths[0]);
  for (int k = 1; k < run.d; ++k) std::printf("  %.3lf", run.bandwidths[k]);
  std::printf("\n");
}

int run_estimator(yieldfit::Cluster &cluster) {
  setupio::SetupReader in("setup.dat");
  const yieldfit::Counts counts = yieldfit::read_counts(in);
  std::srand(static_cast<unsigned>(counts.seed));
  yieldfit::Setup setup = yieldfit::read_setup_body(in, counts);
  cluster.share(setup);  // with more processes: they start on their replicates
  const bool automatic = setup.automatic_bandwidths();

  yieldfit::Run run(setup);
  if (automatic) {
    yieldfit::automatic_bandwidths(run);
    print_bandwidths(run);
    if (const int k = yieldfit::unspread_dimension(run); k >= 0) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "setup.dat: the reference rows do not spread in coordinate %d (automatic "
                   "bandwidth %g), so no kernel density can be built from them\n",
                   k + 1, run.bandwidths[k]);
      return 2;
    }
  }

  yieldfit::evaluation_pass(run);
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
  return 0;
}

}  // namespace

int main() {
  yieldfit::Cluster cluster;
  if (!cluster.leader()) return cluster.serve();
  return cluster.finish(setupio::program_main("yieldfit", [&] { return run_estimator(cluster); }));
}
