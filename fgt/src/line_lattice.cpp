// line_lattice.cpp - the one-dimensional lattice: spread, convolution, interpolation, the
// per-target certificate and the fallback for the targets it does not accept.
//
// Kernel units u = (x - xlo) / h, cells D wide (line_lattice_table.h). For a target in cell a the
// lattice's error is at most
//   err_a = sum_b W_b Etot[|a - b|]  (|a - b| <= reach)  +  W_beyond * C[reach + 1]
// with W_b the weight of the sources in cell b and Etot = E (interpolation and cut) + gamma A
// (rounding of spread, convolution and interpolation: each a sum of terms whose magnitudes add up
// to at most sum_b W_b A[|a - b|]; gamma counts the roundings in the longest chain, the spread's
// n additions included) + C times the relative change of a term from the rounding of the
// coordinates to kernel units (offsets in u are exact from there on: D is a power of two).
// A target is accepted where err <= share * eps / (1 + eps) * (out - err): then its sum g >= out
// - err and |out - g| <= err < eps g. The others (far from every source, or where the bound
// of far cells outweighs the target's own small sum) are summed exactly over the sources
// within a reach that leaves out at most half of eps times a lower bound of their sums, or,
// where they are many or their windows dense, by the sweep.
#include "line_lattice.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "direct_kernel.h"
#include "line_lattice_kernels.h"
#include "line_lattice_table.h"
#include "line_sweep.h"
#include "work_memory.h"

