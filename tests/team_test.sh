#!/usr/bin/env bash
# A team's path end to end, on real engines: two client machines and a
# central one as network namespaces, rsyslog on each (contrib/team), a
# throwaway PostgreSQL on the central, certificates from contrib/team's
# script, and real shims on both clients at once. It causes one fault at a
# time while the shims keep sending: the central stopped, the central
# killed, the links cut, a stale connection (links dark while the central
# restarts), the clients' engines killed during an outage, the clients'
# listeners restarted. Afterwards every event must be in the table exactly
# once, byte for byte the line the shim wrote, and in its machine's file on
# the central. Then a client with a certificate from another CA, and one
# that expects another central, must get nothing in.
#
#   team_test.sh BUILD_DIR
#
# Exits 77 (skipped) where network namespaces cannot be made (not root, no
# ip). TEAM_FAULT_SECONDS (default 20) is how long a fault lasts;
# TEAM_INTAKE=socket puts rsyslog on the shim's socket instead of behind
# the listener's file (a measurement: that way loses events).
set -euo pipefail

SKIP=77
skip() { echo "SKIPPED: $*"; exit "$SKIP"; }

BUILD=$(cd "${1:?usage: team_test.sh BUILD_DIR}" && pwd)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TEAM=$ROOT/contrib/team
EVENTS_PY=$ROOT/tests/team/team_events.py
HOOK=$BUILD/quorvane-hook
LISTEN=$BUILD/quorvane-listen
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
FAULT=${TEAM_FAULT_SECONDS:-20}
# file: quorvane-listen --output, then rsyslog follows the file (the recipe);
# socket: rsyslog on the shim's socket itself, to measure what that loses.
INTAKE=${TEAM_INTAKE:-file}
PORT=2514

((EUID == 0)) || skip "network namespaces need root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
tag=qvt$$
ip netns add "$tag-probe" 2>/dev/null || skip "this machine cannot create network namespaces"
ip netns del "$tag-probe"

for program in "$HOOK" "$LISTEN" "$PG_BIN/initdb" "$PG_BIN/pg_ctl"; do
  [[ -x $program ]] || { echo "FAIL: $program is missing"; exit 1; }
done
bash "$ROOT/scripts/unpack-engine" rsyslog "$BUILD/engines/rsyslog" >/dev/null
RSYSLOG=$BUILD/engines/rsyslog/rsyslog
case $INTAKE in
  file) client_conf=$TEAM/client.conf ;;
  socket) client_conf=$ROOT/tests/team/client-socket.conf ;;
  *) echo "TEAM_INTAKE is file or socket"; exit 2 ;;
esac

