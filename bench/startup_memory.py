#!/usr/bin/python3
"""Start-up to first paint and idle memory of the program against a minimal WebKitGTK window.

Run inside an X server whose root window is white, e.g. through run-startup-memory.sh. For each
program and run: the time from start until the page's dark text first shows on the screen, and the
proportional set size (PSS) of the program and every process it started, ten seconds after start.
Prints the medians and the ratios program / minimal window; asserts nothing.
"""
import argparse
import os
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


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


def measure(command):
    home = tempfile.mkdtemp(prefix="tarnell-bench-")
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
                       XDG_CACHE_HOME=f"{home}/cache")
    if screen_has_text():
        sys.exit("the screen is not blank before the start; is another window open?")
    started = time.monotonic()
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        memory = pss_kib(descendants(process.pid))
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
        subprocess.run(["rm", "-rf", home], check=False)
    # Let the screen go blank again before the next start.
    deadline = time.monotonic() + 10
    while screen_has_text() and time.monotonic() < deadline:
        time.sleep(0.1)
    return painted, memory


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("minimal")
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()

    results = {"tarnell": ([], []), "minimal": ([], [])}
    for run in range(arguments.runs):
        # Alternate the order so neither always starts on a warmer cache.
        order = [("tarnell", arguments.program), ("minimal", arguments.minimal)]
        for name, path in order if run % 2 == 0 else reversed(order):
            painted, memory = measure([path])
            results[name][0].append(painted)
            results[name][1].append(memory)
            print(f"run {run + 1} {name:8} first paint {painted * 1000:7.0f} ms   PSS at {SETTLE_SECONDS:.0f} s {memory / 1024:7.1f} MiB",
                  flush=True)

    paint = {name: statistics.median(values[0]) for name, values in results.items()}
    memory = {name: statistics.median(values[1]) for name, values in results.items()}
    print()
    print(f"median first paint: tarnell {paint['tarnell'] * 1000:.0f} ms, minimal window {paint['minimal'] * 1000:.0f} ms, "
          f"ratio {paint['tarnell'] / paint['minimal']:.2f}")
    print(f"median PSS after {SETTLE_SECONDS:.0f} s: tarnell {memory['tarnell'] / 1024:.1f} MiB, "
          f"minimal window {memory['minimal'] / 1024:.1f} MiB, ratio {memory['tarnell'] / memory['minimal']:.2f}")


if __name__ == "__main__":
    main()
