// fgt_bench - speed and accuracy of the transform on the estimator's workload.
//
//   fgt_bench [--d 1,2,3,5,10] [--n 10000,100000,1000000] [--threads T] [--sample K]
//             [--kernel] [--calibrate] [--shapes] [--exact] [--classical 3,5,10 [--h 0.2,0.5,1]]
//             [--workload estimator|peak]
//   fgt_bench --line [--n 1000000,10000000] [--threads T] [--sample K]
//
// --workload peak: the rows on the side-by-side benchmark's estimator law instead (a narrower
// peak, 30 % of the points, on a Beta(1.5, 3) background; workload.h), labelled "peak".
// --classical: the classical benchmark instead of the estimator's workload (sources and targets
// uniform in the unit cube, weights uniform in [0, 1], one bandwidth h for every dimension; the
// sizes of --n). --exact: the exact sum's cost per pair for N from 10^5 to 3 10^6 sources
// (d = 2, 3, 5; 2048 targets on one thread, 8192 on more; T threads).
//
// --shapes: for each shape the fast path must not lose on (lopsided sizes, small tolerances in
// high dimensions, heavy tails, d = 20, mixed signs), the automatic method's time and the exact
// sum's time of the same call through the plan interface, and their ratio; one thread unless
// --threads says otherwise.
//
// First the vector direct kernel against the plain scalar loop with std::exp (d = 1, 3, 10;
// --kernel stops there), then the cases. --threads T: the rows' second column on T threads
// (default and 0: all processors; 1: the column repeats the one-thread time); --shapes,
// --calibrate and --exact run on T threads, by default on one.
//
// For each case (N = M): the method the engine chooses, the fast time (tolerance 0.01, best of a
// few runs) on one thread and on T threads, their ratio and whether both gave the same bits, the exact
// direct time on one thread through the same entry point (tolerance 0, best of up to three runs;
// on K sampled targets and scaled when the full run would take too long), the speed-up over it, the speed-up of T threads
// over one, and the largest and median relative error against the exact sums of the checked
// targets (sums below 1e-298 measured against 1e-298, where an absolute error of 1e-300 is
// allowed).
//
// --line: the one-dimensional cases (default N = M = 10^6 and 10^7) on one thread and on T
// threads (default all processors): both fast times (best of a few runs), the exact time on one
// thread (timed on 200 sampled targets and scaled), the ratios, and the errors on K sampled
// targets (default 4000; their exact sums taken on all threads); the method that ran, and where
// that is the lattice, the time split of one more call on one thread.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cost_model.h"
#include "direct_kernel.h"
#include "engine.h"
#include "fgt.h"
#include "kd_tree.h"
#include "line_lattice.h"
#include "series.h"
#include "simd_exp.h"
#include "workload.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split_list(const char *s) {
  std::vector<std::string> v;
  std::string str(s);
  std::size_t pos = 0;
  while (pos < str.size()) {
    std::size_t end = str.find(',', pos);
    if (end == std::string::npos) end = str.size();
    v.push_back(str.substr(pos, end - pos));
    pos = end + 1;
  }
  return v;
}

std::vector<long> parse_list(const char *s) {
  std::vector<long> v;
  for (const std::string &item : split_list(s)) v.push_back(static_cast<long>(std::atof(item.c_str())));
  return v;
}

// Best time of fgt() on the given threads (a few runs, at least two, up to a second in all).
double time_fast(const Workload &w, double h, int threads, std::vector<double> &out) {
  omp_set_num_threads(threads);
  double best = 1e300, total = 0.0;
  for (int rep = 0; rep < 5 && (rep < 2 || total < 1.0); ++rep) {
    const double t0 = now();
    fgt(w.d, static_cast<int>(w.n), static_cast<int>(w.m), 1, w.sources.data(), h,
        w.weights.data(), w.targets.data(), 0.01, out.data(), 4, 1, 2, 0);
    const double t = now() - t0;
    best = std::min(best, t);
    total += t;
  }
  return best;
}

