#!/usr/bin/env python3
"""One table of every benchmark's figures, each next to its baseline, and
two pictures: the road's latency distribution and the lock cycle rate
against the number of clients.

    summary.py RESULTS_DIR

RESULTS_DIR holds what scripts/bench wrote there: road-quiet.json,
road-loaded.json with their .cdf files, road-busy.json, proto.json, load.json, idle.json,
road-footprint.json, host.json, host-i2c.json, sizes.json.
A missing file leaves its rows out. The pictures (and their gnuplot data)
land in RESULTS_DIR; without gnuplot only the data does. Exits with status 1
when a file is there but cannot be read, so a broken output shows."""

import json
import os
import shutil
import subprocess
import sys

results = sys.argv[1] if len(sys.argv) > 1 else "."
broken = []
rows = []  # (group, item, value, baseline, ratio)
call_rows = []  # the same for the system calls, shown after the road


def load(name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return None
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as error:
        broken.append(f"{name}: {error}")
        return None


def us(value):
    return f"{value:.1f} us"


def ratio(value, base):
    return f"{value / base:.2f}x" if base else "-"


# ---------------------------------------------------------------------------
# The road

# road-busy.json: the quiet road with the daemon serving 64 idle clients more.
modes = {"quiet": "road, quiet", "loaded": "road, loaded", "busy": "road, +64 idle clients"}
for mode, group in modes.items():
    road = load(f"road-{mode}.json")
    if road is None:
        continue
    roads = {r["name"]: r for r in road["roads"]}
    for r in road["roads"]:
        name = r["name"]
        if "unavailable" in r:
            # "ptz-portmanagerd[123]: pmd_port_new: ..." without the process id
            reason = r["unavailable"].split("]: ", 1)[-1]
            rows.append((group, f"{name}: not available", reason[:48], "", ""))
            continue
        base = roads.get(r["baseline"]) if r["baseline"] else roads.get("bare")
        if base is not None and ("unavailable" in base or base is r):
            base = None
        for label, key in (("median", "median_us"), ("p99", "p99_us"), ("relay CPU/trip", "relay_cpu_us"),
                           ("client CPU/trip", "client_cpu_us")):
            if key not in r:
                continue
            against, factor = "", ""
            if base is not None and key in base:
                against, factor = f"{base['name']} {us(base[key])}", ratio(r[key], base[key])
                # Where the run compared the two round by round, the median of
                # those ratios, and the rounds that kept within the limit.
                paired = r.get("against", {}).get(key)
                if paired is not None:
                    factor = (f"{paired['ratio']:.2f}x ({paired['rounds_within']}/{paired['rounds']} rounds "
                              f"<= {paired['limit']:.2f}x)")
            rows.append((group, f"{name} {label}", us(r[key]), against, factor))
        for side in ("relay", "client"):
            calls = r.get(f"{side}_syscalls")
            if calls is None:
                continue
            total = sum(calls.values())
            against, factor = "", ""
            if base is not None and f"{side}_syscalls" in base:
                base_total = sum(base[f"{side}_syscalls"].values())
                against, factor = f"{base['name']} {base_total:.1f}", ratio(total, base_total)
            call_rows.append(("system calls per trip", f"{name}{' +64 idle' if mode == 'busy' else ''} {side}", f"{total:.1f}", against, factor))

rows += call_rows

# ---------------------------------------------------------------------------
# Protocol throughput

proto = load("proto.json")
if proto is not None:
    # Each figure is the best of its repetitions (interleaved with the
    # baseline's); "lowest" is the smallest ratio of one repetition to the
    # baseline's repetition of the same index.
    marks = {}  # name -> {repetition: bytes per second}
    for b in proto.get("benchmarks", []):
        if "error_occurred" in b or b.get("run_type", "iteration") != "iteration":
            continue
        marks.setdefault(b["name"], {})[b.get("repetition_index", 0)] = b["bytes_per_second"]
    for chunk, label in (("64", "64 B"), ("1024", "1 KiB"), ("4096", "4 KiB"), ("16384", "16 KiB"), ("65535", "64 KiB")):
        mine = marks.get(f"serial_data/{chunk}/real_time")
        plain = marks.get(f"plain/{chunk}/real_time")
        # The same messages through the bare system calls: how near plain
        # the message itself lets any sender and reader come.
        bare = marks.get(f"bare/{chunk}/real_time")
        if not mine:
            continue
        value = max(mine.values()) / 1e6
        against, factor = "", ""
        if plain:
            factor = ratio(max(mine.values()), max(plain.values()))
            paired = [mine[i] / plain[i] for i in mine if i in plain]
            lowest = f", lowest {min(paired):.2f}x" if len(paired) > 1 else ""
            floor = f", bare calls {ratio(max(bare.values()), max(plain.values()))}" if bare else ""
            against = f"plain {max(plain.values()) / 1e6:.0f} MB/s{lowest}{floor}"
        rows.append(("protocol throughput", f"send+get_serial_data {label}", f"{value:.0f} MB/s", against, factor))

# ---------------------------------------------------------------------------
# Lock cycles

cycles = {}  # set-up -> {clients: cycles/s}
loadrun = load("load.json")
if loadrun is not None:
    for b in loadrun.get("benchmarks", []):
        if "error_occurred" in b:
            continue
        setup, clients = b["name"].split("/")[:2]
        cycles.setdefault(setup, {})[int(clients)] = b
    for clients in sorted(cycles.get("daemon", {})):
        mine = cycles["daemon"][clients]
        direct = cycles.get("direct", {}).get(clients)
        against, factor = "", ""
        if direct is not None:
            against, factor = f"direct {direct['cycles/s']:.0f}/s", ratio(mine["cycles/s"], direct["cycles/s"])
        rows.append(("lock cycles", f"daemon, {clients} client(s)", f"{mine['cycles/s']:.0f}/s", against, factor))
        rows.append(("lock cycles", f"daemon, {clients} client(s) p99 wait", us(mine["p99_wait_us"]), "", ""))
    traced = cycles.get("traced", {}).get(64)
    if traced is not None and 64 in cycles.get("daemon", {}):
        rows.append(("lock cycles", "traced, 64 clients", f"{traced['cycles/s']:.0f}/s",
                     f"daemon {cycles['daemon'][64]['cycles/s']:.0f}/s",
                     ratio(traced["cycles/s"], cycles["daemon"][64]["cycles/s"])))

# ---------------------------------------------------------------------------
# The daemon at rest

idle = load("idle.json")
if idle is not None:
    for state in idle["states"]:
        where = f"{idle['ports']} ports, {state['state']}"
        rows.append(("daemon at rest", f"{where}: VmRSS", f"{state['rss_kB']} kB", "", ""))
        rows.append(("daemon at rest", f"{where}: wake-ups/s", f"{state['wakeups_per_s']:.1f}", "", ""))

# ---------------------------------------------------------------------------
# Footprint

footprint = load("road-footprint.json")
if footprint is not None:
    by_name = {r["name"]: r for r in footprint["roads"] if "unavailable" not in r}
    daemon, relay = by_name.get("daemon"), by_name.get("ser2net")
    if daemon and relay and "footprint_at_rest" in daemon and "footprint_at_rest" in relay:
        mine, theirs = daemon["footprint_at_rest"], relay["footprint_at_rest"]
        for key, label in (("private_dirty_kb", "private dirty"), ("pss_kb", "Pss")):
            rows.append(("footprint", f"daemon at rest: {label}", f"{mine[key]} kB", f"ser2net {theirs[key]} kB",
                         ratio(mine[key], theirs[key])))
        rows.append(("footprint", "daemon: threads", str(mine["threads"]), f"ser2net {theirs['threads']}", ""))
for name in ("host.json", "host-i2c.json"):
    host = load(name)
    if host is None:
        continue
    for kind in host["kinds"]:
        if "failure" in kind:
            rows.append(("port in a host", f"{kind['kind']}: not measured", kind["failure"][:48], "", ""))
            continue
        rows.append(("port in a host", f"{kind['kind']}: heap, threads, private dirty",
                     f"{kind['heap_bytes'] / 1024:+.1f} kB, {kind['threads']:+d}, {kind['private_dirty_kb']:+d} kB",
                     "", ""))
sizes = load("sizes.json")
if sizes is not None:
    for target, shipped in sizes.items():
        for name, size in shipped.items():
            rows.append(("stripped size", f"{name} ({target})",
                         f"{size['text']:,} / {size['data']:,} / {size['bss']:,}", f"{size['file'] // 1024} kB file", ""))

# ---------------------------------------------------------------------------
# The table

if rows:
    widths = [max(len(str(row[i])) for row in rows + [("group", "item", "value", "baseline", "value/baseline")])
              for i in range(5)]
    print("\n== summary: each figure next to its baseline")
    header = ("group", "item", "value", "baseline", "value/baseline")
    print("  ".join(f"{header[i]:<{widths[i]}}" for i in range(5)).rstrip())
    group = None
    for row in rows:
        shown = row[0] if row[0] != group else ""
        group = row[0]
        print("  ".join(f"{(shown if i == 0 else row[i]):<{widths[i]}}" for i in range(5)).rstrip())

# ---------------------------------------------------------------------------
# The pictures


def terminal():
    try:
        listed = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True).stderr
    except OSError:
        return None
    for name, extension in (("pngcairo", "png"), ("png", "png"), ("svg", "svg")):
        if f" {name} " in listed:
            return name, extension
    return None


