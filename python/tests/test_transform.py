"""gauss_transform and Plan against the exact sum: accuracy, weights, reuse, threads, no copy."""

import threading
import tracemalloc

import numpy as np
import pytest

import kdetools
from conftest import clustered, exact_sums


# (d, N, M, bandwidth, weights kind): N * M above a million pairs takes the tree methods, the
# small cases the exact direct sum whatever eps asks.
CASES = [
    (1, 3000, 2500, 0.3, None),
    (2, 2500, 2000, [0.4, 1.5], "positive"),
    (3, 2000, 2000, [0.5, 0.8, 1.2], "zeros"),
    (5, 1500, 1000, 1.0, "mixed"),
    (2, 50, 40, [0.2, 0.7], "mixed"),
]


def weights_of(kind, n, rng):
    if kind is None:
        return None
    w = rng.uniform(0.1, 2.0, n)
    if kind == "zeros":
        w[::3] = 0.0
    if kind == "mixed":
        w *= np.where(rng.random(n) < 0.5, -1.0, 1.0)
    return w


@pytest.mark.parametrize("d,n,m,h,kind", CASES)
@pytest.mark.parametrize("eps", [1e-2, 1e-6, 0.0])
def test_agrees_with_exact_sum(d, n, m, h, kind, eps, rng):
    x, y = clustered(n, d, 1), clustered(m, d, 2)
    w = weights_of(kind, n, rng)
    got = kdetools.gauss_transform(x, y, h, weights=w, eps=eps)
    want = exact_sums(x, y, h, w)
    assert got.dtype == np.float64 and got.shape == (m,)
    if kind == "mixed":  # the guarantee is relative to the sum of absolute terms
        scale = exact_sums(x, y, h, np.abs(w))
    else:
        scale = want
        assert (got >= 0).all()
    bound = max(eps, 1e-12) * scale + 1e-300
    assert (np.abs(got - want) <= bound).all()


def test_plan_repeats_and_changes_bandwidths(rng):
    x, y = clustered(2000, 2, 3), clustered(1500, 2, 4)
    plan = kdetools.Plan(x, [0.5, 1.0], eps=1e-3)
    assert (plan.d, plan.n, plan.eps) == (2, 2000, 1e-3)
    first = plan.execute(y)
    assert np.array_equal(first, plan.execute(y))  # same bits again
    w = rng.uniform(0, 1, 2000)
    assert np.allclose(plan.execute(y, w), exact_sums(x, y, [0.5, 1.0], w), rtol=1e-3, atol=0)
    plan.set_bandwidth(0.25)
    assert np.array_equal(plan.bandwidth, [0.25, 0.25])
    assert np.allclose(plan.execute(y), exact_sums(x, y, 0.25), rtol=1e-3, atol=0)
    assert np.array_equal(plan.execute(y), kdetools.gauss_transform(x, y, 0.25, eps=1e-3))


def test_plan_keeps_its_own_copy_of_the_sources():
    x, y = clustered(500, 2, 5), clustered(300, 2, 6)
    plan = kdetools.Plan(x, 1.0, eps=0)
    want = exact_sums(x, y, 1.0)
    x[:] = 0.0
    assert np.allclose(plan.execute(y), want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("n,m", [(0, 5), (5, 0), (0, 0)])
def test_empty_point_sets(n, m):
    got = kdetools.gauss_transform(np.zeros((n, 3)), np.zeros((m, 3)), 1.0)
    assert got.shape == (m,) and (got == 0).all()


def test_thread_counts_give_the_same_bits():
    x, y = clustered(20000, 2, 7), clustered(20000, 2, 8)
    one = kdetools.gauss_transform(x, y, 0.3, threads=1)
    assert np.array_equal(one, kdetools.gauss_transform(x, y, 0.3, threads=4))
    assert np.array_equal(one, kdetools.gauss_transform(x, y, 0.3))
    plan = kdetools.Plan(x, 0.3, threads=3)
    assert plan.threads == 3 and np.array_equal(one, plan.execute(y))


def test_one_plan_shared_by_python_threads():
    # The plan serialises the calls; each thread must still get its own targets' sums.
    x = clustered(5000, 2, 9)
    plan = kdetools.Plan(x, 0.5)
    targets = [clustered(3000, 2, 10 + i) for i in range(6)]
    want = [kdetools.gauss_transform(x, t, 0.5) for t in targets]
    got = [None] * len(targets)

    def work(i):
        for _ in range(3):
            got[i] = plan.execute(targets[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(targets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        assert np.array_equal(g, w)


def test_lock_released_during_the_transform():
    # While one thread is in a long transform, another keeps running Python code.
    x, y = clustered(20000, 3, 11), clustered(20000, 3, 12)
    ticks = []
    done = threading.Event()

    def transform():
        kdetools.gauss_transform(x, y, 2.0, eps=0, threads=1)
        done.set()

    t = threading.Thread(target=transform)
    t.start()
    while not done.is_set():
        ticks.append(1)
        done.wait(0.001)
    t.join()
    assert len(ticks) > 5


def test_c_ordered_float64_input_is_not_copied():
    # numpy reports its allocations to tracemalloc; the library's own memory is not counted.
    # A copy of the targets would add their 4.8 MB to the 0.8 MB of the result.
    x, y = clustered(1000, 6, 13), clustered(100000, 6, 14)
    fortran = np.asfortranarray(y)
    kdetools.gauss_transform(x, y[:10], 1.0)

    def peak(targets):
        tracemalloc.start()
        kdetools.gauss_transform(x, targets, 1.0)
        top = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return top

    assert peak(y) < 1.2 * y.shape[0] * 8
    assert peak(fortran) > y.nbytes  # the check sees a copy when there is one


def test_version_is_the_library_version():
    import re
    assert re.fullmatch(r"\d+\.\d+\.\d+", kdetools.__version__)
    assert kdetools.__version__ == kdetools._fgt.version()