// One row: the method chosen, the fast time on one thread and on `threads` threads, the exact
// sum on one thread (all targets when affordable, else `sample` of them, scaled), the ratios and
// the largest and median relative errors of the checked targets.
void run_row(const char *what, const Workload &w, double h, long sample, int threads) {
  const int d = w.d;
  const long n = static_cast<long>(w.n), m = static_cast<long>(w.m);
  const fgtcore::Call call{d, n, m, w.sources.data(), h, w.weights.data(), w.targets.data(), 0.01,
                           nullptr};
  std::vector<double> fast(m), fast_t(m);
  const double t1 = time_fast(w, h, 1, fast);
  const double tt = threads > 1 ? time_fast(w, h, threads, fast_t) : t1;
  if (threads <= 1) fast_t = fast;
  // The method that ran, from one more call on all threads (the cost model's choice alone does
  // not see the coordinates, which some methods look at before they accept a call).
  std::vector<double> probe_out(m);
  fgtcore::Call probe = call;
  probe.out = probe_out.data();
  const char *method = fgtcore::method_name(fgtcore::transform(probe));
  const bool same_bits = std::memcmp(fast.data(), fast_t.data(), sizeof(double) * m) == 0;
  omp_set_num_threads(1);
  const double pairs = static_cast<double>(n) * static_cast<double>(m);
  long k = m;
  if (pairs > 2e10 / d) k = std::min<long>(m, std::max<long>(sample, 1));
  const long stride = m / k;
  std::vector<double> ty(static_cast<std::size_t>(k) * d), exact(k);
  for (long j = 0; j < k; ++j)
    std::memcpy(&ty[j * d], &w.targets[j * stride * d], sizeof(double) * d);
  // Best of up to three runs while they are short (on a shared machine one short run is noisy).
  double exact_best = 1e300;
  for (int rep = 0; rep < 3 && (rep == 0 || exact_best < 1.0); ++rep) {
    const double t0 = now();
    fgt(d, static_cast<int>(n), static_cast<int>(k), 1, w.sources.data(), h, w.weights.data(),
        ty.data(), 0.0, exact.data(), 4, 1, 2, 0);
    exact_best = std::min(exact_best, now() - t0);
  }
  const double exact_time = exact_best * static_cast<double>(m) / static_cast<double>(k);
  std::vector<double> rel(k);
  // Relative to the exact sum, except that sums below 1e-298 are measured against 1e-298: the
  // engine may err by 1e-300 in absolute terms there.
  for (long j = 0; j < k; ++j)
    rel[j] = std::fabs(fast[j * stride] - exact[j]) / std::max(exact[j], 1e-298);
  std::sort(rel.begin(), rel.end());
  char label[64] = "full";
  if (k < m) std::snprintf(label, sizeof label, "scaled from %ld", k);
  std::printf(
      "%-10s d=%-2d N=M=%-8ld %-12s 1 thread %9.4f s  %2d threads %9.4f s (%4.1fx%s)  direct 1 "
      "thread %10.3f s (%s)  ratio %8.1f  max rel err %.2e  median %.2e\n",
      what, d, n, method, t1, threads, tt, t1 / tt, same_bits ? ", same bits" : ", BITS DIFFER",
      exact_time, label, exact_time / t1, rel.back(), rel[k / 2]);
  std::fflush(stdout);
}

// Best time of a few runs of the transform at tolerance eps on the given number of threads.
double best_time(const Workload &w, int threads, double eps, std::vector<double> &out) {
  omp_set_num_threads(threads);
  const int n = static_cast<int>(w.n);
  double best = 1e300, total = 0.0;
  for (int rep = 0; rep < 7 && (rep < 3 || total < 1.0); ++rep) {
    const double t0 = now();
    fgt(1, n, n, 1, w.sources.data(), 1.0, w.weights.data(), w.targets.data(), eps, out.data(), 4,
        1, 2, 0);
    const double t = now() - t0;
    best = std::min(best, t);
    total += t;
  }
  return best;
}

// Exact sums at every stride-th target (k of them) on the given number of threads; returns the
// time.
double exact_at(const Workload &w, long k, int threads, std::vector<double> &exact) {
  omp_set_num_threads(threads);
  const long n = w.n, stride = n / k;
  std::vector<double> ty(k);
  for (long j = 0; j < k; ++j) ty[j] = w.targets[j * stride];
  exact.resize(k);
  const double t0 = now();
  fgt(1, static_cast<int>(n), static_cast<int>(k), 1, w.sources.data(), 1.0, w.weights.data(),
      ty.data(), 0.0, exact.data(), 4, 1, 2, 0);
  return now() - t0;
}

