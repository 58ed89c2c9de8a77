#!/usr/bin/env bash
# What each of the shim's steps costs in a whole process, per payload: the
# shim stopped after each step (bench/step_forwarder.cpp, one binary per
# stop, linked as the shim is) timed in bench/process_bench.sh's loop, in
# turns with the floor and the shim, pinned to one core, each run fed
# through a fresh pipe. The stops, each with the steps before it:
#   start   process set-up, the socket's path, the arguments; nothing read
#   read    standard input read whole
#   utf8    the whole text checked as UTF-8
#   parse   parse_json (its own UTF-8 check, then the value loop, closing
#           containers and sorting their keys), in place of the lone check
#   stamp   the record stamped
#   encode  the line written
#   send    the line delivered: the whole shim, as src/main.cpp runs it
# A step's cost is the median over runs of the paired difference between
# its stop and the stop before it (the same turn, the same machine state);
# "start" is the process's own start and end. Wall and CPU time (user +
# system) both, in ms per payload, and each step's share of the shim's
# extra over the floor (the paired median of shim − floor): reading and
# delivery are the floor's work as well, so their shares are what the
# shim pays beyond the floor's own reading and writing, which may be less
# than nothing. Beside the times, the pages each step touches first (minor
# faults, from wait4), at 4-5 µs apiece where pages are dear. "send≈shim"
# is the paired difference between the last stop and the shim itself,
# which should be noise.
#
# Usage: [BENCH_CPU=N] [BENCH_PAYLOADS="NAME ..."] [BENCH_EXTRA=...] bench/step_costs.sh [RUNS_SMALL [RUNS_LARGE]]
# (defaults 200 and 60; the arguments are process_bench.sh's).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD=$ROOT/build/bench
STOPS=(start read utf8 parse stamp encode send)

WORK=$(mktemp -d /tmp/quorvane-steps.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
echo "== building the bench preset"
cmake --preset bench >/dev/null
# The static links' warnings about the C library are noise here; a failure is shown.
cmake --build --preset bench -j "${JOBS:-4}" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; exit 1; }

extra=""
for stop in "${STOPS[@]}"; do extra+=" stop-$stop=$BUILD/bench/step-forwarder-$stop"; done
mkdir "$WORK/runs" "$WORK/payloads"
"$BUILD/bench/bench-payloads" "$WORK/payloads" >/dev/null
BENCH_EXTRA="${extra# } ${BENCH_EXTRA:-}" BENCH_CHECK_DELIVERY=0 BENCH_RUNS_DIR=$WORK/runs \
  bench/process_bench.sh "${1:-200}" "${2:-60}"

echo
python3 - "$WORK/runs" "$WORK/payloads" "${STOPS[*]}" <<'PY'
import glob, json, os, statistics, sys

runs_dir, payloads_dir, stops = sys.argv[1], sys.argv[2], sys.argv[3].split()
names = open(os.path.join(runs_dir, "names")).read().split()
index = {name: i for i, name in enumerate(names)}

# What a payload is made of, to charge its wall time to: numbers for the
# numbers payload, objects for those of keys, KiB for the rest.
def unit_of(payload):
    text = open(os.path.join(payloads_dir, payload + ".json"), "rb").read()
    if payload not in ("numbers", "keys", "nested"):
        return "KiB", len(text) / 1024
    counts = {"numbers": 0, "objects": 0}
    def walk(value):
        if isinstance(value, dict):
            counts["objects"] += 1
            for member in value.values():
                walk(member)
        elif isinstance(value, list):
            for element in value:
                walk(element)
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            counts["numbers"] += 1
    # Every member counts, duplicates too: the intake reads them all.
    walk(json.loads(text, object_pairs_hook=lambda pairs: {i: v for i, (_, v) in enumerate(pairs)}))
    name = "number" if payload == "numbers" else "object"
    return name, counts[name + "s"]

print("step costs: medians of paired differences between consecutive stops, ms per payload, and the wall")
print("time per unit (per number, per object, or per KiB); share: of the shim's extra over the floor")
print("(the paired median of shim − floor); faults: pages first touched (minor faults), the same way")
header = (f"{'payload':<8} {'step':<9}| {'wall ms':>8} {'share':>6} | {'CPU ms':>8} {'share':>6} | "
          f"{'wall per unit':>16} | {'faults':>6}")
print(header)
print("-" * len(header))
order = ["small", "medium", "strings", "numbers", "keys", "nested"]
files = sorted(glob.glob(os.path.join(runs_dir, "*.runs")),
               key=lambda f: order.index(os.path.basename(f)[:-5]) if os.path.basename(f)[:-5] in order else 99)
for path in files:
    payload = os.path.basename(path)[:-5]
    figures = {}  # (run, program) -> (wall, CPU, faults)
    for line in open(path):
        run, i, w, c, f = line.split()
        figures[(int(run), int(i))] = (float(w), float(c), float(f))
    runs = sorted({r for r, _ in figures})

    def paired(a, b=None):
        """Medians over runs of a's wall, CPU and faults less b's (or a's alone)."""
        def less(r, k):
            return figures[(r, index[a])][k] - (figures[(r, index[b])][k] if b else 0)
        return tuple(statistics.median(less(r, k) for r in runs) for k in range(3))

    extra = paired("shim", "floor")
    rows = [("floor", paired("floor"), False), ("shim", paired("shim"), False), ("extra", extra, True)]
    previous = None
    total = [0.0, 0.0, 0.0]
    for stop in stops:
        name = "stop-" + stop
        cost = paired(name, previous)
        total = [t + x for t, x in zip(total, cost)]
        # The start is the process itself, the floor's as much as the shim's: no share.
        rows.append(("+" + stop if previous else stop, cost, previous is not None))
        previous = name
    rows.append(("Σ steps", tuple(total), False))
    rows.append(("send≈shim", paired("stop-send", "shim"), False))
    unit, units = unit_of(payload)
    for k, (step, (w, c, f), shared) in enumerate(rows):
        def share(x, whole):
            return f"{100 * x / whole:>5.0f}%" if shared and whole > 0 else f"{'':>6}"
        label = payload if k == 0 else ""
        per_text = f"{w * 1e3 / units:>7.3f} µs/KiB" if unit == "KiB" else f"{w * 1e6 / units:>7.1f} ns/{unit}"
        print(f"{label:<8} {step:<9}| {w:>8.3f} {share(w, extra[0])} | {c:>8.3f} {share(c, extra[1])} | "
              f"{per_text:>16} | {f:>6.0f}")
    print()
PY
