"""kdetools - the fast Gauss transform and a Gaussian kernel density estimator for numpy arrays.

    gauss_transform(sources, targets, bandwidth, weights=None, eps=1e-2, threads=None)
        g[j] = sum_i w[i] exp(-sum_k (targets[j, k] - sources[i, k])**2 / bandwidth[k]**2)
    Plan(sources, bandwidth, eps=1e-2, threads=None)
        the same with the sources prepared once: .execute(targets, weights=None), .set_bandwidth(h)
    KernelDensity(bandwidth=1.0, rtol=1e-2, threads=None)
        scikit-learn's estimator interface: fit, score_samples, score, plus evaluate (densities)

Every transform keeps the library's guarantee: with non-negative weights each sum is within eps
of itself, relatively. The interpreter lock is released while the library works; threads follow
OMP_NUM_THREADS unless threads= is given.
"""

from ._fgt import Plan, gauss_transform, version as _library_version
from ._density import KernelDensity, NotFittedError, normal_reference, scott, silverman

__version__ = _library_version()

__all__ = ["gauss_transform", "Plan", "KernelDensity", "NotFittedError", "normal_reference", "scott",
           "silverman", "__version__"]