void line_case(long n, long sample, int all) {
  const Workload w = make_workload(1, n, n, 12345 + 1);
  std::vector<double> fast1(n), fast_all(n), exact;
  const double t1 = best_time(w, 1, 0.01, fast1), tall = best_time(w, all, 0.01, fast_all);
  const long timed = std::min<long>(n, 200);
  const double exact1 =
      exact_at(w, timed, 1, exact) * static_cast<double>(n) / static_cast<double>(timed);
  const long k = std::min<long>(n, std::max<long>(sample, 1)), stride = n / k;
  exact_at(w, k, all, exact);
  std::vector<double> rel(k);
  bool same_bits = true;
  for (long j = 0; j < k; ++j) {
    rel[j] = std::fabs(fast1[j * stride] - exact[j]) / std::max(exact[j], 1e-298);
    same_bits = same_bits && fast1[j * stride] == fast_all[j * stride];
  }
  std::sort(rel.begin(), rel.end());
  // The method that ran, from one more call on one thread, and the lattice's time split.
  std::vector<double> probe_out(n);
  omp_set_num_threads(1);
  const fgtcore::Call probe{1, n, n, w.sources.data(), 1.0, w.weights.data(), w.targets.data(),
                            0.01, probe_out.data()};
  const fgtcore::Method ran = fgtcore::transform(probe);
  if (ran == fgtcore::Method::line_lattice) {
    const fgtcore::LineLatticeReport &r = fgtcore::line_lattice_last_report();
    std::printf(
        "d=1  N=M=%-8ld lattice split (1 thread, ms): checks %.2f  spread %.2f  convolution %.2f  "
        "certificate %.2f  interpolation %.2f  fallback %.2f (%lld targets%s)  total %.2f\n",
        n, r.weights * 1e3, r.spread * 1e3, r.convolve * 1e3, r.certificate * 1e3,
        r.interpolate * 1e3, r.fallback * 1e3, static_cast<long long>(r.fallback_targets),
        r.fallback_sweep ? ", by the sweep" : "", r.total * 1e3);
  }
  std::printf(
      "d=1  N=M=%-8ld %-7s 1 thread %8.4f s  %d threads %8.4f s (%.1fx)  direct 1 thread %9.1f s "
      "(scaled from %ld targets)  ratio %8.0f  max rel err %.2e  median %.2e (%ld targets)%s\n",
      n, fgtcore::method_name(ran), t1, all, tall, t1 / tall, exact1, timed, exact1 / t1, rel.back(), rel[k / 2], k,
      same_bits ? "" : "  BITS DIFFER BETWEEN THREAD COUNTS");
  std::fflush(stdout);
}

void run_case(int d, long n, long sample, int threads, bool peak) {
  if (peak)
    run_row("peak", make_peak_workload(d, n, n, 12345 + d), 1.0, sample, threads);
  else
    run_row("estimator", make_workload(d, n, n, 12345 + d), 1.0, sample, threads);
}

// The classical benchmark: sources and targets uniform in the unit cube, weights uniform in
// [0, 1], one bandwidth h.
void run_classical(int d, long n, double h, long sample, int threads) {
  std::mt19937_64 rng(777 + d);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Workload w{d, n, n, {}, {}, {}};
  w.sources.resize(static_cast<std::size_t>(n) * d);
  w.targets.resize(static_cast<std::size_t>(n) * d);
  w.weights.resize(static_cast<std::size_t>(n));
  for (double &v : w.sources) v = u(rng);
  for (double &v : w.targets) v = u(rng);
  for (double &v : w.weights) v = u(rng);
  char what[32];
  std::snprintf(what, sizeof what, "cube h=%g", h);
  run_row(what, w, h, sample, threads);
}

// The exact sum's cost per pair as the sources grow (M targets fixed), on `threads` threads
// (the cost per pair is that of the call, not per thread).
void exact_scaling(int threads) {
  omp_set_num_threads(threads);
  for (int d : {2, 3, 5}) {
    const long m = threads > 1 ? 8192 : 2048;
    for (long n : {100000L, 300000L, 1000000L, 3000000L}) {
      const Workload w = make_workload(d, n, m, 55 + d);
      std::vector<double> out(m);
      double best = 1e300;
      for (int rep = 0; rep < 2; ++rep) {
        const double t0 = now();
        fgt(d, static_cast<int>(n), static_cast<int>(m), 1, w.sources.data(), 1.0,
            w.weights.data(), w.targets.data(), 0.0, out.data(), 4, 1, 2, 0);
        best = std::min(best, now() - t0);
      }
      std::printf("exact d=%d N=%-8ld M=%ld threads %d  %.3f ns per pair\n", d, n, m, threads,
                  best / (static_cast<double>(n) * static_cast<double>(m)) * 1e9);
      std::fflush(stdout);
    }
  }
}

