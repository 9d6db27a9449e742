"""The tools the benchmark times, each turned into the same question: the sums
g_j = sum_i exp(-||y_j - x_i||^2) of unit-weight sources x at targets y (scaled coordinates).

Each tool is a Tool: a label, the number of threads it runs on, the relative tolerance it promises
(0 for an exact sum, None for a tool that promises none), whether it belongs to our library, and run(sources, targets) -> sums.
"""

import ctypes
import ctypes.util
import math
import os

import numpy as np


class Tool:
    def __init__(self, key, label, threads, tolerance, ours, run, note=""):
        self.key = key
        self.label = label
        self.threads = threads
        self.tolerance = tolerance
        self.ours = ours
        self.run = run
        self.note = note
        # Set by run() for tools whose kernel is not exactly exp(-r^2): the source and target
        # transform under which their own exact sum is exp(-r^2) again (see the scipy tool).
        self.reference_map = None


# ---------------------------------------------------------------- our library through kdetools

class OurLibrary:
    """Our transform through the Python package kdetools, plus the OpenMP runtime of its libfgt
    (loaded with it) to hold the peers to one thread."""

    def __init__(self):
        import kdetools
        self.kdetools = kdetools
        self.version = kdetools.__version__
        self.path = os.path.dirname(os.path.abspath(kdetools.__file__))
        self.omp = self._openmp_runtime()

    @staticmethod
    def _openmp_runtime():
        # The runtime libfgt.so linked is already loaded; opening it by name returns that copy.
        for name in ("libgomp.so.1", ctypes.util.find_library("gomp"), "libomp.so", "libiomp5.so"):
            if not name:
                continue
            try:
                rt = ctypes.CDLL(name)
                rt.omp_set_num_threads.argtypes = [ctypes.c_int]
                rt.omp_get_max_threads.restype = ctypes.c_int
                return rt
            except (OSError, AttributeError):
                continue
        raise RuntimeError("no OpenMP runtime (libgomp.so.1) found to set the thread count of the peers")

    def set_threads(self, n):
        self.omp.omp_set_num_threads(int(n))
        got = self.omp.omp_get_max_threads()
        if got != n:
            raise RuntimeError(f"asked the OpenMP runtime for {n} threads, it reports {got}")

    def transform(self, sources, targets, eps, threads):
        # Unit weights, bandwidth 1 (scaled coordinates); the package takes the arrays as they are.
        return self.kdetools.gauss_transform(sources, targets, 1.0, eps=float(eps), threads=int(threads))


def our_tools(library, eps, all_threads):
    tools = []
    for key, label, tol in (("fgt", "fgt", eps), ("direct", "exact direct", 0.0)):
        for threads in (1, all_threads):
            def run(src, tgt, threads=threads, tol=tol):
                return library.transform(src, tgt, tol, threads)
            unit = "thread" if threads == 1 else "threads"
            tools.append(Tool(f"{key}-{threads}", f"{label} ({threads} {unit})", threads, tol, True, run))
    return tools


def kdetools_kde_tool(library, rtol, threads):
    """kdetools.KernelDensity on scikit-learn's workload: same bandwidth, same rtol, fit and
    score_samples timed together, log-densities turned back into sums the same way."""
    bw = 1.0 / math.sqrt(2.0)

    def run(src, tgt):
        n, d = src.shape
        kde = library.kdetools.KernelDensity(bandwidth=bw, rtol=rtol, threads=threads).fit(src)
        log_density = kde.score_samples(tgt)
        return np.exp(log_density + math.log(n) + 0.5 * d * math.log(math.pi))

    unit = "thread" if threads == 1 else "threads"
    return Tool(f"kdetools-kde-{threads}", f"kdetools.KernelDensity ({threads} {unit})", threads, rtol, True, run,
                note="fit (plan and tree) and score_samples timed together, as for scikit-learn")


# ---------------------------------------------------------------- scikit-learn

