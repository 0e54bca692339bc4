# SPDX-License-Identifier: Apache-2.0
"""Compares the module's contention benchmarks with the plain
implementation's, process by process. Used by scripts/contention-rounds.sh.

Usage: contention_rounds.py RESULTS.json...
Each file is one process of vek_bench that ran every contention benchmark
once, the module's and the plain implementation's in random order. How a
process happens to lay out its threads and its heap moves both figures by
more than the two locks differ, and runs within one process move together,
so the comparison is made within each process and summarised across them:
for each workload the median of the per-process throughput ratios and the
lowest, each side's fairness (median and quartiles), the median of the
per-process fairness differences with a bootstrap 95 % interval, and in how
many processes the module's fairness was at least the plain one's."""
import json
import random
import statistics
import sys


def load(paths):
    """Per workload and thread count: a list of (module, plain) pairs of
    (calls per second, fairness), one pair per process."""
    pairs = {}
    for path in paths:
        with open(path) as stream:
            data = json.load(stream)
        seen = {}
        for run in data["benchmarks"]:
            if run.get("run_type") == "aggregate":
                continue
            name = run.get("run_name", run["name"])
            side = "plain" if name.startswith("Plain_") else "module"
            parts = name.removeprefix("Plain_").removeprefix("Contention").split("/")
            cell = (parts[0], int(parts[1].removeprefix("threads:")))
            seen[(cell, side)] = (run["items_per_second"], run["fairness"])
        for (cell, side), figures in seen.items():
            if side == "module" and (cell, "plain") in seen:
                pairs.setdefault(cell, []).append((figures, seen[(cell, "plain")]))
    return pairs


def quartiles(values):
    if len(values) < 2:
        return f"{values[0]:.2f}"
    low, middle, high = statistics.quantiles(values, n=4, method="inclusive")
    return f"{middle:.2f} ({low:.2f}–{high:.2f})"


def interval(values, draws=4000):
    """Bootstrap 95 % interval of the median of `values`."""
    rng = random.Random(1)
    medians = sorted(
        statistics.median(rng.choices(values, k=len(values))) for _ in range(draws)
    )
    return medians[int(0.025 * draws)], medians[int(0.975 * draws)]


def main():
    pairs = load(sys.argv[1:])
    processes = max((len(runs) for runs in pairs.values()), default=0)
    print(f"{processes} processes, one run of each benchmark in each\n")
    print(
        "| Workload | Threads | throughput module / plain: median; lowest "
        "| fairness, module | fairness, plain "
        "| module − plain, median (95 % interval) | module ≥ plain |"
    )
    print("|---|---:|---|---|---|---|---:|")
    for (workload, threads), runs in sorted(pairs.items()):
        ratios = [module[0] / plain[0] for module, plain in runs]
        ours = [module[1] for module, _ in runs]
        theirs = [plain[1] for _, plain in runs]
        differences = [a - b for a, b in zip(ours, theirs)]
        low, high = interval(differences)
        at_least = sum(1 for d in differences if d >= 0)
        print(
            f"| {workload} | {threads} | {statistics.median(ratios):.2f}; "
            f"{min(ratios):.2f} | {quartiles(ours)} | {quartiles(theirs)} | "
            f"{statistics.median(differences):+.3f} ({low:+.3f} to {high:+.3f}) | "
            f"{at_least} of {len(runs)} |"
        )


if __name__ == "__main__":
    main()
