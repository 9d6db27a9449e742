// yieldfit_bench - time of an estimator run's first pass and of one bootstrap replicate, by stage.
//
//   yieldfit_bench [N_ref M d B runs]      (default 1000000 100000 5 10 1)
//   yieldfit_bench --write FILE [N_ref M d B]   writes the setup file only (to time the program)
//
// Writes a setup file of that size (a peak on a falling background in [0, 10]^d, automatic
// bandwidths) to a temporary folder, then runs the estimator's own stages on it exactly as the
// program does, `runs` times, timing each stage: reading, densities and logit map, the
// normal-reference bandwidths, the transform, the fit (with the density normalisation), the
// resampling and the rest. It prints every run's totals, then the stages of the fastest first
// pass (everything a run with B = 0 does) beside those of the fastest bootstrap over B (one
// replicate: what each replicate adds to a run), and the ratio of the two totals. The best of
// several runs, since the machine may be shared.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bootstrap.h"
#include "estimator.h"
#include "estimator_setup.h"
#include "setupio.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string write_setup(int nref, int m, int d, int b, std::string path = "") {
  if (path.empty())
    path = (std::filesystem::temp_directory_path() / ("yieldfit_bench_" + std::to_string(getpid()) + ".dat")).string();
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fprintf(f, "%d %d %d %d 7\n", nref, m, d, b);
  for (int v = 0; v < 5; ++v) {
    for (int k = 0; k < d; ++k) std::fprintf(f, "%g ", v == 0 ? 0.0 : v == 1 ? 10.0 : v == 2 ? 0.0 : v == 3 ? 5.0 : 0.5);
    std::fprintf(f, "\n");
  }
  std::uint64_t s = 12345;
  auto uniform = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  };
  auto row = [&](bool signal) {
    for (int k = 0; k < d; ++k) {
      double x;
      do {
        x = signal ? 5.0 + 0.5 * std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform())
                   : -4.0 * std::log(1.0 - uniform() * (1.0 - std::exp(-2.5)));
      } while (!(x > 0.001 && x < 9.999));
      std::fprintf(f, "%.4f ", x);
    }
    std::fprintf(f, "\n");
  };
  for (int i = 0; i < nref; ++i) row(false);
  for (int j = 0; j < m; ++j) row(j % 10 == 0);
  std::fclose(f);
  return path;
}

// One run's stage times: the first pass (reading to first fit) and the whole bootstrap.
struct Timing {
  double read = 0, densities = 0, first_total = 0, boot_total = 0;
  yieldfit::StageTimes first, boot;
  double estimate = 0, spread = 0;
};

Timing run_once(const std::string &path, int b) {
  Timing t;
  const double t0 = now();
  setupio::SetupReader in(path);
  const auto counts = yieldfit::read_counts(in);
  std::srand(static_cast<unsigned>(counts.seed));
  auto setup = yieldfit::read_setup_body(in, counts);
  const double t1 = now();
  t.read = t1 - t0;

  yieldfit::Run run(setup);  // densities and the logit map
  run.times = &t.first;
  t.densities = now() - t1;
  yieldfit::automatic_bandwidths(run);
  yieldfit::evaluation_pass(run);
  t.estimate = run.fit[0];
  const double t2 = now();
  t.first_total = t2 - t0;

  run.times = &t.boot;
  if (b > 0 && t.estimate > 0) t.spread = yieldfit::bootstrap_error(run, b);
  t.boot_total = now() - t2;
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  std::string keep;
  if (argc > 2 && std::string(argv[1]) == "--write") {
    keep = argv[2];
    argc -= 2;
    argv += 2;
  }
  const int nref = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int d = argc > 3 ? std::atoi(argv[3]) : 5;
  const int b = argc > 4 ? std::atoi(argv[4]) : 10;
  if (!keep.empty()) {
    write_setup(nref, m, d, b, keep);
    return 0;
  }
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  std::printf("yieldfit stages: N_ref = %d, M = %d, d = %d, B = %d, %d threads, %d run%s\n", nref, m, d, b,
              omp_get_max_threads(), runs, runs == 1 ? "" : "s");
  const std::string path = write_setup(nref, m, d, b);

  Timing first, boot;  // the runs with the fastest first pass and the fastest bootstrap
  for (int r = 0; r < runs; ++r) {
    const Timing t = run_once(path, b);
    const double per = b > 0 ? t.boot_total / b : 0.0;
    std::printf("run %d: first pass %.3f s, bootstrap %.3f s, per replicate %.3f s (%.3fx)\n", r + 1, t.first_total,
                t.boot_total, per, per / t.first_total);
    if (r == 0 || t.first_total < first.first_total) first = t;
    if (r == 0 || t.boot_total < boot.boot_total) boot = t;
  }
  std::filesystem::remove(path);

  const double per_b = b > 0 ? 1.0 / b : 0.0;
  const yieldfit::StageTimes &f = first.first, &p = boot.boot;
  const double first_rest = first.first_total - first.read - first.densities - f.nrd - f.transform - f.fit - f.resample;
  const double boot_rest = boot.boot_total - p.nrd - p.transform - p.fit - p.resample;
  std::printf("estimate %.3f, bootstrap error %.3f\n", boot.estimate, boot.spread);
  std::printf("  %-28s %12s %14s\n", "stage", "first pass", "per replicate");
  auto row = [&](const char *name, double first, double per) {
    std::printf("  %-28s %10.3f s %12.3f s\n", name, first, per);
  };
  row("reading setup file", first.read, 0.0);
  row("densities and logit map", first.densities, 0.0);
  row("normal-reference bandwidths", f.nrd, p.nrd * per_b);
  row("transform", f.transform, p.transform * per_b);
  row("fit (with normalisation)", f.fit, p.fit * per_b);
  row("resampling", f.resample, p.resample * per_b);
  row("everything else", first_rest, boot_rest * per_b);
  row("total", first.first_total, boot.boot_total * per_b);
  std::printf("  one replicate / first pass: %.3f\n", boot.boot_total * per_b / first.first_total);
  return 0;
}
