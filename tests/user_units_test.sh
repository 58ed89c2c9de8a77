#!/usr/bin/env bash
# Checks the systemd user units as `cmake --install` wrote them under PREFIX,
# for a new user on a fresh home, without a user manager (none runs in CI):
# - systemd-analyze verifies both units, and their ExecStart= names the
#   listener installed under PREFIX;
# - the paths in them resolve, by systemd's own reading of their % placeholders,
#   to ~/.local/state/quorvane/events.jsonl and $XDG_RUNTIME_DIR/quorvane.sock
#   (before systemd 254, %S of a user unit is ~/.config: never there);
# - `systemd-analyze --user security --offline=yes` scores the service no
#   higher than its comment states (at most 2.0), and it fails no check but
#   those it leaves out on purpose; the socket unit's SocketMode= is 0600;
# - the service's own commands, run as the socket unit hands over its socket
#   (systemd-socket-activate), store an event sent to the default path, and
#   its ExecReload= makes the listener reopen a rotated file, and a secret
#   in an event is stored redacted.
#
#   user_units_test.sh PREFIX HOOK
set -euo pipefail

prefix=$(cd "$1" && pwd)
hook=$2
units=$prefix/lib/systemd/user
service=$units/quorvane-listen.service
socket_unit=$units/quorvane-listen.socket
MAX_SCORE=2.0

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
make_scratch units
work=$SCRATCH

# A new user: an empty home, a runtime folder, no XDG_* of their own.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_CACHE_HOME QUORVANE_SOCKET
mkdir -p "$HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# The value of KEY= in a unit file (the last one, as systemd reads it).
setting() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# --- verify ----------------------------------------------------------------
# verify also opens each Documentation= page: those installed under PREFIX.
if ! MANPATH=$prefix/share/man systemd-analyze --user verify "$service" "$socket_unit" >"$work/verify.log" 2>&1 ||
    [[ -s $work/verify.log ]]; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze --user verify does not pass the units cleanly"
fi
exec_start=$(setting "$service" ExecStart)
read -r program _ <<<"$exec_start"
[[ $program == "$prefix/bin/quorvane-listen" ]] ||
  fail "ExecStart= runs $program, not the installed $prefix/bin/quorvane-listen"
echo "verify: both units pass; ExecStart= runs $program"

# --- what the paths resolve to -------------------------------------------------
# systemd-analyze names a missing command by its resolved path: a probe unit
# whose commands are the units' path expressions shows how systemd reads them.
output_expr=$(sed -n 's/.*--output \([^ ]*\).*/\1/p' <<<"$exec_start")
[[ -n $output_expr ]] || fail "ExecStart= has no --output: $exec_start"
bind_expr=$(setting "$service" BindPaths)
listen_expr=$(setting "$socket_unit" ListenStream)
resolve() {
  printf '[Service]\nExecStart=/bin/true\nExecStartPre=%s\n' "$1" >"$work/probe.service"
  { systemd-analyze --user verify "$work/probe.service" 2>&1 || true; } |
    sed -n 's/^probe.service: Command \(.*\) is not executable.*/\1/p'
}
check_resolves() {
  local name=$1 expr=$2 want=$3 got
  got=$(resolve "$expr")
  [[ $got == "$want" ]] || fail "$name $expr resolves to '${got}', not $want"
  echo "resolves: $name $expr -> ${got/#$HOME/\~}"
}
state=$HOME/.local/state/quorvane
check_resolves "the events file" "$output_expr" "$state/events.jsonl"
check_resolves "BindPaths=" "$bind_expr" "$state"
check_resolves "ListenStream=" "$listen_expr" "$XDG_RUNTIME_DIR/quorvane.sock"
# The socket is the user's alone: any other local user could write events
# in their name (or, with a listener gone, read none but fill its queue).
[[ $(setting "$socket_unit" SocketMode) == 0600 ]] ||
  fail "the socket unit's SocketMode= is '$(setting "$socket_unit" SocketMode)', not 0600"

# --- sandbox score -------------------------------------------------------------
systemd-analyze --user security --offline=yes "$service" >"$work/security.log" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.log")
[[ -n $score ]] || { cat "$work/security.log" >&2; fail "no score from systemd-analyze security"; }
if ! awk -v s="$score" -v max="$MAX_SCORE" 'BEGIN { exit !(s <= max) }'; then
  grep '✗' "$work/security.log" >&2 || true
  fail "systemd-analyze --user security scores the service $score, above $MAX_SCORE"
