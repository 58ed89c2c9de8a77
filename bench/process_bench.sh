#!/usr/bin/env bash
# Whole-process benchmark: quorvane-hook end to end against a listener that
# drains promptly, beside two yardsticks run in the same loop:
#   floor      floor-forwarder, a static program that only reads its input,
#              connects, writes it with a line feed and exits;
#   floor-thread  floor-thread-forwarder, the floor with the shim's watchdog:
#              it starts and detaches a sleeping thread before it connects,
#              a cost the shim's design sets on every delivery; the small
#              event is held against it, the larger ones against the floor;
#   rapidjson  rapidjson-forwarder, a static program that parses with
#              RapidJSON, sorts keys at every depth and writes the compact
#              line (left out, with a note, where RapidJSON is missing).
#
# Each run gets its payload through a fresh pipe from pipe-feed, as an agent
# hands a hook its event; pipe-feed times spawn to reap and takes CPU time
# (user + system) from wait4. The programs take turns run by run, and the
# whole loop is pinned to one core (BENCH_CPU, by default the last one; the
# listener gets the core before it), so that every program sees the same
# machine state. All binaries are copied afresh into one scratch folder
# before each payload's runs: a binary file's own page-cache history shifted
# a small run by a tenth.
#
# Printed per payload and program: median wall and CPU ms, the median and
# the 25th percentile of the paired ratios to the payload's yardstick (each
# run divided by the yardstick's run of the same turn: floor-thread for the
# small event, the floor for the rest), and the peak resident memory (the
# most of a few runs, taken from separately forked runs; see pipe_feed.cpp).
#
# The targets are taken by the machine (bench/host_costs.cpp measures a
# page's first touch, a thread and a CPUID first): where pages are cheap
# the floor is faster, and the bar for the shim's own work is higher.
#
# BENCH_CHECK_DELIVERY=0 times programs that deliver nothing: builds that
# stop after a step on purpose, to see what each step costs.
# BENCH_RUNS_DIR=DIR keeps every run's figures there (NAME.runs per payload,
# and the programs' names in order), for bench/step_costs.sh.
#
# Usage: [BENCH_EXTRA="NAME=PATH ..."] [BENCH_PAYLOADS="NAME ..."] [BENCH_PAGES=cheap|dear] bench/process_bench.sh [RUNS_SMALL [RUNS_LARGE]]
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
RUNS_SMALL=${1:-400}
RUNS_LARGE=${2:-150}
RSS_RUNS=5
LAST_CPU=$(($(nproc) - 1))
BENCH_CPU=${BENCH_CPU:-$LAST_CPU}
LISTEN_CPU=${LISTEN_CPU:-$((BENCH_CPU > 0 ? BENCH_CPU - 1 : 0))}

if [[ ! -x /usr/bin/python3 ]]; then
  echo "installing python3"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends python3 >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends python3 >/dev/null; }
fi

echo "== building the bench preset"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null

BUILD=$ROOT/build/bench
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

# Programs in the order pipe-feed gets them; the floors first.
NAMES=(floor floor-thread shim)
SOURCES=("$BUILD/bench/floor-forwarder" "$BUILD/bench/floor-thread-forwarder" "$BUILD/quorvane-hook")
if [[ -x $BUILD/bench/rapidjson-forwarder ]]; then
  NAMES+=(rapidjson)
  SOURCES+=("$BUILD/bench/rapidjson-forwarder")
else
  echo "note: RapidJSON headers missing (Debian rapidjson-dev); the RapidJSON forwarder is left out"
fi
# More programs to time in the same loop, as NAME=PATH words: another
# build of the shim, say, to see what a change gained.
for extra in ${BENCH_EXTRA:-}; do
  NAMES+=("${extra%%=*}")
  SOURCES+=("${extra#*=}")
done
FEED=$WORK/bin/pipe-feed
mkdir "$WORK/bin" "$WORK/payloads"

