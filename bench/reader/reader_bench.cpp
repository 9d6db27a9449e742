// reader_bench - how much faster SetupReader is than fscanf("%f").
//
// Writes a file of 10^6 random reals in the forms setup files use (fixed point, with signs,
// leading or trailing dots, exponents, integers, now and then a hexadecimal float or an
// infinity), reads it with fscanf and with SetupReader, checks that both give the same bits
// and prints the best of five timings of each and their ratio. Then writes 10^6 lines of
// "%f\n" through fprintf and through OutputFile, for comparison.
//
// Usage: reader_bench [count]     (the files go to the system's temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "setupio.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string random_number(std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int form = static_cast<int>(rng() % 100);
  const double x = unit(rng) * 200.0 - 100.0;
  char text[64];
  if (form < 45) std::snprintf(text, sizeof text, "%f", x);
  else if (form < 60) std::snprintf(text, sizeof text, "%.9g", x);
  else if (form < 70) std::snprintf(text, sizeof text, "%e", x * 1e-7);
  else if (form < 78) std::snprintf(text, sizeof text, "+%.4f", unit(rng));
  else if (form < 84) std::snprintf(text, sizeof text, ".%06d", static_cast<int>(rng() % 1000000));
  else if (form < 90) std::snprintf(text, sizeof text, "%d.", static_cast<int>(rng() % 1000));
  else if (form < 97) std::snprintf(text, sizeof text, "%d", static_cast<int>(rng() % 100000) - 50000);
  else if (form < 99) std::snprintf(text, sizeof text, "%a", static_cast<double>(static_cast<float>(x)));
  else std::snprintf(text, sizeof text, "%s", (rng() & 1) ? "-inf" : "Infinity");
  return text;
}

template <class F>
double best_seconds(F &&run) {
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (count <= 0) {
    std::fprintf(stderr, "reader_bench: the count must be positive\n");
    return 2;
  }
  const auto folder = std::filesystem::temp_directory_path();
  const std::string input = (folder / ("reader_bench_" + std::to_string(::getpid()) + ".dat")).string();
  const std::string output = input + ".out";

  std::mt19937_64 rng(12345);
  std::string text;
  for (long i = 0; i < count; ++i) {
    text += random_number(rng);
    text += (i % 8 == 7) ? '\n' : ' ';
  }
  {
    FILE *f = std::fopen(input.c_str(), "w");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "reader_bench: cannot write %s\n", input.c_str());
      return 2;
    }
  }

  std::vector<double> by_fscanf(count), by_reader(count);
  const double t_fscanf = best_seconds([&] {
    FILE *f = std::fopen(input.c_str(), "r");
    float v = 0;
    for (long i = 0; i < count; ++i) {
      if (std::fscanf(f, "%f", &v) != 1) std::abort();
      by_fscanf[i] = v;
    }
    std::fclose(f);
  });
  double t_reader = 0;
  try {
    t_reader = best_seconds([&] {
      setupio::SetupReader reader(input);
      reader.require_numbers(count, "the numbers");
      reader.read_reals(by_reader.data(), count, "the numbers");
    });
  } catch (const setupio::InputError &e) {
    std::fprintf(stderr, "reader_bench: %s\n", e.what());
    return 2;
  }
  const bool same = std::memcmp(by_fscanf.data(), by_reader.data(), count * sizeof(double)) == 0;

  const double t_fprintf = best_seconds([&] {
    FILE *f = std::fopen(output.c_str(), "w");
    for (long i = 0; i < count; ++i) std::fprintf(f, "%f\n", by_reader[i]);
    std::fclose(f);
  });
  const double t_output = best_seconds([&] {
    setupio::OutputFile out(output);
    char line[64];
    for (long i = 0; i < count; ++i) {
      const int n = std::snprintf(line, sizeof line, "%f\n", by_reader[i]);
      out.write(std::string_view(line, static_cast<std::size_t>(n)));
    }
    out.commit();
  });
  if (!std::getenv("READER_BENCH_KEEP")) std::remove(input.c_str());
  std::remove(output.c_str());

  std::printf("reading %ld reals (%.1f MB)\n", count, static_cast<double>(text.size()) / 1e6);
  std::printf("  fscanf(\"%%f\")   %8.1f ms\n", t_fscanf * 1e3);
  std::printf("  SetupReader     %8.1f ms\n", t_reader * 1e3);
  std::printf("  ratio           %8.1f x faster\n", t_fscanf / t_reader);
  std::printf("  same bits       %s\n", same ? "yes" : "NO");
  std::printf("writing %ld lines of \"%%f\\n\"\n", count);
  std::printf("  fprintf         %8.1f ms\n", t_fprintf * 1e3);
  std::printf("  OutputFile      %8.1f ms\n", t_output * 1e3);
  return same ? 0 : 1;
}