// Vector kernel against the plain loop with the library's exp, same data, same thread.
void kernel_line(int d) {
  const std::int64_t ns = 1 << 16, nt = 256;
  const Workload w = make_workload(d, ns, nt, 99);
  std::vector<double> xt(ns * d);
  for (std::int64_t i = 0; i < ns; ++i)
    for (int k = 0; k < d; ++k) xt[k * ns + i] = w.sources[i * d + k];
  std::vector<double> a(nt), b(nt), part(64);
  // Both loops see the same blocking as the exact engine: 64 targets over cached runs of 2048
  // sources; best of three passes.
  auto pass = [&](bool vec, std::vector<double> &res) {
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      const double t0 = now();
      for (std::int64_t j0 = 0; j0 < nt; j0 += 64) {
        for (std::int64_t t = 0; t < 64; ++t) res[j0 + t] = 0.0;
        for (std::int64_t i0 = 0; i0 < ns; i0 += 2048) {
          const fgtcore::SourceRun run{xt.data(), ns, w.weights.data(), i0, i0 + 2048};
          const fgtcore::TargetSet ts{w.targets.data() + j0 * d, d, 1, 64};
          if (vec)
            fgtcore::direct_run(d, fgtcore::Units{}, run, ts, part.data());
          else
            fgtcore::direct_run_scalar(d, fgtcore::Units{}, run, ts, part.data());
          for (std::int64_t t = 0; t < 64; ++t) res[j0 + t] += part[t];
        }
      }
      best = std::min(best, now() - t0);
    }
    return best;
  };
  const double tv = pass(true, a), ts = pass(false, b);
  double maxrel = 0.0;
  for (std::int64_t t = 0; t < nt; ++t)
    if (b[t] > 0) maxrel = std::max(maxrel, std::fabs(a[t] - b[t]) / b[t]);
  std::printf(
      "kernel d=%-2d %s %.3f ns/pair, scalar std::exp loop %.3f ns/pair, speed-up %.1fx, "
      "max rel diff %.1e\n",
      d, fgtcore::vector_path_name(), tv / (ns * nt) * 1e9,
      ts / (ns * nt) * 1e9, ts / tv, maxrel);
}

// Measures the cost model's constants on this machine (single thread).
void calibrate() {
  std::printf("calibration (single thread):\n");
  for (int d : {1, 2, 3, 5, 8, 10}) {
    const std::int64_t ns = 1 << 15, nt = 512;
    const Workload w = make_workload(d, ns, nt, 7);
    std::vector<double> xt(ns * d);
    for (std::int64_t i = 0; i < ns; ++i)
      for (int k = 0; k < d; ++k) xt[k * ns + i] = w.sources[i * d + k];
    std::vector<double> out(nt);
    // Runs of 32 sources, as at tree leaves, 64 targets at a time.
    const double t0 = now();
    for (std::int64_t t0b = 0; t0b < nt; t0b += 64)
      for (std::int64_t b = 0; b < ns; b += 32)
        fgtcore::direct_run(d, fgtcore::Units{}, {xt.data(), ns, w.weights.data(), b, b + 32},
                            {w.targets.data() + t0b * d, d, 1, 64}, out.data());
    const double tpair = (now() - t0) / (ns * nt) * 1e9;
    // The same with the float kernel on centred single-precision copies.
    std::vector<float> xf(xt.begin(), xt.end()), wf(ns, 1.0f), yf(64 * d);
    for (int k = 0; k < d; ++k)
      for (int t = 0; t < 64; ++t) yf[k * 64 + t] = static_cast<float>(w.targets[t * d + k]);
    std::vector<double> off(64);
    const double t1 = now();
    if (fgtcore::cpu_has_avx2_fma())
      for (std::int64_t t0b = 0; t0b < nt; t0b += 64)
        for (std::int64_t b = 0; b < ns; b += 32)
          fgtcore::direct_run_float(d, {xf.data(), ns, wf.data(), b, b + 32}, yf.data(), 64, 64,
                                    87.3f, out.data(), off.data());
    std::printf("  pair d=%-2d %.3f ns, float kernel %.3f ns\n", d, tpair,
                (now() - t1) / (ns * nt) * 1e9);
  }
  for (int d : {1, 2, 3, 4}) {
    const fgtcore::MonomialTable *tab = fgtcore::monomial_table(d);
    const int terms = tab->terms[tab->max_order];
    std::vector<double> coef(terms, 1e-3), y(64 * d, 0.1), out(64);
    const double c[4] = {0, 0, 0, 0};
    const int reps = 20000;
    const double t0 = now();
    for (int r = 0; r < reps; ++r)
      fgtcore::series_evaluate(*tab, terms, coef.data(), c, nullptr, {y.data(), d, 1, 64}, out.data());
    std::printf("  term d=%d %.3f ns (%d terms)\n", d, (now() - t0) / (reps * 64.0 * terms) * 1e9,
                terms);
  }
  for (int d : {1, 3, 10}) {
    const std::int64_t n = 1000000;
    const Workload w = make_workload(d, n, 1, 3);
    const double t0 = now();
    const fgtcore::KdTree tree = fgtcore::build_kd_tree(d, n, w.sources.data(), nullptr, 32);
    std::printf("  build d=%-2d %.3f ns per point and level\n", d,
                (now() - t0) / (n * std::log2(n / 32.0)) * 1e9);
  }
}