series = []  # (title, points) of the latency distribution
for mode in ("quiet", "loaded"):
    path = os.path.join(results, f"road-{mode}.cdf")
    if not os.path.exists(path):
        continue
    by_road = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 4:
                broken.append(f"{path}: a line without 4 fields")
                break
            by_road.setdefault(fields[1], []).append((float(fields[3]), float(fields[2])))
    for name, points in by_road.items():
        series.append((f"{name}, {mode}", points))

road_colours = {}


def colour(title):
    """One colour per road, the same quiet (solid) and loaded (dashed)."""
    road = title.split(",")[0]
    return road_colours.setdefault(road, len(road_colours) + 1)


plots = []
if series:
    data = os.path.join(results, "road-latency.dat")
    with open(data, "w") as f:
        for title, points in series:
            f.write(f'"{title}"\n')
            for latency, share in points:
                f.write(f"{latency} {share}\n")
            f.write("\n\n")
    plots.append(("road-latency", data, [
        'set title "Round trip of a 7-byte command: share of trips within a latency"',
        'set xlabel "latency (us)"', 'set ylabel "share of round trips"', "set logscale x", "set grid",
        'set key bottom right',
        "plot " + ", ".join(
            f'"{data}" index {i} using 1:2 with lines linewidth 2 linecolor {colour(title)} '
            f'dashtype {2 if title.endswith("loaded") else 1} title columnheader(1)'
            for i, (title, _) in enumerate(series)),
    ]))
