#!/usr/bin/env bash
# Rotates the listener's events file with the logrotate recipe in
# contrib/collectors three times while a stream of shims keeps sending, then
# checks that every event is in exactly one of the files (the live one, the
# newest old one, the compressed ones), whole. The recipe runs as written
# but for its size, cut so that a few hundred events fill it. The listener
# is started by hand, as the README's team section does, with its pid file:
# with no user manager here, `systemctl --user reload` fails and the
# recipe's pid-file step must send the SIGHUP. Then the check a team
# machine puts before each turn: it decides whether a turn happens.
#
#   logrotate_recipe_test.sh HOOK LISTEN
set -euo pipefail

hook=$1
listen=$2
recipe=$(cd "$(dirname "${BASH_SOURCE[0]}")/../contrib/systemd" && pwd)/quorvane-events.logrotate
ROTATIONS=3
MAX_EVENTS=6000  # the stream's bound, should logrotate never see the size

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
make_scratch logrotate
work=$SCRATCH
export HOME=$work/home
state=$HOME/.local/state/quorvane
events=$state/events.jsonl
socket=$work/c.sock

mkdir -p -m 0700 "$state"
"$listen" --socket "$socket" --output "$events" </dev/null 2>"$work/listen.log" &
listener_pid=$!
stop_at_exit "$listener_pid"
show_on_failure "$work/listen.log"
echo "$listener_pid" >"$state/listen.pid"
wait_for_listener "$listen" "$socket" "$listener_pid"

sed -e 's/^\([[:space:]]*\)size .*/\1size 4k/' "$recipe" >"$work/logrotate.conf"
grep -q 'size 4k' "$work/logrotate.conf" || fail "the recipe no longer has the size line this test adjusts"

# One shim after another, each event numbered: {"n":N,"pad":"..."}.
pad=$(printf '%0100d' 0)
(
  for n in $(seq "$MAX_EVENTS"); do
    [[ -e $work/stop ]] && break
    printf '{"n":%d,"pad":"%s"}' "$n" "$pad" | QUORVANE_SOCKET=$socket "$hook"
    echo "$n" >"$work/sent"
  done
) &
sender_pid=$!
stop_at_exit "$sender_pid"

rotations=0
for _ in $(seq 600); do
  ((rotations == ROTATIONS)) && break
  kill -0 "$sender_pid" 2>/dev/null || break
  if [[ -f $events ]] && (($(stat -c %s "$events") > 4096)); then
    logrotate --state "$work/logrotate.state" "$work/logrotate.conf" 2>>"$work/logrotate.log" ||
      { cat "$work/logrotate.log" >&2; fail "logrotate failed"; }
    rotations=$((rotations + 1))
  fi
  sleep 0.05
done
((rotations == ROTATIONS)) || fail "only $rotations of $ROTATIONS rotations before the stream ended"
# A few more events after the last turn, then the stream stops.
sleep 0.3
touch "$work/stop"
wait "$sender_pid" || true
sent=$(cat "$work/sent")
# Every event that was sent is stored by now, or never will be.
sleep 0.5

ls "$state" >"$work/files"
(($(grep -cE '^events\.jsonl\.[0-9]+(\.gz)?$' "$work/files") == ROTATIONS)) &&
  grep -qxF events.jsonl.$ROTATIONS.gz "$work/files" ||
  { cat "$work/files" >&2; fail "not $ROTATIONS old files, the oldest compressed, after $ROTATIONS rotations"; }
# The newest old file waits a turn before it is compressed: the SIGHUP is
# sent, not waited for, and a line may still be arriving in it.
grep -qxF events.jsonl.1 "$work/files" && ! grep -qxF events.jsonl.1.gz "$work/files" ||
  { cat "$work/files" >&2; fail "the newest old file is compressed at once (no delaycompress)"; }
