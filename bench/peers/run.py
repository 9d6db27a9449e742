#!/usr/bin/python3
"""Side-by-side benchmark: our Gauss transform and kernel density estimator (through the Python
package kdetools) against scikit-learn's KernelDensity and scipy's gaussian_kde on the estimator's
own workloads, with errors against an exact reference.

One command, in one process, so every ratio compares runs of the same script run:

    bench/peers/setup.sh              # once, as root: installs the peers from Debian's packages
    pip install --no-build-isolation ./python   # kdetools into the environment that runs this
    bench/peers/run.py --quick        # a minute or two
    bench/peers/run.py                # the full comparison

Writes results.md, results.json and PNG plots to bench/peers/results/ (see --out).
"""

import argparse
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


def _import_peers_or_reexec():
    """The peers are Debian packages, visible to the system interpreter only; a python3 earlier on
    PATH (a version manager's) does not see them, so the driver restarts itself under the system one."""
    try:
        import matplotlib, numpy, scipy, sklearn  # noqa: F401
        return
    except ImportError as e:
        missing = e.name
    if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) \
            and not os.environ.get("PEERS_REEXEC"):
        os.environ["PEERS_REEXEC"] = "1"
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    sys.stderr.write(f"run.py: Python module '{missing}' not found; install the peers first: "
                     f"sh {os.path.join(HERE, 'setup.sh')} (as root)\n")
    sys.exit(2)


_import_peers_or_reexec()
sys.path.insert(0, HERE)

try:
    import kdetools  # noqa: F401,E402
except ImportError:
    sys.stderr.write(f"run.py: the package kdetools is not installed for {sys.executable}; install it (from the "
                     "project's root): /usr/bin/python3 -m venv --system-site-packages ENV && ENV/bin/pip install "
                     "--no-build-isolation ./python, then run ENV/bin/python bench/peers/run.py\n")
    sys.exit(2)

import numpy as np  # noqa: E402

import report  # noqa: E402
import tools as toolbox  # noqa: E402
import workloads  # noqa: E402

ALL_TOOLS = ("fgt", "direct", "kde", "kd_tree", "ball_tree", "gaussian_kde", "statsmodels", "binned")
# Tools that are run only up to some dimension, and the largest one.
MAX_DIMENSION = {"statsmodels-fft": 1, "binned-fft": 3}
# Tools whose time grows about linearly with N (their grid's size is bounded, not their pairs):
# their first prediction after the probe assumes linear growth, not quadratic.
LINEAR_TOOLS = {"statsmodels-fft", "binned-fft"}


def _sizes(text):
    out = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        try:
            v = float(part)
        except ValueError:
            raise argparse.ArgumentTypeError(f"size '{part}' is not a number")
        if not (v >= 2 and v == int(v) and v < 2 ** 31):
            raise argparse.ArgumentTypeError(f"size '{part}' is not a whole number from 2 to 2^31-1")
        out.append(int(v))
    return sorted(set(out))


def _dims(text):
    out = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if not part.isdigit() or int(part) < 1:
            raise argparse.ArgumentTypeError(f"dimension '{part}' is not a whole number >= 1")
        out.append(int(part))
    if not out:
        raise argparse.ArgumentTypeError("no dimension given")
    return sorted(set(out))


def _names(allowed):
    def parse(text):
        out = [p.strip() for p in text.split(",") if p.strip()]
        for p in out:
            if p not in allowed:
                raise argparse.ArgumentTypeError(f"'{p}' is not one of {', '.join(allowed)}")
        return out
    return parse


