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
  vekpm_records.py roundtrip VEKPM LAYER MODULE WORK HOST_TESTS TRACE_TESTS
      Records each test of HOST_TESTS (the traced host tests) on its own and
      the multi-threaded run of TRACE_TESTS, then for each record replays
      `vekpm script` of it
      with `vekpm run` through the layer, and checks that the replay's
      record makes the same calls with the same arguments, results and
      callbacks, in the same order on each thread.
  vekpm_records.py timeline VEKPM LAYER MODULE WORK SCRIPT
      (as above)
  vekpm_records.py binary VEKPM LAYER MODULE WORK SCRIPT
      Records SCRIPT through the layer, then cuts the binary record at bytes
      inside its header, inside events and on an event's edge, and checks
      that `vekpm show` reads every whole event before the cut and warns
      once where it ends, from a file and from standard input; then adds a
      lost event to the record and checks that show, script, export and
      timeline say it.
  vekpm_records.py views VEKPM LAYER MODULE WORK SCRIPT...
      Draws the timeline and the Trace Event export of each SCRIPT, of a
      1,000-call record and of a 32,000-event record on two threads, and
      checks them: no text overlaps another text or a mark, dense stretches
      are bands, and the export keeps the format's rules (every event's
      fields, complete events nested per thread, callbacks inside calls).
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
# The vekpm under test, whose export reads binary records.
VEKPM = "vekpm"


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
    """The record's events as JSON Lines: as `vekpm export` writes those of
    the layer's binary form, or as they stand in a record written as text."""
    with open(record, "rb") as data:
        head = data.read(1)
    if head == b"{":
        with open(record) as text:
            return text.read().splitlines()
    return run([VEKPM, "export", record]).splitlines()


def same_lists(name, what, first, second, first_did, second_did):
    """Exits naming the first item where two lists differ."""
    if first == second:
        return
    for i, (a, b) in enumerate(zip(first, second)):
        if a != b:
            sys.exit("%s: %s %d: %s\n  %s\n%s\n  %s"
                     % (name, what, i, first_did, a, second_did, b))
    sys.exit("%s: %s %d, %s %d" % (name, first_did, len(first), second_did,
                                   len(second)))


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
        record = os.path.join(work, name + ".vektrace")
        played = run([vekpm, "run", layer, script],
                     env=traced_env(module, record))
        shown = run([vekpm, "show", record])
        ran, read = operations(played), operations(shown)
        same_lists(name, "event", ran, read, "run traced", "show printed")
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


def record_threads(trace_tests, record):
    """Records a test of TRACE_TESTS where many threads call at once."""
    env = dict(os.environ)
    env["VEK_TRACE_TEST_RECORD"] = record
    run([trace_tests, "--gtest_filter="
         "TraceRecord.KeepsTheEventsOfEachDeviceInOrderUnderManyThreads"],
        env=env)


def threads(vekpm, layer, module, work, trace_tests):
    record = os.path.join(work, "threads.vektrace")
    record_threads(trace_tests, record)
    threads_seen = {json.loads(line)["thread"]
                    for line in record_lines(record)}
    if len(threads_seen) < 2:
        sys.exit("the record names %d thread" % len(threads_seen))
    replay = os.path.join(work, "threads.replay.vpm")
    with open(replay, "w") as out:
        out.write(run([vekpm, "script", record]))
    again = os.path.join(work, "threads.replay.vektrace")
    played = run([vekpm, "run", layer, replay], env=traced_env(module, again))
    if "played to the end" not in played:
        sys.exit("the replay did not play to the end\n" + played)
    before = state_left(run([vekpm, "show", record]))
    after = state_left(run([vekpm, "show", again]))
    if before != after:
        sys.exit("the replay left\n%s\nthe run left\n%s" % (after, before))
    print("%d threads replayed to the same states" % len(threads_seen))


