# SPDX-License-Identifier: Apache-2.0
"""Summarises runs of vek_contention_grid as a Markdown table. Used by
scripts/contention-grid.sh.

Usage: contention_grid.py RESULTS.tsv...
Each file is one process's output: a line per cell and target with threads,
devices, host work in ns, target, million calls a second and fairness.
Each ratio is taken within a process, where the targets ran side by side,
and the table gives the median over processes, with the lowest and highest
of the module's ratio to the best floor to show how noisy the cell was."""
import statistics
import sys

FLOORS = ("std::mutex", "adaptive", "word", "spin+futex")


def load(paths):
    """{cell: [ {target: (rate, fairness)} per process ]}"""
    cells = {}
    for path in paths:
        seen = {}
        with open(path) as stream:
            for line in stream:
                threads, devices, gap, target, rate, fair = line.split("\t")
                cell = (int(threads), devices, int(gap))
                seen.setdefault(cell, {}).setdefault(target, []).append(
                    (float(rate), float(fair)))
        for cell, targets in seen.items():
            # Several rounds in one process: their medians.
            cells.setdefault(cell, []).append({
                target: (statistics.median(r for r, _ in runs),
                         statistics.median(f for _, f in runs))
                for target, runs in targets.items()})
    return cells


def row(cell, processes):
    threads, devices, gap = cell
    def median(target, index=0):
        return statistics.median(p[target][index] for p in processes)
    def best(p):
        return max(FLOORS, key=lambda f: p[f][0])
    to_floor = [p["module"][0] / p[best(p)][0] for p in processes]
    to_plain = [p["module"][0] / p["plain"][0] for p in processes]
    counts = {}
    for p in processes:
        counts[best(p)] = counts.get(best(p), 0) + 1
    best_name = max(counts, key=counts.get)
    cols = [f"{threads}", "one shared" if devices == "shared" else "a device each",
            f"{gap}", f"{median('module'):.2f}"]
    for other in ("before", "variant"):
        if other in processes[0]:
            cols.append(f"{median(other):.2f}")
    cols += [f"{median('plain'):.2f}"]
    cols += [f"{median(f):.2f}" for f in FLOORS]
    cols += [best_name,
             f"{statistics.median(to_plain):.2f}",
             f"{statistics.median(to_floor):.2f} ({min(to_floor):.2f}–{max(to_floor):.2f})",
             f"{median('module', 1):.2f}", f"{median('plain', 1):.2f}"]
    return "| " + " | ".join(cols) + " |"


def main(paths):
    cells = load(paths)
    first = next(iter(cells.values()))[0]
    head = ["T", "devices", "G ns", "module M/s"]
    head += [other for other in ("before", "variant") if other in first]
    head += ["plain"] + list(FLOORS) + [
        "best floor", "module / plain", "module / best floor (range)",
        "fairness", "plain's"]
    print(f"{len(paths)} processes; medians over processes.\n")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * 3 + "---:|" * (len(head) - 3))
    for cell in sorted(cells, key=lambda c: (c[1] != "own", c[0], c[2])):
        print(row(cell, cells[cell]))


if __name__ == "__main__":
    main(sys.argv[1:])
