// yieldfit_bench - end-to-end time of an estimator run and where it goes.
//
//   yieldfit_bench [N_ref M d B]      (default 1000000 100000 5 10)
//
// Writes a setup file of that size (a peak on a falling background in [0, 10]^d, automatic
// bandwidths) to a temporary folder, then runs the estimator's own stages on it exactly as the
// program does, timing each: reading, the normal-reference bandwidths, the transform, the fit
// (with the density normalisation), the resampling and the rest.
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "estimator.h"
#include "estimator_setup.h"
#include "setupio.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string write_setup(int nref, int m, int d, int b) {
  const std::string path = (std::filesystem::temp_directory_path() / ("yieldfit_bench_" + std::to_string(getpid()) + ".dat")).string();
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

}  // namespace

int main(int argc, char **argv) {
  const int nref = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int d = argc > 3 ? std::atoi(argv[3]) : 5;
  const int b = argc > 4 ? std::atoi(argv[4]) : 10;
  std::printf("yieldfit stages: N_ref = %d, M = %d, d = %d, B = %d, %d threads\n", nref, m, d, b, omp_get_max_threads());
  const std::string path = write_setup(nref, m, d, b);

  yieldfit::StageTimes times;
  const double t0 = now();
  setupio::SetupReader in(path);
  const auto counts = yieldfit::read_counts(in);
  std::srand(static_cast<unsigned>(counts.seed));
  auto setup = yieldfit::read_setup_body(in, counts);
  const double t_read = now() - t0;
  std::filesystem::remove(path);

  yieldfit::Run run(setup);
  run.times = &times;
  yieldfit::automatic_bandwidths(run);
  yieldfit::evaluation_pass(run);
  const double estimate = run.fit[0];
  double spread = 0;
  if (b > 0 && estimate > 0) spread = yieldfit::bootstrap_error(run, b);
  const double total = now() - t0;

  const double accounted = t_read + times.nrd + times.transform + times.fit + times.resample;
  auto row = [&](const char *name, double t) { std::printf("  %-28s %9.3f s  %5.1f %%\n", name, t, 100 * t / total); };
  std::printf("estimate %.3f, bootstrap error %.3f\n", estimate, spread);
  std::printf("  %-28s %9.3f s\n", "end to end", total);
  row("reading setup file", t_read);
  row("normal-reference bandwidths", times.nrd);
  row("transform", times.transform);
  row("fit (with normalisation)", times.fit);
  row("resampling", times.resample);
  row("everything else", total - accounted);
  return 0;
}
