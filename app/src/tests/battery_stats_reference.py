#!/usr/bin/env python3
"""Session statistics of a samples file, written on its own from the rules of the statistics,
so the program's figures can be checked against an independent computation.

Usage: battery_stats_reference.py SAMPLES.jsonl…  -> prints one {"duration_s":…,"left":{…},"right":{…}}
per file, in a JSON array.
Lines that are blank or do not hold a JSON object are passed over.
"""
import json
import sys

KNOWN_KEYS = ("soc", "voltage_mv", "current_ma", "temp_cdeg", "chg_status")
BIT_PHASES = ["full", "trickle", "constant_current", "constant_voltage", "recharge", "paused_die_temp", "supplement"]


def phase_of(status, vbus):
    if not (status & 1) and vbus is True:
        return "no_battery"
    for bit in range(1, 8):
        if status & (1 << bit):
            return BIT_PHASES[bit - 1]
    return "idle"


def value_range(values):
    if not values:
        return {"min": None, "max": None, "avg": None}
    total = 0.0
    for value in values:
        total += value
    return {"min": float(min(values)), "max": float(max(values)), "avg": total / len(values)}


def half_stats(samples, side):
    halves = [sample.get(side) or {} for sample in samples]
    known = [any(half.get(key) is not None for key in KNOWN_KEYS) for half in halves]
    times = [sample.get("t", 0) for sample in samples]

    known_times = [times[i] for i in range(len(samples)) if known[i]]
    if known_times and known_times[-1] >= known_times[0]:
        duration = (known_times[-1] - known_times[0]) / 1000.0
    else:
        duration = 0.0

    socs = [(times[i], halves[i]["soc"]) for i in range(len(samples)) if known[i] and halves[i].get("soc") is not None]
    voltage = [halves[i]["voltage_mv"] for i in range(len(samples)) if known[i] and halves[i].get("voltage_mv") is not None]
    current = [halves[i]["current_ma"] for i in range(len(samples)) if known[i] and halves[i].get("current_ma") is not None]
    temp = [halves[i]["temp_cdeg"] for i in range(len(samples)) if known[i] and halves[i].get("temp_cdeg") is not None]

    charged = 0.0
    discharged = 0.0
    for i in range(1, len(samples)):
        a_half, b_half = halves[i - 1], halves[i]
        if not (known[i - 1] and known[i]):
            continue
        if a_half.get("current_ma") is None or b_half.get("current_ma") is None:
            continue
        a, b = float(a_half["current_ma"]), float(b_half["current_ma"])
        h = (float(times[i]) - float(times[i - 1])) / 3600000.0
        if not h > 0:
            continue
        if a >= 0 and b >= 0:
            charged += (a + b) * 0.5 * h
        elif a <= 0 and b <= 0:
            discharged += (a + b) * -0.5 * h
        else:
            f = a / (a - b)
            for area in (a * 0.5 * h * f, (1 - f) * b * 0.5 * h):
                if area > 0:
                    charged += area
                else:
                    discharged += -area

    phases = {}
    for i in range(len(samples) - 1):
        half = halves[i]
        if not known[i] or half.get("chg_status") is None:
            continue
        seconds = (float(times[i + 1]) - float(times[i])) / 1000.0
        if seconds > 0:
            name = phase_of(half["chg_status"], half.get("vbus"))
            phases[name] = phases.get(name, 0.0) + seconds

    first_soc = last_soc = delta = rate = None
    if socs:
        first_soc, last_soc = socs[0][1], socs[-1][1]
        delta = last_soc - first_soc
        hours = (float(socs[-1][0]) - float(socs[0][0])) / 3600000.0
        if hours > 0:
            rate = delta / hours

    current_range = value_range(current)
    moved = charged + discharged
    if moved > 0 and min(charged, discharged) / moved >= 0.2:
        session_class = "mixed"
    elif current:
        avg = current_range["avg"]
        session_class = "charge" if avg > 5 else "discharge" if avg < -5 else "idle"
    elif socs:
        session_class = "charge" if delta > 0 else "discharge" if delta < 0 else "idle"
    else:
        session_class = "idle"
    runtime = -100.0 / rate if session_class == "discharge" and rate is not None and rate < 0 else None

    return {
        "duration_s": duration,
        "first_soc": first_soc,
        "last_soc": last_soc,
        "soc_delta": delta,
        "soc_rate_per_h": rate,
        "voltage": value_range(voltage),
        "current": current_range,
        "temp": value_range(temp),
        "mah_charged": charged,
        "mah_discharged": discharged,
        "phase_seconds": [{"phase": name, "seconds": seconds} for name, seconds in phases.items()],
        "projected_runtime_h": runtime,
        "unknown_samples": sum(1 for flag in known if not flag),
        "sample_count": len(samples),
        "class": session_class,
    }


def session_stats(path):
    samples = []
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            if not line.strip():
                continue
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict):
                samples.append(value)
    duration = 0.0
    if samples:
        duration = max(0.0, (float(samples[-1].get("t", 0)) - float(samples[0].get("t", 0))) / 1000.0)
    return {"duration_s": duration, "left": half_stats(samples, "left"), "right": half_stats(samples, "right")}


def main():
    json.dump([session_stats(path) for path in sys.argv[1:]], sys.stdout, allow_nan=False)


if __name__ == "__main__":
    main()
