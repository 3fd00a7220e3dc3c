#!/usr/bin/python3
"""Start-up to first paint and idle memory of the program against two bare WebKitGTK windows.

Run inside an X server whose root window is white, e.g. through run-startup-memory.sh. The three
subjects: the program; a bare window whose web context is made as the program's is (ephemeral,
web process sandboxed); a plain bare window (WebKitGTK's defaults). For each subject and run: the
time from start until the page's dark text first shows on the screen, and the proportional (PSS)
and unique (USS) set sizes of the subject and every process it started, ten seconds after start.
The start-up timelines the program logs and the bare window prints (display, window, page
committed, first paint, page loaded, in ms after the process started) are shown beside. With --baseline, an earlier
build of the program is measured the same way as a fourth subject. Prints every run, the medians
with their spread, and the ratios of the program to each bare window; asserts nothing.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

SETTLE_SECONDS = 10.0
PAINT_TIMEOUT_SECONDS = 30.0
DARK_PIXELS = 50  # the heading alone has thousands; a blank window has none
GOALS = {"paint": 1.15, "pss": 1.3}  # the program against the bare window with its settings
TIMELINE = re.compile(r"Start-up in ms after the process started: (.*)$")


def screen_has_text():
    """True once the screen shows dark pixels (the page's text) on the white root and light page."""
    raw = subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True).stdout
    header = numpy.frombuffer(raw[:100], dtype=">u4")
    header_size, width, height = int(header[0]), int(header[4]), int(header[5])
    bits_per_pixel, bytes_per_line, colors = int(header[11]), int(header[12]), int(header[19])
    if bits_per_pixel not in (24, 32):
        sys.exit(f"expected a 24- or 32-bit screen, got {bits_per_pixel} bits per pixel")
    depth = bits_per_pixel // 8
    start = header_size + colors * 12
    pixels = numpy.frombuffer(raw[start:start + bytes_per_line * height], dtype=numpy.uint8)
    pixels = pixels.reshape(height, bytes_per_line)[:, : width * depth].reshape(height, width, depth)[:, :, :3]
    return int(numpy.count_nonzero((pixels < 0x60).all(axis=2))) >= DARK_PIXELS


def descendants(root):
    """The process and every process below it: the web and network processes, the sandbox's
    bubblewrap and D-Bus proxies."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def memory_kib(pids):
    """Summed PSS and USS (private clean + private dirty) of the processes, in KiB."""
    pss = uss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    key, _, value = line.partition(":")
                    if key == "Pss":
                        pss += int(value.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        uss += int(value.split()[0])
        except OSError:
            continue
    return pss, uss


def timeline_of(log_path):
    """The program's own start-up steps (ms after its start), from its log line, if it wrote one."""
    try:
        with open(log_path, errors="replace") as log:
            for line in log:
                found = TIMELINE.search(line.rstrip())
                if found:
                    steps = {}
                    for part in found.group(1).split(", "):
                        name, _, value = part.rpartition(" ")
                        steps[name] = int(value)
                    return steps
    except OSError:
        pass
    return {}


def measure(command):
    home = tempfile.mkdtemp(prefix="tarnell-bench-")
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
                       XDG_CACHE_HOME=f"{home}/cache")
    if screen_has_text():
        sys.exit("the screen is not blank before the start; is another window open?")
    log_path = f"{home}/stderr.log"
    with open(log_path, "w") as log:
        started = time.monotonic()
        process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=log)
    painted = None
    try:
        while time.monotonic() - started < PAINT_TIMEOUT_SECONDS:
            if screen_has_text():
                painted = time.monotonic() - started
                break
            if process.poll() is not None:
                sys.exit(f"{command[0]} ended with {process.returncode} before it painted")
            # Screenshots cost CPU; a short pause keeps the probe from slowing what it measures.
            time.sleep(0.02)
        if painted is None:
            sys.exit(f"{command[0]} painted nothing within {PAINT_TIMEOUT_SECONDS} s")
        time.sleep(max(0.0, started + SETTLE_SECONDS - time.monotonic()))
        measured = descendants(process.pid)
        pss, uss = memory_kib(measured)
    finally:
        tree = descendants(process.pid)
        for pid in reversed(tree):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            for pid in tree:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.wait()
        timeline = timeline_of(log_path)
        subprocess.run(["rm", "-rf", home], check=False)
    # Let the screen go blank again before the next start.
    deadline = time.monotonic() + 10
    while screen_has_text() and time.monotonic() < deadline:
        time.sleep(0.1)
    return {"paint": painted * 1000, "pss": pss / 1024, "uss": uss / 1024, "processes": len(measured), "timeline": timeline}


def spread(values, unit):
    """Median, and the lowest and highest value, of a list."""
    return f"{statistics.median(values):7.1f} {unit} (min {min(values):.1f}, max {max(values):.1f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("minimal")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline", help="an earlier build of the program, measured beside it")
    arguments = parser.parse_args()

    subjects = [
        ("tarnell", [arguments.program]),
        ("bare-like", [arguments.minimal, "--like-program"]),
        ("bare-plain", [arguments.minimal]),
    ]
    if arguments.baseline:
        subjects.append(("baseline", [arguments.baseline]))
    results = {name: [] for name, _ in subjects}
    for run in range(arguments.runs):
        # Rotate the order so no subject always starts on the warmest cache.
        for name, command in subjects[run % len(subjects):] + subjects[: run % len(subjects)]:
            result = measure(command)
            results[name].append(result)
            print(f"run {run + 1} {name:10} first paint {result['paint']:7.0f} ms   at {SETTLE_SECONDS:.0f} s: "
                  f"PSS {result['pss']:6.1f} MiB  USS {result['uss']:6.1f} MiB  ({result['processes']} processes)",
                  flush=True)
            if result["timeline"]:
                print("      own timeline (ms after start): "
                      + ", ".join(f"{step} {at}" for step, at in result["timeline"].items()), flush=True)

    print(f"\nover {arguments.runs} runs: median (lowest, highest)")
    for name, _ in subjects:
        runs = results[name]
        print(f"{name:10} first paint {spread([r['paint'] for r in runs], 'ms')}")
        print(f"{'':10} PSS         {spread([r['pss'] for r in runs], 'MiB')}")
        print(f"{'':10} USS         {spread([r['uss'] for r in runs], 'MiB')}")
    print("\nown timelines, median ms after start (lowest, highest)")
    for name, _ in subjects:
        steps = {}
        for run in results[name]:
            for step, at in run["timeline"].items():
                steps.setdefault(step, []).append(at)
        if steps:
            print(f"{name:10} " + ", ".join(f"{step} {statistics.median(v):.0f} ({min(v)}, {max(v)})" for step, v in steps.items()))

    programs = [name for name in ("tarnell", "baseline") if name in results]

    for program in programs:
        print(f"\nratios of the medians, {program} / bare window (each run's own ratio: lowest, highest)")
        for bare, label in (("bare-like", "same sandbox and ephemeral settings"), ("bare-plain", "plain")):
            for key, name in (("paint", "first paint"), ("pss", "PSS"), ("uss", "USS")):
                mine = [r[key] for r in results[program]]
                theirs = [r[key] for r in results[bare]]
                paired = [a / b for a, b in zip(mine, theirs)]
                goal = f"   goal <= {GOALS[key]:.2f}" if bare == "bare-like" and key in GOALS else ""
                print(f"  {name:11} vs {label:36} {statistics.median(mine) / statistics.median(theirs):5.2f}"
                      f"  ({min(paired):.2f}, {max(paired):.2f}){goal}")


if __name__ == "__main__":
    main()
