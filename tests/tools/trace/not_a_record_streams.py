#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Feeds vekpm streams of bytes that are no record, each made from a seed.

Every stream must be refused with exit 3 and one line on standard error,
nothing on standard output and no file written, in bounded time. Some
streams begin as a JSON object would ('{', white space then '{', a start
event's first field), so that the refusal cannot depend on the first bytes
as it would with /dev/urandom. Half are given as a file, half as an endless
stream on standard input.

  VEKPM_STREAMS       streams to try (default 100)
  VEKPM_STREAMS_SEED  the first seed (default 0); a failure prints its seed
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import threading

PREFIXES = [b"", b"{", b" \t{", b"\n\n{", b'{"kind":"start","seq":0,', b"{}\n"]
SIZE = 1 << 17


def stream(seed):
    rng = random.Random(seed)
    return PREFIXES[seed % len(PREFIXES)] + rng.randbytes(SIZE)


def feed(pipe, data, endless):
    """Writes `data`, over and over when `endless`, until vekpm stops
    reading; then closes the pipe."""
    try:
        pipe.write(data)
        while endless:
            pipe.write(data)
    except (BrokenPipeError, OSError, ValueError):
        pass
    try:
        pipe.close()
    except OSError:
        pass


def run(command, data, endless, timeout):
    """vekpm's exit status, standard output and standard error lines, with
    `data` on its standard input; None for a status when it did not end."""
    child = subprocess.Popen(command, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output = {}

    def collect(name, pipe):
        output[name] = pipe.read()

    threads = [threading.Thread(target=feed, args=(child.stdin, data, endless)),
               threading.Thread(target=collect, args=("out", child.stdout)),
               threading.Thread(target=collect, args=("err", child.stderr))]
    for thread in threads:
        thread.start()
    try:
        child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        return None, b"", []
    finally:
        for thread in threads:
            thread.join()
    return (child.returncode, output["out"],
            output["err"].decode(errors="replace").splitlines())


def check(vekpm, folder, seed, timeout):
    data = stream(seed)
    out = os.path.join(folder, "never.svg")
    endless = seed % 2 == 1
    source = "-"
    if not endless:
        source = os.path.join(folder, "stream-%d" % seed)
        with open(source, "wb") as file:
            file.write(data)
    try:
        status, stdout, lines = run([vekpm, "timeline", source, "--out", out],
                                    b"" if not endless else data, endless,
                                    timeout)
    finally:
        if not endless:
            os.remove(source)
    if status is None:
        return "no end after %g s" % timeout
    if status != 3 or stdout or len(lines) != 1:
        return "exit %d, %d bytes out, errors %r" % (status, len(stdout),
                                                     lines[:3])
    if os.path.exists(out):
        os.remove(out)
        return "wrote " + out
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vekpm", required=True)
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    count = int(os.environ.get("VEKPM_STREAMS", "100"))
    first = int(os.environ.get("VEKPM_STREAMS_SEED", "0"))
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for seed in range(first, first + count):
            problem = check(args.vekpm, folder, seed, args.timeout)
            if problem is not None:
                failed += 1
                print("seed %d (begins %r): %s" % (
                    seed, stream(seed)[:8], problem))
    print("%d of %d streams refused as no record" % (count - failed, count))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
