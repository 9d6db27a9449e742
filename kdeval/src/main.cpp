// kdeval - a d-dimensional Gaussian kernel density estimate of N sources at M targets.
//
// Reads "setup.dat" (N, M, d, one bandwidth per dimension, the source rows, the target rows) and
// writes one density per target, in input order, to "out.dat". Exit status 0 on success, 2 when
// "setup.dat" is missing or malformed or "out.dat" cannot be written; an existing "out.dat" is
// then left as it was.
#include <cmath>
#include <cstdio>
#include <vector>

#include "density_setup.h"
#include "fgt_plan.hpp"
#include "program_main.h"
#include "setupio.h"

namespace {

int run() {
  setupio::SetupReader in("setup.dat");
  setupio::DensitySetup s = setupio::read_density_setup(in, setupio::kMaxDimension);
  const int n = s.n, m = s.m, d = s.d;

  // Kernel normalisation and scaled bandwidths, with the program's rounded constants.
  double c = std::pow(3.141593, -d * 0.5);
  double scaled[setupio::kMaxDimension];
  for (int k = 0; k < d; ++k) {
    scaled[k] = 1.414214 * s.h[k];
    c = c / scaled[k];
  }

  // The plan divides every coordinate by its dimension's scaled bandwidth.
  std::vector<double> out(static_cast<std::size_t>(m), 0.0);
  fgt_cxx::Plan plan(d, n, s.sources.data(), scaled, 0.01);
  plan.execute(nullptr, m, s.targets.data(), out.data());

  setupio::OutputFile file("out.dat");
  char line[64];
  for (int j = 0; j < m; ++j) {
    const float density = static_cast<float>((c * out[static_cast<std::size_t>(j)]) / n);
    const int len = std::snprintf(line, sizeof line, "%f\n", static_cast<double>(density));
    file.write(std::string_view(line, static_cast<std::size_t>(len)));
  }
  file.commit();
  return 0;
}

}  // namespace

int main() { return setupio::program_main("kdeval", run); }