namespace fgtcore {

namespace {

constexpr double kShare = 0.9;
constexpr double kUnit = 0x1p-53;  // unit roundoff

// Below this many points (sources plus targets) one thread does the work.
constexpr std::int64_t kThreadedPoints = 100000;

// Largest lattice: nodes per point (the convolution costs about taps multiply-adds per node,
// about what spreading or interpolating costs per point) and in all.
constexpr double kNodesPerPoint = 2.0;
constexpr std::int64_t kNodeAllowance = 8192, kMaxCells = std::int64_t{1} << 22;

// Sources are spread in groups of consecutive sources, each onto its own lattice, the groups'
// lattices added in group order: the bits do not depend on the threads. At least kGroupSize
// sources per group, at most kMaxGroups groups, and at most kGroupCells cells in all groups.
// Many small groups keep the threads evenly busy (240 shares evenly on 15, 16, 12, 10, 8 threads);
// adding up their lattices costs groups * nodes additions, little beside the spread.
constexpr std::int64_t kGroupSize = 8192, kMaxGroups = 240, kGroupCells = std::int64_t{1} << 22;

// Targets per block of the interpolation (its failing targets are listed per block).
constexpr std::int64_t kTargetBlock = 4096;

// The fallback: failing targets summed exactly over windows while they are at most this many
// (beyond, the sweep) and their windows hold at most kPairsPerPoint pairs per point (plus an
// allowance) in all; windows grow from kFirstReach kernel units, doubling, up to kMaxWindowCells
// cells.
constexpr std::int64_t kMaxExactTargets = 4096;
constexpr double kPairsPerPoint = 4.0, kPairAllowance = 2e6;
constexpr double kFirstReach = 6.0;
constexpr std::int64_t kMaxWindowCells = 8192;

// Largest weight for the vector kernel (see line_sweep.cpp: its exponential flushes below
// e^-745, and what a weight up to 1e10 times that loses is far below 1e-300).
constexpr double kKernelWeightLimit = 1e10;

thread_local LineLatticeReport last_report;

// w exp(-d2), formed in logarithms where exp(-d2) alone would underflow.
inline double weighted_kernel(double w, double d2) {
  if (d2 <= 700.0) return w * std::exp(-d2);
  return std::exp(std::log(w) - d2);
}

double seconds() { return omp_get_wtime(); }

}  // namespace

const LineLatticeReport &line_lattice_last_report() { return last_report; }

bool line_lattice(std::int64_t n, const double *x, const double *w, std::int64_t m,
                  const double *y, double h, double eps, double *out) {
  last_report = LineLatticeReport{};
  if (m <= 0) return true;
  const double t_start = seconds();
  constexpr std::int64_t kMaxPoints = std::int64_t{1} << 31;
  if (n >= kMaxPoints || m >= kMaxPoints) return false;
  const double inv_h = 1.0 / h;
  if (!(eps > 0.0 && eps < 1.0) || !std::isfinite(inv_h) || !(inv_h > 0.0)) return false;
  const LineLatticeTable *table = line_lattice_table(eps);
  if (table == nullptr) return false;
  const bool threaded = n + m > kThreadedPoints;
  // One pass over the sources: their range (finite coordinates, positive weights), the weights'
  // checks and their largest value.
  std::int64_t used = 0, bad = 0;
  double xlo = std::numeric_limits<double>::infinity(), xhi = -xlo, wmax = 0.0;
  {
    constexpr std::int64_t kRangeBlock = 16384;
    const std::int64_t blocks = (n + kRangeBlock - 1) / kRangeBlock;
    // Minima, maxima and counts: exact, whatever the order of the blocks.
#pragma omp parallel for reduction(+ : used, bad) reduction(min : xlo) \
    reduction(max : xhi, wmax) schedule(static) if (threaded && blocks > 1)
    for (std::int64_t b = 0; b < blocks; ++b) {
      const SourceRange r =
          lattice_source_range(x, w, b * kRangeBlock, std::min(n, (b + 1) * kRangeBlock));
      used += r.used;
      bad += r.bad;
      xlo = std::min(xlo, r.lo);
      xhi = std::max(xhi, r.hi);
      wmax = std::max(wmax, r.wmax);
    }
  }
  if (bad > 0) return false;
  // The lattice's sums stay far from overflow: at most lambda^2 times the weights' total.
  if (wmax * static_cast<double>(n) > 1e300) return false;
  if (used == 0) {
#pragma omp parallel for schedule(static) if (m > (std::int64_t{1} << 18))
    for (std::int64_t j = 0; j < m; ++j) out[j] = 0.0;
    last_report.total = seconds() - t_start;
    return true;
  }
  LatticeGeometry g;
  g.xlo = xlo;
  g.inv_h = inv_h;
  g.inv_D = 1.0 / table->D;
  g.T = table->taps;
  g.lo = table->lo;
  g.q = table->q;
  g.inv_den = table->inv_denominator.data();
  const double vspan = (xhi - xlo) * inv_h * g.inv_D;  // the same rounding as each source's
  if (!(vspan < static_cast<double>(kMaxCells))) return false;
  g.cmax = static_cast<std::int64_t>(std::floor(vspan));
  const std::int64_t cells = g.cmax + 1;
  if (static_cast<double>(cells) > kNodesPerPoint * static_cast<double>(n + m) + kNodeAllowance)
    return false;
  const int T = g.T, R = table->reach, nq = g.q + 1;
  const std::int64_t nodes = g.cmax + 2 * T + g.q + 1;
  // Coordinates in kernel units carry a relative error of at most 3 roundings (the difference,
  // the product, 1/h) before the exact scaling by 1/D: for |u| <= umax, offsets err by delta.
  const double umax = (static_cast<double>(g.cmax) + T + 2.0) * table->D;
  const double delta = 2.0 * umax * 3.01 * kUnit;
  if (!(delta < 1e-6)) return false;

  // --- spread ---
  const double t_spread = seconds();
  std::int64_t groups = std::min<std::int64_t>(kMaxGroups, (n + kGroupSize - 1) / kGroupSize);
  groups = std::max<std::int64_t>(1, std::min(groups, kGroupCells / (nodes + cells)));
  const std::int64_t per_group = (n + groups - 1) / groups;
  WorkArray<double> gP(static_cast<std::size_t>(groups * nodes)),
      gW(static_cast<std::size_t>(groups * cells));
  WorkArray<std::uint32_t> gC(static_cast<std::size_t>(groups * cells));
#pragma omp parallel for schedule(dynamic, 1) if (threaded && groups > 1)
  for (std::int64_t k = 0; k < groups; ++k) {
    double *P = gP.data() + k * nodes, *W = gW.data() + k * cells;
    std::uint32_t *C = gC.data() + k * cells;
    std::fill(P, P + nodes, 0.0);
    std::fill(W, W + cells, 0.0);
    std::fill(C, C + cells, 0u);
    const std::int64_t i0 = std::min(n, k * per_group), i1 = std::min(n, i0 + per_group);
    lattice_spread(g, x, w, i0, i1, P, W, C);
  }
  // The groups' lattices added in group order; W padded by reach cells on both sides.
  std::vector<double> M(static_cast<std::size_t>(nodes + 2 * T), 0.0),
      Wp(static_cast<std::size_t>(cells + 2 * (R + T)), 0.0);
  std::vector<std::uint32_t> count(static_cast<std::size_t>(cells), 0u);
#pragma omp parallel for schedule(static) if (threaded && groups * nodes > 65536)
  for (std::int64_t i = 0; i < nodes; ++i) {
    double s = 0.0;
    for (std::int64_t k = 0; k < groups; ++k) s += gP[k * nodes + i];
    M[T + i] = s;
  }
  double *W = Wp.data() + R + T;  // W[c] for c in [-R - T, cmax + R + T]
#pragma omp parallel for schedule(static) if (threaded && groups * cells > 65536)
  for (std::int64_t c = 0; c < cells; ++c) {
    double s = 0.0;
    std::uint32_t cnt = 0;
    for (std::int64_t k = 0; k < groups; ++k) {
      s += gW[k * cells + c];
      cnt += gC[k * cells + c];
    }
    W[c] = s;
    count[c] = cnt;
  }
  last_report.weights = t_spread - t_start;

  // --- convolution: F[i] = sum_p k[p] M[i - p] ---
  const double t_conv = seconds();
  last_report.spread = t_conv - t_spread;
  std::vector<double> F(static_cast<std::size_t>(nodes));
  const double *kt = table->k.data();  // kt[T + p]
#pragma omp parallel for schedule(static) if (threaded && nodes > 16384)
  for (std::int64_t i = 0; i < nodes; ++i) {
    const double *mi = M.data() + T + i;  // mi[-p] = M[i - p]
    double s = 0.0;
    for (int p = -T; p <= T; ++p) s += kt[T + p] * mi[-p];
    F[i] = s;
  }

  // --- certificate per target cell a in [-T, cmax + T] ---
  const double t_cert = seconds();
  last_report.convolve = t_cert - t_conv;
  const double gamma =
      (static_cast<double>(n) + 2.0 * T + 6.0 * nq + 64.0) * kUnit * 1.05;
  std::vector<double> Et(static_cast<std::size_t>(R + 1));
  for (int o = 0; o <= R; ++o) {
    const double r = (o + 1) * table->D + delta;
    Et[o] = table->E[o] + gamma * table->A[o] +
            table->C[o] * 1.01 * std::expm1(2.0 * r * delta + delta * delta);
  }
  const double beyond = table->C[R + 1] * 1.01;
  // Prefix and suffix sums of the weights in long double for the weight beyond each window.
  std::vector<long double> pre(static_cast<std::size_t>(cells + 1)), suf(pre.size());
  pre[0] = 0.0L;
  for (std::int64_t c = 0; c < cells; ++c) pre[c + 1] = pre[c] + W[c];
  suf[cells] = 0.0L;
  for (std::int64_t c = cells - 1; c >= 0; --c) suf[c] = suf[c + 1] + W[c];
  const double wtotal = static_cast<double>(pre[cells]);
  const std::int64_t tcells = cells + 2 * T;
  std::vector<double> err(static_cast<std::size_t>(tcells));
#pragma omp parallel for schedule(static) if (threaded && tcells > 4096)
  for (std::int64_t ai = 0; ai < tcells; ++ai) {
    const std::int64_t a = ai - T;
    double s = W[a] * Et[0];
    for (int o = 1; o <= R; ++o) s += (W[a - o] + W[a + o]) * Et[o];
    const std::int64_t l = std::clamp<std::int64_t>(a - R, 0, cells),
                       r = std::clamp<std::int64_t>(a + R + 1, 0, cells);
    const double out_w = static_cast<double>(pre[l] + suf[r]);
    // Sums of non-negative terms: rounding within (2 R + 8) ulps here, within 1e-12 for the
    // long double sums.
    err[ai] = s * (1.0 + (2.0 * R + 8.0) * kUnit * 2.0) + out_w * (1.0 + 1e-12) * beyond + 1e-305;
  }

  // --- interpolation and acceptance ---
  const double t_interp = seconds();
  last_report.certificate = t_interp - t_cert;
  WorkArray<double> res(static_cast<std::size_t>(m));
  const double factor = kShare * eps / (1.0 + eps);
  const std::int64_t tblocks = (m + kTargetBlock - 1) / kTargetBlock;
  // Each block lists its failing targets in its own stretch of one array (allocated here: no
  // allocation inside the threads' region, where an exception could not leave it); the pages
  // of the stretches are touched only where targets fail.
  WorkArray<std::int64_t> listed(static_cast<std::size_t>(m));
  std::vector<std::int64_t> per_block(static_cast<std::size_t>(tblocks), 0);
#pragma omp parallel for schedule(dynamic, 1) if (threaded && tblocks > 1)
  for (std::int64_t b = 0; b < tblocks; ++b) {
    const std::int64_t j0 = b * kTargetBlock, j1 = std::min(m, j0 + kTargetBlock);
    per_block[b] = lattice_interpolate(g, F.data(), err.data(), factor, y, j0, j1, res.data(),
                                       listed.data() + j0);
  }
  std::vector<std::int64_t> failing;
  for (std::int64_t b = 0; b < tblocks; ++b)
    failing.insert(failing.end(), listed.begin() + b * kTargetBlock,
                   listed.begin() + b * kTargetBlock + per_block[b]);
  const double t_fall = seconds();
  last_report.interpolate = t_fall - t_interp;

  // --- fallback for the targets not accepted ---
  const std::int64_t nf = static_cast<std::int64_t>(failing.size());
  last_report.fallback_targets = nf;
  std::vector<double> fall(static_cast<std::size_t>(nf));
  if (nf > 0) {
    const double D = table->D;
    // Per failing target: the window of cells [c - r, c + r] (r in cells), grown until the
    // weight beyond it, at its distance, is within half of eps times a lower bound of the sum
    // inside (or within 0.25e-300).
    std::vector<std::int64_t> wlo(static_cast<std::size_t>(nf)), whi(static_cast<std::size_t>(nf));
    bool to_sweep = nf > kMaxExactTargets;
    double pairs = 0.0;
    if (!to_sweep) {
#pragma omp parallel for schedule(dynamic, 16) reduction(|| : to_sweep) \
    if (threaded && nf > 64)
      for (std::int64_t k = 0; k < nf; ++k) {
        const double v = (y[failing[k]] - xlo) * inv_h * g.inv_D;  // in cells, maybe infinite
        bool done = false;
        // All sources beyond reach of the floating-point numbers: the sum is 0 within 0.25e-300.
        const double cend = static_cast<double>(g.cmax + 1);
        const double dmin = std::max(0.0, (v < 0.0 ? -v : v > cend ? v - cend : 0.0) * D - delta);
        if (wtotal * std::exp(-dmin * dmin) * (1.0 + 1e-12) <= 0.25e-300) {
          wlo[k] = 1;
          whi[k] = 0;  // no source summed
          done = true;
        }
        // The window's cells so far [l, r] (none yet: l > r) and the lower bound of their sum:
        // each cell's weight at its far edge.
        std::int64_t l = 1, r = 0;
        double lb = 0.0;
        auto add = [&](std::int64_t c) {
          if (W[c] == 0.0) return;
          const double cd = static_cast<double>(c);
          const double dfar = std::max(std::fabs(v - cd), std::fabs(v - cd - 1.0)) * D + delta;
          lb += W[c] * std::exp(-dfar * dfar);
        };
        for (double reach = kFirstReach; !done; reach *= 2.0) {
          const double rc = reach / D;
          // Cells within reach of the target's position, clamped to the sources' cells.
          const double lo_c = std::min(std::max(0.0, std::floor(v - rc)), cend),
                       hi_c = std::max(std::min(cend - 1.0, std::ceil(v + rc)), -1.0);
          if (lo_c > hi_c) continue;  // no source cell within reach yet
          const std::int64_t nl = static_cast<std::int64_t>(lo_c), nr = static_cast<std::int64_t>(hi_c);
          if (nr - nl + 1 > kMaxWindowCells) break;
          if (l > r) {
            for (std::int64_t c = nl; c <= nr; ++c) add(c);
          } else {
            for (std::int64_t c = nl; c < l; ++c) add(c);
            for (std::int64_t c = r + 1; c <= nr; ++c) add(c);
          }
          l = nl;
          r = nr;
          // Weight beyond, at least this far (cells l - 1 and below, r + 1 and above): sums of
          // non-negative terms, within 1e-12 of their value.
          const double left_w = static_cast<double>(pre[l]), right_w = static_cast<double>(suf[r + 1]);
          const double dl = std::max(0.0, (v - lo_c) * D - delta),
                       dr = std::max(0.0, (hi_c + 1.0 - v) * D - delta);
          const double drop =
              (left_w * std::exp(-dl * dl) + right_w * std::exp(-dr * dr)) * (1.0 + 1e-12);
          if (drop <= std::max(0.5 * eps * lb * (1.0 - 1e-12), 0.25e-300)) {
            wlo[k] = l;
            whi[k] = r;
            done = true;
          }
          if (l == 0 && r == g.cmax) break;  // every source inside
        }
        if (!done) to_sweep = true;
      }
    }
    if (!to_sweep) {
      // Pairs the windows hold, from the cell counts.
      std::vector<std::int64_t> cpre(static_cast<std::size_t>(cells + 1), 0);
      for (std::int64_t c = 0; c < cells; ++c) cpre[c + 1] = cpre[c] + count[c];
      for (std::int64_t k = 0; k < nf; ++k)
        pairs += static_cast<double>(cpre[whi[k] + 1] - cpre[wlo[k]]);
      to_sweep = pairs > kPairsPerPoint * static_cast<double>(n + m) + kPairAllowance;
      if (!to_sweep) {
        // The cells the windows cover; their sources collected in one pass, cell by cell,
        // in source order within a cell.
        std::vector<int> cover(static_cast<std::size_t>(cells + 1), 0);
        for (std::int64_t k = 0; k < nf; ++k) {
          ++cover[wlo[k]];
          --cover[whi[k] + 1];
        }
        std::vector<std::int64_t> start(static_cast<std::size_t>(cells + 1), 0);
        int run = 0;
        for (std::int64_t c = 0; c < cells; ++c) {
          run += cover[c];
          start[c + 1] = start[c] + (run > 0 ? count[c] : 0);
        }
        const std::int64_t total = start[cells];
        std::vector<double> xs(static_cast<std::size_t>(total)), ws(static_cast<std::size_t>(total));
        // Each group's sources go to their own slots of each covered cell (after those of the
        // groups before): the order of the sources in a cell is fixed, whatever the threads.
        // The groups' counts become these slots; a group's scan stops once it has placed as
        // many sources as its counts say it holds in covered cells (none: it is skipped).
        std::vector<unsigned char> covered(static_cast<std::size_t>(cells), 0);
        std::vector<std::int64_t> held(static_cast<std::size_t>(groups), 0);
        for (std::int64_t c = 0; c < cells; ++c) {
          if (start[c + 1] == start[c]) continue;
          covered[c] = 1;
          std::uint32_t slot = static_cast<std::uint32_t>(start[c]);
          for (std::int64_t k = 0; k < groups; ++k) {
            const std::uint32_t here = gC[k * cells + c];
            gC[k * cells + c] = slot;
            slot += here;
            held[k] += here;
          }
        }
#pragma omp parallel for schedule(dynamic, 1) if (threaded && groups > 1)
        for (std::int64_t k = 0; k < groups; ++k) {
          std::uint32_t *slot = gC.data() + k * cells;
          const std::int64_t i0 = std::min(n, k * per_group), i1 = std::min(n, i0 + per_group);
          std::int64_t left = held[k];
          for (std::int64_t i = i0; i < i1 && left > 0; ++i) {
            const double xi = x[i];
            if (!std::isfinite(xi)) continue;
            // Weightless sources first: the lattice's range covers only the others, so their
            // cell may lie outside it.
            const double wi = w != nullptr ? w[i] : 1.0;
            if (!(wi > 0.0)) continue;
            const std::int64_t c = static_cast<std::int64_t>((xi - xlo) * inv_h * g.inv_D);
            if (!covered[c]) continue;
            xs[slot[c]] = xi;
            ws[slot[c]++] = wi;
            --left;
          }
        }
        const bool vector_kernel = wmax <= kKernelWeightLimit;
#pragma omp parallel for schedule(dynamic, 4) if (threaded && nf > 16)
        for (std::int64_t k = 0; k < nf; ++k) {
          const double yj = y[failing[k]];
          const std::int64_t i0 = start[wlo[k]], i1 = start[whi[k] + 1];
          double s = 0.0;
          if (i0 == i1) {
            // no source within reach of the floating-point numbers
          } else if (vector_kernel) {
            const Units units{&inv_h, nullptr};
            direct_run(1, units, SourceRun{xs.data(), 0, ws.data(), i0, i1},
                       TargetSet{&yj, 1, 1, 1}, &s);
          } else {
            for (std::int64_t i = i0; i < i1; ++i) {
              const double d = (yj - xs[i]) * inv_h;
              s += weighted_kernel(ws[i], d * d);
            }
          }
          fall[k] = s;
        }
      }
    }
    if (to_sweep) {
      std::vector<double> yf(static_cast<std::size_t>(nf));
      for (std::int64_t k = 0; k < nf; ++k) yf[k] = y[failing[k]];
      if (!line_sweep(n, x, w, nf, yf.data(), h, eps, fall.data())) return false;
      last_report.fallback_sweep = true;
    }
  }
  const double t_out = seconds();
  last_report.fallback = t_out - t_fall;
  // --- the results, in the caller's array ---
#pragma omp parallel for schedule(static) if (m > (std::int64_t{1} << 18))
  for (std::int64_t j = 0; j < m; ++j) out[j] = res[j];
  for (std::int64_t k = 0; k < nf; ++k) out[failing[k]] = fall[k];
  last_report.total = seconds() - t_start;
  return true;
}

}  // namespace fgtcore
