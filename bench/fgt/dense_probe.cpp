// dense_probe - whether the grid pays for the targets of the estimator's dense peak beside the
// tree for the others: times both methods on the same split of the targets.
//
//   fgt_dense_probe [--d 3] [--n 1000000] [--threads T] [--eps 0.01] [--reach 4]
//                   [--min 2000,10000]
//
// The sources and targets of fgt_bench's estimator workload (N = M = n) are binned into cells
// half a kernel width wide, the grid's cells. A target counts as dense when the cells within
// `reach` cells of its own on every axis hold at least `min` sources in cells of 8 sources or
// more (the cells the grid expands). For each threshold the probe prints the
// dense targets, the source-target pairs of their windows and of the other targets', then the
// times on T threads (default 1): the tree for all targets, the tree for the dense ones only and
// for the others only, the grid for the dense ones only (its declines for sparse cells skipped),
// and the largest relative difference between the grid's and the tree's sums of the dense
// targets. The split pays where the grid's time for the dense targets stays well below the
// tree's for them.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "grid_sum.h"
#include "workload.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<double> split_list(const char *text) {
  std::vector<double> v;
  std::string s(text);
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t comma = s.find(',', at);
    v.push_back(std::atof(s.substr(at, comma - at).c_str()));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return v;
}

// Cell coordinates of a point (half a kernel width per cell; the workload's bandwidth is 1),
// packed into one key of 21 bits per axis.
constexpr std::int64_t kBias = std::int64_t{1} << 20;
std::int64_t cell_key(const double *p, int d) {
  std::int64_t k = 0;
  for (int a = 0; a < d; ++a) k = (k << 21) + (static_cast<std::int64_t>(std::floor(2.0 * p[a])) + kBias);
  return k;
}

// Occupied cells of the sources: sorted keys and their counts.
struct SourceCells {
  std::vector<std::int64_t> key;
  std::vector<std::int64_t> count;
};

SourceCells source_cells(const Workload &wl) {
  std::vector<std::int64_t> keys(static_cast<std::size_t>(wl.n));
  for (std::int64_t i = 0; i < wl.n; ++i) keys[i] = cell_key(&wl.sources[i * wl.d], wl.d);
  std::sort(keys.begin(), keys.end());
  SourceCells c;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i == 0 || keys[i] != keys[i - 1]) {
      c.key.push_back(keys[i]);
      c.count.push_back(0);
    }
    ++c.count.back();
  }
  return c;
}

// Sources within `reach` cells of the cell `key` on every axis: all, and those in cells of at
// least 8 sources.
void window(const SourceCells &c, int d, std::int64_t key, int reach, std::int64_t *all,
            std::int64_t *full) {
  *all = *full = 0;
  const int rows = d == 2 ? 2 * reach + 1 : (2 * reach + 1) * (2 * reach + 1);
  for (int r = 0; r < rows; ++r) {
    std::int64_t shift = 0;
    if (d == 2) {
      shift = static_cast<std::int64_t>(r - reach) << 21;
    } else {
      shift = (static_cast<std::int64_t>(r / (2 * reach + 1) - reach) << 42) +
              (static_cast<std::int64_t>(r % (2 * reach + 1) - reach) << 21);
    }
    const std::int64_t lo = key + shift - reach, hi = key + shift + reach;
    for (auto it = std::lower_bound(c.key.begin(), c.key.end(), lo); it != c.key.end() && *it <= hi;
         ++it) {
      const std::int64_t k = c.count[static_cast<std::size_t>(it - c.key.begin())];
      *all += k;
      if (k >= 8) *full += k;
    }
  }
}

double tree_time(const Workload &wl, std::int64_t m, const double *y, double eps, double *out) {
  const fgtcore::Call call{wl.d, wl.n, m, wl.sources.data(), 1.0, wl.weights.data(), y, eps, out};
  const double t0 = now();
  fgtcore::transform(call, fgtcore::Method::tree);
  return now() - t0;
}

}  // namespace