fi
# Held to its own word as well: the score its comment states, and no check
# failed but those it leaves out on purpose, so that a hardening line
# removed shows even where the score moves by less than a tenth.
stated=$(sed -n 's/.*scores this unit \([0-9.]*\) of 10.*/\1/p' "$service")
[[ -n $stated ]] || fail "the service's comment states no score"
if ! awk -v s="$score" -v stated="$stated" -v max="$MAX_SCORE" 'BEGIN { exit !(s <= stated && stated <= max) }'; then
  grep '✗' "$work/security.log" >&2 || true
  fail "the service scores $score; its comment states $stated (at most $MAX_SCORE)"
fi
# What a user manager cannot set up or has no use for (see the unit's
# comments): it runs as its user in the host's root, needs @resources to
# raise its descriptor limit and AF_UNIX for its socket, gets an empty home
# of its own, and a /proc, device ACL and address list it cannot make.
accepted_exposures=" User=/DynamicUser= RootDirectory=/RootImage= SystemCallFilter=~@resources RestrictAddressFamilies=~AF_UNIX ProtectHome= ProtectProc= ProcSubset= DeviceAllow= IPAddressDeny= "
failed_checks=$(sed -n 's/^✗ \([^ ]*\).*/\1/p' "$work/security.log")
[[ -n $failed_checks ]] || { cat "$work/security.log" >&2; fail "no check listed by systemd-analyze security"; }
for check in $failed_checks; do
  [[ $accepted_exposures == *" $check "* ]] || { grep "^✗ $check" "$work/security.log" >&2; fail "the service fails the check $check"; }
done
echo "security: the service scores $score (its comment states $stated, at most $MAX_SCORE);" \
  "it fails only the $(wc -w <<<"$failed_checks") checks it leaves out on purpose"

# --- the hand-over, with the unit's own commands -----------------------------
# The % placeholders and $MAINPID as systemd fills them in; the sandbox itself
# needs a user manager and is not set up here.
expand() {
  local line=$1
  line=${line//%h/$HOME}
  line=${line//%t/$XDG_RUNTIME_DIR}
  printf '%s' "$line"
}
pre=$(expand "$(setting "$service" ExecStartPre)")
start=$(expand "$exec_start")
read -r -a pre_argv <<<"${pre#+}"
read -r -a start_argv <<<"$start"
"${pre_argv[@]}" || fail "ExecStartPre= failed: $pre"
[[ $(stat -c %a "$state") == 700 ]] || fail "$state is not private (mode $(stat -c %a "$state"))"
systemd-socket-activate -l "$(expand "$listen_expr")" -- "${start_argv[@]}" </dev/null >"$work/activate.log" 2>&1 &
activator_pid=$!
stop_at_exit "$activator_pid"
show_on_failure "$work/activate.log"
events=$state/events.jsonl
# Sends event $1 and waits for it as a line of file $2, or for a line
# holding $3 when it is given.
send_and_wait() {
  printf '%s' "$1" | "$hook"
  local match=(-qxF "$1")
  [[ -z ${3:-} ]] || match=(-qF "$3")
  wait_for 200 "the event $1 did not land in ${2/#$HOME/\~} as ${3:-$1}" grep -s "${match[@]}" "$2"
}
wait_for 200 "the socket was not handed over at $XDG_RUNTIME_DIR/quorvane.sock" test -S "$XDG_RUNTIME_DIR/quorvane.sock"
send_and_wait '["first"]' "$events"
# systemd-socket-activate execs the listener: its pid is $MAINPID.
reload=$(setting "$service" ExecReload)
reload=${reload//\$MAINPID/$activator_pid}
mv "$events" "$events.1"
read -r -a reload_argv <<<"$reload"
"${reload_argv[@]}" || fail "ExecReload= failed: $reload"
wait_for 200 "the listener did not reopen ${events/#$HOME/\~} after ExecReload=" test -e "$events"
send_and_wait '["second"]' "$events"
[[ $(cat "$events.1") == '["first"]' ]] || fail "the rotated file holds more than the first event"
token=ghp_$(printf '%s' Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVb)
send_and_wait "{\"env\":\"GITHUB_TOKEN=$token\"}" "$events" \
  '"env":"GITHUB_TOKEN=[REDACTED:github-token]"}'
grep -qF '{"_redacted":["github-token"],' "$events" || fail "the redacted line does not say which rule changed it"
! grep -qF "$token" "$events" || fail "the token was stored as it came"
echo "hand-over: the unit's commands store events in ~/.local/state/quorvane/events.jsonl, redacted; ExecReload= reopens it"
echo "PASS"
