#!/usr/bin/env python3
"""plot_fit.py - one picture of a yieldfit fit: the data against the fitted model, per coordinate,
and the likelihood curve in the number of signal events with its interval.

Usage: tools/plot_fit.py SETUP EVENTS [--scan SCAN] [-o OUT.png] [--bins 40]

  SETUP   the setup file the fit read
  EVENTS  the table yieldfit wrote with --events FILE from that setup file
  SCAN    the curve yieldfit wrote with --scan FILE; without it the curve is computed from EVENTS

Per coordinate: the data histogram with Poisson error bars (sqrt of the count), the fitted
background (the reference sample's histogram scaled to the fitted number of background events,
M - N), the fitted signal (its normal distribution truncated to the box, scaled to the estimate N)
and their sum. The estimate is the sum of the events' signal probabilities, which equals M times
the fitted fraction at the likelihood's maximum. The last panel shows -2 delta ln L against the
number of signal events, the 68.27 % interval where it crosses 1 and, when the interval reaches 0,
the 95 % upper limit where it crosses 2.71 (both read off the curve for the picture; yieldfit
--interval gives them exactly).

Needs numpy and matplotlib (Debian: apt-get install python3-matplotlib) and nothing from the
network. Exit status: 0 the picture was written; 2 a file is missing or malformed, or OUT cannot be
written; 3 matplotlib or numpy is missing.
"""
import argparse
import math
import os
import sys
import tempfile

PROG = "plot_fit.py"
EVENTS_HEADER = ["event", "signal_density", "background_density", "signal_probability"]
SCAN_HEADER = ["signal_events", "minus_2_delta_ln_L"]


class InputProblem(Exception):
    """A file that cannot be read or does not hold what it should; the message is one line."""


