#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Byte-flips a library and runs vekpm describe, describe --strict and run
on each copy.

Every copy must end with exit 0 to 3: a crash or hang of the loader or of
the module is the child's, and vekpm names it in one line. A signal, a
status outside 0..3 or no end within the time allowed fails the check.

  VEKPM_FLIP_FILES  copies to make (default: 200, or 24 under an emulator,
                    where each process start costs; what CI runs)
  VEKPM_FLIP_JOBS   copies checked at once (default 2)
  VEKPM_FLIP_SEED   the random seed (default 25)
"""
import argparse
import collections
import concurrent.futures
import os
import random
import shlex
import subprocess
import sys
import tempfile

# Headers, the dynamic segment and the symbol tables sit in the first bytes
# of both formats; half the flips land there, the rest anywhere.
HEAD = 16384


def flipped(data, rng):
    copy = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        limit = min(len(copy), HEAD) if rng.random() < 0.5 else len(copy)
        copy[rng.randrange(limit)] = rng.randrange(256)
    return bytes(copy)


def check(command, timeout):
    """One vekpm run: its exit status and the last line of its errors, or
    None for a status when it did not end in time."""
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "no end after %g s" % timeout
    lines = done.stderr.decode(errors="replace").strip().splitlines()
    return done.returncode, lines[-1] if lines else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vekpm", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--drive", default="",
                        help="put before a path vekpm is given (wine: Z:)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="vekpm run --timeout, in seconds")
    args = parser.parse_args()
    count = int(os.environ.get("VEKPM_FLIP_FILES",
                               "24" if args.emulator.strip() else "200"))
    jobs = int(os.environ.get("VEKPM_FLIP_JOBS", "2"))
    seed = int(os.environ.get("VEKPM_FLIP_SEED", "25"))
    emulator = shlex.split(args.emulator)
    with open(args.library, "rb") as library:
        data = library.read()
    rng = random.Random(seed)
    extension = os.path.splitext(args.library)[1]
    outcomes = collections.Counter()
    crashes = collections.Counter()
    failures = []
    with tempfile.TemporaryDirectory(prefix="vekpm-flip-") as folder:
        paths = []
        for index in range(count):
            path = os.path.join(folder, "flip-%05d%s" % (index, extension))
            with open(path, "wb") as out:
                out.write(flipped(data, rng))
            paths.append(path)

        def one(path):
            results = []
            target = args.drive + path
            for command in (["describe", target],
                            ["describe", "--strict", target],
                            ["run", target, "--timeout", "%g" % args.timeout]):
                label = " ".join(word for word in command if word != target)
                results.append((label.split(" --timeout")[0], check(
                    emulator + [args.vekpm] + command, args.timeout + 50)))
            return path, results

        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for path, results in pool.map(one, paths):
                for command, (status, last) in results:
                    outcomes[(command, status)] += 1
                    if status is None or not 0 <= status <= 3:
                        failures.append("%s %s: status %s: %s" % (
                            command, os.path.basename(path), status, last))
                    elif "the process playing it" in last:
                        crashes[last.split("the process playing it ", 1)[1]
                                .split(" (")[0].split(", after")[0]] += 1
    print("%d byte-flipped copies of %s (seed %d)" % (
        count, os.path.basename(args.library), seed))
    for (command, status), number in sorted(outcomes.items(),
                                            key=lambda item: str(item[0])):
        print("  %-17s exit %s: %d" % (command, status, number))
    for how, number in crashes.most_common():
        print("  run: the child %s: %d" % (how, number))
    for failure in failures:
        print("FAILED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
