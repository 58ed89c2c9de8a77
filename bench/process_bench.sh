#!/usr/bin/env bash
# Whole-process benchmark: quorvane-hook end to end against a listener that
# drains promptly, paired in the same hyperfine run with floor-forwarder, a
# static program that only reads its input, connects, writes it with a line
# feed and exits. Prints each payload's medians, the shim's ratio to the
# floor and the peak resident memory of both.
#
# Each run gets its payload through a fresh pipe written by pipe-feed, as an
# agent hands a hook its event: hyperfine (1.15) has no pipe input of its
# own, and a shell pipeline (sh -c 'cat f | prog') would add two dynamically
# linked programs' start-up to both sides and flatten the ratio. pipe-feed is
# static and spawns the program directly.
#
# Two timings per payload, both pairing the shim with the floor:
#   hyperfine  `pipe-feed FILE PROGRAM` under hyperfine (JSON kept); every
#              run also pays for hyperfine's spawn and pipe-feed's own start,
#              the same on both sides, which pulls the ratio towards 1;
#   direct     `pipe-feed --time`: pipe-feed spawns the two in turn and times
#              spawn to reap, the cost an agent sees. The verdict uses this.
#
# Usage: bench/process_bench.sh [RUNS_SMALL [RUNS_LARGE]]   (as root if
# hyperfine or GNU time must be installed)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
RUNS_SMALL=${1:-300}
RUNS_LARGE=${2:-120}
RSS_RUNS=5

ensure_tool() {
  local path=$1 package=$2
  [[ -x $path ]] && return
  echo "installing $package"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends "$package" >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends "$package" >/dev/null; }
}
ensure_tool /usr/bin/hyperfine hyperfine
ensure_tool /usr/bin/time time
ensure_tool /usr/bin/python3 python3

echo "== building the bench preset"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null

BUILD=$ROOT/build/bench
SHIM=$BUILD/quorvane-hook
LISTEN=$BUILD/quorvane-listen
FLOOR=$BUILD/bench/floor-forwarder
FEED=$BUILD/bench/pipe-feed

WORK=$(mktemp -d /tmp/quorvane-bench.XXXXXX)
LISTENER_PID=
stop_listener() {
  if [[ -n $LISTENER_PID ]]; then
    kill "$LISTENER_PID" 2>/dev/null || true
    wait "$LISTENER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap stop_listener EXIT

mkdir "$WORK/payloads"
"$BUILD/bench/bench-payloads" "$WORK/payloads" >/dev/null

export QUORVANE_SOCKET=$WORK/s.sock
"$LISTEN" --socket "$QUORVANE_SOCKET" --output /dev/null </dev/null >"$WORK/listen.log" 2>&1 &
LISTENER_PID=$!
for _ in $(seq 100); do
  [[ -S $QUORVANE_SOCKET ]] && break
  kill -0 "$LISTENER_PID" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -S $QUORVANE_SOCKET ]]; then
  echo "quorvane-listen did not start listening on $QUORVANE_SOCKET" >&2
  cat "$WORK/listen.log" >&2
  exit 1
fi

# Peak resident set of `program` fed `file` through a pipe: the most of a few runs, in KiB.
peak_rss_kib() {
  local file=$1 program=$2 peak=0 rss
  for _ in $(seq "$RSS_RUNS"); do
    "$FEED" "$file" /usr/bin/time -f %M -o "$WORK/rss" "$program"
    rss=$(tail -n 1 "$WORK/rss")
    ((rss > peak)) && peak=$rss
  done
  echo "$peak"
}

PAYLOADS=(small medium strings numbers keys)
for name in "${PAYLOADS[@]}"; do
  file=$WORK/payloads/$name.json
  runs=$RUNS_LARGE
  [[ $name == small || $name == medium ]] && runs=$RUNS_SMALL
  echo "== $name ($(stat -c %s "$file") bytes, $runs runs each)"
  hyperfine -N --style basic --warmup 20 --runs "$runs" --export-json "$WORK/$name.json" \
    -n shim "$FEED $file $SHIM" -n floor "$FEED $file $FLOOR" 2>&1 | sed -n '/^Benchmark\|Time (\|Range/p'
  "$FEED" --time "$runs" "$file" "$SHIM" "$FLOOR" >"$WORK/$name.direct"
  peak_rss_kib "$file" "$SHIM" >"$WORK/$name.rss.shim"
  peak_rss_kib "$file" "$FLOOR" >"$WORK/$name.rss.floor"
done

echo
python3 - "$WORK" "${PAYLOADS[@]}" <<'PY'
import json, os, sys

work, names = sys.argv[1], sys.argv[2:]
ratio_target = {"small": 1.1, "medium": 1.5, "strings": 2.0, "numbers": 3.0, "keys": 3.0}
rss_target_kib = 4 * 1024

def read(name, suffix):
    return open(os.path.join(work, name + suffix)).read()

print("medians in ms; ratio = shim / floor; RSS = peak resident KiB (most of a few runs)")
header = (f"{'payload':<8} {'bytes':>8} | {'hf shim':>8} {'hf floor':>8} {'ratio':>5} | "
          f"{'shim':>7} {'floor':>7} {'ratio':>5} {'target':>6} | {'RSS shim':>8} {'floor':>6} | verdict")
print(header)
print("-" * len(header))
for name in names:
    results = {r["command"]: r for r in json.loads(read(name, ".json"))["results"]}
    hf_shim, hf_floor = results["shim"]["median"] * 1e3, results["floor"]["median"] * 1e3
    shim_line, floor_line = read(name, ".direct").split("\n")[:2]
    shim, floor = float(shim_line.split()[0]), float(floor_line.split()[0])
    rss_shim, rss_floor = int(read(name, ".rss.shim")), int(read(name, ".rss.floor"))
    size = os.path.getsize(os.path.join(work, "payloads", name + ".json"))
    ratio = shim / floor
    verdict = []
    if ratio > ratio_target[name]:
        verdict.append("ratio over target")
    if rss_shim >= rss_target_kib:
        verdict.append("RSS over 4 MiB")
    print(f"{name:<8} {size:>8} | {hf_shim:>8.3f} {hf_floor:>8.3f} {hf_shim / hf_floor:>5.2f} | "
          f"{shim:>7.3f} {floor:>7.3f} {ratio:>5.2f} {ratio_target[name]:>6.1f} | {rss_shim:>8} {rss_floor:>6} | "
          f"{', '.join(verdict) or 'ok'}")
PY
