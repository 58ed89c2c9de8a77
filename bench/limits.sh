#!/usr/bin/env bash
# The least work the line's form forces per number and per object, beside
# the shim's own (bench/limits_bench.cpp says what each pass does): first
# the timed runs of limits_bench pinned to one core (BENCH_CPU, by default
# the last) with its table of ns per unit against the budget, then each
# pass once under callgrind, whose instruction counts are the same on a
# loaded machine as on a quiet one: instructions per item of each pass,
# and the same table in instructions.
#
# Usage: [BENCH_CPU=N] bench/limits.sh [LIMITS_BENCH FLAGS...]
#   e.g. bench/limits.sh --benchmark_repetitions=3; LIMITS_CALLGRIND=0 skips the counts.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD=$ROOT/build/bench
BENCH_CPU=${BENCH_CPU:-$(($(nproc) - 1))}

WORK=$(mktemp -d /tmp/quorvane-limits.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
echo "== building the bench preset"
cmake --preset bench >/dev/null
# The static links' warnings about the C library are noise here; a failure is shown.
cmake --build --preset bench -j "${JOBS:-4}" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; exit 1; }
BENCH=$BUILD/bench/limits_bench

echo "== timed, pinned to core $BENCH_CPU"
taskset -c "$BENCH_CPU" "$BENCH" "$@"

[[ ${LIMITS_CALLGRIND:-1} == 0 ]] && exit 0
command -v valgrind >/dev/null || { echo "no valgrind (Debian package valgrind): no instruction counts"; exit 0; }
echo
echo "== instructions, each pass once under callgrind"
"$BENCH" --benchmark_list_tests=true >"$WORK/passes"
while read -r pass; do
  file=$WORK/$(echo "$pass" | tr / _)
  valgrind --tool=callgrind --toggle-collect='*::once()*' --callgrind-out-file="$file.out" \
    "$BENCH" --once "$pass" >"$file.items" 2>"$file.log"
  echo "$pass $(awk '{print $2}' "$file.items") $(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$file.log")"
done <"$WORK/passes" >"$WORK/counts"

python3 - "$WORK/counts" <<'PY'
import sys

counts = {}
for line in open(sys.argv[1]):
    name, items, instructions = line.split()
    counts[name] = (int(items), int(instructions))
print(f"{'pass':<22} {'items':>8} {'instructions':>13} {'per item':>9}")
for name, (items, instructions) in counts.items():
    print(f"{name:<22} {items:>8} {instructions:>13,} {instructions / items:>9.1f}")
per = lambda name: counts[name][1] / counts[name][0]
print()
print("instructions per unit (numbers: per number of the payload; keys, nested: per object)")
print(f"{'payload':<8} {'limit':>7} {'shim parse':>11} {'encode':>7} {'shim':>7} {'shim/limit':>11}")
for payload in ("numbers", "keys", "nested"):
    units = counts[f"shim_parse/{payload}"][0]
    if payload == "numbers":
        text = min(per("number_text"), per("number_write") - per("number_shortest"))
        limit = (per("number_scale") + per("number_shortest") + text) * counts["number_scale"][0] / units
    else:
        limit = min(per(f"object_rank/{payload}"), per(f"object_sort/{payload}"))
    parse, encode = per(f"shim_parse/{payload}"), per(f"shim_encode/{payload}")
    print(f"{payload:<8} {limit:>7.0f} {parse:>11.0f} {encode:>7.0f} {parse + encode:>7.0f} {(parse + encode) / limit:>11.1f}")
PY
