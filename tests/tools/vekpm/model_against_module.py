#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The state vekpm says a record leaves, against the module's own.

  model_against_module.py VEKPM LAYER MODULE WORK HOST_TESTS TRACE_TESTS
                          CORPUS_SCENARIO CORPUS SCRIPT...
      Records every SCRIPT played through the layer, the scenario
      CORPUS_SCENARIO makes of each input of the fuzz CORPUS, every test of
      HOST_TESTS (the traced host tests) and a multi-threaded test of
      TRACE_TESTS. For each record, takes the state `vekpm show` says each
      device is left in, and the last state of each device the timeline
      draws; then replays the record (`vekpm script`) on the module through
      the layer and, after its last call, has the host read the module:
      each client's device with `GetDeviceState` once its provider is
      detached (the cached state), and `GetOverallState`. Both must agree
      with show, and the timeline with show.
"""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

# Running vekpm and the layer as the trace tests do.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "trace"))
from vekpm_records import run, traced_env  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
DEVICE = re.compile(r"^  device \((-?\d+),(-?\d+)\): provider (\S+), "
                    r"last told \S+, cached state (-?\d+)$")


def shown_state(vekpm, record):
    """Devices {(high, low): (provider, state)} and clients {id: device}."""
    shown = run([vekpm, "show", record])
    state = shown[shown.index("vekpm: the state the record leaves"):]
    devices, clients = {}, {}
    for line in state.splitlines():
        found = DEVICE.match(line)
        if found:
            key = (int(found.group(1)), int(found.group(2)))
            devices[key] = (found.group(3), int(found.group(4)))
        elif line.startswith("  clients: ") and "none" not in line:
            for entry in line.split()[1:]:
                client, device = entry.split("@")
                high, low = device.strip("()").split(",")
                clients[int(client)] = (int(high), int(low))
    return devices, clients


def drawn_state(vekpm, record, work):
    svg = os.path.join(work, "last.svg")
    run([vekpm, "timeline", record, "--out", svg])
    drawn = {}
    for group in ET.parse(svg).getroot().iter(SVG + "g"):
        if group.get("class") == "device":
            high, low = group.get("data-device").strip("()").split(",")
            states = group.find(SVG + "polyline").get("data-states").split()
            drawn[(int(high), int(low))] = int(states[-1])
    return drawn


def closing_reads(devices, clients):
    """Lines that read the module after the replay's last call."""
    lines = ["obtain check_client client", "obtain check_provider provider",
             "obtain check_system system"]
    for (high, low), (provider, _) in sorted(devices.items()):
        if provider != "none":
            lines += ["detach check_provider %d %d" % (high, low),
                      "expect status OK"]
    for client, device in sorted(clients.items()):
        lines += ["get check_client c%d" % client, "expect status NO_PROVIDER",
                  "expect state %d" % devices[device][1]]
    overall = min([1] + [state for _, state in devices.values()])
    lines += ["overall check_system", "expect state %d" % overall,
              "release check_client", "release check_provider",
              "release check_system"]
    return lines


def with_reads(replay, reads):
    """The replay with `reads` before the releases it ends with."""
    lines = replay.splitlines()
    # A call with the expectations after it; the replay ends with releases.
    starts = [i for i, line in enumerate(lines)
              if line and not line.startswith(("expect ", "#"))]
    end = len(lines)
    for start in reversed(starts):
        if not lines[start].startswith("release "):
            break
        end = start
    return "\n".join(lines[:end] + reads + lines[end:]) + "\n"


def check(vekpm, layer, module, work, record, name):
    devices, clients = shown_state(vekpm, record)
    drawn = drawn_state(vekpm, record, work) if devices else {}
    for device, (_, state) in devices.items():
        if drawn.get(device, state) != state:
            sys.exit("%s: show leaves %s in %d, the timeline ends at %d"
                     % (name, device, state, drawn[device]))
    replay = run([vekpm, "script", record])
    if "\nrelease " not in replay:
        # A record without a manager the host released: nothing to read.
        return 0
    script = os.path.join(work, name + ".reads.vpm")
    with open(script, "w") as out:
        out.write(with_reads(replay, closing_reads(devices, clients)))
    again = os.path.join(work, name + ".reads.vektrace")
    done = subprocess.run([vekpm, "run", "--quiet", layer, script],
                          capture_output=True, text=True,
                          env=traced_env(module, again))
    if done.returncode != 0:
        sys.exit("%s: the module differs from what show says\n%s%s"
                 % (name, done.stdout, done.stderr))
    return len(devices)


def main():
    vekpm, layer, module, work, host_tests, trace_tests = sys.argv[1:7]
    corpus_scenario, corpus = sys.argv[7:9]
    scripts = sys.argv[9:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name in sorted(os.listdir(corpus)):
        script = os.path.join(work, "corpus-" + name + ".vpm")
        with open(script, "w") as out:
            out.write(run([corpus_scenario, os.path.join(corpus, name)]))
        scripts.append(script)
    records = []
    for script in scripts:
        name = os.path.splitext(os.path.basename(script))[0]
        record = os.path.join(work, name + ".vektrace")
        run([vekpm, "run", "--quiet", layer, script],
            env=traced_env(module, record))
        records.append((record, name))
    listed = run([host_tests, "--gtest_list_tests"])
    suite = None
    for line in listed.splitlines():
        if not line.startswith(" "):
            suite = line.split()[0]
            continue
        test = suite + line.split()[0]
        name = test.replace("/", "_").replace(".", "_")
        record = os.path.join(work, name + ".vektrace")
        run([host_tests, "--gtest_filter=" + test],
            env=traced_env(module, record))
        if os.path.exists(record):
            records.append((record, name))
    threads = os.path.join(work, "threads.vektrace")
    env = dict(os.environ)
    env["VEK_TRACE_TEST_RECORD"] = threads
    run([trace_tests, "--gtest_filter="
         "TraceRecord.KeepsTheEventsOfEachDeviceInOrderUnderManyThreads"],
        env=env)
    records.append((threads, "threads"))
    for record, name in records:
        count = check(vekpm, layer, module, work, record, name)
        print("%s: %d devices as the module holds them" % (name, count))


if __name__ == "__main__":
    main()