def _positive(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number")
    if not v > 0:
        raise argparse.ArgumentTypeError(f"'{text}' is not above 0")
    return v


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dims", type=_dims, default=[1, 2, 3, 5, 10], help="dimensions (default 1,2,3,5,10)")
    p.add_argument("--sizes", type=_sizes, default=[10 ** 4, 10 ** 5, 10 ** 6],
                   help="N = M for every tool (default 1e4,1e5,1e6)")
    p.add_argument("--big-sizes", type=_sizes, default=[10 ** 7],
                   help="further N = M for our library only (default 1e7); '' for none")
    p.add_argument("--big-max-d", type=int, default=3, help="largest d that gets the big sizes (default 3)")
    p.add_argument("--workloads", type=_names(workloads.KINDS), default=list(workloads.KINDS),
                   help="estimator,adversarial (default both)")
    p.add_argument("--tools", type=_names(ALL_TOOLS), default=list(ALL_TOOLS),
                   help=f"subset of {','.join(ALL_TOOLS)} (default all)")
    p.add_argument("--cap", type=_positive, default=300.0,
                   help="time cap in seconds for one call; predicted longer calls are skipped (default 300)")
    p.add_argument("--eps", type=float, default=0.01, help="tolerance passed to fgt (default 0.01, the estimator's)")
    p.add_argument("--threads", type=int, default=toolbox.usable_cpus(),
                   help="thread count of the 'all threads' runs (default: usable CPUs)")
    p.add_argument("--ref-targets", type=int, default=200, help="targets in the error sample (default 200)")
    p.add_argument("--probe", type=int, default=2000, help="N of the unreported probe that starts the predictions")
    p.add_argument("--repeats", type=int, default=3, help="calls at most when one call takes under 0.2 s")
    p.add_argument("--seed", type=int, default=20240611, help="seed of every workload")
    p.add_argument("--out", default=os.path.join(HERE, "results"), help="output folder (default bench/peers/results)")
    p.add_argument("--quick", action="store_true",
                   help="a short check: d 1,2; N 2000,5000,1e4; no big sizes; probe 1000; cap 60 s "
                        "(explicit options still win)")
    given = {a.split("=")[0] for a in argv if a.startswith("--")}
    args = p.parse_args(argv)
    if args.quick:
        for opt, value in (("--dims", [1, 2]), ("--sizes", [2000, 5000, 10000]), ("--big-sizes", []),
                           ("--probe", 1000), ("--cap", 60.0)):
            if opt not in given:
                setattr(args, opt[2:].replace("-", "_"), value)
    if not (args.eps < 1) or math.isnan(args.eps):
        p.error("--eps must be below 1")
    if args.threads < 1 or args.ref_targets < 1 or args.probe < 2 or args.repeats < 1:
        p.error("--threads, --ref-targets and --repeats must be at least 1, --probe at least 2")
    if not args.sizes:
        p.error("--sizes is empty")
    return args


class Predictor:
    """Extrapolates a tool's time to a larger N from its own earlier measurements on one workload."""

    def __init__(self, first_exponent=2.0):
        self.history = []
        self.first_exponent = first_exponent

    def add(self, n, seconds):
        self.history.append((n, max(seconds, 1e-6)))

    def predict(self, n):
        if not self.history:
            return None
        n1, t1 = self.history[-1]
        p = self.first_exponent
        if len(self.history) >= 2:
            n0, t0 = self.history[-2]
            if n1 > n0:
                p = min(2.0, max(1.0, math.log(t1 / t0) / math.log(n1 / n0)))
        return t1 * (n / n1) ** p


def timed(tool, src, tgt, repeats):
    best, result, spent = None, None, 0.0
    for _ in range(repeats):
        start = time.perf_counter()
        out = tool.run(src, tgt)
        t = time.perf_counter() - start
        spent += t
        if best is None or t < best:
            best, result = t, out
        if best >= 0.2 or spent >= 1.0:
            break
    return best, result


def relative_errors(values, exact):
    keep = exact >= 1e-300
    rel = np.abs(values[keep] - exact[keep]) / exact[keep]
    if rel.size == 0:
        return None, None, 0, int((~keep).sum())
    if np.isnan(rel).any():
        return float("nan"), float("nan"), int(rel.size), int((~keep).sum())
    return float(rel.max()), float(np.median(rel)), int(rel.size), int((~keep).sum())


def build_tools(args, library):
    single = lambda: library.set_threads(1)  # noqa: E731
    threads = args.threads
    chosen = []
    ours = toolbox.our_tools(library, args.eps, threads)
    if threads == 1:  # one thread count only: do not run the same thing twice
        ours = [t for t in ours if t.threads == 1]
    for t in ours:
        if t.key.split("-")[0] in args.tools:
            chosen.append(t)
    if "kde" in args.tools:
        chosen.extend(toolbox.kdetools_kde_tool(library, 0.01, n) for n in sorted({1, threads}))
    if "kd_tree" in args.tools:
        chosen.append(toolbox.sklearn_tool("kd_tree", 0.01, single))
    if "ball_tree" in args.tools:
        chosen.append(toolbox.sklearn_tool("ball_tree", 0.01, single))
    if "gaussian_kde" in args.tools:
        chosen.append(toolbox.scipy_tool(single))
    if "statsmodels" in args.tools:
        chosen.append(toolbox.statsmodels_tool(single))
    if "binned" in args.tools:
        chosen.append(toolbox.binned_tool(single))
    return chosen


def say(text):
    print(text, flush=True)


def main(argv):
    args = parse_args(argv)
    library = toolbox.OurLibrary()
    library.set_threads(args.threads)  # fails early when the thread count cannot be controlled
    tools = build_tools(args, library)
    if not any(t.key.startswith("fgt-") for t in tools) or not any(t.key.startswith("direct-") for t in tools):
        sys.stderr.write("run.py: --tools must include fgt and direct (the speed-ups are taken against them)\n")
        return 2

    run = {
        "command": "bench/peers/run.py " + " ".join(argv) if argv else "bench/peers/run.py",
        "machine": report.machine(library, toolbox.usable_cpus()),
        "kinds": args.workloads, "eps": args.eps, "cap": args.cap, "probe": args.probe,
        "ref_targets": args.ref_targets, "repeats": args.repeats, "big_max_d": args.big_max_d,
        "big_sizes": [n for n in args.big_sizes if n > max(args.sizes)] if any(
            d <= args.big_max_d for d in args.dims) else [],
        "tools": [{"key": t.key, "label": t.label, "threads": t.threads, "tolerance": t.tolerance,
                   "ours": t.ours, "note": t.note} for t in tools],
        "rows": [],
    }
    say(f"kdetools {library.version}: {library.path}; {args.threads} threads for the multi-threaded runs; cap {args.cap:g} s per call")
    say(f"errors: against an exact numpy float64 sum on {args.ref_targets} sampled targets per workload")
    began = time.perf_counter()

    for kind in args.workloads:
        for d in args.dims:
            predictors = {t.key: Predictor(1.0 if t.key in LINEAR_TOOLS else 2.0) for t in tools}
            # Unreported probe: the first point of every tool's time prediction.
            src, tgt, _ = workloads.make(kind, d, args.probe, args.seed)
            for t in tools:
                if d <= MAX_DIMENSION.get(t.key, d):
                    predictors[t.key].add(args.probe, timed(t, src, tgt, 1)[0])
            sizes = list(args.sizes) + (run["big_sizes"] if d <= args.big_max_d else [])
            for n in sizes:
                big = n > max(args.sizes)
                src, tgt, notable = workloads.make(kind, d, n, args.seed)
                sample = workloads.error_sample(n, args.ref_targets, notable, args.seed)
                t0 = time.perf_counter()
                exact = toolbox.exact_sums(src, tgt[sample])
                ref_seconds = time.perf_counter() - t0
                row = {"kind": kind, "d": d, "n": n, "ref_seconds": ref_seconds, "tools": {}}
                say(f"[{kind} d={d} N=M={n}] exact reference on {len(sample)} targets: {ref_seconds:.1f} s")
                for t in tools:
                    if big and not t.ours:
                        row["tools"][t.key] = {"status": "not run (our sizes only)"}
                        continue
                    if d > MAX_DIMENSION.get(t.key, d):
                        row["tools"][t.key] = {"status": f"not run (d > {MAX_DIMENSION[t.key]})"}
                        continue
                    predicted = predictors[t.key].predict(n)
                    if predicted is not None and predicted > args.cap:
                        row["tools"][t.key] = {"status": "skipped", "predicted": predicted}
                        say(f"    {t.label:<36} skipped (cap): predicted {predicted:.3g} s > {args.cap:g} s")
                        continue
                    try:
                        seconds, values = timed(t, src, tgt, args.repeats)
                    except (RuntimeError, MemoryError) as e:
                        row["tools"][t.key] = {"status": f"failed: {e}"}
                        say(f"    {t.label:<36} failed: {e}")
                        continue
                    predictors[t.key].add(n, seconds)
                    ref = exact
                    if t.reference_map is not None:
                        ref = toolbox.exact_sums(t.reference_map(src), t.reference_map(tgt[sample]))
                    mx, md, n_err, n_under = relative_errors(values[sample], ref)
                    row["tools"][t.key] = {"status": "ok", "seconds": seconds, "max_err": mx, "median_err": md,
                                           "n_err": n_err, "n_under": n_under}
                    under = f" ({n_under} targets below 1e-300 left out)" if n_under else ""
                    say(f"    {t.label:<36} {seconds:9.3f} s   largest rel. error {report._err(mx)}, "
                        f"median {report._err(md)}{under}")
                run["rows"].append(row)

    md_path, pngs = report.write(run, args.out)
    say(f"total {time.perf_counter() - began:.0f} s; wrote {md_path}")
    for p in pngs:
        say(f"wrote {p}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
