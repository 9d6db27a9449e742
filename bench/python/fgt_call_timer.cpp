// fgt_call_timer - times plan calls from C on points read from a file, for overhead.py.
//
//   fgt_call_timer FILE EPS THREADS REPEATS
//
// FILE: three int64 (n, m, d), then n*d source and m*d target doubles, row after row; the
// bandwidth is 1 in every dimension, the weights all 1. THREADS 0: the OpenMP setting. Prints
// two lines, "oneshot" (create, execute, destroy: what kdetools.gauss_transform does) and
// "execute" (on one prepared plan: what Plan.execute does), each with the fastest and the median
// of REPEATS wall-clock times in seconds, and the first output value (so the work is not elided).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fgt.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool read_points(const char *path, std::int64_t &n, std::int64_t &m, std::int64_t &d,
                 std::vector<double> &x, std::vector<double> &y) {
  std::FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  std::int64_t head[3];
  bool ok = std::fread(head, sizeof head, 1, f) == 1;
  if (ok) {
    n = head[0], m = head[1], d = head[2];
    ok = n >= 0 && m >= 0 && d >= 1 && d < 1000;
  }
  if (ok) {
    x.resize(static_cast<std::size_t>(n * d));
    y.resize(static_cast<std::size_t>(m * d));
    ok = std::fread(x.data(), sizeof(double), x.size(), f) == x.size() &&
         std::fread(y.data(), sizeof(double), y.size(), f) == y.size();
  }
  std::fclose(f);
  return ok;
}

void report(const char *what, std::vector<double> t, double first) {
  std::sort(t.begin(), t.end());
  std::printf("%s %.9f %.9f %.17g\n", what, t.front(), t[t.size() / 2], first);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fgt_call_timer FILE EPS THREADS REPEATS\n");
    return 2;
  }
  std::int64_t n = 0, m = 0, d = 0;
  std::vector<double> x, y;
  if (!read_points(argv[1], n, m, d, x, y)) {
    std::fprintf(stderr, "fgt_call_timer: %s: not a readable point file (n, m, d, then doubles)\n",
                 argv[1]);
    return 1;
  }
  const double eps = std::atof(argv[2]);
  fgt_opts opts;
  fgt_default_opts(&opts);
  opts.threads = std::atoi(argv[3]);
  const int repeats = std::max(1, std::atoi(argv[4]));
  const std::vector<double> h(static_cast<std::size_t>(d), 1.0);
  std::vector<double> out(static_cast<std::size_t>(m));

  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = now();
    fgt_plan plan = nullptr;
    int rc = fgt_plan_create(static_cast<int>(d), n, x.data(), h.data(), eps, &opts, &plan);
    if (rc == FGT_OK) rc = fgt_plan_execute(plan, nullptr, m, y.data(), out.data());
    fgt_plan_destroy(plan);
    times.push_back(now() - t0);
    if (rc != FGT_OK) {
      std::fprintf(stderr, "fgt_call_timer: %s\n", fgt_error_string(rc));
      return 1;
    }
  }
  report("oneshot", times, out[0]);

  fgt_plan plan = nullptr;
  int rc = fgt_plan_create(static_cast<int>(d), n, x.data(), h.data(), eps, &opts, &plan);
  times.clear();
  for (int r = 0; rc == FGT_OK && r < repeats; ++r) {
    const double t0 = now();
    rc = fgt_plan_execute(plan, nullptr, m, y.data(), out.data());
    times.push_back(now() - t0);
  }
  fgt_plan_destroy(plan);
  if (rc != FGT_OK) {
    std::fprintf(stderr, "fgt_call_timer: %s\n", fgt_error_string(rc));
    return 1;
  }
  report("execute", times, out[0]);
  return 0;
}
