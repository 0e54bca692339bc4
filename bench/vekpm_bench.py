#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""vekpm on large records: time and peak memory against what users vary.

  vekpm_bench.py VEKPM LAYER MODULE WORK

Writes records that grow in one dimension at a time (events, devices,
threads, nesting depth) and runs show, export, export --format chrome,
script and timeline on each, in a process of its own, measuring its time
and its peak resident memory. Beside each record, the floors: reading its
bytes (`cat`) and the record's size. Linear time shows as a flat ns/event
column; bounded memory as a flat peak. VEK_BENCH_VEKPM_EVENTS (default
20000) sets the events of each record; the figures in docs/performance.md
are from 400000.
"""
import os
import subprocess
import sys
import time

COMMANDS = [["show"], ["export"], ["export", "--format", "chrome"],
            ["script"], ["timeline", "--out", None]]


def measure(args):
    """(seconds, peak MiB) of one process, its peak as GNU time reads it."""
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + args,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("%s: exit %d\n%s" % (" ".join(args), done.returncode,
                                      done.stderr))
    return seconds, int(done.stderr.split()[-1]) / 1024.0


def call(seq, thread, depth, parent, op, device, state):
    fields = '"kind":"call","seq":%d,"time_ns":%d,"thread":%d,"depth":%d' % (
        seq, seq * 10, thread, depth)
    if parent is not None:
        fields += ',"parent":%d' % parent
    if op == "OnStateChanged":
        fields += (',"op":"OnStateChanged","provider":"callback#1",'
                   '"device":{"keyHigh":0,"keyLow":%d},"args":{"state":%d}'
                   % (device, state))
        fields = fields.replace('"kind":"call"', '"kind":"callback"')
    else:
        fields += (',"op":"SetRequest","view":"client#1","args":'
                   '{"clientId":%d,"state":%d},"device":{"keyHigh":0,'
                   '"keyLow":%d}' % (256 + device, state, device))
    return "{" + fields + "}\n"


def result(seq, thread, depth, of, op):
    status = ',"status":"STATUS_OK","statusValue":0' \
        if op == "SetRequest" else ""
    return ('{"kind":"result","seq":%d,"time_ns":%d,"thread":%d,"depth":%d,'
            '"of":%d,"op":"%s"%s}\n' % (seq, seq * 10, thread, depth, of, op,
                                        status))


def record(path, events, devices=1, threads=1, depth=1):
    """A record of about `events` events: registrations of `devices`
    devices, then requests on them round robin from `threads` threads,
    each a chain of calls and callbacks `depth` deep."""
    with open(path, "w") as out:
        out.write('{"kind":"start","seq":0,"time_ns":0,"thread":1,"depth":0,'
                  '"tool":"vekpowermanager-trace","version":"1",'
                  '"library":"layer.so"}\n')
        seq = 1
        for device in range(devices):
            out.write('{"kind":"call","seq":%d,"time_ns":%d,"thread":1,'
                      '"depth":0,"op":"RegisterWithState","view":"client#1",'
                      '"args":{"keyHigh":0,"keyLow":%d,"state":0},'
                      '"device":{"keyHigh":0,"keyLow":%d}}\n'
                      % (seq, seq * 10, device, device))
            out.write('{"kind":"result","seq":%d,"time_ns":%d,"thread":1,'
                      '"depth":0,"of":%d,"op":"RegisterWithState",'
                      '"status":"STATUS_OK","statusValue":0,"id":%d}\n'
                      % (seq + 1, seq * 10 + 10, seq, 256 + device))
            seq += 2
        n = 0
        while seq < events:
            thread = 1 + n % threads
            device = n % devices
            opened = []
            for level in range(depth):
                op = "OnStateChanged" if level % 2 else "SetRequest"
                out.write(call(seq, thread, level,
                               opened[-1][0] if opened else None, op, device,
                               n % 3 - 1))
                opened.append((seq, op))
                seq += 1
            for level in reversed(range(depth)):
                of, op = opened.pop()
                out.write(result(seq, thread, level, of, op))
                seq += 1
            n += 1


def main():
    vekpm, layer, module, work = sys.argv[1:5]
    events = int(os.environ.get("VEK_BENCH_VEKPM_EVENTS", "20000"))
    os.makedirs(work, exist_ok=True)
    cases = [("events", events // 4, {}), ("events", events, {}),
             ("devices", events, {"devices": events // 10}),
             ("threads", events, {"threads": 1000}),
             ("depth", events, {"depth": min(events // 2, 10000)})]
    # A binary record of the same length, made by the trace layer.
    script = os.path.join(work, "requests.vpm")
    with open(script, "w") as out:
        out.write("obtain cli client\nobtain prov provider\nprovider drv\n"
                  "attach prov 1 1 drv\nregister cli 1 1 0 as a\n")
        for i in range(events // 4):
            out.write("set cli a %d\n" % (i % 3 - 1))
        out.write("release cli\nrelease prov\n")
    binary = os.path.join(work, "requests.vektrace")
    if os.path.exists(binary):
        os.remove(binary)
    env = dict(os.environ, VEK_TRACE_MODULE=module, VEK_TRACE_FILE=binary)
    subprocess.run([vekpm, "run", "--quiet", layer, script], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    print("%-9s %9s %7s  %-22s %8s %8s %9s" % (
        "varied", "events", "MiB", "command", "s", "ns/event", "peak MiB"))
    rows = [("binary", events, binary)]
    for name, size, shape in cases:
        path = os.path.join(work, "%s-%d.jsonl" % (name, size))
        record(path, size, **shape)
        rows.append((name, size, path))
    for name, size, path in rows:
        mib = os.path.getsize(path) / 1048576.0
        seconds, peak = measure(["cat", path])
        print("%-9s %9d %7.1f  %-22s %8.3f %8.0f %9.1f" % (
            name, size, mib, "cat (floor)", seconds, seconds * 1e9 / size,
            peak))
        for command in COMMANDS:
            args = [vekpm, command[0], path] + [
                os.path.join(work, "out.svg") if a is None else a
                for a in command[1:]]
            seconds, peak = measure(args)
            label = " ".join(a for a in command if a and a != "--out")
            print("%-9s %9d %7.1f  %-22s %8.3f %8.0f %9.1f" % (
                name, size, mib, label, seconds, seconds * 1e9 / size, peak))


if __name__ == "__main__":
    main()
