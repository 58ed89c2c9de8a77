#!/usr/bin/env bash
# Runs one of the collector recipes in contrib/collectors as the real
# program, on a private socket, and sends it 100 shims for each of three
# line sizes, many at once. Passes when every line arrived whole, exactly
# once and unchanged byte for byte. Exits 77 (skipped) when the program is
# missing.
#
#   collector_recipe_test.sh syslog-ng|socat|asyncio HOOK LISTEN
set -euo pipefail

collector=$1
hook=$2
listen=$3
recipes=$(cd "$(dirname "${BASH_SOURCE[0]}")/../contrib/collectors" && pwd)
SHIMS=100
SIZES=(2000 100000 900000)
# How many shims run at once, by line size. Each shim's delivery has 200 ms,
# and a collector reads all open connections side by side: a hundred
# 900 KB lines at once are 90 MB to take in within that budget, which a
# slow collector on a loaded machine misses, and then the watchdog rightly
# cuts lines short. Twenty at once still mix their writes.
declare -A AT_ONCE=([2000]=100 [100000]=100 [900000]=20)
SKIP=77

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-recipe.XXXXXX")
socket=$work/c.sock
events=$work/events.jsonl
collector_pid=
cleanup() {
  if [[ -n $collector_pid ]]; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed"; exit "$SKIP"; }
}

start_collector() {
  case $collector in
    syslog-ng)
      need syslog-ng
      # A sandbox of its own: no capabilities to drop, every state file private.
      QUORVANE_SOCKET_PATH=$socket QUORVANE_EVENTS_PATH=$events \
        syslog-ng -F --no-caps -f "$recipes/syslog-ng.conf" --persist-file "$work/persist" \
        --pidfile "$work/pid" --control "$work/ctl" </dev/null >"$work/collector.log" 2>&1 &
      ;;
    socat)
      need socat
      need flock
      sh "$recipes/socat-collector.sh" "$socket" "$events" </dev/null >"$work/collector.log" 2>&1 &
      ;;
    asyncio)
      need python3
      python3 "$recipes/asyncio_collector.py" "$socket" "$events" </dev/null >"$work/collector.log" 2>&1 &
      ;;
    *)
      echo "unknown collector $collector" >&2
      exit 2
      ;;
  esac
  collector_pid=$!
  # --check connects and sends nothing, which no recipe takes for an event.
  for _ in $(seq 200); do
    QUORVANE_SOCKET=$socket "$listen" --check >/dev/null 2>&1 && return 0
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/collector.log" >&2
  echo "FAIL: $collector did not come up at $socket" >&2
  exit 1
}

# Each payload is a JSON object, as agents send, so the line the shim writes
# is the payload with its two stamps first, plus a line feed. The
# filler holds escapes and multi-byte characters that must pass untouched.
make_payloads() {
  local size=$1 unit='abc\"\\ é€𝄞 xyz,{}[]:' filler
  # Whole units only, counted in bytes, so that no character is cut.
  filler=$(LC_ALL=C; f=$unit; while ((${#f} * 2 <= size)); do f+=$f; done
           while ((${#f} + ${#unit} <= size)); do f+=$unit; done; printf '%s' "$f")
  mkdir -p "$work/in/$size"
  for i in $(seq -w "$SHIMS"); do
    printf '{"id":"%s-%s","pad":"%s"}' "$size" "$i" "$filler" >"$work/in/$size/$i"
  done
}

expected_bytes=0
wait_for_shims() {
  for pid in "$@"; do
    wait "$pid" || { echo "FAIL: a shim exited non-zero" >&2; exit 1; }
  done
}

send_in_waves() {
  local size=$1 pids=()
  for payload in "$work/in/$size"/*; do
    QUORVANE_SOCKET=$socket "$hook" --source recipe-test <"$payload" &
    pids+=($!)
    expected_bytes=$((expected_bytes + $(stat -c %s "$payload") + 1))
    if ((${#pids[@]} == AT_ONCE[$size])); then
      wait_for_shims "${pids[@]}"
      pids=()
    fi
  done
  wait_for_shims "${pids[@]}"
}

wait_for_bytes() {
  for _ in $(seq 600); do
    [[ -f $events ]] && (($(stat -c %s "$events") >= expected_bytes)) && return 0
    sleep 0.05
  done
  return 0  # the comparison below says what is missing
}

start_collector
for size in "${SIZES[@]}"; do make_payloads "$size"; done
for size in "${SIZES[@]}"; do send_in_waves "$size"; done
wait_for_bytes
sleep 0.3  # nothing more may come: a duplicate would arrive now

for size in "${SIZES[@]}"; do
  for payload in "$work/in/$size"/*; do cat "$payload"; echo; done
done | LC_ALL=C sort >"$work/expected"
touch "$events"
# The stamp is the one part of a line the test cannot know in advance.
LC_ALL=C sed -E 's/^\{"_quorvane_source":"recipe-test","_shim_ts_ms":[0-9]+,/{/' "$events" | LC_ALL=C sort >"$work/received"

lines=$(wc -l <"$work/received")
whole=$(LC_ALL=C comm -12 "$work/expected" "$work/received" | wc -l)
missing=$(LC_ALL=C comm -23 "$work/expected" "$work/received" | wc -l)
extra=$(LC_ALL=C comm -13 "$work/expected" "$work/received" | wc -l)
echo "$collector: $whole of $((SHIMS * ${#SIZES[@]})) lines whole and unchanged; $missing missing; $extra other lines ($lines received)"
if ! cmp -s "$work/expected" "$work/received"; then
  tail -n 20 "$work/collector.log" >&2
  LC_ALL=C comm -23 "$work/expected" "$work/received" | cut -c1-40 | sed 's/^/missing: /' >&2
  echo "FAIL: $collector did not receive every line whole, exactly once" >&2
  exit 1
fi
echo "PASS"