// The shapes of the "never slower than the exact sum" promise.
struct ShapeCase {
  const char *what;
  int d;
  long n, m;
  double eps;
  bool cauchy, mixed;
  double h = 1.0;      // bandwidth of every dimension; the points are scaled with it
  double apart = 0.0;  // targets moved this many kernel units away along the first axis
};

Workload shape_workload(const ShapeCase &c) {
  Workload w = make_workload(c.d, c.n, c.m, 4242 + c.d);
  if (c.cauchy) {
    // Heavy tails: a ratio of normals (Cauchy) in every coordinate.
    std::mt19937_64 rng(99);
    std::normal_distribution<double> g(0.0, 1.0);
    for (double &v : w.sources) v = g(rng) / g(rng);
    for (double &v : w.targets) v = g(rng) / g(rng);
  }
  for (double &v : w.sources) v *= c.h;
  for (std::size_t j = 0; j < w.targets.size(); ++j)
    w.targets[j] = (w.targets[j] + (j % static_cast<std::size_t>(c.d) == 0 ? c.apart : 0.0)) * c.h;
  if (c.mixed) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double &v : w.weights) v = u(rng);
  }
  return w;
}

// One plan made, executed and destroyed: its time.
double time_plan(const Workload &w, const ShapeCase &c, int method, std::vector<double> &out) {
  const std::vector<double> h(static_cast<std::size_t>(c.d), c.h);
  fgt_opts o;
  fgt_default_opts(&o);
  o.method = method;
  const double t0 = now();
  fgt_plan plan = nullptr;
  if (fgt_plan_create(c.d, c.n, w.sources.data(), h.data(), c.eps, &o, &plan) != FGT_OK ||
      fgt_plan_execute(plan, w.weights.data(), c.m, w.targets.data(), out.data()) != FGT_OK) {
    std::fprintf(stderr, "fgt_bench: a plan call failed\n");
    std::exit(1);
  }
  fgt_plan_destroy(plan);
  return now() - t0;
}