def read_text(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise InputProblem("%s: cannot read: %s" % (path, e.strerror or e))
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise InputProblem("%s: not plain text (not UTF-8)" % path)


def real(text, where):
    try:
        v = float(text)
    except ValueError:
        raise InputProblem("%s: expected a number, found \"%s\"" % (where, text))
    if not math.isfinite(v):
        raise InputProblem("%s: expected a finite number, found \"%s\"" % (where, text))
    return v


class Tokens:
    """The white-space separated numbers of a setup file, each with its line for messages."""

    def __init__(self, path):
        self.path = path
        self.items = []
        for number, line in enumerate(read_text(path).splitlines(), 1):
            self.items.extend((tok, number) for tok in line.split())
        self.pos = 0

    def take(self, what):
        if self.pos >= len(self.items):
            raise InputProblem("%s: the file ends in %s" % (self.path, what))
        tok, line = self.items[self.pos]
        self.pos += 1
        return tok, "%s:%d: %s" % (self.path, line, what)

    def integer(self, what):
        tok, where = self.take(what)
        try:
            return int(tok)
        except ValueError:
            raise InputProblem("%s: expected an integer, found \"%s\"" % (where, tok))

    def reals(self, count, what):
        return [real(*self.take(what)) for _ in range(count)]


def read_setup(path):
    t = Tokens(path)
    nref, m, d = t.integer("the reference count"), t.integer("the data count"), t.integer("the dimension")
    t.integer("the replicate count")
    t.integer("the seed")
    if not 1 <= d <= 10:
        raise InputProblem("%s: the dimension must be 1 to 10, found %d" % (path, d))
    if nref < 0 or m < 0:
        raise InputProblem("%s: the counts must not be negative, found %d and %d" % (path, nref, m))
    s = {"nref": nref, "m": m, "d": d}
    for key, what in (("lower", "the lower bounds"), ("upper", "the upper bounds"), ("bw", "the bandwidths"),
                      ("mean", "the signal means"), ("width", "the signal widths")):
        s[key] = t.reals(d, what)
    flat_ref = t.reals(nref * d, "the reference rows")
    flat_data = t.reals(m * d, "the data rows")
    s["ref"] = [flat_ref[i * d:(i + 1) * d] for i in range(nref)]
    s["data"] = [flat_data[i * d:(i + 1) * d] for i in range(m)]
    return s


def read_table(path, header, what):
    lines = read_text(path).splitlines()
    if not lines or lines[0].split("\t") != header:
        found = lines[0] if lines else "an empty file"
        raise InputProblem("%s:1: expected the header \"%s\" of %s, found \"%s\""
                           % (path, "\\t".join(header), what, found[:80]))
    rows = []
    for number, line in enumerate(lines[1:], 2):
        cells = line.split("\t")
        if len(cells) != len(header):
            raise InputProblem("%s:%d: expected %d tab-separated numbers, found %d"
                               % (path, number, len(header), len(cells)))
        rows.append([real(c, "%s:%d" % (path, number)) for c in cells])
    return rows


def read_events(path, m):
    rows = read_table(path, EVENTS_HEADER, "a yieldfit --events table")
    if len(rows) != m:
        raise InputProblem("%s: %d event rows, but the setup file has %d data rows (was it written from "
                           "another setup file?)" % (path, len(rows), m))
    for i, row in enumerate(rows):
        if row[0] != i + 1:
            raise InputProblem("%s:%d: expected event %d, found %s" % (path, i + 2, i + 1, row[0]))
        if row[1] < 0 or row[2] < 0:
            raise InputProblem("%s:%d: densities cannot be negative, found %s and %s" % (path, i + 2, row[1], row[2]))
    return rows


def read_scan(path):
    rows = read_table(path, SCAN_HEADER, "a yieldfit --scan curve")
    if len(rows) < 2:
        raise InputProblem("%s: expected at least 2 rows of the curve, found %d" % (path, len(rows)))
    if any(b[0] <= a[0] for a, b in zip(rows, rows[1:])):
        raise InputProblem("%s: the signal counts must rise from row to row" % path)
    return rows


def check_writable(path):
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise InputProblem("%s: cannot write: it is a folder" % path)
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
        raise InputProblem("%s: cannot write: the folder %s does not exist or is not writable" % (path, folder))


def curve_from_events(np, s, b, estimate):
    """-2 delta ln L on a grid, from the densities, as yieldfit computes it."""
    m = len(s)
    best = min(max(estimate, 0.0), float(m))
    mix = (1 - best / m) * b + best / m * s
    w = (s - b) / mix

    def q(n):
        x = (n - best) / m * w
        return math.inf if np.any(x <= -1) else max(0.0, -2.0 * float(np.sum(np.log1p(x))))

    coarse = np.linspace(0.0, m, 401)
    qs = np.array([q(n) for n in coarse])
    inside = np.nonzero(qs <= 9.0)[0]
    lo = coarse[max(inside[0] - 1, 0)]
    hi = coarse[min(inside[-1] + 1, len(coarse) - 1)]
    grid = np.linspace(lo, hi, 401)
    return grid, np.array([q(n) for n in grid])


def crossing(np, n, q, level, best, side):
    """Where the curve crosses level on one side of the maximum, by linear interpolation; the end
    of the grid when it does not."""
    if side < 0:
        sel = n <= best
        nn, qq = n[sel][::-1], q[sel][::-1]
    else:
        sel = n >= best
        nn, qq = n[sel], q[sel]
    above = np.nonzero(qq > level)[0]
    if len(nn) == 0:
        return best
    if len(above) == 0:
        return float(nn[-1])
    j = above[0]
    if j == 0:
        return float(nn[0])
    return float(nn[j - 1] + (level - qq[j - 1]) * (nn[j] - nn[j - 1]) / (qq[j] - qq[j - 1]))


def truncated_normal_bins(edges, mean, width, lower, upper):
    cdf = lambda x: 0.5 * (1.0 + math.erf((x - mean) / (width * math.sqrt(2.0))))
    box = cdf(upper) - cdf(lower)
    return [(cdf(b) - cdf(a)) / box for a, b in zip(edges[:-1], edges[1:])]


def draw(np, plt, setup, events, scan, out, bins):
    d, m, nref = setup["d"], setup["m"], setup["nref"]
    ev = np.array(events) if events else np.zeros((0, 4))
    estimate = float(ev[:, 3].sum()) if m else 0.0
    background_count = m - estimate
    ref = np.array(setup["ref"]).reshape(nref, d)
    data = np.array(setup["data"]).reshape(m, d)

    if scan is not None:
        n_curve, q_curve = np.array(scan)[:, 0], np.array(scan)[:, 1]
        curve_source = "yieldfit --scan"
    elif m > 0:
        n_curve, q_curve = curve_from_events(np, ev[:, 1], ev[:, 2], estimate)
        curve_source = "from the events table"
    else:
        n_curve, q_curve = np.array([0.0, 0.0]), np.array([0.0, 0.0])
        curve_source = "no events"
    best = float(n_curve[np.argmin(q_curve)])
    low = crossing(np, n_curve, q_curve, 1.0, best, -1)
    high = crossing(np, n_curve, q_curve, 1.0, best, +1)
    limit = crossing(np, n_curve, q_curve, 2.71, best, +1) if low == 0.0 else None

    panels = d + 1
    cols = 2 if panels <= 4 else 3
    rows = (panels + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(5.2 * cols, 4.0 * rows), squeeze=False)
    axes = axes.ravel()
    for k in range(d):
        ax = axes[k]
        lo, hi = setup["lower"][k], setup["upper"][k]
        edges = np.linspace(lo, hi, bins + 1)
        centres = 0.5 * (edges[:-1] + edges[1:])
        counts, _ = np.histogram(data[:, k], bins=edges)
        ref_counts, _ = np.histogram(ref[:, k], bins=edges)
        bg = ref_counts * (background_count / nref) if nref > 0 else np.zeros(bins)
        sig = estimate * np.array(truncated_normal_bins(edges, setup["mean"][k], setup["width"][k], lo, hi))
        ax.stairs(bg, edges, fill=True, color="#c6dbef", label="fitted background")
        ax.stairs(sig, edges, color="#d62728", linewidth=1.5, label="fitted signal")
        ax.stairs(bg + sig, edges, color="#08519c", linewidth=1.5, label="background + signal")
        ax.errorbar(centres, counts, yerr=np.sqrt(counts), fmt="o", color="black", markersize=3,
                    elinewidth=1, capsize=0, label="data (%d events)" % m)
        ax.set_xlim(lo, hi)
        ax.set_ylim(bottom=0)
        ax.set_xlabel("coordinate %d" % (k + 1))
        ax.set_ylabel("events per bin (width %.3g)" % ((hi - lo) / bins))
        ax.set_title("coordinate %d: data and fit" % (k + 1))
        if k == 0:
            ax.legend(fontsize="small", frameon=False, loc="best")

    ax = axes[d]
    top = min(6.0, max(4.0, float(q_curve.max())))
    ax.axvspan(low, high, color="#fdd0a2", label="68.27%% interval [%.1f, %.1f]" % (low, high))
    ax.plot(n_curve, q_curve, color="black", linewidth=1.5, label="-2 Δln L (%s)" % curve_source)
    ax.axhline(1.0, color="#e6550d", linestyle="--", linewidth=1)
    ax.text(float(n_curve[0]), 1.0, " 1", color="#e6550d", va="bottom", fontsize="small")
    ax.axvline(estimate, color="#d62728", linewidth=1, label="estimate %.1f" % estimate)
    if limit is not None:
        ax.axhline(2.71, color="#756bb1", linestyle=":", linewidth=1)
        ax.text(float(n_curve[0]), 2.71, " 2.71", color="#756bb1", va="bottom", fontsize="small")
        ax.axvline(limit, color="#756bb1", linestyle=":", linewidth=1.5, label="95%% upper limit %.1f" % limit)
    ax.set_xlim(float(n_curve[0]), float(n_curve[-1]) if n_curve[-1] > n_curve[0] else 1.0)
    ax.set_ylim(0, top)
    ax.set_xlabel("number of signal events")
    ax.set_ylabel("-2 Δln L")
    ax.set_title("likelihood in the signal count")
    ax.legend(fontsize="small", loc="upper center", framealpha=0.9)
    for extra in axes[d + 1:]:
        extra.set_visible(False)
    fig.suptitle("yieldfit: %.1f signal events among %d (68.27%% interval %.1f to %.1f)"
                 % (estimate, m, low, high))
    fig.tight_layout()

    folder = os.path.dirname(os.path.abspath(out))
    fd, tmp = tempfile.mkstemp(prefix=".plot_fit.", suffix=".png", dir=folder)
    os.close(fd)
    try:
        umask = os.umask(0o022)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)  # as a plainly created file, not mkstemp's 0600
        fig.savefig(tmp, dpi=90)
        os.replace(tmp, out)
    except OSError as e:
        os.unlink(tmp)
        raise InputProblem("%s: cannot write: %s" % (out, e.strerror or e))


def main():
    ap = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("setup")
    ap.add_argument("events")
    ap.add_argument("--scan")
    ap.add_argument("-o", "--out", default="fit.png")
    ap.add_argument("--bins", type=int, default=40)
    args = ap.parse_args()
    try:
        if args.bins < 1:
            raise InputProblem("--bins must be at least 1, found %d" % args.bins)
        check_writable(args.out)
        setup = read_setup(args.setup)
        events = read_events(args.events, setup["m"])
        scan = read_scan(args.scan) if args.scan else None
    except InputProblem as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 2
    try:
        import numpy as np
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        print("%s: needs numpy and matplotlib (Debian: apt-get install python3-matplotlib), which %s "
              "cannot import: %s" % (PROG, sys.executable, e), file=sys.stderr)
        return 3
    try:
        draw(np, plt, setup, events, scan, args.out, args.bins)
    except InputProblem as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
