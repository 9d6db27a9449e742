// Times one nrd call on 10^6 points in 10 dimensions (normal coordinates, fixed seed) and
// prints the wall time; a few repetitions show the spread.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "stats.h"

int main() {
  const int n = 1000000, d = 10, repeats = 3;
  std::vector<double> points(static_cast<std::size_t>(n) * d);
  std::mt19937_64 gen(20240601);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (double &v : points) v = normal(gen);

  std::vector<double> bandwidths(d);
  double best = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    stats::nrd(n, d, bandwidths.data(), points.data());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r == 0 || s < best) best = s;
    std::printf("nrd: %d points x %d dimensions: %.3f s\n", n, d, s);
  }
  std::printf("nrd: best of %d: %.3f s (first bandwidth %.6f)\n", repeats, best, bandwidths[0]);
  return 0;
}
