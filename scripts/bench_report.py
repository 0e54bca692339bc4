# SPDX-License-Identifier: Apache-2.0
"""Turns the benchmarks' JSON output into the tables of docs/performance.md
and the plot docs/performance.png. Used by scripts/bench-report.sh.

Usage: bench_report.py PLOT.png RESULTS.json... [--before BEFORE.json...]
Several files of one kind are repetitions of the same run, merged. BEFORE
files, when given, are runs of the same benchmarks on another build of the
module (VEK_MODULE); its module figures are shown beside the new ones."""
import json
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PREFIXES = ("Plain_", "Floor_", "Primitive_")


def load(paths):
    """Per benchmark: the fastest repetition of a single-thread benchmark,
    since other load on the machine only ever adds time to it; the median
    repetition of a threaded one, whose spread comes from how the lock
    happened to be handed over."""
    repetitions = {}
    context = None
    for path in paths:
        with open(path) as stream:
            data = json.load(stream)
        context = context or data["context"]
        for run in data["benchmarks"]:
            if run.get("run_type") == "aggregate":
                continue
            name = run.get("run_name", run["name"])
            repetitions.setdefault(name, []).append(run)
    results = {}
    for name, runs in repetitions.items():
        runs = sorted(runs, key=lambda run: -run.get("items_per_second", 0))
        results[name] = runs[len(runs) // 2] if "threads:" in name else runs[0]
    return context, results


def ns(run):
    return 1e9 / run["items_per_second"] if run and run.get("items_per_second") else None


def fmt(value, digits=1):
    return "" if value is None else f"{value:.{digits}f}"


def exponent(points):
    """Least-squares slope of log(cost) against log(size)."""
    points = [(math.log(x), math.log(y)) for x, y in points if x and y]
    if len(points) < 2:
        return None
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else None


def arg(name, key):
    for part in name.split("/"):
        if part.startswith(key + ":"):
            return int(part.split(":")[1])
    return None


# Single calls: each module benchmark, its plain twin, its primitive floor.
PRIMITIVE = {
    "SetRequest/": "Primitive_Change",
    "ClearRequest": "Primitive_Change",
    "GetDeviceState/provider:1": "Primitive_Read",
    "GetOverallState/devices:": "Primitive_Walk/devices:{n}/tell:0",
    "SetSystemState/devices:": "Primitive_Walk/devices:{n}/tell:1",
}
SINGLE = ["SetRequest/", "ClearRequest", "GetDeviceState/", "RegisterWithState/",
          "GetOverallState/", "SetSystemState/", "AddRefRelease", "LookupInterface",
          "MakeInstanceRelease", "SetRequestThreads/"]


def primitive_of(name, results):
    for start, floor in PRIMITIVE.items():
        if name.startswith(start):
            return results.get(floor.format(n=arg(name, "devices")))
    return None


def single_table(results, before):
    print("| Benchmark | module, ns | before, ns | plain, ns | primitive floor, ns |"
          " design floor, ns | module / plain | module / primitive |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for family in SINGLE:
        for name in sorted((n for n in results if n.startswith(family)),
                           key=lambda n: [int(p.split(":")[1]) if ":" in p else 0
                                          for p in n.split("/")]):
            cost = ns(results[name])
            plain = ns(results.get("Plain_" + name))
            prim = ns(primitive_of(name, results))
            design = ns(results.get("Floor_" + name))
            old = ns(before.get(name)) if before else None
            print(f"| {name} | {fmt(cost)} | {fmt(old)} | {fmt(plain)} | {fmt(prim)} | "
                  f"{fmt(design)} | {fmt(cost / plain if cost and plain else None, 2)} | "
                  f"{fmt(cost / prim if cost and prim else None, 2)} |")


GROWTH = [
    ("RegisterNewDevice", "order:0", "register a new device, keys ascending", "devices"),
    ("RegisterNewDevice", "order:1", "register a new device, keys descending", "devices"),
    ("RegisterNewDevice", "order:2", "register a new device, random keys", "devices"),
    ("AttachNewDevice", "order:2", "attach to a new device, random keys", "devices"),
    ("RaiseLowestRequest", "", "raise the lowest of C distinct requests, and back", "clients"),
    ("ClearLowestRequest", "", "clear the lowest of C distinct requests, set it again",
     "clients"),
    ("WalkOverallState", "", "GetOverallState over N devices", "devices"),
    ("WalkSystemState", "", "SetSystemState over N devices", "devices"),
]


def series(results, family, selector, key):
    points = []
    for name, run in results.items():
        if name.startswith(family + "/") and selector in name:
            points.append((arg(name, key), ns(run)))
    return sorted(points)


def growth_table(results, before):
    print("| Workload | N | module, ns per call | before | plain | module / plain |")
    print("|---|---:|---:|---:|---:|---:|")
    exponents = []
    for family, selector, text, key in GROWTH:
        mine = series(results, family, selector, key)
        plain = dict(series(results, "Plain_" + family, selector, key))
        old = dict(series(before, family, selector, key)) if before else {}
        for i, (n, cost) in enumerate(mine):
            other = plain.get(n)
            print(f"| {text if i == 0 else ''} | {n:,} | {fmt(cost)} | {fmt(old.get(n))} | "
                  f"{fmt(other)} | {fmt(cost / other if other else None, 2)} |")
        exponents.append((text, exponent(mine), exponent(sorted(old.items())),
                          exponent(sorted(plain.items()))))
    print("\n| Workload | growth exponent, module | before | plain |")
    print("|---|---:|---:|---:|")
    for text, mine, old, plain in exponents:
        print(f"| {text} | {fmt(mine, 2)} | {fmt(old, 2)} | {fmt(plain, 2)} |")


def contention_table(results, before):
    print("| Threads | device | module, M calls/s | before | plain | module / plain |"
          " fairness, module | before | plain |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for family, text in (("ContentionSharedDevice", "one shared"),
                         ("ContentionOwnDevices", "one each")):
        for name in sorted((n for n in results if n.startswith(family + "/")),
                           key=lambda n: arg(n, "threads")):
            run = results[name]
            plain = results.get("Plain_" + name)
            old = before.get(name) if before else None
            rate = run["items_per_second"] / 1e6
            plain_rate = plain["items_per_second"] / 1e6 if plain else None
            old_rate = old["items_per_second"] / 1e6 if old else None
            print(f"| {arg(name, 'threads')} | {text} | {rate:.2f} | {fmt(old_rate, 2)} | "
                  f"{fmt(plain_rate, 2)} | {fmt(rate / plain_rate if plain_rate else None, 2)} | "
                  f"{run['fairness']:.2f} | {fmt(old['fairness'] if old else None, 2)} | "
                  f"{fmt(plain['fairness'] if plain else None, 2)} |")


def footprint_table(results, before):
    print("| Heap kept | module | before | plain |")
    print("|---|---:|---:|---:|")
    for key, text in (("bytes_per_device", "bytes per device (provider, system request,"
                       " one client)"), ("bytes_per_registration",
                                         "bytes per further registration")):
        values = []
        for source, name in ((results, "Footprint"), (before, "Footprint"),
                             (results, "Plain_Footprint")):
            run = next((r for n, r in (source or {}).items() if n.startswith(name + "/")),
                       None)
            values.append(fmt(run.get(key)) if run else "")
        print(f"| {text} | {' | '.join(values)} |")


def plot(results, before, context, path):
    figure, axes = plt.subplots(2, 2, figsize=(12, 9))
    styles = {"": "-", "Plain_": "--"}
    (devices, clients), (walks, threads) = axes
    for family, selector, text, key in GROWTH:
        axis = {"devices": devices, "clients": clients}[key]
        if family.startswith("Walk"):
            axis = walks
        for prefix, style in styles.items():
            points = series(results, prefix + family, selector, key)
            if family.startswith("Walk"):
                points = [(n, c / n) for n, c in points]
            if points:
                label = ("plain: " if prefix else "") + text
                axis.plot(*zip(*points), style, marker="o", label=label)
    for axis, title, xlabel, ylabel in (
            (devices, "Naming a new device", "devices present", "ns per call"),
            (clients, "Changing the lowest request", "clients on the device",
             "ns per call"),
            (walks, "Walks: cost per device", "devices", "ns per device")):
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_title(title)
        axis.set_xlabel(xlabel)
        axis.set_ylabel(ylabel)
        axis.legend(fontsize=7)
    for family, marker in (("ContentionSharedDevice", "o"), ("ContentionOwnDevices", "s")):
        for prefix, style in styles.items():
            points = sorted((arg(n, "threads"), r["items_per_second"] / 1e6)
                            for n, r in results.items()
                            if n.startswith(prefix + family + "/"))
            if points:
                label = (("plain: " if prefix else "module: ") +
                         ("one shared device" if "Shared" in family else "a device each"))
                threads.plot(*zip(*points), style, marker=marker, label=label)
    threads.set_xscale("log", base=2)
    threads.set_xticks([2, 4, 8, 14], ["2", "4", "8", "14"])
    threads.set_xlabel("threads")
    threads.set_ylabel("million SetRequest calls per second, all threads")
    threads.set_ylim(bottom=0)
    threads.set_title("SetRequest under contention")
    threads.legend(fontsize=7)
    figure.suptitle(f"libvekpowermanager against the plain implementation, "
                    f"{context['date'][:10]}, {context['num_cpus']} CPUs")
    figure.tight_layout()
    figure.savefig(path, dpi=90)


def main():
    png_path, rest = sys.argv[1], sys.argv[2:]
    after_paths = rest[:rest.index("--before")] if "--before" in rest else rest
    before_paths = rest[rest.index("--before") + 1:] if "--before" in rest else []
    context, results = load(after_paths)
    before = load(before_paths)[1] if before_paths else {}
    print(f"Run: {context['date']}, {context['num_cpus']} CPUs at "
          f"{context['mhz_per_cpu']} MHz, host {context['host_name']}\n")
    for title, table in (("Single calls", single_table), ("Growth", growth_table),
                         ("Contention", contention_table), ("Footprint", footprint_table)):
        print(f"### {title}\n")
        table(results, before)
        print()
    plot(results, before, context, png_path)


if __name__ == "__main__":
    main()
