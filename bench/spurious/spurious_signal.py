#!/usr/bin/env python3
"""spurious_signal.py - what yieldfit finds in samples that hold no signal at all.

For every dimension d = 2 .. 10 and two background shapes (uniform, and falling: a truncated
exponential with rate 3 in every coordinate), draws toy problems whose reference and data samples
both come from that background alone, runs yieldfit on each (automatic bandwidths, no bootstrap)
and prints, per d and shape, the mean estimated number of signal events and its spread (sample
standard deviation) over the toys. With no signal in the data every estimate should scatter
around 0; a mean that grows with d is signal the method invents.

Usage: bench/spurious/spurious_signal.py YIELDFIT [--toys 20] [--nref 4000] [--m 1000] [--seed 1]
Standard library only; deterministic for a given seed.
"""
import argparse
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile

SIGNAL_MEAN = 0.5   # signal peak in the middle of the box [0, 1]^d
SIGNAL_WIDTH = 0.1
FALLING_RATE = 3.0  # density proportional to exp(-3 x) on [0, 1] in every coordinate


def coordinate(rng, shape):
    while True:
        u = rng.random()
        x = u if shape == "uniform" else -math.log(1.0 - u * (1.0 - math.exp(-FALLING_RATE))) / FALLING_RATE
        text = "%.7g" % x
        if 0.0 < float(text) < 1.0:  # strictly inside the box once written
            return text


def setup_text(rng, d, nref, m, shape):
    lines = ["%d %d %d 0 1" % (nref, m, d),
             " ".join(["0"] * d), " ".join(["1"] * d), " ".join(["0"] * d),
             " ".join([str(SIGNAL_MEAN)] * d), " ".join([str(SIGNAL_WIDTH)] * d)]
    for _ in range(nref + m):
        lines.append(" ".join(coordinate(rng, shape) for _ in range(d)))
    return "\n".join(lines) + "\n"


def estimate(yieldfit, folder):
    run = subprocess.run([yieldfit], cwd=folder, capture_output=True, text=True)
    for line in run.stdout.splitlines():
        if line.startswith("Estimated number of signal events:"):
            value = float(line.split(":", 1)[1])
            return value if math.isfinite(value) else None
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("yieldfit")
    ap.add_argument("--toys", type=int, default=20)
    ap.add_argument("--nref", type=int, default=4000)
    ap.add_argument("--m", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dims", default="2,3,4,5,6,7,8,9,10")
    args = ap.parse_args()
    yieldfit = os.path.abspath(args.yieldfit)
    rng = random.Random(args.seed)
    print("N_ref = %d, M = %d, %d toys per row, signal mean %.1f and width %.1f in [0, 1]^d, seed %d"
          % (args.nref, args.m, args.toys, SIGNAL_MEAN, SIGNAL_WIDTH, args.seed))
    print("| d | background | mean estimate | spread | estimate > 0 | no finite estimate |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for d in [int(x) for x in args.dims.split(",")]:
            for shape in ("uniform", "falling"):
                values, failed = [], 0
                for _ in range(args.toys):
                    with open(os.path.join(folder, "setup.dat"), "w") as f:
                        f.write(setup_text(rng, d, args.nref, args.m, shape))
                    v = estimate(yieldfit, folder)
                    if v is None:
                        failed += 1
                    else:
                        values.append(v)
                mean = statistics.mean(values) if values else float("nan")
                spread = statistics.stdev(values) if len(values) > 1 else float("nan")
                positive = sum(1 for v in values if v > 0)
                print("| %d | %s | %.1f | %.1f | %d / %d | %d |"
                      % (d, shape, mean, spread, positive, len(values), failed))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
