# SPDX-License-Identifier: Apache-2.0
"""The live view's latency and end, measured on an idle host.

A host makes a SetRequest call through the trace layer every PAUSE ms and
prints when each returned (the steady clock); `vekpm show --follow` follows
its record, and each of its SetRequest lines is stamped as it arrives. The
latency is the arrival less the return. Then the host exits, and the end is
the time from the host's exit to the follower's. Beside them, for scale:
the follower's read interval (its floor) and the processor time it took.

usage: follow_latency.py VEKPM HOST LAYER MODULE [CALLS] [PAUSE_MS]
"""

import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def main():
    vekpm, host, layer, module = sys.argv[1:5]
    calls = int(sys.argv[5]) if len(sys.argv) > 5 else 50
    pause = int(sys.argv[6]) if len(sys.argv) > 6 else 50
    with tempfile.TemporaryDirectory() as folder:
        record = os.path.join(folder, "live.vektrace")
        env = dict(os.environ, VEK_TRACE_MODULE=module, VEK_TRACE_FILE=record)
        env.pop("VEK_TRACE_LIMIT", None)
        hosted = subprocess.Popen([host, layer, "paced", str(calls), str(pause)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=env, text=True, bufsize=1)
        assert hosted.stdout.readline() == "ready\n"
        follower = subprocess.Popen([vekpm, "show", "--follow", record],
                                    stdout=subprocess.PIPE, text=True,
                                    bufsize=1)
        arrived = []

        def stamp():
            pattern = re.compile(r"client#\d+\.SetRequest\(")
            for line in follower.stdout:
                if pattern.search(line):
                    arrived.append(time.monotonic_ns())
                    if len(arrived) == calls:
                        return

        stamper = threading.Thread(target=stamp)
        stamper.start()
        hosted.stdin.write("go\n")
        hosted.stdin.flush()
        returned = {}
        for line in hosted.stdout:
            if line == "done\n":
                break
            _, index, ns = line.split()
            returned[int(index)] = int(ns)
        stamper.join()
        hosted.stdin.write("exit\n")
        hosted.stdin.flush()
        hosted.wait()
        host_ended = time.monotonic_ns()
        follower.stdout.read()
        follower.wait()
        follower_ended = time.monotonic_ns()
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    latencies = sorted((arrived[i] - returned[i]) / 1e6 for i in range(calls))
    print(f"calls {calls}, one every {pause} ms; the follower reads every 20 ms")
    print(f"latency ms: median {statistics.median(latencies):.1f}, "
          f"90th {latencies[int(0.9 * (calls - 1))]:.1f}, "
          f"max {latencies[-1]:.1f}")
    print(f"end after the host's exit: {(follower_ended - host_ended) / 1e6:.1f} ms")
    run = calls * pause / 1000
    print(f"processor time of host and follower together: "
          f"{usage.ru_utime + usage.ru_stime:.3f} s over {run:.1f} s")


if __name__ == "__main__":
    main()