fresh_copies() {
  rm -f "$WORK"/bin/*
  cp "$BUILD/bench/pipe-feed" "$FEED"
  local i
  for i in "${!NAMES[@]}"; do cp "${SOURCES[$i]}" "$WORK/bin/${NAMES[$i]}"; done
}

"$BUILD/bench/bench-payloads" "$WORK/payloads" >/dev/null

export QUORVANE_SOCKET=$WORK/s.sock
# The timed runs deliver to a listener that only drains: quorvane-listen's
# own per-line work would otherwise hold up every large delivery alike.
taskset -c "$LISTEN_CPU" "$BUILD/bench/drain-listener" "$QUORVANE_SOCKET" \
  </dev/null >/dev/null 2>"$WORK/listen.log" &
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

# Every program must deliver one whole line for every payload: a peer that
# rejects a payload would be timed on its early exit.
check_delivery() {
  [[ ${BENCH_CHECK_DELIVERY:-1} == 0 ]] && return 0
  local file=$1 socket=$WORK/check.sock out=$WORK/check.out n
  rm -f "$socket" "$out"
  "$BUILD/quorvane-listen" --socket "$socket" --output "$out" --count "${#NAMES[@]}" </dev/null >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    [[ -S $socket ]] && break
    sleep 0.02
  done
  for n in "${NAMES[@]}"; do QUORVANE_SOCKET=$socket "$FEED" "$file" "$WORK/bin/$n"; done
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "not every program delivered $(basename "$file"); lines received: $(wc -l <"$out" 2>/dev/null || echo 0)" >&2
    exit 1
  fi
  wait "$pid" 2>/dev/null || true
}

# The machine's costs, and by the page's the targets (see the top).
read -r PAGE_US THREAD_US CPUID_US < <(taskset -c "$BENCH_CPU" "$BUILD/bench/host-costs" | awk '{printf "%s ", $2} END { print "" }')
# A page's cost moves with the machine's load, and near the line between
# the two it can take either table from one run to the next: BENCH_PAGES=cheap
# or dear holds the targets to one of them.
PAGES=cheap
awk -v us="$PAGE_US" 'BEGIN { exit !(us >= 5) }' && PAGES=dear
case ${BENCH_PAGES:-} in
  '') ;;
  cheap | dear) PAGES=$BENCH_PAGES ;;
  *) echo "BENCH_PAGES must be cheap or dear" >&2; exit 2 ;;
esac
echo "== this machine: a page's first touch ${PAGE_US} µs ($PAGES pages), a thread ${THREAD_US} µs, a CPUID ${CPUID_US} µs"

# BENCH_PAYLOADS="numbers keys", say, times only those.
read -r -a PAYLOADS <<<"${BENCH_PAYLOADS:-small medium strings numbers keys nested}"
# Time the hypervisor gave the cores to others: a run with much of it
# compares programs on a machine that kept changing under them.
steal_ticks() { awk -v a="cpu$BENCH_CPU" -v b="cpu$LISTEN_CPU" '$1 == a || $1 == b { n += $9 } END { print n + 0 }' /proc/stat; }
STEAL_BEFORE=$(steal_ticks)
TIMING_START=$(date +%s.%N)
echo "== pinned to core $BENCH_CPU, listener on core $LISTEN_CPU; programs: ${NAMES[*]}"
for name in "${PAYLOADS[@]}"; do
  file=$WORK/payloads/$name.json
  runs=$RUNS_LARGE
  [[ $name == small || $name == medium ]] && runs=$RUNS_SMALL
  echo "== $name ($(stat -c %s "$file") bytes, $runs runs each)"
  fresh_copies
  check_delivery "$file"
  programs=()
  for n in "${NAMES[@]}"; do programs+=("$WORK/bin/$n"); done
  taskset -c "$BENCH_CPU" "$FEED" --time "$runs" "$file" "${programs[@]}" >"$WORK/$name.runs"
  taskset -c "$BENCH_CPU" "$FEED" --rss "$RSS_RUNS" "$file" "${programs[@]}" >"$WORK/$name.rss"
  if [[ -n ${BENCH_RUNS_DIR:-} ]]; then
    cp "$WORK/$name.runs" "$BENCH_RUNS_DIR/"
    echo "${NAMES[*]}" >"$BENCH_RUNS_DIR/names"
  fi
done

awk -v t="$(($(steal_ticks) - STEAL_BEFORE))" -v hz="$(getconf CLK_TCK)" -v from="$TIMING_START" -v to="$(date +%s.%N)" \
  'BEGIN { printf "== the hypervisor took %.0f%% of the two cores'"'"' time while they were timed\n", 100 * t / hz / (2 * (to - from)) }'
echo
python3 - "$WORK" "$PAGES" "${NAMES[*]}" "${PAYLOADS[@]}" <<'PY'
import os, statistics, sys

work, pages, names, payloads = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4:]
# The targets of this kind of host, where a page's first touch is cheap;
# where pages are dear the floor itself is slower and the bars are lower.
# The small event is held against floor-thread (see the top).
if pages == "dear":
    ratio_target = {"small": 1.10, "medium": 1.35, "strings": 2.0, "numbers": 3.0, "keys": 3.0, "nested": 3.3}
    rss_target_kib = {"small": 1024, "medium": 1536, "strings": 3072, "numbers": 4608, "keys": 4608, "nested": 4608}
else:
    ratio_target = {"small": 1.02, "medium": 1.25, "strings": 1.3, "numbers": 2.3, "keys": 2.8, "nested": 3.0}
    rss_target_kib = {"small": 1024, "medium": 1024, "strings": 3072, "numbers": 4608, "keys": 4608, "nested": 4608}
yardstick_name = {"small": "floor-thread"}

def quantile(values, q):
    values = sorted(values)
    at = q * (len(values) - 1)
    low = int(at)
    high = min(low + 1, len(values) - 1)
    return values[low] + (values[high] - values[low]) * (at - low)

print("wall and CPU: medians in ms; ratio: paired with the yardstick's run of the same turn, median (p25),")
print("the yardstick floor-thread for the small event and floor for the rest;")
print("RSS: peak resident KiB, the most of a few runs")
header = (f"{'payload':<8} {'program':<12} | {'wall':>7} {'ratio':>5} {'(p25)':>6} | {'CPU':>7} {'ratio':>5} | "
          f"{'RSS KiB':>7} | target")
print(header)
print("-" * len(header))
for payload in payloads:
    wall, cpu = {}, {}
    for line in open(os.path.join(work, payload + ".runs")):
        run, index, wall_ms, cpu_ms = line.split()[:4]
        wall[(int(run), int(index))] = float(wall_ms)
        cpu[(int(run), int(index))] = float(cpu_ms)
    rss = dict(line.split() for line in open(os.path.join(work, payload + ".rss")))
    runs = sorted({run for run, _ in wall})
    size = os.path.getsize(os.path.join(work, "payloads", payload + ".json"))
    yardstick = names.index(yardstick_name.get(payload, "floor"))
    for index, program in enumerate(names):
        w = [wall[(r, index)] for r in runs]
        c = [cpu[(r, index)] for r in runs]
        ratios = [wall[(r, index)] / wall[(r, yardstick)] for r in runs]
        cpu_ratios = [cpu[(r, index)] / cpu[(r, yardstick)] for r in runs if cpu[(r, yardstick)] > 0]
        peak = int(rss[str(index)])
        verdict = ""
        if program == "shim":
            ratio = statistics.median(ratios)
            misses = []
            if ratio > ratio_target[payload]:
                misses.append("ratio missed")
            if peak > rss_target_kib[payload]:
                misses.append("RSS missed")
            verdict = (f"≤ {ratio_target[payload]:.2f}× {names[yardstick]}, ≤ {rss_target_kib[payload]} KiB: "
                       + (", ".join(misses) or "ok"))
        label = f"{payload} {size // 1024}K" if index == 0 else ""
        print(f"{label:<8} {program:<12} | {statistics.median(w):>7.3f} {statistics.median(ratios):>5.2f} "
              f"({quantile(ratios, 0.25):>4.2f}) | {statistics.median(c):>7.3f} "
              f"{statistics.median(cpu_ratios) if cpu_ratios else float('nan'):>5.2f} | {peak:>7} | {verdict}")
PY