if cycles:
    data = os.path.join(results, "lock-cycles.dat")
    names = [name for name in ("direct", "daemon", "traced") if name in cycles]
    with open(data, "w") as f:
        for name in names:
            f.write(f'"{name}"\n')
            for clients in sorted(cycles[name]):
                f.write(f"{clients} {cycles[name][clients]['cycles/s']}\n")
            f.write("\n\n")
    plots.append(("lock-cycles", data, [
        'set title "Lock, write, read, unlock cycles per second"', 'set xlabel "clients"',
        'set ylabel "cycles per second"', "set logscale x 2", "set grid", "set yrange [0:*]", 'set key top right',
        f'plot for [i=0:{len(names) - 1}] "{data}" index i using 1:2 with linespoints linewidth 2 '
        "title columnheader(1)",
    ]))

chosen = terminal() if plots and shutil.which("gnuplot") else None
if plots:
    if chosen is None:
        print("\nsummary: gnuplot not found; plot data only: " + ", ".join(p[1] for p in plots))
    else:
        name, extension = chosen
        for stem, _, commands in plots:
            picture = os.path.join(results, f"{stem}.{extension}")
            script = [f"set terminal {name} size 900,600", f'set output "{picture}"'] + commands
            done = subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, capture_output=True)
            if done.returncode != 0 or not os.path.exists(picture):
                broken.append(f"gnuplot failed on {stem}: {done.stderr.strip()}")
            else:
                print(f"picture: {picture}")

for problem in broken:
    print(f"summary: {problem}", file=sys.stderr)
sys.exit(1 if broken else 0)