# Prompts and tool arguments are the user's alone, in every file: the
# listener reopens whatever file the rotation left at the path, in the mode
# that file has.
for file in "$state"/events.jsonl*; do
  [[ $(stat -c %a "$file") == 600 ]] || fail "$(basename "$file") has mode $(stat -c %a "$file"), not 600"
done
for file in "$state"/events.jsonl*; do
  case $file in
    *.gz) gzip -dc "$file" ;;
    *) cat "$file" ;;
  esac >"$work/$(basename "$file").lines"
  [[ ! -s $work/$(basename "$file").lines || $(tail -c 1 "$work/$(basename "$file").lines" | od -An -c) == *'\n'* ]] ||
    fail "$(basename "$file") ends inside a line"
done
cat "$work"/*.lines | LC_ALL=C sed -E 's/^\{"_shim_ts_ms":[0-9]+,"n":([0-9]+),"pad":"'"$pad"'"\}$/\1/' >"$work/numbers"
seq "$sent" >"$work/expected"
if ! LC_ALL=C sort -n "$work/numbers" | cmp -s - "$work/expected"; then
  grep -vxE '[0-9]+' "$work/numbers" | head -n 3 | cut -c1-80 | sed 's/^/not whole: /' >&2 || true
  sort -n "$work/numbers" | uniq -d | head -n 3 | sed 's/^/twice: /' >&2 || true
  LC_ALL=C comm -13 <(sort "$work/numbers") <(sort "$work/expected") | head -n 3 | sed 's/^/missing: /' >&2 || true
  fail "not every event of 1..$sent is whole in exactly one file"
fi
echo "logrotate: $ROTATIONS rotations under a stream of $sent events; each one whole in exactly one of" \
  "$(wc -l <"$work/files") files"

# The check a team machine sets up: a turn that would move events.jsonl.1
# on goes on only when ~/.config/quorvane/before-rotate, called with that
# file's path, exits 0; otherwise nothing moves at all, not even the older
# files. Cases: the check's exit status, whether the turn must happen.
check=$HOME/.config/quorvane/before-rotate
mkdir -p "$(dirname "$check")"
cat >"$check" <<'CHECK'
#!/bin/sh
echo "$@" >>"$HOME/check.calls"
exit "$(cat "$HOME/check.status")"
CHECK
chmod 0755 "$check"
listing() { (cd "$state" && for f in events.jsonl*; do echo "$f $(stat -c %i "$f")"; done); }
# Every case's one event is enough for a turn.
sed -e 's/^\([[:space:]]*\)size .*/\1size 1/' "$recipe" >"$work/logrotate-check.conf"
for case in "1 no" "2 no" "0 yes"; do
  read -r status turns <<<"$case"
  echo "$status" >"$HOME/check.status"
  : >"$HOME/check.calls"
  printf '{"n":0,"case":"%s"}' "$status" | QUORVANE_SOCKET=$socket "$hook"
  wait_for 100 "the event of case $status never reached the file" grep -q "\"case\":\"$status\"" "$events"
  before=$(listing)
  logrotate_status=0
  logrotate --state "$work/logrotate.state" "$work/logrotate-check.conf" 2>>"$work/logrotate.log" || logrotate_status=$?
  [[ $(cat "$HOME/check.calls") == "$state/events.jsonl.1" ]] ||
    fail "the check was called with '$(cat "$HOME/check.calls")', not once with $state/events.jsonl.1"
  if [[ $turns == yes ]]; then
    ((logrotate_status == 0)) && [[ $(listing) != "$before" ]] && grep -q "\"case\":\"$status\"" "$state/events.jsonl.1" ||
      fail "the check exited $status and the turn did not happen"
  else
    ((logrotate_status != 0)) && [[ $(listing) == "$before" ]] ||
      { printf '%s\n--\n%s\n' "$before" "$(listing)" >&2; fail "the check exited $status and files moved anyway"; }
  fi
done
echo "logrotate: a check that exits non-zero puts the turn off, every file left in place; exit 0 lets it go on"
echo "PASS"
