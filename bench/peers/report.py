"""Writes the benchmark's results: Markdown tables, PNG plots and the machine they came from.

Every number in the output comes from the measurement records handed in; nothing is typed here.
Files are written under a temporary name and renamed, so an interrupted run leaves the previous
results whole.
"""

import datetime
import json
import math
import os
import platform
import subprocess
import sys

import workloads

ERROR_FLOOR = 1e-17  # where an error of exactly 0 is drawn on the log axis
ERROR_CEILING = 1e3  # larger errors are drawn at the top edge, their value written beside


# ---------------------------------------------------------------- machine description

def _cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _cores():
    """Physical cores: distinct (physical id, core id) pairs of /proc/cpuinfo."""
    pairs, phys = set(), None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "physical id":
                    phys = value.strip()
                elif key == "core id":
                    pairs.add((phys, value.strip()))
    except OSError:
        pass
    return len(pairs) or None


def _memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    return f"{int(line.split()[1]) / 1024 ** 2:.1f} GiB"
    except OSError:
        pass
    return "unknown"


def _os_name():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return platform.platform()


def _git_revision(path):
    try:
        rev = subprocess.run(["git", "-C", path, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", path, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return (rev + (" (with uncommitted changes)" if dirty else "")) if rev else "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


def _version_of(module):
    try:
        return __import__(module).__version__
    except ImportError:
        return "not installed"


def machine(library, usable):
    import matplotlib
    import numpy
    import scipy
    import sklearn
    return {
        "CPU": _cpu_model(),
        "cores": f"{_cores() or 'unknown'} physical, {os.cpu_count()} logical CPUs ({usable} usable by this run)",
        "memory": _memory(),
        "system": f"{_os_name()}, Linux {platform.release()}",
        "Python": platform.python_version(),
        "peers": f"numpy {numpy.__version__}, scipy {scipy.__version__}, "
                 f"scikit-learn {sklearn.__version__}, statsmodels {_version_of('statsmodels')}, "
                 f"matplotlib {matplotlib.__version__}",
        "kdetools": library.version,
        "source revision": _git_revision(os.path.dirname(os.path.abspath(__file__))),
        "date (UTC)": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"),
    }


# ---------------------------------------------------------------- formatting

def _secs(t):
    if t >= 100:
        return f"{t:.0f} s"
    if t >= 1:
        return f"{t:.2f} s"
    return f"{t:.3g} s"


def _err(e):
    if e is None or (isinstance(e, float) and math.isnan(e)):
        return "nan"
    return "0" if e == 0 else f"{e:.1e}"


def _cell(entry):
    s = entry["status"]
    if s == "ok":
        return f"{_secs(entry['seconds'])} (max {_err(entry['max_err'])})"
    if s == "skipped":
        return f"skipped (cap; ~{_secs(entry['predicted'])})"
    return s


def _ratio(ours, peer):
    if ours["status"] != "ok" or peer["status"] != "ok" or ours["seconds"] <= 0:
        return "-"
    r = peer["seconds"] / ours["seconds"]
    return f"{r:.3g}x"


def _tolerance(tool):
    if tool["tolerance"] is None:
        return "none"
    return "exact" if tool["tolerance"] == 0 else f"{tool['tolerance']:g}"


def _n(n):
    e = int(round(math.log10(n)))
    return f"1e{e}" if 10 ** e == n else f"{n:,}"


# ---------------------------------------------------------------- Markdown

def markdown(run, plots):
    tools = run["tools"]
    by_key = {t["key"]: t for t in tools}
    fgt1 = next(t["key"] for t in tools if t["key"] == "fgt-1")
    fgtn = next(t["key"] for t in tools if t["key"].startswith("fgt-") and t["key"] != "fgt-1")
    dir1 = "direct-1"
    dirn = next(t["key"] for t in tools if t["key"].startswith("direct-") and t["key"] != "direct-1")
    peers = [t for t in tools if not t["ours"]]
    kde1 = next((t["key"] for t in tools if t["key"] == "kdetools-kde-1"), None)
    kden = next((t["key"] for t in tools if t["key"].startswith("kdetools-kde-") and t["key"] != kde1), kde1)
    sklearn_peers = [t for t in peers if t["key"].startswith("sklearn-")] if kde1 else []
    nthreads = by_key[fgtn]["threads"]

    out = ["# Side-by-side benchmark: our Gauss transform against the tools users would otherwise pick", ""]
    out.append("Generated by `bench/peers/run.py`; every figure below comes from this one run.")
    out.append("")
    out.append("Reproduce with:")
    out.append("")
    out.append("```")
    out.append(run["command"])
    out.append("```")
    out.append("")
    out.append("## Machine")
    out.append("")
    for k, v in run["machine"].items():
        out.append(f"- {k}: {v}")
    out.append("")
    out.append("## How it was measured")
    out.append("")
    out.append(f"- The question each tool answers: g_j = sum_i exp(-||y_j - x_i||^2) for N unit-weight sources "
               f"(the reference sample) at M = N targets (the data sample), in scaled coordinates (bandwidth 1).")
    for kind in run["kinds"]:
        out.append(f"- Workload `{kind}`: {workloads.DESCRIPTIONS[kind]}.")
    out.append(f"- Tools: our transform `fgt` (tolerance {run['eps']:g}) and our exact direct sum (`fgt` with "
               f"tolerance 0), each on 1 and {nthreads} threads, called through the Python package kdetools; "
               "`kdetools.KernelDensity` (bandwidth 1/sqrt(2), rtol = 0.01, on 1 and "
               f"{nthreads} threads; fit and score_samples timed together, sums recovered as for scikit-learn); "
               "scikit-learn `KernelDensity` (Gaussian kernel, bandwidth 1/sqrt(2) so its kernel is exp(-r^2), "
               "rtol = 0.01, atol = 0, single-threaded as it is; fit and score_samples timed together; "
               "sums = exp(log-density) x N x pi^(d/2)); scipy `gaussian_kde` (single-threaded).")
    scipy_note = next((t["note"] for t in tools if t["key"] == "scipy-kde"), None)
    if scipy_note:
        out.append(f"- scipy `gaussian_kde`: {scipy_note}.")
    for key, name in (("statsmodels-fft", "statsmodels `KDEUnivariate` (FFT)"), ("binned-fft", "binned grid + FFT")):
        note = next((t["note"] for t in tools if t["key"] == key), None)
        if note:
            out.append(f"- {name}: {note}.")
    out.append(f"- Times are wall-clock seconds of one call (the fastest of up to {run['repeats']} calls "
               f"when a call takes under 0.2 s), data already in memory.")
    out.append(f"- Relative error |g~_j - g_j| / g_j against an exact reference computed in numpy float64 "
               f"(pairwise summation, fsum across blocks) on a sample of {run['ref_targets']} targets, not on all "
               "M targets; the adversarial set's outlier targets are always in the sample. Targets whose exact "
               "sum is below 1e-300 are left out of the error (counted in the detail table).")
    out.append(f"- Time cap {run['cap']:g} s per call: before each call the time is predicted from the same "
               f"tool's last measured size (starting from a probe at N = {run['probe']}) with the growth exponent "
               "of its last two measurements (clamped to [1, 2]; 2 after the probe alone); a tool predicted "
               "above the cap is not run and is shown as \"skipped (cap; ~predicted time)\".")
    if run["big_sizes"]:
        out.append(f"- Sizes {', '.join(_n(n) for n in run['big_sizes'])} (d <= {run['big_max_d']}) are run for our "
                   "library only; the peers are shown there as \"not run (our sizes only)\".")
    out.append("")

    for kind in run["kinds"]:
        rows = [r for r in run["rows"] if r["kind"] == kind]
        if not rows:
            continue
        out.append(f"## Workload `{kind}`: times, speed-ups, largest errors")
        out.append("")
        head = ["d", "N = M"] + [t["label"] for t in tools]
        head += [f"fgt speed-up over exact direct (1 / {nthreads} threads)"]
        head += [f"fgt speed-up over {t['label']} (fgt 1 / {nthreads} threads)" for t in peers]
        head += [f"kdetools.KernelDensity speed-up over {t['label']} (1 / {nthreads} threads)" for t in sklearn_peers]
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + "---|" * len(head))
        for r in rows:
            e = r["tools"]
            cells = [str(r["d"]), _n(r["n"])] + [_cell(e[t["key"]]) for t in tools]
            cells.append(f"{_ratio(e[fgt1], e[dir1])} / {_ratio(e[fgtn], e[dirn])}")
            cells += [f"{_ratio(e[fgt1], e[t['key']])} / {_ratio(e[fgtn], e[t['key']])}" for t in peers]
            cells += [f"{_ratio(e[kde1], e[t['key']])} / {_ratio(e[kden], e[t['key']])}" for t in sklearn_peers]
            out.append("| " + " | ".join(cells) + " |")
        out.append("")

    out.append("## Detail: every measurement with its errors")
    out.append("")
    out.append("| workload | d | N = M | tool | threads | promised | time | largest rel. error | median rel. error "
               "| error sample |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for r in run["rows"]:
        for t in tools:
            e = r["tools"][t["key"]]
            if e["status"] == "ok":
                time_s, mx, md = _secs(e["seconds"]), _err(e["max_err"]), _err(e["median_err"])
                sample = f"{e['n_err']}" + (f" (+{e['n_under']} below 1e-300)" if e["n_under"] else "")
            else:
                time_s, mx, md, sample = _cell(e), "-", "-", "-"
            out.append(f"| {r['kind']} | {r['d']} | {_n(r['n'])} | {t['label']} | {t['threads']} | "
                       f"{_tolerance(t)} | {time_s} | {mx} | {md} | {sample} |")
    out.append("")
    out.append("## Plots")
    out.append("")
    for title, name in plots:
        out.append(f"![{title}]({name})")
        out.append("")
    return "\n".join(out)


# ---------------------------------------------------------------- plots

def _plot_times(run, kind, path):
    import matplotlib.pyplot as plt
    rows = [r for r in run["rows"] if r["kind"] == kind]
    dims = sorted({r["d"] for r in rows})
    cols = min(3, len(dims))
    nrows = (len(dims) + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(5.2 * cols, 4.2 * nrows), squeeze=False)
    for ax in axes.flat[len(dims):]:
        ax.set_visible(False)
    for ax, d in zip(axes.flat, dims):
        for i, t in enumerate(run["tools"]):
            pts = [(r["n"], r["tools"][t["key"]]) for r in rows if r["d"] == d]
            ok = [(n, e["seconds"]) for n, e in pts if e["status"] == "ok"]
            colour = f"C{i}"
            style = "-" if t["ours"] else "--"
            if ok:
                ax.plot([p[0] for p in ok], [p[1] for p in ok], style, marker="o", color=colour, label=t["label"])
            skipped = [n for n, e in pts if e["status"] == "skipped"]
            if skipped:
                ax.plot(skipped, [run["cap"]] * len(skipped), "x", color=colour, markersize=9,
                        label=None if ok else t["label"])
        ax.axhline(run["cap"], color="grey", linestyle=":", linewidth=1)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(f"d = {d}")
        ax.set_xlabel("N = M")
        ax.set_ylabel("time (s)")
        ax.grid(True, which="both", alpha=0.3)
    handles, labels = [], []
    for ax in axes.flat[:len(dims)]:
        for h, l in zip(*ax.get_legend_handles_labels()):
            if l not in labels:
                handles.append(h)
                labels.append(l)
    fig.legend(handles, labels, loc="lower center", ncol=min(4, len(labels)), frameon=False)
    fig.suptitle(f"Time against N, workload '{kind}' (x at the dotted cap line: skipped, predicted above the cap)")
    fig.tight_layout(rect=(0, 0.04 + 0.03 * ((len(labels) + 3) // 4), 1, 0.95))
    _save(fig, path)


def _plot_errors(run, path):
    import matplotlib.pyplot as plt
    tools = run["tools"]
    fig, ax = plt.subplots(figsize=(max(8, 1.5 * len(tools)), 5.5))
    markers = {"estimator": "o", "adversarial": "s"}
    drawn = set()
    for i, t in enumerate(tools):
        for r in run["rows"]:
            e = r["tools"][t["key"]]
            if e["status"] != "ok":
                continue
            for value, filled in ((e["max_err"], True), (e["median_err"], False)):
                if value is None or math.isnan(value):
                    continue
                label_key = (r["kind"], filled)
                label = None
                if label_key not in drawn:
                    drawn.add(label_key)
                    label = f"{'largest' if filled else 'median'} error, {r['kind']}"
                x = i + (0.12 if r["kind"] == "adversarial" else -0.12)
                colour = "C0" if filled else "C2"
                if value > ERROR_CEILING:
                    ax.plot(x, ERROR_CEILING, "^", color=colour, markerfacecolor=colour if filled else "none",
                            markersize=8, alpha=0.8)
                    ax.annotate(f"{value:.0e}", (x, ERROR_CEILING), textcoords="offset points", xytext=(6, -4),
                                fontsize=7, color=colour)
                    continue
                ax.plot(x, max(value, ERROR_FLOOR), markers.get(r["kind"], "o"), color=colour,
                        markerfacecolor=colour if filled else "none", markersize=6, label=label, alpha=0.8)
        if t["tolerance"] is not None and t["tolerance"] > 0:
            ax.plot([i - 0.35, i + 0.35], [t["tolerance"]] * 2, color="red", linewidth=2.5,
                    label="promised tolerance" if "tol" not in drawn else None)
            drawn.add("tol")
    ax.set_yscale("log")
    ax.set_ylim(ERROR_FLOOR / 3, ERROR_CEILING * 30)
    ax.set_xticks(range(len(tools)))
    ax.set_xticklabels([f"{t['label']}\n(promised: {_tolerance(t)})".replace(" (", "\n(", 1) for t in tools],
                       fontsize=8)
    ax.set_ylabel("relative error against the exact sum")
    ax.set_title(f"Measured error against the promised tolerance ({run['ref_targets']} sampled targets per "
                 f"workload;\n0 drawn at {ERROR_FLOOR:g}, errors above {ERROR_CEILING:g} as triangles at the top with their value)")
    ax.grid(True, axis="y", which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="best")
    fig.tight_layout()
    _save(fig, path)


def _save(fig, path):
    import matplotlib.pyplot as plt
    tmp = path + ".tmp.png"
    fig.savefig(tmp, dpi=90)
    plt.close(fig)
    os.replace(tmp, path)


def _write_text(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def write(run, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    os.makedirs(out_dir, exist_ok=True)
    plots = []
    for kind in run["kinds"]:
        if any(r["kind"] == kind for r in run["rows"]):
            name = f"time_vs_n_{kind}.png"
            _plot_times(run, kind, os.path.join(out_dir, name))
            plots.append((f"time against N, {kind}", name))
    _plot_errors(run, os.path.join(out_dir, "error_vs_tolerance.png"))
    plots.append(("measured error against promised tolerance", "error_vs_tolerance.png"))
    _write_text(os.path.join(out_dir, "results.json"), json.dumps(run, indent=1, default=float))
    md_path = os.path.join(out_dir, "results.md")
    _write_text(md_path, markdown(run, plots) + "\n")
    return md_path, [os.path.join(out_dir, p[1]) for p in plots]


if __name__ == "__main__":
    sys.exit("report.py is used by run.py")
