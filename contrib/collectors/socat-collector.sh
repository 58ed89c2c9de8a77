#!/bin/sh
# socat as a collector for quorvane-hook: appends each event line, whole,
# to one file.
#
#   socat-collector.sh SOCKET OUTPUT
#
# for instance (the package has this script in
# /usr/share/doc/quorvane-hook/examples/; it makes OUTPUT's folder):
#
#   sh /usr/share/doc/quorvane-hook/examples/socat-collector.sh "$XDG_RUNTIME_DIR/quorvane.sock" ~/.local/state/quorvane/events.jsonl
#
# Lines are stored in the order their connections end, not the order the
# hooks ran: a large line that arrives slowly is stored after a small one
# sent later. The order of events is that of their _shim_ts_ms, for
# instance: jq -c -s 'sort_by(._shim_ts_ms)[]' events.jsonl
#
# It refuses to start where a collector already listens, or where the path
# is not a socket; a socket left by a killed collector is replaced.
#
# Why the command line is as it is:
# - fork: one child per connection, so that a slow shim holds up no other.
# - unlink-early: the stale socket is replaced (without it socat will not
#   start again after kill -9).
# - mode=0600: the events tell what the user's agent is doing.
# - -b 8388608: read as much as has arrived (the longest event line is 4,770,081 bytes).
# - each child first spools its connection to a file of its own, then
#   appends it under a lock, in one go: two children appending straight to
#   the same file mix the pieces of lines larger than the socket buffer
#   (about 200 KiB), whatever -b says. The spool keeps every child reading
#   at once, so no shim waits for another's turn at the file. A connection
#   that ended without its final line feed (a cut delivery) is dropped.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: socat-collector.sh SOCKET OUTPUT" >&2
  exit 2
fi
socket=$1
output=$2
umask 077
if [ -e "$socket" ] && [ ! -S "$socket" ]; then
  echo "socat-collector.sh: $socket exists and is not a socket" >&2
  exit 1
fi
# Connected, and at once let go: a connection with no bytes is no event.
if [ -S "$socket" ] && socat -u OPEN:/dev/null "UNIX-CONNECT:$socket" 2>/dev/null; then
  echo "socat-collector.sh: another collector is listening on $socket" >&2
  exit 1
fi
mkdir -p "$(dirname "$output")"
lock=$output.lock
: >>"$output"
export QUORVANE_OUTPUT="$output" QUORVANE_LOCK="$lock"
# The child's command runs under sh; socat's address syntax keeps it free of commas.
exec socat -u -b 8388608 \
  "UNIX-LISTEN:$socket,fork,unlink-early,mode=0600,backlog=1024" \
  'SYSTEM:spool=$(mktemp) && cat >"$spool" && if [ -s "$spool" ] && [ -z "$(tail -c 1 "$spool")" ]; then flock "$QUORVANE_LOCK" cat "$spool" >>"$QUORVANE_OUTPUT"; fi; rm -f "$spool"'