def sklearn_tool(algorithm, rtol, single_thread):
    from sklearn.neighbors import KernelDensity

    bw = 1.0 / math.sqrt(2.0)  # exp(-r^2 / (2 bw^2)) = exp(-r^2)

    def run(src, tgt):
        single_thread()
        n, d = src.shape
        kde = KernelDensity(kernel="gaussian", algorithm=algorithm, bandwidth=bw, rtol=rtol, atol=0.0)
        kde.fit(src)
        log_density = kde.score_samples(tgt)
        # density = sum / (N (2 pi bw^2)^(d/2)), and 2 pi bw^2 = pi.
        return np.exp(log_density + math.log(n) + 0.5 * d * math.log(math.pi))

    return Tool(f"sklearn-{algorithm}", f"sklearn {algorithm}", 1, rtol, False, run,
                note="fit (tree build) and score_samples are timed together")


# ---------------------------------------------------------------- scipy

def scipy_tool(single_thread):
    """scipy's gaussian_kde takes its covariance as a scalar factor times the sample covariance,
    so its kernel is exp(-r^2) exactly only in one dimension. The factor is chosen so the kernel
    covariance has determinant 2^-d, the determinant of the exp(-r^2) kernel's: same volume, same
    cost per pair, sums of the same size. Its error is measured against the exact sum with its own
    covariance C (targets and sources mapped by L^-1 / sqrt(2), C = L L^T)."""
    from scipy.stats import gaussian_kde

    tool = Tool("scipy-kde", "scipy gaussian_kde", 1, 0.0, False, None,
                note="kernel covariance = factor^2 x sample covariance, determinant matched to 2^-d "
                     "(exactly exp(-r^2) for d = 1); error against the exact sum with that covariance")

    def run(src, tgt):
        single_thread()
        n, d = src.shape
        kde = gaussian_kde(src.T, bw_method=1.0)
        sample_cov = np.atleast_2d(kde.covariance)
        sign, logdet = np.linalg.slogdet(sample_cov)
        if sign <= 0:
            raise RuntimeError("sample covariance is not positive definite")
        factor = math.sqrt(0.5 * math.exp(-logdet / d))
        kde.set_bandwidth(bw_method=factor)
        density = kde.evaluate(tgt.T)
        cov = np.atleast_2d(kde.covariance)
        # pdf = sum / (N sqrt(det(2 pi C))).
        sign, logdet_c = np.linalg.slogdet(2.0 * math.pi * cov)
        sums = density * n * math.exp(0.5 * logdet_c)
        whiten = np.linalg.inv(np.linalg.cholesky(cov)).T / math.sqrt(2.0)
        tool.reference_map = lambda pts: pts @ whiten
        return sums

    tool.run = run
    return tool


# ---------------------------------------------------------------- binned grids

def statsmodels_tool(single_thread):
    """statsmodels' KDEUnivariate with its FFT path (linear binning on its default grid, one FFT
    convolution), read back at the targets by linear interpolation of the gridded density: the
    binned estimator a one-dimensional user picks. One dimension only."""
    from statsmodels.nonparametric.kde import KDEUnivariate

    bw = 1.0 / math.sqrt(2.0)

    def run(src, tgt):
        single_thread()
        n, d = src.shape
        if d != 1:
            raise RuntimeError("one dimension only")
        kde = KDEUnivariate(src[:, 0])
        kde.fit(kernel="gau", bw=bw, fft=True)
        # density = sum / (N sqrt(2 pi) bw) and sqrt(2 pi) bw = sqrt(pi).
        return np.interp(tgt[:, 0], kde.support, kde.density) * n * math.sqrt(math.pi)

    return Tool("statsmodels-fft", "statsmodels KDEUnivariate fft", 1, None, False, run,
                note="default grid (2^ceil(log2 N) points over the range plus 3 bandwidths), "
                     "density interpolated linearly at the targets; promises no tolerance")


