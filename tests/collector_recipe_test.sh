#!/usr/bin/env bash
# Runs one of the collector recipes in contrib/collectors as the real
# program, started by exactly the command its header gives a new user, in a
# fresh home, and sends it 100 shims for each of three line sizes, many at
# once. Passes when every line arrived whole, exactly once and unchanged
# byte for byte, and (socat, asyncio) a second copy started on the same
# socket refused to take it over. Exits 77 (skipped) when the program is
# missing, except in CI.
#
# syslog-ng is the one unpacked by scripts/unpack-engine into
# build/engines/syslog-ng (or QUORVANE_SYSLOG_NG), standing for
# /usr/sbin/syslog-ng; installed, it would replace the system logger.
#
#   collector_recipe_test.sh syslog-ng|socat|asyncio HOOK LISTEN
set -euo pipefail

collector=$1
hook=$2
listen=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
recipes=$root/contrib/collectors
syslog_ng=${QUORVANE_SYSLOG_NG:-$root/build/engines/syslog-ng/syslog-ng}
SHIMS=100
SIZES=(2000 100000 900000)
# How many shims run at once, by line size. Each shim's delivery has 200 ms,
# and a collector reads all open connections side by side: a hundred
# 900 KB lines at once are 90 MB to take in within that budget, which a
# slow collector on a loaded machine misses, and then the watchdog rightly
# cuts lines short. Twenty at once still mix their writes.
declare -A AT_ONCE=([2000]=100 [100000]=100 [900000]=20)

source "$root/tests/lib.sh"

make_scratch recipe
work=$SCRATCH
# A new user: an empty home, a runtime folder, nothing else.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
unset XDG_STATE_HOME QUORVANE_SOCKET
mkdir "$HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
socket=$XDG_RUNTIME_DIR/quorvane.sock
events=$HOME/.local/state/quorvane/events.jsonl

# The command in a recipe's header that starts it for a new user: the
# indented block that runs it from where the package puts it.
start_command() {
  awk '/^(#   |    )/ { sub(/^(#   |    )/, ""); block = block $0 "\n"; next }
       { if (block ~ /\/usr\/share\/doc\/quorvane-hook\/examples\//) { printf "%s", block; exit } block = "" }' "$1"
}

recipe_file() {
  case $collector in
    syslog-ng) echo "$recipes/syslog-ng.conf" ;;
    socat) echo "$recipes/socat-collector.sh" ;;
    asyncio) echo "$recipes/asyncio_collector.py" ;;
    *) fail "unknown collector $collector" ;;
  esac
}

start_collector() {
  local command
  command=$(start_command "$(recipe_file)")
  [[ -n $command ]] || fail "$(recipe_file) has no start command in its header"
  # The recipes from this tree instead of the package's copies.
  command=${command//\/usr\/share\/doc\/quorvane-hook\/examples\//$recipes/}
  case $collector in
    syslog-ng)
      if [[ -x $syslog_ng ]]; then
        command=${command//\/usr\/sbin\/syslog-ng/$syslog_ng}
      elif [[ ! -x /usr/sbin/syslog-ng ]]; then
        skip "no syslog-ng: scripts/unpack-engine syslog-ng $root/build/engines/syslog-ng unpacks one"
      fi
      ;;
    socat) need socat flock ;;
    asyncio) need python3 ;;
  esac
  echo "start command: $command"
  printf '%s\n' "$command" >"$work/start.sh"
  setsid sh "$work/start.sh" </dev/null >"$work/collector.log" 2>&1 &
  local collector_pid=$!
  # The start command runs in a process group of its own (setsid), and the
  # collector may outlive the shell that started it while it shuts down.
  stop_at_exit "-$collector_pid"
  show_on_failure "$work/collector.log"
  # --check connects and sends nothing, which no recipe takes for an event.
  wait_for_listener "$listen" "$socket" "$collector_pid"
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
    wait "$pid" || fail "a shim exited non-zero"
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

# A second copy of the same command must leave the first one its socket.
second_copy_refuses() {
  local status=0
  timeout 20 sh "$work/start.sh" </dev/null >"$work/second.log" 2>&1 || status=$?
  if ((status == 0 || status == 124)); then
    cat "$work/second.log" >&2
    fail "a second $collector started on a socket where one listens (status $status)"
  fi
  echo "second copy refused: $(tail -n 1 "$work/second.log")"
}

start_collector
case $collector in socat | asyncio) second_copy_refuses ;; esac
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
  LC_ALL=C comm -23 "$work/expected" "$work/received" | cut -c1-40 | sed 's/^/missing: /' >&2
  fail "$collector did not receive every line whole, exactly once"
fi
echo "PASS"
