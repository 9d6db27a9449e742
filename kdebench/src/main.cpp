// kdebench - the same one-dimensional Gaussian sum ten times directly and ten times through the
// Gauss transform, side by side.
//
// Reads "setup.dat" in the density tools' layout with dimension 1, prints "Direct p" after each
// direct pass and "Fast p" after each transform call, and writes both sums, each normalised as a
// density, to "out.dat": the direct column carries ten passes, the fast one a single transform.
// Exit status 0 on success, 2 when "setup.dat" is missing or malformed or "out.dat" cannot be
// written; an existing "out.dat" is then left as it was.
#include <cstdio>
#include <vector>

#include "density_setup.h"
#include "fgt_plan.hpp"
#include "program_main.h"
#include "setupio.h"
#include "stats.h"

namespace {

// Passes of each kind, the program's fixed workload.
constexpr int kPasses = 10;

int run() {
  setupio::SetupReader in("setup.dat");
  setupio::DensitySetup s = setupio::read_density_setup(in, 1);
  const int n = s.n, m = s.m;

  // The direct passes take coordinates divided by the scaled bandwidth (new arrays; the plan
  // divides its own copies the same way).
  const double scaled = 1.4142135623730951 * s.h[0];
  std::vector<double> sources(s.sources.size()), targets(s.targets.size());
  for (std::size_t i = 0; i < sources.size(); ++i) sources[i] = s.sources[i] / scaled;
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = s.targets[i] / scaled;

  // One plan over the sources serves the ten transforms (made first: a failure then prints
  // no progress lines).
  fgt_cxx::Plan plan(1, n, s.sources.data(), &scaled, 0.01);

  std::vector<double> direct(static_cast<std::size_t>(m), 0.0);
  std::vector<double> fast(static_cast<std::size_t>(m), 0.0);

  for (int p = 0; p < kPasses; ++p) {
    stats::dnp(n, m, 1, sources.data(), targets.data(), direct.data());
    std::printf("Direct %d\n", p);
    std::fflush(stdout);
  }
  for (int p = 0; p < kPasses; ++p) {
    plan.execute(nullptr, m, s.targets.data(), fast.data());
    std::printf("Fast %d\n", p);
    std::fflush(stdout);
  }

  setupio::OutputFile file("out.dat");
  char line[96];
  for (int j = 0; j < m; ++j) {
    const float a = static_cast<float>(direct[static_cast<std::size_t>(j)] / n / scaled * 0.5641896);
    const float b = static_cast<float>(fast[static_cast<std::size_t>(j)] / n / scaled * 0.5641896);
    const int len = std::snprintf(line, sizeof line, "%f   %f\n", static_cast<double>(a), static_cast<double>(b));
    file.write(std::string_view(line, static_cast<std::size_t>(len)));
  }
  file.commit();
  return 0;
}

}  // namespace

int main() { return setupio::program_main("kdebench", run); }
