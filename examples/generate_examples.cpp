// generate_examples - writes the shipped example inputs, the same bytes on every platform.
//
//   generate_examples <examples folder>
//
// yieldfit/setup.dat: a signal peak on a smooth, falling background in the box [0, 10]^3.
//   20000 reference events drawn from the background alone, 3000 data events of which 300 are
//   drawn from the signal, automatic bandwidths, 50 bootstrap replicates.
// kdeval/setup.dat:   a two-dimensional density of 2000 sources at 200 targets on a line.
// kdebench/setup.dat: one-dimensional sources and targets, 5000 of each.
//
// The generator uses its own random numbers (a 64-bit linear congruential generator and the
// Box-Muller transform), so the files do not depend on the standard library's distributions.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // uniform in (0, 1)
  double uniform() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  }

 private:
  std::uint64_t state_;
};

// Truncated exponential with scale `s` on [0, width]: the smooth background of one coordinate.
double falling(Random &r, double s, double width) {
  const double top = 1.0 - std::exp(-width / s);
  return -s * std::log(1.0 - r.uniform() * top);
}

FILE *open_or_die(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return f;
}

void yieldfit_example(const std::string &dir) {
  Random r(20261222);
  const int nref = 20000, m = 3000, signal = 300, d = 3;
  const double scale[d] = {4.0, 6.0, 5.0};
  const double mean[d] = {5.0, 4.0, 6.0}, width[d] = {0.5, 0.6, 0.4};
  FILE *f = open_or_die(dir + "/yieldfit/setup.dat");
  std::fprintf(f, "%d %d %d %d %d\n", nref, m, d, 50, 2026);
  std::fprintf(f, "0 0 0\n10 10 10\n0 0 0\n%g %g %g\n%g %g %g\n", mean[0], mean[1], mean[2], width[0],
               width[1], width[2]);
  auto background_row = [&] {
    for (int k = 0; k < d; ++k) {
      double x;
      do x = falling(r, scale[k], 10.0);
      while (!(x > 0.0001 && x < 9.9999));
      std::fprintf(f, k + 1 < d ? "%.4f " : "%.4f\n", x);
    }
  };
  for (int i = 0; i < nref; ++i) background_row();
  for (int j = 0; j < m; ++j) {
    if (j % (m / signal) == 0) {
      for (int k = 0; k < d; ++k) {
        double x;
        do x = mean[k] + width[k] * r.normal();
        while (!(x > 0.0001 && x < 9.9999));
        std::fprintf(f, k + 1 < d ? "%.4f " : "%.4f\n", x);
      }
    } else {
      background_row();
    }
  }
  std::fclose(f);
}

void kdeval_example(const std::string &dir) {
  Random r(7);
  FILE *f = open_or_die(dir + "/kdeval/setup.dat");
  std::fprintf(f, "2000 200 2\n0.3 0.2\n");
  for (int i = 0; i < 2000; ++i) std::fprintf(f, "%.5f %.5f\n", r.normal(), 0.5 * r.normal());
  for (int j = 0; j < 200; ++j) std::fprintf(f, "%.5f %.5f\n", -3.0 + 6.0 * j / 199.0, 0.0);
  std::fclose(f);
}

void kdebench_example(const std::string &dir) {
  Random r(11);
  FILE *f = open_or_die(dir + "/kdebench/setup.dat");
  std::fprintf(f, "5000 5000 1\n0.1\n");
  for (int i = 0; i < 10000; ++i) std::fprintf(f, "%.5f\n", r.normal());
  std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: generate_examples <examples folder>\n");
    return 2;
  }
  yieldfit_example(argv[1]);
  kdeval_example(argv[1]);
  kdebench_example(argv[1]);
  return 0;
}
