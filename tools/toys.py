#!/usr/bin/env python3
"""toys.py - how far yieldfit's estimate, error and likelihood interval can be trusted, from toy
samples with a known number of signal events.

For each dimension d asked for, draws toy problems on the shapes of the shipped example
(examples/yieldfit/setup.dat): the box [0, 10]^d, a falling background (a truncated exponential in
every coordinate, scales 4, 6, 5 repeated over the coordinates) and a signal peak (means 5, 4, 6
and widths 0.5, 0.6, 0.4, repeated likewise, truncated to the box). Every toy has its own reference
sample of background events and a data sample of M events, each of them signal with probability
S / M (S from --signal, by default 100 and 0, the toys without signal): the mixture the fit
assumes, so S is the number of signal events it estimates. yieldfit runs on each with automatic bandwidths, no bootstrap
and --interval, and the script prints per d and S:

  toys       how many toys ran
  mean       mean estimated number of signal events, and its spread (sample standard deviation)
  err        mean of the fit's error (over the toys with a positive estimate, which have one)
  pull       mean and width (standard deviation) of (estimate - S) / error, over the same toys
  >0         share of toys with a positive estimate
  cover68    share of toys whose likelihood interval holds S (nominal 68.27 %; at S = 0 an
             unbiased fit gives about 84 %, as the interval starts at 0 whenever the estimate is
             within about one error of it)
  limit95    share of the toys that print an upper limit whose limit is at least S (nominal 95 %;
             always 100 % at S = 0), and how many print one

Usage: tools/toys.py YIELDFIT [--d 1 3 5] [--toys 50] [--nref 5000] [--m 1000] [--signal 100 0]
                     [--seed 1] [--jobs 4]
Each yieldfit run uses one thread (OMP_NUM_THREADS=1); --jobs of them run side by side.
Standard library only; the numbers depend only on the options (every toy has its own seed).
"""
import argparse
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

BOX = 10.0
SCALES = (4.0, 6.0, 5.0)
MEANS = (5.0, 4.0, 6.0)
WIDTHS = (0.5, 0.6, 0.4)


def inside(x):
    """x as written to the setup file, when it lies strictly inside the box once read back."""
    text = "%.4f" % x
    return text if 0.0 < float(text) < BOX else None


def background_row(rng, d):
    row = []
    for k in range(d):
        s = SCALES[k % 3]
        while True:
            x = inside(-s * math.log(1.0 - rng.random() * (1.0 - math.exp(-BOX / s))))
            if x:
                break
        row.append(x)
    return " ".join(row)


def signal_row(rng, d):
    row = []
    for k in range(d):
        while True:
            x = inside(rng.gauss(MEANS[k % 3], WIDTHS[k % 3]))
            if x:
                break
        row.append(x)
    return " ".join(row)


def setup_text(rng, d, nref, m, signal):
    lines = ["%d %d %d 0 1" % (nref, m, d), " ".join(["0"] * d), " ".join(["10"] * d), " ".join(["0"] * d),
             " ".join("%g" % MEANS[k % 3] for k in range(d)), " ".join("%g" % WIDTHS[k % 3] for k in range(d))]
    lines += [background_row(rng, d) for _ in range(nref)]
    # Each event is signal with probability S / M: the mixture the fit assumes, whose fraction it
    # estimates, so the sample holds S signal events on average and its error covers the
    # binomial spread of their number.
    lines += [signal_row(rng, d) if rng.random() * m < signal else background_row(rng, d) for _ in range(m)]
    return "\n".join(lines) + "\n"


def value(out, label):
    for line in out.splitlines():
        if line.startswith(label):
            return [float(v) for v in line[len(label):].split()]
    return None


def one_toy(yieldfit, d, nref, m, signal, seed, index):
    rng = random.Random("%d-%d-%d-%d" % (seed, d, signal, index))
    with tempfile.TemporaryDirectory(prefix="kdetools-toy-") as folder:
        with open(os.path.join(folder, "setup.dat"), "w") as f:
            f.write(setup_text(rng, d, nref, m, signal))
        env = dict(os.environ, OMP_NUM_THREADS="1")  # the toys run side by side, one core each
        run = subprocess.run([yieldfit, "--interval"], cwd=folder, capture_output=True, text=True, env=env)
    if run.returncode != 0:
        return {"failed": run.stderr.strip()}
    error = value(run.stdout, "Error:  ")
    limit = value(run.stdout, "Upper limit (95% CL):  ")
    return {"estimate": value(run.stdout, "Estimated number of signal events:  ")[0],
            "error": error[0] if error else None,
            "interval": value(run.stdout, "Likelihood interval:  "),
            "limit": limit[0] if limit else None}


def summary(results, signal):
    ok = [r for r in results if "failed" not in r]
    est = [r["estimate"] for r in ok]
    with_error = [r for r in ok if r["error"] and r["estimate"] > 0]
    pulls = [(r["estimate"] - signal) / r["error"] for r in with_error]
    covered = [r["interval"][0] <= signal <= r["interval"][1] for r in ok]
    limits = [r["limit"] >= signal for r in ok if r["limit"] is not None]
    share = lambda xs: "%5.1f%%" % (100.0 * sum(xs) / len(xs)) if xs else "     -"
    sd = lambda xs: statistics.stdev(xs) if len(xs) > 1 else float("nan")
    return ("%4d %6.1f %6.1f %6.2f %6.2f %6.2f %6s %7s %7s (%d of %d)" % (
        len(ok), statistics.fmean(est), sd(est), statistics.fmean([r["error"] for r in with_error] or [math.nan]),
        statistics.fmean(pulls or [math.nan]), sd(pulls), share([e > 0 for e in est]), share(covered),
        share(limits), len(limits), len(ok)), len(results) - len(ok))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("yieldfit")
    ap.add_argument("--d", type=int, nargs="+", default=[1, 3, 5])
    ap.add_argument("--toys", type=int, default=50)
    ap.add_argument("--nref", type=int, default=5000)
    ap.add_argument("--m", type=int, default=1000)
    ap.add_argument("--signal", type=int, nargs="+", default=[100, 0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    args.yieldfit = os.path.abspath(args.yieldfit)  # the toys run in folders of their own
    if not os.access(args.yieldfit, os.X_OK):
        print("toys.py: %s: not an executable program" % args.yieldfit, file=sys.stderr)
        return 2
    if (not all(1 <= d <= 10 for d in args.d) or args.toys < 1 or args.nref < 2
            or not all(0 <= s <= args.m for s in args.signal)):
        print("toys.py: need 1 <= d <= 10, at least 1 toy, at least 2 reference events and 0 <= signal <= m",
              file=sys.stderr)
        return 2
    print("toys: %d per row; N_ref = %d, M = %d; S = %s signal events; seed %d"
          % (args.toys, args.nref, args.m, ", ".join(map(str, args.signal)), args.seed))
    print(" d    S toys   mean spread    err   pull  width     >0 cover68 limit95")
    failures = 0
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for d in args.d:
            for signal in args.signal:
                results = list(pool.map(lambda i: one_toy(args.yieldfit, d, args.nref, args.m, signal, args.seed, i),
                                        range(args.toys)))
                line, failed = summary(results, signal)
                print("%2d %4d %s" % (d, signal, line), flush=True)
                failures += failed
                for r in results:
                    if "failed" in r:
                        print("   a toy failed: %s" % r["failed"], file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
