#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""vekpm on records of the trace layer.

  vekpm_records.py examples VEKPM LAYER MODULE WORK SCRIPT...
      Runs each SCRIPT through the layer, then checks that `vekpm show` of
      the record lists the same calls and callbacks, with the same numbers,
      as the trace `vekpm run` printed, and that `vekpm script` of the record
      replays on the module with every expectation held.
  vekpm_records.py threads VEKPM LAYER MODULE WORK TRACE_TESTS
      Records a multi-threaded run (a test of TRACE_TESTS), replays it with
      `vekpm script` and `vekpm run` through the layer, and checks that the
      replay leaves every device as the run did.
  vekpm_records.py timeline VEKPM LAYER MODULE WORK SCRIPT
      Draws SCRIPT's timeline, from the script and from its record; checks
      the SVG parses, holds one series per device with the right states, and
      renders to PNG with rsvg-convert.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

CALL = re.compile(r"([A-Za-z]+)\(([^()]*(?:\([^()]*\)[^()]*)*)\)")


def run(args, env=None, expect=0):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != expect:
        sys.exit("%s: exit %d\n%s%s" % (" ".join(args), done.returncode,
                                        done.stdout, done.stderr))
    return done.stdout


def traced_env(module, record):
    env = dict(os.environ)
    env["VEK_TRACE_MODULE"] = module
    env["VEK_TRACE_FILE"] = record
    return env


def record_lines(record):
    """The record's events as JSON Lines, decoded from its binary form."""
    return run([os.environ["VEK_TRACE_DECODE"], record]).splitlines()


def operations(text):
    """Each call or callback of a trace: its operation and its numbers."""
    found = []
    for line in text.splitlines():
        # Expectations and provider settings are the script's, not calls.
        if re.match(r"^\s*\d+\s+(expect|provider [\w-]+:) ", line):
            continue
        # The tool's names of ids in parentheses, "256 (late)", are not
        # numbers of the call.
        line = re.sub(r" \([A-Za-z_][\w-]*\)", "", line)
        for match in CALL.finditer(line):
            op, args = match.group(1), match.group(2)
            numbers = re.findall(r"-?\d+", re.sub(r"#\d+", "", args))
            found.append((op, tuple(numbers)))
    return found


def examples(vekpm, layer, module, work, scripts):
    for script in scripts:
        name = os.path.splitext(os.path.basename(script))[0]
        record = os.path.join(work, name + ".jsonl")
        played = run([vekpm, "run", layer, script],
                     env=traced_env(module, record))
        shown = run([vekpm, "show", record])
        ran, read = operations(played), operations(shown)
        if ran != read:
            for i, (a, b) in enumerate(zip(ran, read)):
                if a != b:
                    sys.exit("%s: event %d: run traced %s, show printed %s"
                             % (name, i, a, b))
            sys.exit("%s: run traced %d events, show printed %d"
                     % (name, len(ran), len(read)))
        for line in record_lines(record):
            json.loads(line)
        replay = os.path.join(work, name + ".replay.vpm")
        with open(replay, "w") as out:
            out.write(run([vekpm, "script", record]))
        replayed = run([vekpm, "run", module, replay])
        if "played to the end" not in replayed:
            sys.exit("%s: the replay did not play to the end\n%s"
                     % (name, replayed))
        print("%s: %d events alike, replayed" % (name, len(ran)))


def state_left(shown):
    return shown[shown.index("vekpm: the state the record leaves"):]


def threads(vekpm, layer, module, work, trace_tests):
    env = dict(os.environ)
    record = os.path.join(work, "threads.jsonl")
    env["VEK_TRACE_TEST_RECORD"] = record
    run([trace_tests, "--gtest_filter="
         "TraceRecord.KeepsTheEventsOfEachDeviceInOrderUnderManyThreads"],
        env=env)
    threads_seen = {json.loads(line)["thread"]
                    for line in record_lines(record)}
    if len(threads_seen) < 2:
        sys.exit("the record names %d thread" % len(threads_seen))
    replay = os.path.join(work, "threads.replay.vpm")
    with open(replay, "w") as out:
        out.write(run([vekpm, "script", record]))
    again = os.path.join(work, "threads.replay.jsonl")
    played = run([vekpm, "run", layer, replay], env=traced_env(module, again))
    if "played to the end" not in played:
        sys.exit("the replay did not play to the end\n" + played)
    before = state_left(run([vekpm, "show", record]))
    after = state_left(run([vekpm, "show", again]))
    if before != after:
        sys.exit("the replay left\n%s\nthe run left\n%s" % (after, before))
    print("%d threads replayed to the same states" % len(threads_seen))


def timeline(vekpm, layer, module, work, script):
    record = os.path.join(work, "timeline.jsonl")
    run([vekpm, "run", layer, script], env=traced_env(module, record))
    drawings = {
        "record": [vekpm, "timeline", record],
        "script": [vekpm, "timeline", script, "--lib", module],
    }
    expected = None
    for kind, command in drawings.items():
        svg = os.path.join(work, "timeline-%s.svg" % kind)
        run(command + ["--out", svg])
        root = ET.parse(svg).getroot()
        series = {}
        for group in root.iter("{http://www.w3.org/2000/svg}g"):
            if group.get("class") == "device":
                line = group.find("{http://www.w3.org/2000/svg}polyline")
                series[group.get("data-device")] = line.get("data-states")
        if not series:
            sys.exit("%s: no device series in %s" % (kind, svg))
        if expected is None:
            expected = series
        elif series != expected:
            sys.exit("the script drew %s, its record %s" % (series, expected))
        marks = [g.get("class") for g in root.iter(
            "{http://www.w3.org/2000/svg}g") if "mark" in (g.get("class") or "")]
        if "mark system" not in marks or "mark attach" not in marks:
            sys.exit("%s: marks %s" % (kind, marks))
        png = svg[:-4] + ".png"
        run(["rsvg-convert", "-o", png, svg])
        with open(png, "rb") as picture:
            if picture.read(8) != b"\x89PNG\r\n\x1a\n":
                sys.exit("rsvg-convert made no PNG of " + svg)
    return expected


def main():
    mode, vekpm, layer, module, work = sys.argv[1:6]
    # The layer creates each record new: start from an empty folder, and
    # leave nothing behind.
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        if mode == "examples":
            examples(vekpm, layer, module, work, sys.argv[6:])
        elif mode == "threads":
            threads(vekpm, layer, module, work, sys.argv[6])
        else:
            print(timeline(vekpm, layer, module, work, sys.argv[6]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
