#!/usr/bin/env bash
# Holds src/link-order.txt to the shim it lays out. A stale list fails no
# other test: lld skips the names it does not know, and a function missing
# from the list lands far from the rest of a run's code, which costs every
# run pages and time. Two checks, neither by a debugger nor by anything the
# CPU decides:
#   1. every name in the list is a symbol of the built shim (a renamed or
#      vanished function, or a C library that changed under the list);
#   2. every function of the shim's own code that a run executes is in the
#      list (a function added or renamed on a run's path). The runs are those
#      scripts/link-order traces, executed under callgrind, which names every
#      function that ran, as the binary has it, clones included. The C
#      library's share is left out here: which of its string functions a run
#      takes depends on the CPU.
# The remedy for either is scripts/link-order.
#
#   link_order_test.sh HOOK LISTEN PAYLOAD_WRITER LIST OWN_CODE...
# OWN_CODE: the archives and objects the shim's own code is linked from.
set -euo pipefail

hook=$1
listen=$2
payload_writer=$3
list=$4
shift 4
own_code=("$@")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Not on CI, where every test runs; a developer's machine may lack them.
for tool in nm valgrind; do
  command -v "$tool" >/dev/null || skip "needs $tool (Debian packages binutils, valgrind)"
done

make_scratch link-order
work=$SCRATCH

grep -v '^#' "$list" | sort -u >"$work/listed"
nm "$hook" | awk 'NF >= 3 { print $3 }' | sort -u >"$work/symbols"
comm -23 "$work/listed" "$work/symbols" >"$work/unknown"
if [[ -s $work/unknown ]]; then
  echo "names in $list that are no symbol of $hook:"
  cat "$work/unknown"
  fail "the link order is stale: run scripts/link-order"
fi

"$payload_writer" "$work" >/dev/null
export QUORVANE_SOCKET=$work/collector.sock
"$listen" --socket "$QUORVANE_SOCKET" --output "$work/lines" </dev/null >/dev/null 2>"$work/listen.log" &
listener_pid=$!
stop_at_exit "$listener_pid"
show_on_failure "$work/listen.log"
wait_for_listener "$listen" "$QUORVANE_SOCKET" "$listener_pid"

run=0
reached() {
  run=$((run + 1))
  valgrind --tool=callgrind --demangle=no --compress-strings=no --callgrind-out-file="$work/run$run.out" \
    "$hook" "$@" >/dev/null 2>"$work/run$run.log" ||
    fail "run $run ($*) failed under callgrind: $(tail -n 5 "$work/run$run.log")"
}
reached --source agent <"$work/small.json"
for payload in medium strings numbers keys nested; do
  reached <"$work/$payload.json"
done
reached --event PreToolUse --source agent
QUORVANE_SOCKET=$work/nobody.sock reached <"$work/small.json"

# Every function that ran, under the name the binary gives it.
sed -n 's/^c\{0,1\}fn=\(([0-9]*) \)\{0,1\}//p' "$work"/run*.out | sort -u >"$work/ran"
nm --defined-only "${own_code[@]}" 2>/dev/null | awk '$2 ~ /^[TtWw]$/ { print $3 }' | sort -u >"$work/own"
# Compilers split off the cold parts of a function (.cold): error paths, never on a run's way.
comm -12 "$work/ran" "$work/symbols" | grep -v '\.cold$' >"$work/ran_symbols" || true
# A clone (.constprop.0, .isra.0, .part.0) is the shim's own when the function it was made from is.
awk 'NR == FNR { own[$0] = 1; next } { base = $0; sub(/\..*$/, "", base) } ($0 in own) || (base in own)' \
  "$work/own" "$work/ran_symbols" >"$work/own_ran"
[[ -s $work/own_ran ]] || fail "callgrind named none of the shim's functions: is $hook built with symbols?"
comm -23 "$work/own_ran" "$work/listed" >"$work/missing"
if [[ -s $work/missing ]]; then
  echo "functions of the shim that its runs execute and $list lacks:"
  cat "$work/missing"
  fail "the link order is stale: run scripts/link-order"
fi
echo "$(wc -l <"$work/listed") names, all symbols of the shim; $(wc -l <"$work/own_ran") of its own functions ran, all listed"