work=$(mktemp -d "$BUILD/team-test.XXXXXX")
# Socket paths end up some 35 bytes below it, and a socket's path has at most 107.
if ((${#work} > 70)); then rmdir "$work"; work=$(mktemp -d "${TMPDIR:-/tmp}/qv-team.XXXXXX"); fi
chmod 0755 "$work"
# PostgreSQL refuses to run as root: its cluster belongs to nobody, in a
# folder nobody can reach (the build tree may sit in root's home).
if runuser -u nobody -- test -x "$work"; then pg=$work/pg; mkdir "$pg"; else pg=$(mktemp -d /tmp/qv-team-pg.XXXXXX); fi
chown nobody: "$pg"
export TEAM_SENT=$work/sent
mkdir -p "$TEAM_SENT" "$work/central/state" "$work/central/files"

namespaces=()
declare -A engine_pid=() holder_pid=()
central_pid=
failed=1

stop_pid() {  # pid, signal: stop it and wait until it is gone (at most 10 s, then SIGKILL)
  local pid=$1 sig=${2:-TERM}
  [[ -n $pid ]] || return 0
  kill -"$sig" "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  { wait "$pid"; } 2>/dev/null || true
}

cleanup() {
  set +e
  local pid
  for pid in "${holder_pid[@]}" "${engine_pid[@]}" "$central_pid"; do stop_pid "$pid"; done
  wait 2>/dev/null
  if [[ -f $pg/data/postmaster.pid ]]; then
    runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$pg/data" -m immediate -w stop >/dev/null 2>&1
    pid=$(head -n 1 "$pg/data/postmaster.pid" 2>/dev/null) && [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  fi
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if ((failed)); then
    for log in "$work"/*/state/rsyslogd.log "$pg/log"; do
      [[ -s $log ]] && { echo "--- $log"; tail -n 15 "$log" | cut -c1-300; }
    done
  fi
  if [[ ${TEAM_KEEP:-0} == 1 ]]; then echo "kept $work"; else rm -rf "$work" "$pg"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

psql_as() {  # user, database, psql arguments
  local user=$1 db=$2
  shift 2
  runuser -u nobody -- psql -h "$pg" -d "$db" -X -q -v ON_ERROR_STOP=1 "$@"
}

# --- Machines ------------------------------------------------------------------

clients=(alpha beta)
central_ns=$tag-central
ip netns add "$central_ns"
namespaces+=("$central_ns")
ip -n "$central_ns" link set lo up
declare -A address=()
n=0
for m in "${clients[@]}"; do
  n=$((n + 1))
  ns=$tag-$m
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
  # One link per client; its central end is what the faults switch off.
  ip -n "$ns" link add eth0 type veth peer name "to-$m" netns "$central_ns"
  ip -n "$ns" addr add "10.77.$n.2/30" dev eth0
  ip -n "$central_ns" addr add "10.77.$n.1/30" dev "to-$m"
  ip -n "$ns" link set eth0 up
  ip -n "$central_ns" link set "to-$m" up
  address[$m]=10.77.$n.1
  mkdir -p "$work/$m/state"
done

# --- Certificates ---------------------------------------------------------------

"$TEAM/team-certs" "$work/ca" ca >/dev/null
for name in central alpha beta gamma; do "$TEAM/team-certs" "$work/ca" machine "$name.team" >/dev/null; done
"$TEAM/team-certs" "$work/foreign" ca >/dev/null
"$TEAM/team-certs" "$work/foreign" machine intruder.team >/dev/null
# The intruder trusts the team's central, so that only the central's check
# of the intruder's certificate can keep it out.
cp "$work/ca/ca.pem" "$work/foreign/intruder.team/ca.pem"
[[ $(stat -c %a "$work/ca/ca.key" "$work/ca/alpha.team/machine.key" | sort -u) == 600 ]] ||
  { echo "FAIL: a private key is not mode 0600"; exit 1; }

# --- PostgreSQL -----------------------------------------------------------------

runuser -u nobody -- "$PG_BIN/initdb" -D "$pg/data" -E UTF8 --locale=C -A peer >"$pg/initdb.log" 2>&1 ||
  { cat "$pg/initdb.log"; exit 1; }
# Unix socket only; the central's rsyslog (root here) logs in as the writer
# role by peer authentication: no password anywhere.
cat >"$pg/data/pg_hba.conf" <<HBA
local all nobody peer
local quorvane quorvane_writer peer map=team
HBA
echo "team $(id -un) quorvane_writer" >"$pg/data/pg_ident.conf"
ip netns exec "$central_ns" runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$pg/data" -l "$pg/log" -w \
  -o "-k $pg -c listen_addresses=''" start >/dev/null
psql_as nobody postgres -c "CREATE DATABASE quorvane"
psql_as nobody quorvane -f "$TEAM/schema.sql"
psql_as nobody quorvane -c "CREATE ROLE quorvane_writer LOGIN" -c "GRANT INSERT, SELECT (line_sha256) ON quorvane_events TO quorvane_writer"

# --- Engines ----------------------------------------------------------------------

# rsyslog starts with a broken configuration and only logs what it left out:
# check the configuration first, and every start's output afterwards.
engine_errors() {
  grep -h -i -E 'error|could not|not found' "$work"/*/stdout.log 2>/dev/null | grep -v -i -E 'relp|connect|session|tls|suspend|resum' || true
}

start_central() {
  ip netns exec "$central_ns" env -i PATH=/usr/bin:/bin \
    QUORVANE_TEAM_STATE="$work/central/state" QUORVANE_TEAM_CERTS="$work/ca/central.team" \
    QUORVANE_TEAM_PORT=$PORT QUORVANE_TEAM_PEERS='*.team' QUORVANE_TEAM_FILES="$work/central/files" \
    QUORVANE_TEAM_PG="postgresql:///quorvane?host=$pg&user=quorvane_writer" \
    "$RSYSLOG" -n -f "$TEAM/central.conf" -i "$work/central/state/rsyslogd.pid" "$@" \
    </dev/null >>"$work/central/stdout.log" 2>&1 &
  central_pid=$!
  # Killing it is what the faults do: no job report on the screen for that.
  (($#)) || disown "$central_pid"
}

# machine, [certificate folder, name of the central it expects]
start_client_engine() {
  local m=$1 certs=${2:-$work/ca/$1.team} central_name=${3:-central.team} ns=$tag-${4:-$1} via=${4:-$1}
  ip netns exec "$ns" env -i PATH=/usr/bin:/bin \
    QUORVANE_TEAM_MACHINE="$m.team" QUORVANE_TEAM_EVENTS="$work/$m/events.jsonl" \
    QUORVANE_TEAM_STATE="$work/$m/state" QUORVANE_TEAM_CERTS="$certs" \
    QUORVANE_TEAM_CENTRAL="${address[$via]}" QUORVANE_TEAM_CENTRAL_NAME="$central_name" QUORVANE_TEAM_PORT=$PORT \
    QUORVANE_TEAM_SOCKET="$work/$m/quorvane.sock" "$RSYSLOG" -n -f "$client_conf" -i "$work/$m/state/rsyslogd.pid" "${@:5}" \
    </dev/null >>"$work/$m/stdout.log" 2>&1 &
  engine_pid[$m]=$!
  (($# > 4)) || disown "${engine_pid[$m]}"
}

# The listener behind a socket that outlives it, as systemd's socket unit keeps it.
start_listener() {
  local m=$1
  ip netns exec "$tag-$m" python3 "$EVENTS_PY" hold "$work/$m/quorvane.sock" "$LISTEN" \
    "$work/$m/events.jsonl" "$work/$m/listen.pid" </dev/null >>"$work/$m/listen.log" 2>&1 &
  holder_pid[$m]=$!
  for _ in $(seq 100); do [[ -S $work/$m/quorvane.sock && -s $work/$m/listen.pid ]] && return 0; sleep 0.05; done
  echo "FAIL: the listener of $m did not come up"
  exit 1
}

start_central -N1; wait "$central_pid" || { cat "$work/central/stdout.log"; exit 1; }
start_client_engine alpha "" "" "" -N1; wait "${engine_pid[alpha]}" || { cat "$work/alpha/stdout.log"; exit 1; }
start_central
for m in "${clients[@]}"; do
  [[ $INTAKE == socket ]] || start_listener "$m"
  start_client_engine "$m"
done
sleep 1
for m in "${clients[@]}"; do
  for _ in $(seq 100); do [[ -S $work/$m/quorvane.sock ]] && break; sleep 0.05; done
done
[[ -z $(engine_errors) ]] || { engine_errors; echo "FAIL: an engine reports errors"; exit 1; }
for pid in "$central_pid" "${engine_pid[@]}"; do
  kill -0 "$pid" 2>/dev/null || { echo "FAIL: an engine did not start"; exit 1; }
done

# --- Sending and waiting -------------------------------------------------------------

# phase, events per client, events a second per client (0: as fast as it goes), longest lines
sender_pids=()
send_phase() {
  local phase=$1 count=$2 rate=$3 longest=${4:-0}
  echo "$phase" >>"$work/phases"
  sender_pids=()
  for m in "${clients[@]}"; do
    python3 "$EVENTS_PY" send "$HOOK" "$work/$m/quorvane.sock" "$m" "$phase" "$count" "$rate" "$longest" &
    sender_pids+=($!)
  done
}
wait_senders() {
  local pid
  for pid in "${sender_pids[@]}"; do wait "$pid" || { echo "FAIL: a sender failed"; exit 1; }; done
}

# What the table must hold in the end: every line in the listeners' files
# (or, with rsyslog on the socket, every event sent).
local_lines() {
  if [[ $INTAKE == socket ]]; then
    echo $(($(cat "$TEAM_SENT"/* 2>/dev/null | wc -l) + ${#clients[@]}))
  else
    cat "$work"/{alpha,beta}/events.jsonl | wc -l
  fi
}
rows() { psql_as nobody quorvane -At -c "SELECT count(*) FROM quorvane_events"; }

# Until the table holds every line the listeners stored (at most $1 s): the
# check after each phase, since a later fault that makes a client send
# everything again can fill in what an earlier one lost.
late_phases=()
# Then notes where each machine's file on the central ends, so that the
# check can tell which fault doubled which lines.
wait_for_table() {
  local limit=$1 want have start=$SECONDS
  want=$(local_lines)
  while :; do
    have=$(rows)
    ((have >= want)) && break
    if ((SECONDS - start >= limit)); then
      echo "FAIL: after $(tail -n 1 "$work/phases") the table holds $have of $want lines (${limit}s)"
      late_phases+=("$(tail -n 1 "$work/phases")")
      break
    fi
    sleep 0.5
  done
  sleep 1
  local m
  for m in "${clients[@]}"; do
    echo "$m $(stat -c %s "$work/central/files/$m.team.jsonl" 2>/dev/null || echo 0)" >>"$work/file-marks"
  done
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
peak_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

phase_log() { printf '%s  %-18s %s\n' "$(date +%T)" "$1" "${*:2}"; }

# --- Baseline: the longest line there can be, then a burst from both ---------------------

for m in "${clients[@]}"; do python3 "$EVENTS_PY" inject "$work/$m/quorvane.sock" "$m"; done
declare -A cpu_before=()
for m in "${clients[@]}"; do cpu_before[$m]=$(cpu_ticks "${engine_pid[$m]}"); done
cpu_before[central]=$(cpu_ticks "$central_pid")
start_ns=$(date +%s%N)
send_phase baseline 1500 0 3
wait_senders
wait_for_table 180
elapsed_ns=$(($(date +%s%N) - start_ns))
bytes=$(psql_as nobody quorvane -At -c "SELECT sum(octet_length(line) + 1) FROM quorvane_events")
events=$(rows)
tick=$(getconf CLK_TCK)
awk -v e="$events" -v b="$bytes" -v ns="$elapsed_ns" 'BEGIN {
  printf "throughput: %d events, %.1f MB in %.1f s: %.0f events/s, %.1f MB/s\n", e, b / 1e6, ns / 1e9, e / (ns / 1e9), b / 1e6 / (ns / 1e9) }'
for m in "${clients[@]}" central; do
  pid=${engine_pid[$m]:-$central_pid}
  awk -v t="$(( $(cpu_ticks "$pid") - cpu_before[$m] ))" -v hz="$tick" -v e="$events" -v k="$(peak_kib "$pid")" -v m="$m" \
    -v per="$([[ $m == central ]] && echo 1 || echo 2)" 'BEGIN {
    n = e / per; printf "%s engine: %.0f us CPU per event (%d events), peak RSS %.1f MiB\n", m, t / hz * 1e6 / n, n, k / 1024 }'
done

# --- A steady trickle, for the time from the shim's stamp to the row --------------------------

send_phase steady 200 40
wait_senders; wait_for_table 60

# --- Faults, one at a time, while both clients send ----------------------------------------

links() { for m in "${clients[@]}"; do ip -n "$central_ns" link set "to-$m" "$1"; done; }
RATE=40
COUNT=$(( (FAULT + 10) * RATE ))

phase_log central-stopped "SIGTERM, ${FAULT}s away"
send_phase central-stopped "$COUNT" "$RATE"
sleep 3; stop_pid "$central_pid" TERM; sleep "$FAULT"; start_central
wait_senders; wait_for_table 180

# In the middle of a burst, while the database holds the central's inserts
# back (a lock taken for 5 s): whatever the central had taken in but not
# yet stored is lost unless it was never acknowledged.
phase_log central-killed "SIGKILL during a burst while the table is locked, back at once"
send_phase central-killed 600 0
psql_as nobody quorvane -c "BEGIN; LOCK TABLE quorvane_events IN SHARE MODE; SELECT pg_sleep(5); COMMIT" >/dev/null &
locker=$!
sleep 3; stop_pid "$central_pid" KILL; wait "$locker"; start_central
wait_senders; wait_for_table 180

phase_log link-cut "links down ${FAULT}s"
send_phase link-cut "$COUNT" "$RATE"
sleep 3; links down; sleep "$FAULT"; links up
wait_senders; wait_for_table 180

phase_log stale-connection "links dark while the central restarts"
send_phase stale-connection "$COUNT" "$RATE"
sleep 3; links down; sleep 2; stop_pid "$central_pid" KILL; start_central; sleep "$((FAULT - 2))"; links up
wait_senders; wait_for_table 180

phase_log client-killed "links down, both client engines SIGKILLed and restarted"
send_phase client-killed "$COUNT" "$RATE"
sleep 3; links down; sleep 5
for m in "${clients[@]}"; do stop_pid "${engine_pid[$m]}" KILL; done
sleep 2
for m in "${clients[@]}"; do start_client_engine "$m"; done
sleep "$((FAULT > 10 ? FAULT - 7 : 3))"; links up
wait_senders; wait_for_table 300

if [[ $INTAKE == file ]]; then
  phase_log listener-restart "both listeners restarted twice (SIGTERM)"
  send_phase listener-restart "$((10 * RATE))" "$RATE"
  for _ in 1 2; do
    sleep 3
    for m in "${clients[@]}"; do kill -TERM "$(cat "$work/$m/listen.pid")"; done
  done
  wait_senders; wait_for_table 180
fi

# --- Refused: a certificate from another CA, a central under another name ----------------

mkdir -p "$work/intruder/state" "$work/gamma/state"
echo '{"intruder":"foreign CA"}' >"$work/intruder/events.jsonl"
echo '{"gamma":"expects another central"}' >"$work/gamma/events.jsonl"
start_client_engine intruder "$work/foreign/intruder.team" central.team alpha
start_client_engine gamma "$work/ca/gamma.team" elsewhere.team beta
sleep 8
refused_rows=$(psql_as nobody quorvane -At -c "SELECT count(*) FROM quorvane_events WHERE machine IN ('intruder.team', 'gamma.team')")
stop_pid "${engine_pid[intruder]}"; unset 'engine_pid[intruder]'
stop_pid "${engine_pid[gamma]}"; unset 'engine_pid[gamma]'

# --- Redaction: a secret sent on a client reaches neither the central's file nor the table -

if [[ $INTAKE == file ]]; then
  echo redaction >>"$work/phases"
  secret=ghp_$(printf %s Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVb)
  printf '{"id":"redacted-probe","tool_input":{"command":"GITHUB_TOKEN=%s gh release list"}}' "$secret" |
    QUORVANE_SOCKET="$work/alpha/quorvane.sock" "$HOOK"
  wait_for_table 60
  in_table=$(psql_as nobody quorvane -At -c "SELECT count(*) FILTER (WHERE strpos(line, '$secret') > 0),
    count(*) FILTER (WHERE strpos(line, '[REDACTED:github-token]') > 0) FROM quorvane_events")
  if grep -qF "$secret" "$work"/central/files/*.jsonl || [[ $in_table != "0|1" ]]; then
    echo "FAIL: the secret reached the central's file or the table (rows with it, redacted: $in_table)"
    exit 1
  fi
  echo "redaction: the secret is in neither the central's file nor the table; its marker is in 1 row"
fi

# --- Checks ------------------------------------------------------------------------------

sleep 1
psql_as nobody quorvane -At -F $'\x1f' -R $'\x1e\n' \
  -c "SELECT machine, (extract(epoch FROM received_at) * 1000)::bigint, line FROM quorvane_events" >"$work/table.dump"
verdict=0
python3 "$EVENTS_PY" check "$work" "${clients[@]}" || verdict=1
if ((${#late_phases[@]})); then
  echo "FAIL: the table was short after: ${late_phases[*]}"
  verdict=1
fi
echo "refused clients: $refused_rows rows in the table, files: $(ls "$work/central/files" | tr '\n' ' ')"
if ((refused_rows != 0)) || [[ -e $work/central/files/intruder.team.jsonl || -e $work/central/files/gamma.team.jsonl ]]; then
  echo "FAIL: a client outside the team, or talking to another central, got lines in"
  verdict=1
fi
# No secret in any log: neither a private key nor a password line.
if grep -rlE 'PRIVATE KEY|password=' "$work"/*/state/*.log "$work"/*/stdout.log 2>/dev/null; then
  echo "FAIL: a log above shows a secret"
  verdict=1
fi
if ((verdict == 0)); then
  failed=0
  echo "PASS"
fi
exit "$verdict"