int main(int argc, char **argv) {
  int d = 3, threads = 1, reach = 4;
  std::int64_t n = 1000000;
  double eps = 0.01;
  std::vector<double> mins = {2000, 10000};
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (more && !std::strcmp(argv[i], "--d")) d = std::atoi(argv[++i]);
    else if (more && !std::strcmp(argv[i], "--n")) n = std::atoll(argv[++i]);
    else if (more && !std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[++i]);
    else if (more && !std::strcmp(argv[i], "--eps")) eps = std::atof(argv[++i]);
    else if (more && !std::strcmp(argv[i], "--reach")) reach = std::atoi(argv[++i]);
    else if (more && !std::strcmp(argv[i], "--min")) mins = split_list(argv[++i]);
    else {
      std::fprintf(stderr, "fgt_dense_probe: unknown or incomplete argument '%s'\n", argv[i]);
      return 2;
    }
  }
  if ((d != 2 && d != 3) || n < 1 || threads < 1 || reach < 0 || reach > 20 || !(eps > 0.0 && eps < 1.0)) {
    std::fprintf(stderr, "fgt_dense_probe: d must be 2 or 3, n and threads at least 1, reach 0 to 20, eps in (0, 1)\n");
    return 2;
  }
  omp_set_num_threads(threads);
  const Workload wl = make_workload(d, n, n, 1);
  const SourceCells cells = source_cells(wl);
  std::printf("d = %d, N = M = %lld, %d thread(s), eps %g: %zu occupied source cells (%.2f sources each)\n",
              d, static_cast<long long>(n), threads, eps, cells.key.size(),
              static_cast<double>(n) / static_cast<double>(cells.key.size()));
  // Every target's window, once.
  std::vector<std::int64_t> all(static_cast<std::size_t>(n)), full(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(dynamic, 1024)
  for (std::int64_t j = 0; j < n; ++j) window(cells, d, cell_key(&wl.targets[j * d], d), reach, &all[j], &full[j]);
  std::vector<double> out(static_cast<std::size_t>(n));
  const double t_all = tree_time(wl, n, wl.targets.data(), eps, out.data());
  std::printf("tree, all targets: %.3f s\n", t_all);
  const std::vector<double> h(static_cast<std::size_t>(d), 1.0);
  for (double least : mins) {
    std::vector<double> dense, rest;
    double pairs_dense = 0.0, pairs_rest = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
      const bool is_dense = static_cast<double>(full[j]) >= least;
      std::vector<double> &to = is_dense ? dense : rest;
      to.insert(to.end(), &wl.targets[j * d], &wl.targets[j * d] + d);
      (is_dense ? pairs_dense : pairs_rest) += static_cast<double>(all[j]);
    }
    const std::int64_t md = static_cast<std::int64_t>(dense.size()) / d;
    const std::int64_t mr = static_cast<std::int64_t>(rest.size()) / d;
    std::vector<double> tree_dense(static_cast<std::size_t>(md)), tree_rest(static_cast<std::size_t>(mr)),
        grid_dense(static_cast<std::size_t>(md));
    const double t_dense = tree_time(wl, md, dense.data(), eps, tree_dense.data());
    const double t_rest = tree_time(wl, mr, rest.data(), eps, tree_rest.data());
    const double t0 = now();
    const bool ran = fgtcore::grid_sum(d, n, wl.sources.data(), wl.weights.data(), md, dense.data(),
                                       h.data(), eps, grid_dense.data(), true);
    const double t_grid = now() - t0;
    double diff = 0.0;
    for (std::int64_t j = 0; ran && j < md; ++j)
      diff = std::max(diff, std::fabs(grid_dense[j] - tree_dense[j]) / tree_dense[j]);
    std::printf("min %g: %lld dense targets (window pairs %.3g), %lld others (%.3g); tree dense %.3f s, "
                "others %.3f s; grid dense %.3f s%s, largest difference %.2g\n",
                least, static_cast<long long>(md), pairs_dense, static_cast<long long>(mr), pairs_rest,
                t_dense, t_rest, t_grid, ran ? "" : " (declined)", diff);
  }
  return 0;
}