def timeline(vekpm, layer, module, work, script):
    record = os.path.join(work, "timeline.vektrace")
    run([vekpm, "run", layer, script], env=traced_env(module, record))
    drawings = {
        # Both on the calls axis: a column of the drawing then holds the
        # same changes in either, whatever the calls' timing.
        "record": [vekpm, "timeline", record, "--axis", "calls"],
        "script": [vekpm, "timeline", script, "--lib", module,
                   "--axis", "calls"],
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


def read_record(path):
    return [json.loads(line) for line in record_lines(path) if line.strip()]


def signature(events, index, by_seq, children):
    """A call or callback with what it was given, what it answered and what
    happened inside it; names the layer numbers by first use (callbacks,
    exceptions of the host's own types) are left out."""
    event = events[index]
    args = dict(event.get("args", {}))
    if "callback" in args and args["callback"] is not None:
        args["callback"] = "callback"
    result = by_seq.get(("result", event["seq"]))
    answer = None
    if result is not None:
        answer = tuple((key, json.dumps(result[key], sort_keys=True))
                       for key in ("statusValue", "id", "state", "count",
                                   "instance", "destroyed") if key in result)
        if "threw" in result:
            answer += (("threw", True),)
    nested = tuple(signature(events, child, by_seq, children)
                   for child in children.get(event["seq"], []))
    return (event["kind"], event["op"], event.get("view"),
            json.dumps(args, sort_keys=True),
            json.dumps(event.get("device"), sort_keys=True), answer, nested)


def calls_by_thread(path):
    events = read_record(path)
    by_seq, children = {}, {}
    for i, event in enumerate(events):
        if event["kind"] == "result":
            by_seq[("result", event["of"])] = event
        elif event["kind"] in ("call", "callback") and "parent" in event:
            children.setdefault(event["parent"], []).append(i)
    threads = {}
    for i, event in enumerate(events):
        if event["kind"] in ("call", "callback") and event["depth"] == 0:
            threads.setdefault(event.get("thread", 1), []).append(
                signature(events, i, by_seq, children))
    return threads


def is_subsequence(part, whole):
    found = iter(whole)
    return all(any(item == other for other in found) for item in part)


def replay_matches(vekpm, layer, module, work, record, name):
    replay = os.path.join(work, name + ".replay.vpm")
    with open(replay, "w") as out:
        out.write(run([vekpm, "script", record]))
    again = os.path.join(work, name + ".replay.vektrace")
    run([vekpm, "run", "--quiet", layer, replay],
        env=traced_env(module, again))
    before, after = calls_by_thread(record), calls_by_thread(again)
    replayed = [call for calls in after.values() for call in calls]
    if len(before) == 1:
        original = next(iter(before.values()))
        same_lists(name, "call", original, replayed, "recorded", "replayed")
    else:
        if sorted(map(repr, replayed)) != sorted(
                repr(call) for calls in before.values() for call in calls):
            sys.exit("%s: the replay made other calls" % name)
        for thread, calls in before.items():
            if not is_subsequence(calls, replayed):
                sys.exit("%s: thread %s's calls are replayed out of order"
                         % (name, thread))
    return sum(len(calls) for calls in before.values())


def roundtrip(vekpm, layer, module, work, host_tests, trace_tests):
    records = [os.path.join(work, "threads.vektrace")]
    record_threads(trace_tests, records[0])
    listed = run([host_tests, "--gtest_list_tests"])
    suite, tests = None, []
    for line in listed.splitlines():
        if not line.startswith(" "):
            suite = line.split()[0]
        else:
            tests.append(suite + line.split()[0])
    for test in tests:
        record = os.path.join(work, test.replace("/", "_") + ".vektrace")
        run([host_tests, "--gtest_filter=" + test],
            env=traced_env(module, record))
        # A test that never loads the layer (it reads the table) leaves none.
        if os.path.exists(record):
            records.append(record)
    for record in records:
        name = os.path.splitext(os.path.basename(record))[0]
        count = replay_matches(vekpm, layer, module, work, record, name)
        print("%s: %d calls replayed alike" % (name, count))


def long_script(path, calls):
    """A scenario of about `calls` host calls on two devices: requests,
    system states, a provider that sometimes throws."""
    lines = ["obtain cli client", "obtain prov provider", "obtain sys system",
             "provider drv", "attach prov 1 1 drv", "attach prov 1 2 drv",
             "register cli 1 1 0 as a", "register cli 1 2 0 as b"]
    made = len(lines)
    i = 0
    while made < calls:
        i += 1
        if i % 97 == 0:
            lines += ["provider drv throws change",
                      "set cli a %d" % -(i % 7 + 1), "expect threw",
                      "provider drv throws none"]
        elif i % 41 == 0:
            lines.append("system sys %d" % -(i % 3))
        elif i % 13 == 0:
            lines.append("get cli b")
        else:
            lines.append("set cli %s %d" % ("ab"[i % 2], -(i % 5)))
        made += 1
    lines += ["release cli", "release prov", "release sys"]
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def two_thread_record(path, events):
    """A record of `events` events made by two host threads taking turns,
    each call with the callback it causes, as the layer writes them."""
    out = open(path, "w")
    seq = [0]
    clock = [1000]

    def write(thread, **fields):
        line = {"kind": fields.pop("kind"), "seq": seq[0],
                "time_ns": clock[0], "thread": thread}
        line.update(fields)
        out.write(json.dumps(line) + "\n")
        seq[0] += 1
        clock[0] += 37 + (seq[0] * 7919) % 211
        return line["seq"]

    write(1, kind="start", tool="vekpowermanager-trace", version="1",
          library="layer", depth=0)
    calls = {}
    for thread in (1, 2):
        call = write(thread, kind="call", depth=0, op="MakeInstance",
                     args={"interface": "PWMC"})
        write(thread, kind="result", depth=0, of=call, op="MakeInstance",
              status="STATUS_OK", statusValue=0, instance="client#1")
        device = {"keyHigh": thread, "keyLow": 1}
        call = write(thread, kind="call", depth=0, op="RegisterWithState",
                     view="client#1", device=device,
                     args={"keyHigh": thread, "keyLow": 1, "state": 0,
                           "reserved1": 0, "reserved2": 0})
        write(thread, kind="result", depth=0, of=call, op="RegisterWithState",
              status="STATUS_OK", statusValue=0, id=255 + thread)
        calls[thread] = device
    n = 0
    while seq[0] < events - 2:
        n += 1
        thread = 1 + n % 2
        state = -(n % 4)
        call = write(thread, kind="call", depth=0, op="SetRequest",
                     view="client#1", device=calls[thread],
                     args={"clientId": 255 + thread, "state": state})
        told = write(thread, kind="callback", depth=1, parent=call,
                     op="OnStateChanged", provider="callback#%d" % thread,
                     device=calls[thread], args={"state": state})
        result = {}
        if n % 500 == 0:
            result["threw"] = {"type": "std::runtime_error", "what": "no"}
        write(thread, kind="result", depth=1, parent=call, of=told,
              op="OnStateChanged", **result)
        if not result:
            result = {"status": "STATUS_OK", "statusValue": 0}
        write(thread, kind="result", depth=0, of=call, op="SetRequest",
              **result)
    out.close()


SVG = "{http://www.w3.org/2000/svg}"
CHAR_WIDTH, FONT = 6.6, 11


def check_svg(path):
    """The texts' boxes, as the renderer estimates them, overlap neither
    each other nor a mark; returns the number of bands."""
    root = ET.parse(path).getroot()
    boxes = []
    for text in root.iter(SVG + "text"):
        x, y = float(text.get("x")), float(text.get("y"))
        boxes.append((x, y - FONT, x + CHAR_WIDTH * len(text.text or ""),
                      y + 3, "text " + (text.text or "")))
    for circle in root.iter(SVG + "circle"):
        cx, cy = float(circle.get("cx")), float(circle.get("cy"))
        boxes.append((cx - 4, cy - 4, cx + 4, cy + 4, "exception mark"))
    boxes.sort()
    # The picture's coordinates have one decimal: boxes that meet within
    # that do not overlap.
    slack = 0.1
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            if b[0] >= a[2] - slack:
                break
            if a[1] < b[3] - slack and b[1] < a[3] - slack and \
                    a[0] < b[2] - slack:
                if a[4].startswith("text") or b[4].startswith("text"):
                    sys.exit("%s: %r overlaps %r" % (path, a, b))
    bands = [g for g in root.iter(SVG + "g") if g.get("class") == "band"]
    return len(bands), len(boxes)


def check_chrome(path, record):
    """The export against the Trace Event Format's rules."""
    with open(path) as data:
        trace = json.load(data)
    events = trace["traceEvents"]
    complete = {}
    for event in events:
        for field in ("name", "ph", "pid", "tid"):
            if field not in event:
                sys.exit("%s: an event without %s: %s" % (path, field, event))
        if event["ph"] == "M":
            continue
        if not isinstance(event.get("ts"), (int, float)) or event["ts"] < 0:
            sys.exit("%s: no time: %s" % (path, event))
        if event["ph"] == "X":
            if not isinstance(event.get("dur"), (int, float)) or \
                    event["dur"] < 0:
                sys.exit("%s: no duration: %s" % (path, event))
            complete.setdefault((event["pid"], event["tid"]), []).append(event)
        elif event["ph"] == "i":
            if event.get("s") not in ("g", "p", "t"):
                sys.exit("%s: an instant without scope: %s" % (path, event))
        elif event["ph"] == "C":
            if not all(isinstance(v, (int, float))
                       for v in event["args"].values()):
                sys.exit("%s: a counter not numeric: %s" % (path, event))
        else:
            sys.exit("%s: phase %s" % (path, event["ph"]))
    slack = 1e-3
    for thread, spans in complete.items():
        spans.sort(key=lambda e: (e["ts"], -e["dur"]))
        open_spans = []
        for span in spans:
            while open_spans and span["ts"] >= \
                    open_spans[-1]["ts"] + open_spans[-1]["dur"] - slack and \
                    not (span["ts"] + span["dur"] <= open_spans[-1]["ts"] +
                         open_spans[-1]["dur"] + slack and
                         span["cat"] == "callback"):
                open_spans.pop()
            if open_spans:
                outer = open_spans[-1]
                if span["ts"] + span["dur"] > \
                        outer["ts"] + outer["dur"] + slack:
                    sys.exit("%s: thread %s: %s overlaps %s without nesting"
                             % (path, thread, span, outer))
            elif span["cat"] == "callback":
                sys.exit("%s: a callback outside any call: %s" % (path, span))
            open_spans.append(span)
    calls = sum(1 for line in record_lines(record) if line.strip() and
                json.loads(line)["kind"] in ("call", "callback"))
    exported = sum(len(spans) for spans in complete.values())
    if calls != exported:
        sys.exit("%s: %d calls and callbacks, %d complete events"
                 % (path, calls, exported))
    return len(events)


def views(vekpm, layer, module, work, scripts):
    records = []
    for script in scripts:
        name = os.path.splitext(os.path.basename(script))[0]
        record = os.path.join(work, name + ".vektrace")
        run([vekpm, "run", "--quiet", layer, script],
            env=traced_env(module, record))
        records.append(record)
    script = os.path.join(work, "thousand-calls.vpm")
    long_script(script, 1000)
    record = os.path.join(work, "thousand-calls.vektrace")
    run([vekpm, "run", "--quiet", layer, script],
        env=traced_env(module, record))
    records.append(record)
    record = os.path.join(work, "two-threads.jsonl")
    two_thread_record(record, 32000)
    records.append(record)
    for record in records:
        base = os.path.splitext(record)[0]
        for axis in ("time", "calls"):
            svg = "%s.%s.svg" % (base, axis)
            run([vekpm, "timeline", record, "--axis", axis, "--out", svg])
            bands, placed = check_svg(svg)
            run(["rsvg-convert", "-o", svg[:-4] + ".png", svg])
        if record.endswith("two-threads.jsonl") and bands == 0:
            sys.exit("%s: 32,000 events drawn without a band" % svg)
        if placed > 4000:
            sys.exit("%s: %d texts and marks: too dense" % (svg, placed))
        chrome = base + ".trace.json"
        run([vekpm, "export", record, "--format", "chrome", "--out", chrome])
        exported = check_chrome(chrome, record)
        lines = run([vekpm, "export", record])
        if [json.loads(line)["seq"] for line in lines.splitlines()] != \
                [json.loads(line)["seq"] for line in record_lines(record)
                 if line.strip()]:
            sys.exit("%s: export does not keep the record's events" % record)
        print("%s: %d bands, %d texts and marks, %d trace events"
              % (os.path.basename(record), bands, placed, exported))


BLOCK, HEADER = 16384, 64
KIND_CALL, KIND_LOST = 3, 6


def number(data, at):
    """A number of the record's 7-bit groups at `at`, and where it ends."""
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def record_events(whole):
    """(start, end, kind) of each event in the record's blocks, in the
    order of the file, the blocks' clock events aside."""
    found = []
    for base in range(0, len(whole), BLOCK):
        at, end = base + (HEADER if base == 0 else 0), min(base + BLOCK,
                                                         len(whole))
        if at >= end or whole[at] == 0:
            continue
        _, at = number(whole, at + 1)  # the clock event: thread, round,
        _, at = number(whole, at)      # the events before, ticks and
        _, at = number(whole, at)      # nanoseconds
        at += 16
        while at < end and whole[at] != 0:
            start, kind, fields = at, whole[at] >> 4, whole[at + 1]
            at += 2
            # Each field: its bytes, or the count of its numbers.
            for bit, numbers, size in ((1, 1, 0), (32, 2, 0), (64, 0, 8),
                                       (2, 0, 2), (8, 1, 0), (16, 1, 0)):
                if fields & bit:
                    at += size
                    for _ in range(numbers):
                        _, at = number(whole, at)
            if fields & 128:
                count, at = whole[at], at + 1
                for _ in range(count):
                    size, at = number(whole, at + 1)
                    at += size
            # Its time: 4 bytes, or those and 8 more.
            far = whole[at:at + 4] == b"\xff\xff\xff\xff"
            at += 12 if far else 4
            if fields & 4:  # a callback's end in place
                at += 5
            found.append((start, at, kind))
    return found


def event_lines(shown):
    """The lines of `vekpm show` about events, without the closing state."""
    return shown[:shown.index("vekpm: the state the record leaves")] \
        .splitlines()


def binary(vekpm, layer, module, work, script):
    record = os.path.join(work, "whole.vektrace")
    run([vekpm, "run", "--quiet", layer, script],
        env=traced_env(module, record))
    with open(record, "rb") as data:
        whole = data.read()
    done = subprocess.run([vekpm, "show", record], capture_output=True,
                          text=True)
    if done.returncode != 0 or done.stderr:
        sys.exit("show of the whole record: exit %d\n%s"
                 % (done.returncode, done.stderr))
    full = event_lines(done.stdout)
    # A record of one thread's window: its events follow each other in
    # the first block after the header's.
    used = record_events(whole)
    if any(start // BLOCK != 1 for start, _, _ in used):
        sys.exit("%s: not one block of events" % record)
    first = [event for event in used if event[2] == KIND_CALL][0]
    last, middle = used[-1], used[len(used) // 2]
    # Where to cut, and where the event it cuts starts (None: after a
    # whole event).
    cuts = [(first[0] + 1, first[0]), (middle[0] + 2, middle[0]),
            (last[1] - 1, last[0]), (middle[0], None), (last[1], None)]
    for at, inside in cuts:
        cut = os.path.join(work, "cut-%d.vektrace" % at)
        with open(cut, "wb") as out:
            out.write(whole[:at])
        done = subprocess.run([vekpm, "show", cut], capture_output=True,
                              text=True)
        if done.returncode != 0:
            sys.exit("%s: exit %d\n%s" % (cut, done.returncode, done.stderr))
        warned = done.stderr.splitlines()
        said = "%s: the record ends inside an event (at byte %s); read the " \
            % (cut, inside)
        if (inside is not None) != (len(warned) == 1 and warned[0].startswith(
                "vekpm: " + said)) or len(warned) > 1:
            sys.exit("%s: warned %r" % (cut, done.stderr))
        shown = event_lines(done.stdout)
        # Each whole event before the cut, as the whole record shows it; a
        # call whose result is cut away shows without it.
        kept = shown[:max(0, len(shown) - 2)]
        if kept != full[:len(kept)] or \
                (at > last[0] and len(shown) != len(full)):
            sys.exit("%s: showed\n%s\nof\n%s" % (cut, "\n".join(shown),
                                                  "\n".join(full)))
        print("cut at byte %d: %d of %d lines" % (at, len(shown), len(full)))
    # Standard input takes the binary form too.
    at = middle[0] + 2
    done = subprocess.run([vekpm, "show", "-"], input=whole[:at],
                          capture_output=True)
    if done.returncode != 0 or event_lines(done.stdout.decode()) != \
            event_lines(run([vekpm, "show", os.path.join(
                work, "cut-%d.vektrace" % at)])) or \
            not done.stderr.decode().startswith(
                "vekpm: (standard input): the record ends inside an event"):
        sys.exit("show - of a cut record: exit %d\n%s"
                 % (done.returncode, done.stderr.decode()))
    # Cut before any whole event: no record.
    for at in (30, used[0][0] + 1):
        cut = os.path.join(work, "none-%d.vektrace" % at)
        with open(cut, "wb") as out:
            out.write(whole[:at])
        run([vekpm, "show", cut], expect=3)
    # A lost event after the last one, as the layer writes it when there is
    # room again: a tick later, the count of 7 in its key's low half.
    seq = len(run([vekpm, "export", record]).splitlines())
    lost = bytes([KIND_LOST << 4, 32, 0, 14, 1, 0, 0, 0, 0])
    record = os.path.join(work, "lost.vektrace")
    with open(record, "wb") as out:
        out.write(whole[:last[1]] + lost + whole[last[1] + len(lost):])
    said = "7 events were not recorded"
    checks = [(["show"], "!! " + said + "\n"),
              (["script"], "\n# " + said + " here\n"),
              (["export"], '"kind":"lost","seq":%d,' % seq),
              (["export", "--format", "chrome"], '"name":"%s"' % said)]
    for command, expected in checks:
        text = run([vekpm] + command[:1] + [record] + command[1:])
        if expected not in text:
            sys.exit("%s: no %r in\n%s" % (" ".join(command), expected, text))
    svg = os.path.join(work, "lost.svg")
    run([vekpm, "timeline", record, "--out", svg])
    root = ET.parse(svg).getroot()
    if not [g for g in root.iter(SVG + "g") if g.get("class") == "mark lost"]:
        sys.exit("%s: no mark where events were lost" % svg)
    print("a lost event said by show, script, export and timeline")


def main():
    global VEKPM
    mode, vekpm, layer, module, work = sys.argv[1:6]
    VEKPM = vekpm
    # The layer creates each record new: start from an empty folder, and
    # leave nothing behind.
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        if mode == "examples":
            examples(vekpm, layer, module, work, sys.argv[6:])
        elif mode == "threads":
            threads(vekpm, layer, module, work, sys.argv[6])
        elif mode == "binary":
            binary(vekpm, layer, module, work, sys.argv[6])
        elif mode == "views":
            views(vekpm, layer, module, work, sys.argv[6:])
        elif mode == "roundtrip":
            roundtrip(vekpm, layer, module, work, sys.argv[6], sys.argv[7])
        else:
            print(timeline(vekpm, layer, module, work, sys.argv[6]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