void shapes() {
  const ShapeCase cases[] = {
      {"N 3e6, M 1", 3, 3000000, 1, 0.01, false, false},
      {"N 1, M 3e6", 3, 1, 3000000, 0.01, false, false},
      {"N 1e6, M 3", 3, 1000000, 3, 0.01, false, false},
      {"N 1e6, M 10", 3, 1000000, 10, 0.01, false, false},
      {"d 10, eps 1e-4", 10, 20000, 20000, 1e-4, false, false},
      {"d 10, eps 1e-5", 10, 20000, 20000, 1e-5, false, false},
      {"d 10, eps 1e-6", 10, 20000, 20000, 1e-6, false, false},
      {"d 5, eps 1e-6", 5, 30000, 30000, 1e-6, false, false},
      {"Cauchy d 10", 10, 20000, 20000, 0.01, true, false},
      {"d 20", 20, 20000, 20000, 0.01, false, false},
      {"mixed signs d 10", 10, 20000, 20000, 0.01, false, true},
      {"estimator d 3 (reference)", 3, 100000, 100000, 0.01, false, false},
      // The exact sum's own cost: far pairs, and bandwidths whose reciprocal overflows, against
      // the first line below.
      {"d 3, N=M 3e4", 3, 30000, 30000, 0.0, false, false},
      {"d 3, targets 100 h away", 3, 30000, 30000, 0.0, false, false, 1.0, 100.0},
      {"d 3, h 1e-310", 3, 30000, 30000, 0.0, false, false, 1e-310},
  };
  std::printf("%-28s %10s %10s %7s\n", "shape", "fast s", "exact s", "ratio");
  for (const ShapeCase &c : cases) {
    const Workload w = shape_workload(c);
    std::vector<double> fast(c.m), exact(c.m);
    // Fast and exact runs alternate (best of three each), so that a change in the machine's
    // load hits both alike.
    double tf = 1e300, te = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      tf = std::min(tf, time_plan(w, c, FGT_METHOD_AUTO, fast));
      te = std::min(te, time_plan(w, c, FGT_METHOD_DIRECT, exact));
    }
    std::printf("%-28s %10.4f %10.4f %7.2f\n", c.what, tf, te, tf / te);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<long> dims = {1, 2, 3, 5, 10}, sizes = {10000, 100000, 1000000};
  long sample = 2000;
  std::vector<long> classical_dims;
  std::vector<double> bandwidths = {0.2, 0.5, 1.0};
  int threads = -1;  // not given: rows compare one thread with all, the other modes run on one
  bool kernel = false, calib = false, shape_mode = false, exact_mode = false, line = false,
       sizes_given = false, sample_given = false, peak = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--d" && i + 1 < argc)
      dims = parse_list(argv[++i]);
    else if (a == "--n" && i + 1 < argc) {
      sizes = parse_list(argv[++i]);
      sizes_given = true;
    }
    else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    }
    else if (a == "--sample" && i + 1 < argc) {
      sample = std::atol(argv[++i]);
      sample_given = true;
    } else if (a == "--workload" && i + 1 < argc) {
      const std::string kind = argv[++i];
      if (kind != "peak" && kind != "estimator") {
        std::fprintf(stderr, "fgt_bench: unknown workload \"%s\"; expected estimator or peak\n",
                     kind.c_str());
        return 2;
      }
      peak = kind == "peak";
    } else if (a == "--line")
      line = true;
    else if (a == "--kernel")
      kernel = true;
    else if (a == "--calibrate")
      calib = true;
    else if (a == "--shapes")
      shape_mode = true;
    else if (a == "--exact")
      exact_mode = true;
    else if (a == "--classical" && i + 1 < argc)
      classical_dims = parse_list(argv[++i]);
    else if (a == "--h" && i + 1 < argc) {
      bandwidths.clear();
      for (const std::string &item : split_list(argv[++i])) bandwidths.push_back(std::atof(item.c_str()));
    }
    else {
      std::fprintf(stderr,
                   "fgt_bench: unknown argument \"%s\"; expected --d LIST, --n LIST, "
                   "--threads T, --sample K, --kernel, --calibrate, --shapes, --exact, "
                   "--classical LIST, --h LIST or --line\n",
                   argv[i]);
      return 2;
    }
  }
  if (line) {
    std::printf("one dimension, tolerance 0.01, vector kernels: %s\n", fgtcore::vector_path_name());
    for (long n : sizes_given ? sizes : std::vector<long>{1000000, 10000000})
      line_case(n, sample_given ? sample : 4000, threads > 0 ? threads : omp_get_num_procs());
    return 0;
  }
  const bool given = threads >= 0;
  if (threads < 1) threads = given ? omp_get_num_procs() : 1;
  omp_set_num_threads(threads);
  const int all = given ? threads : omp_get_num_procs();
  std::printf("threads %d (rows: 1 and %d), vector kernels: %s\n", threads, all,
              fgtcore::vector_path_name());
  if (calib) {
    calibrate();
    return 0;
  }
  if (shape_mode) {
    shapes();
    return 0;
  }
  if (exact_mode) {
    exact_scaling(threads);
    return 0;
  }
  if (!classical_dims.empty()) {
    for (long d : classical_dims)
      for (long n : sizes)
        for (double h : bandwidths) run_classical(static_cast<int>(d), n, h, sample, all);
    return 0;
  }
  for (int d : {1, 3, 10}) kernel_line(d);
  if (kernel) return 0;
  for (long d : dims)
    for (long n : sizes) run_case(static_cast<int>(d), n, sample, all, peak);
  return 0;
}
