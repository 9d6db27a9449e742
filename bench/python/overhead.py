#!/usr/bin/env python3
"""What a transform costs from Python (kdetools) beside the same plan calls from C, in one run.

    python3 bench/python/overhead.py [--build build] [--n 100000] [--d 1,3] [--threads 1,0]

Run it with an interpreter that has kdetools installed (pip install --no-build-isolation ./python)
after building the C side (cmake --build build --target fgt_call_timer). For each dimension and
thread count (0: all, the OpenMP setting) the points go to a file, build/bin/fgt_call_timer times
the C calls on them, and this script times the same calls through kdetools: gauss_transform
against create + execute + destroy, Plan.execute against fgt_plan_execute. C and Python take turns
for several rounds; each side's fastest time is kept, and the ratio of the two is printed (the
machine may be shared: compare ratios from one run, not times across runs). Since those ratios
carry the noise of the whole transform, the last column isolates the package's own cost: the same
calls with no sources (the library then only writes zeros), Python's time minus C's, as a share
of the C one-shot time of the full call.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import kdetools


def points(n, d, seed):
    """The estimator's kind of input in scaled coordinates: a peak on a broad background."""
    rng = np.random.default_rng(seed)
    peak = rng.normal(0.0, 0.5, size=(int(0.3 * n), d))
    back = rng.normal(0.0, 3.0, size=(n - len(peak), d))
    x = np.vstack([peak, back])
    rng.shuffle(x, axis=0)
    return np.ascontiguousarray(x)


def c_times(timer, path, eps, threads, repeats):
    out = subprocess.run([timer, path, repr(eps), str(threads), str(repeats)], check=True,
                         capture_output=True, text=True).stdout.split("\n")
    rows = {line.split()[0]: line.split()[1:] for line in out if line.strip()}
    return float(rows["oneshot"][0]), float(rows["execute"][0]), float(rows["oneshot"][2])


def best_of(call, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t0)
    return best


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--n", type=int, default=100_000, help="N = M (default 1e5)")
    p.add_argument("--d", default="1,3", help="dimensions (default 1,3)")
    p.add_argument("--threads", default="1,0", help="thread counts, 0 = all (default 1,0)")
    p.add_argument("--eps", type=float, default=1e-2)
    p.add_argument("--rounds", type=int, default=5, help="turns of C and Python (default 5)")
    p.add_argument("--repeats", type=int, default=3, help="calls per turn (default 3)")
    args = p.parse_args(argv)
    timer = os.path.abspath(os.path.join(args.build, "bin", "fgt_call_timer"))
    if not os.path.isfile(timer):
        sys.exit(f"overhead.py: {timer}: no such program; build it: cmake --build {args.build} --target fgt_call_timer")
    print(f"kdetools {kdetools.__version__} from {os.path.dirname(kdetools.__file__)}; N = M = {args.n}, "
          f"eps {args.eps:g}, best of {args.rounds} x {args.repeats} calls per side")
    print(f"{'d':>2} {'threads':>7} | {'C one-shot':>11} {'gauss_transform':>15} {'ratio':>6} | "
          f"{'C execute':>10} {'Plan.execute':>12} {'ratio':>6} | {'own cost (N = 0)':>22}")
    with tempfile.TemporaryDirectory() as tmp:
        for d in [int(v) for v in args.d.split(",")]:
            x, y = points(args.n, d, 1), points(args.n, d, 2)
            path = os.path.join(tmp, f"points_{d}.bin")
            with open(path, "wb") as f:
                np.array([args.n, args.n, d], dtype=np.int64).tofile(f)
                x.tofile(f)
                y.tofile(f)
            empty_path = os.path.join(tmp, f"targets_{d}.bin")
            with open(empty_path, "wb") as f:
                np.array([0, args.n, d], dtype=np.int64).tofile(f)
                y.tofile(f)
            none = np.zeros((0, d))
            for threads in [int(v) for v in args.threads.split(",")]:
                t = threads or None
                plan = kdetools.Plan(x, 1.0, eps=args.eps, threads=t)
                c_one = c_exe = py_one = py_exe = float("inf")
                first = None
                for _ in range(args.rounds):
                    one, exe, first = c_times(timer, path, args.eps, threads, args.repeats)
                    c_one, c_exe = min(c_one, one), min(c_exe, exe)
                    py_one = min(py_one, best_of(lambda: kdetools.gauss_transform(
                        x, y, 1.0, eps=args.eps, threads=t), args.repeats))
                    py_exe = min(py_exe, best_of(lambda: plan.execute(y), args.repeats))
                c_empty = min(c_times(timer, empty_path, args.eps, threads, 20)[0] for _ in range(args.rounds))
                py_empty = min(best_of(lambda: kdetools.gauss_transform(none, y, 1.0, eps=args.eps, threads=t), 20)
                               for _ in range(args.rounds))
                own = py_empty - c_empty
                same = kdetools.gauss_transform(x, y, 1.0, eps=args.eps, threads=t)[0] == first
                label = str(threads) if threads else f"all ({os.cpu_count()})"
                print(f"{d:>2} {label:>7} | {c_one:>10.4f}s {py_one:>14.4f}s {py_one / c_one:>6.3f} | "
                      f"{c_exe:>9.4f}s {py_exe:>11.4f}s {py_exe / c_exe:>6.3f} | "
                      f"{own * 1e6:>8.0f} us = {100 * own / c_one:>5.2f} %"
                      + ("" if same else "   (first sums differ between C and Python!)"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
