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
#include "fgt.h"
#include "program_main.h"
#include "setupio.h"

namespace {

int run() {
  setupio::SetupReader in("setup.dat");
  setupio::DensitySetup s = setupio::read_density_setup(in, 10);
  const int n = s.n, m = s.m, d = s.d;

  // Kernel normalisation and scaled bandwidths, with the program's rounded constants.
  double c = std::pow(3.141593, -d * 0.5);
  double scaled[10];
  for (int k = 0; k < d; ++k) {
    scaled[k] = 1.414214 * s.h[k];
    c = c / scaled[k];
  }
  for (std::size_t i = 0; i < s.sources.size(); ++i) s.sources[i] /= scaled[i % d];
  for (std::size_t i = 0; i < s.targets.size(); ++i) s.targets[i] /= scaled[i % d];

  std::vector<double> weights(static_cast<std::size_t>(n), 1.0);
  std::vector<double> out(static_cast<std::size_t>(m), 0.0);
  fgt(d, n, m, 1, s.sources.data(), 1.0, weights.data(), s.targets.data(), 0.01, out.data(), 4, 1, 2, 1);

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
