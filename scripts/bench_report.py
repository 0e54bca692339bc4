# SPDX-License-Identifier: Apache-2.0
"""Turns the benchmarks' JSON output into the tables of docs/performance.md
and the plot docs/performance.png. Used by scripts/bench-report.sh."""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def load(path):
    """Per benchmark, in the order the suite declares them: the fastest
    repetition of a single-thread benchmark, since other load on the machine
    only ever adds time to it; the median repetition of a threaded one, whose
    spread comes from how the lock happened to be handed over."""
    with open(path) as stream:
        data = json.load(stream)
    repetitions = {}
    order = []
    for run in data["benchmarks"]:
        if run.get("run_type") == "aggregate" or "items_per_second" not in run:
            if run.get("run_type") != "aggregate" and "Footprint" in run["name"]:
                repetitions.setdefault(run["name"], []).append(run)
            continue
        name = run.get("run_name", run["name"])
        if name not in repetitions:
            order.append(name)
        repetitions.setdefault(name, []).append(run)
    order.sort(key=declared)
    results = {}
    for name, runs in repetitions.items():
        runs = sorted(runs, key=lambda run: -run.get("items_per_second", 0))
        results[name] = runs[len(runs) // 2] if "threads:" in name else runs[0]
    return data["context"], {name: results[name] for name in order + [
        n for n in results if n not in order]}


# The suite's order, floors after their benchmark.
FAMILIES = ["SetRequest/", "ClearRequest", "GetDeviceState", "RegisterWithState",
            "GetOverallState", "SetSystemState", "AddRefRelease", "LookupInterface",
            "MakeInstanceRelease", "SetRequestThreads", "Footprint"]


def declared(name):
    base = name[len("Floor_"):] if name.startswith("Floor_") else name
    family = next((i for i, f in enumerate(FAMILIES) if base.startswith(f)), len(FAMILIES))
    number = 0
    for part in base.split("/"):
        if ":" in part:
            number = int(part.split(":")[1])
    return (family, number, name.startswith("Floor_"))


def ns_per_call(run):
    return 1e9 / run["items_per_second"] if run.get("items_per_second") else None


def floor_of(name):
    return "Floor_" + name


def main():
    json_path, png_path = sys.argv[1], sys.argv[2]
    context, results = load(json_path)
    print(f"Run: {context['date']}, {context['num_cpus']} CPUs at "
          f"{context['mhz_per_cpu']} MHz, host {context['host_name']}\n")
    print("| Benchmark | ns per call | floor, ns | ratio to floor | ns per device |")
    print("|---|---:|---:|---:|---:|")
    for name, run in results.items():
        if name.startswith("Floor_") or name.startswith("Footprint"):
            continue
        cost = ns_per_call(run)
        if cost is None:
            continue
        floor = results.get(floor_of(name))
        floor_cost = ns_per_call(floor) if floor else None
        ratio = f"{cost / floor_cost:.2f}" if floor_cost else "-"
        floor_text = f"{floor_cost:.1f}" if floor_cost else "-"
        devices = run.get("devices")
        per_device = f"{cost / devices:.1f}" if devices else ""
        print(f"| {name} | {cost:.1f} | {floor_text} | {ratio} | {per_device} |")

    def cost(name):
        run = results.get(name)
        return ns_per_call(run) if run else None

    print("\n| Target | measured | met |")
    print("|---|---:|---|")
    targets = []
    one, eight = cost("SetRequest/requests:1"), cost("SetRequest/requests:8")
    if one and eight:
        targets.append(("SetRequest 8 requests / 1 request <= 1.3", eight / one, 1.3))
    single = cost("SetRequestThreads/real_time/threads:1")
    four = cost("SetRequestThreads/real_time/threads:4")
    if single and four:
        targets.append(("SetRequest aggregate 4 threads / 1 thread <= 3",
                        four / single, 3.0))
    small, large = cost("GetOverallState/devices:1000"), cost("GetOverallState/devices:100000")
    if small and large:
        targets.append(("GetOverallState per device, 10^5 / 10^3 devices <= 2",
                        (large / 1e5) / (small / 1e3), 2.0))
    for text, value, limit in targets:
        print(f"| {text} | {value:.2f} | {'yes' if value <= limit else 'no'} |")
    footprint = next((r for n, r in results.items() if n.startswith("Footprint")), None)
    if footprint:
        print(f"| heap bytes per device <= 192 | {footprint['bytes_per_device']:.0f} | "
              f"{'yes' if footprint['bytes_per_device'] <= 192 else 'no'} |")
        print(f"| heap bytes per registration <= 96 | "
              f"{footprint['bytes_per_registration']:.0f} | "
              f"{'yes' if footprint['bytes_per_registration'] <= 96 else 'no'} |")

    figure, (by_devices, by_threads) = plt.subplots(1, 2, figsize=(11, 4.2))
    for name, style in (("GetOverallState", "o-"), ("SetSystemState", "s-"),
                        ("Floor_GetOverallState", "o--"), ("Floor_SetSystemState", "s--")):
        points = []
        for devices in (10, 1000, 100000):
            value = cost(f"{name}/devices:{devices}")
            if value:
                points.append((devices, value / devices))
        if points:
            by_devices.plot(*zip(*points), style, label=name.replace("_", " "))
    by_devices.set_xscale("log")
    by_devices.set_xlabel("devices")
    by_devices.set_ylabel("ns per device")
    by_devices.set_ylim(bottom=0)
    by_devices.set_title("System walk: cost per device")
    by_devices.legend()
    for name, style in (("SetRequestThreads", "o-"), ("Floor_SetRequestThreads", "o--")):
        points = []
        for threads in (1, 2, 4, 8):
            value = cost(f"{name}/real_time/threads:{threads}")
            if value:
                points.append((threads, value))
        if points:
            label = ("SetRequest" if name == "SetRequestThreads"
                     else "inline work, plain recursive mutex")
            by_threads.plot(*zip(*points), style, label=label)
    by_threads.set_xscale("log", base=2)
    by_threads.set_xticks([1, 2, 4, 8], ["1", "2", "4", "8"])
    by_threads.set_xlabel("threads, each on its own device")
    by_threads.set_ylabel("ns per call, aggregate (1 / throughput)")
    by_threads.set_ylim(bottom=0)
    by_threads.set_title("SetRequest under contention")
    by_threads.legend()
    figure.suptitle(f"libvekpowermanager, {context['date'][:10]}, "
                    f"{context['num_cpus']} CPUs")
    figure.tight_layout()
    figure.savefig(png_path, dpi=100)


if __name__ == "__main__":
    main()