# Grid points per dimension at most, so that the padded grid stays within memory and the
# FFT within seconds: 2^20 in one dimension, 2048 x 2048 in two, 256^3 in three.
BINNED_MAX_POINTS = {1: 1 << 20, 2: 2048, 3: 256}


def binned_tool(single_thread):
    """The textbook binned estimator in d = 1 to 3: linear binning of the sources onto a regular
    grid of spacing min(1/4 bandwidth, what the grid size allows), one FFT convolution with the
    kernel sampled on the grid out to 6 bandwidths, and multilinear interpolation back at the
    targets (numpy and scipy, one thread)."""
    from scipy import ndimage, signal

    def run(src, tgt):
        single_thread()
        n, d = src.shape
        if d > 3:
            raise RuntimeError("at most three dimensions")
        lo = np.minimum(src.min(axis=0), tgt.min(axis=0))
        hi = np.maximum(src.max(axis=0), tgt.max(axis=0))
        points = BINNED_MAX_POINTS[d]
        step = np.maximum(0.25, (hi - lo) / (points - 1))
        size = np.floor((hi - lo) / step).astype(int) + 2
        # Linear binning: each source spread over the 2^d corners of its cell.
        u = (src - lo) / step
        base = np.minimum(np.floor(u).astype(np.int64), size - 2)
        frac = u - base
        grid = np.zeros(int(np.prod(size)))
        strides = np.array([int(np.prod(size[k + 1:])) for k in range(d)], dtype=np.int64)
        for corner in range(1 << d):
            idx = np.zeros(n, dtype=np.int64)
            wgt = np.ones(n)
            for k in range(d):
                up = (corner >> k) & 1
                idx += (base[:, k] + up) * strides[k]
                wgt *= frac[:, k] if up else 1.0 - frac[:, k]
            grid += np.bincount(idx, weights=wgt, minlength=grid.size)
        grid = grid.reshape(tuple(size))
        # The kernel on the grid, separable: the outer product of the per-dimension factors.
        kernel = np.ones((1,) * d)
        for k in range(d):
            reach = int(math.ceil(6.0 / step[k]))
            t = np.arange(-reach, reach + 1) * step[k]
            shape = [1] * d
            shape[k] = t.size
            kernel = kernel * np.exp(-t * t).reshape(shape)
        dens = signal.fftconvolve(grid, kernel, mode="same")
        coords = ((tgt - lo) / step).T
        return ndimage.map_coordinates(dens, coords, order=1, mode="nearest")

    return Tool("binned-fft", "binned grid + FFT", 1, None, False, run,
                note="linear binning, spacing min(0.25, range / (grid points - 1)) bandwidths with at most "
                     "2^20 / 2048^2 / 256^3 points, FFT convolution, multilinear interpolation; d <= 3; "
                     "promises no tolerance")


# ---------------------------------------------------------------- the exact reference

def exact_sums(sources, targets, block_entries=2_000_000, workers=8):
    """sum_i exp(-||y_j - x_i||^2) for a few targets y_j, in numpy float64: squared distances
    coordinate by coordinate (no |x|^2 + |y|^2 - 2xy cancellation), pairwise summation within a
    fixed block of sources, math.fsum across blocks (so the result does not depend on which
    worker thread took which block; numpy releases the interpreter lock while it computes)."""
    from concurrent.futures import ThreadPoolExecutor

    m, d = targets.shape
    n = sources.shape[0]
    step = max(1, block_entries // max(1, m))

    def block_sums(start):
        block = sources[start:start + step]
        r2 = np.zeros((m, block.shape[0]))
        for k in range(d):
            diff = targets[:, k:k + 1] - block[None, :, k]
            r2 += diff * diff
        return np.exp(-r2).sum(axis=1)

    starts = range(0, n, step)
    if len(starts) > 1 and workers > 1:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            partial = list(pool.map(block_sums, starts))
    else:
        partial = [block_sums(s) for s in starts]
    stacked = np.array(partial).reshape(len(partial), m)
    return np.array([math.fsum(stacked[:, j]) for j in range(m)])


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1
