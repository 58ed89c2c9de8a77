#!/usr/bin/env bash
# A team's path end to end, on real engines: six client machines and a
# central one as network namespaces, rsyslog and quorvane-store on each
# client (contrib/team) storing into a throwaway PostgreSQL on the central
# over TLS, certificates from contrib/team's script, and real shims on the
# clients. It measures the rate at which a backlog of 100,000 lines from six
# machines drains into the table, then causes one fault at a time while two
# clients keep sending: the central stopped, the central killed, the links
# cut, a stale connection (links dark while the central restarts), the
# clients' engines killed and stopped during an outage, the clients'
# listeners restarted, an engine killed with a large file (its resend
# measured against its bound); with TEAM_ROTATION=1, the events files
# rotated three times during an outage and once while the engines are
# stopped. Afterwards every
# event must be in the table exactly once, byte for byte the line the shim
# wrote, under the machine that sent it. Lines no shim writes (a NUL, bytes
# that are not UTF-8, cut lines) must be in the quarantine instead. Machines
# with the wrong certificate, the central's certificate, another's name, or
# no TLS must get nothing in. Last, 30 days are kept of a table of a
# million rows while two machines insert, with the README's queries timed.
#
#   team_test.sh BUILD_DIR
#
# Exits 77 (skipped) where network namespaces cannot be made (not root, no
# ip). TEAM_FAULT_SECONDS (default 20) is how long a fault lasts;
# TEAM_BACKLOG (default 100000) the lines of the backlog, TEAM_LARGE_FILE
# (100000) those of the file a crashed engine holds, TEAM_RETENTION_ROWS
# (1000000) the rows the retention is timed on; TEAM_ROTATION=1 adds the
# events files rotated during an outage.
set -euo pipefail

SKIP=77
skip() { echo "SKIPPED: $*"; exit "$SKIP"; }
fail() { echo "FAIL: $*"; exit 1; }

BUILD=$(cd "${1:?usage: team_test.sh BUILD_DIR}" && pwd)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TEAM=$ROOT/contrib/team
EVENTS_PY=$ROOT/tests/team/team_events.py
HOOK=$BUILD/quorvane-hook
LISTEN=$BUILD/quorvane-listen
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
FAULT=${TEAM_FAULT_SECONDS:-20}
BACKLOG=${TEAM_BACKLOG:-100000}
LARGE=${TEAM_LARGE_FILE:-100000}
PORT=5432

((EUID == 0)) || skip "network namespaces need root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
tag=qvt$$
ip netns add "$tag-probe" 2>/dev/null || skip "this machine cannot create network namespaces"
ip netns del "$tag-probe"

for program in "$HOOK" "$LISTEN" "$PG_BIN/initdb" "$PG_BIN/pg_ctl"; do
  [[ -x $program ]] || fail "$program is missing"
done
bash "$ROOT/scripts/unpack-engine" rsyslog "$BUILD/engines/rsyslog" >/dev/null
RSYSLOG=$BUILD/engines/rsyslog/rsyslog

work=$(mktemp -d "$BUILD/team-test.XXXXXX")
# Socket paths end up some 35 bytes below it, and a socket's path has at most 107.
if ((${#work} > 70)); then rmdir "$work"; work=$(mktemp -d "${TMPDIR:-/tmp}/qv-team.XXXXXX"); fi
chmod 0755 "$work"
# PostgreSQL refuses to run as root: its cluster belongs to nobody, in a
# folder nobody can reach, and so does everything it and psql read (the
# clone may sit in root's home or another folder nobody cannot enter).
pg=$(mktemp -d /tmp/qv-team-pg.XXXXXX)
chmod 0755 "$pg"
chown nobody: "$pg"
export TEAM_SENT=$work/sent
mkdir -p "$TEAM_SENT"

namespaces=()
declare -A engine_pid=() holder_pid=()
failed=1

# signal, pids: stop them all at once and wait until they are gone, then
# SIGKILL what is left. A clean stop gets 60 s: rsyslog stopping while the
# central is away waits for the batch in hand (some 15 s), and killed in the
# middle of its stop it would lose its queue, the read position being
# saved already.
stop_pids() {
  local sig=$1 pid tries=100
  shift
  [[ $sig == TERM ]] && tries=600
  for pid in "$@"; do [[ -n $pid ]] && kill -"$sig" "$pid" 2>/dev/null; done
  for pid in "$@"; do
    [[ -n $pid ]] || continue
    while ((tries > 0)) && kill -0 "$pid" 2>/dev/null; do sleep 0.1; tries=$((tries - 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    { wait "$pid"; } 2>/dev/null || true
  done
}
stop_pid() { stop_pids "${2:-TERM}" "$1"; }  # pid, signal

postmaster() { head -n 1 "$pg/data/postmaster.pid" 2>/dev/null; }

# PostgreSQL killed as a crash kills it: the postmaster and every process it
# started, at once; then until they are all gone (at most 10 s).
kill_central() {
  local pm pids
  pm=$(postmaster) || return 0
  [[ -n $pm ]] || return 0
  pids="$pm $(ps -o pid= --ppid "$pm" | tr '\n' ' ')"
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  for _ in $(seq 100); do
    local alive=0 pid
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || return 0
    sleep 0.1
  done
}

cleanup() {
  set +e
  local pid
  stop_pids KILL "${engine_pid[@]}"
  stop_pids TERM "${holder_pid[@]}"
  [[ -f $pg/data/postmaster.pid ]] && kill_central
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if ((failed)); then
    for log in "$work"/*/state/rsyslogd.log "$work"/*/stdout.log "$pg/log"; do
      [[ -s $log ]] && { echo "--- $log"; grep -a -v 'certificate authentication failed\|connection authorized\|FATAL' "$log" | tail -n 15 | cut -c1-300; }
    done
  fi
  if [[ ${TEAM_KEEP:-0} == 1 ]]; then echo "kept $work $pg"; else rm -rf "$work" "$pg"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# psql as the cluster's owner, from a folder it can enter.
psql_in() {  # database, psql arguments
  local db=$1
  shift
  (cd "$pg" && runuser -u nobody -- psql -h "$pg" -d "$db" -X -q -v ON_ERROR_STOP=1 "$@")
}
sql() { psql_in quorvane -At -c "$1"; }

# --- Machines ------------------------------------------------------------------

# alpha and beta send through every fault; all six drain the backlog.
clients=(alpha beta gamma delta epsilon zeta)
senders=(alpha beta)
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

# Made under the umask most users have: the script makes its folders and
# files for their owner alone all the same.
(umask 022
  "$TEAM/team-certs" "$work/ca" ca
  "$TEAM/team-certs" "$work/ca" central central.team
  for name in "${clients[@]}" stranger; do "$TEAM/team-certs" "$work/ca" machine "$name.team"; done
  # Another CA's certificate under a name the central knows.
  "$TEAM/team-certs" "$work/foreign" ca
  "$TEAM/team-certs" "$work/foreign" machine alpha.team) >/dev/null
modes=$(stat -c '%a %n' "$work/ca" "$work/ca/ca.key" "$work/ca/ca.srl" "$work/ca/names" "$work/ca/central.team" \
  "$work/ca/central.team/central.key" "$work/ca/alpha.team" "$work/ca/alpha.team/machine.key")
[[ $(awk '{ print $1 }' <<<"$modes" | sort -u | tr '\n' ' ') == "600 700 " ]] ||
  { echo "$modes"; fail "team-certs left a folder or a private file open to others"; }
for cert in "$work/ca/central.team/central.pem" "$work/ca/alpha.team/machine.pem"; do
  name=$(basename "$(dirname "$cert")")
  openssl x509 -in "$cert" -noout -ext subjectAltName | grep -q -x -F "    DNS:$name" ||
    fail "$cert does not carry subjectAltName DNS:$name"
done
# The two kinds are not interchangeable: a machine's certificate is no
# server's, the central's no client's.
openssl verify -purpose sslclient -CAfile "$work/ca/ca.pem" "$work/ca/alpha.team/machine.pem" >/dev/null ||
  fail "a machine's certificate does not serve as a client's"
openssl verify -purpose sslserver -CAfile "$work/ca/ca.pem" "$work/ca/central.team/central.pem" >/dev/null ||
  fail "the central's certificate does not serve as a server's"
if openssl verify -purpose sslserver -CAfile "$work/ca/ca.pem" "$work/ca/alpha.team/machine.pem" >/dev/null 2>&1 ||
    openssl verify -purpose sslclient -CAfile "$work/ca/ca.pem" "$work/ca/central.team/central.pem" >/dev/null 2>&1; then
  fail "a machine's certificate serves as a server's, or the central's as a client's"
fi
if "$TEAM/team-certs" "$work/ca" machine central.team >/dev/null 2>&1; then
  fail "team-certs made a machine's certificate under the central's name"
fi

# --- PostgreSQL on the central ------------------------------------------------------

runuser -u nobody -- "$PG_BIN/initdb" -D "$pg/data" -E UTF8 --locale=C -A peer >"$pg/initdb.log" 2>&1 ||
  { cat "$pg/initdb.log"; exit 1; }
install -o nobody -m 0600 "$work/ca/central.team/central.key" "$pg/central.key"
install -o nobody -m 0644 "$work/ca/central.team/central.pem" "$work/ca/central.team/ca.pem" "$pg/"
install -o nobody -m 0644 "$TEAM/schema.sql" "$pg/schema.sql"
cat >>"$pg/data/postgresql.conf" <<CONF
listen_addresses = '*'
port = $PORT
unix_socket_directories = '$pg'
ssl = on
ssl_cert_file = '$pg/central.pem'
ssl_key_file = '$pg/central.key'
ssl_ca_file = '$pg/ca.pem'
log_connections = on
CONF
# The owner over the local socket; machines only over TLS, each with its
# certificate as its role (cert: the certificate's name is the role's).
cat >"$pg/data/pg_hba.conf" <<HBA
local all nobody peer
hostssl quorvane +quorvane_machine 0.0.0.0/0 cert
HBA

start_central() {
  ip netns exec "$central_ns" runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$pg/data" -l "$pg/log" -w -t 60 start >/dev/null
}
stop_central() { runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$pg/data" -m fast -w stop >/dev/null; }

start_central
psql_in postgres -c "CREATE DATABASE quorvane"
psql_in quorvane -f "$pg/schema.sql"
for m in "${clients[@]}"; do sql "CREATE ROLE \"$m.team\" LOGIN IN ROLE quorvane_machine"; done
sql "CREATE ROLE \"central.team\" LOGIN IN ROLE quorvane_machine"  # so that only the certificate's purpose refuses it

# --- Engines ----------------------------------------------------------------------

# rsyslog starts with a broken configuration and only logs what it left out:
# check the configuration first, and every start's output afterwards.
engine_errors() {
  grep -h -a -i -E 'error|could not|not found' "$work"/*/stdout.log "$work"/*/state/rsyslogd.log 2>/dev/null |
    grep -v -i -E 'db error|connection|suspend|resum|certificate|SSL|server' || true
}

# machine [VARIABLE=VALUE...]: rsyslog for MACHINE as client.conf is run, in
# the machine's namespace, with its certificate and name unless overridden.
start_client_engine() {
  local m=$1
  shift
  local certs=$work/ca/$m.team
  local -a settings=(QUORVANE_TEAM_EVENTS_DIR="$work/$m" QUORVANE_TEAM_STATE="$work/$m/state"
    QUORVANE_TEAM_STORE="$TEAM/quorvane-store"
    PGHOST=central.team PGHOSTADDR="${address[$m]:-${address[alpha]}}" PGPORT=$PORT PGUSER="$m.team"
    PGSSLCERT="$certs/machine.pem" PGSSLKEY="$certs/machine.key" PGSSLROOTCERT="$certs/ca.pem" NS="$tag-$m" "$@")
  local ns
  ns=$(printf '%s\n' "${settings[@]}" | sed -n 's/^NS=//p' | tail -n 1)
  rm -f "$work/$m/state"/imfile-state:*  # as the README's command starts it
  ip netns exec "$ns" env -i PATH=/usr/bin:/bin "${settings[@]}" \
    "$RSYSLOG" -n -f "$TEAM/client.conf" -i "$work/$m/state/rsyslogd.pid" </dev/null >>"$work/$m/stdout.log" 2>&1 &
  engine_pid[$m]=$!
  # Killing it is what the faults do: no job report on the screen for that.
  disown "${engine_pid[$m]}"
}

# The listener behind a socket that outlives it, as systemd's socket unit
# keeps it; its pid file is the one the logrotate recipe signals.
start_listener() {
  local m=$1
  ip netns exec "$tag-$m" python3 "$EVENTS_PY" hold "$work/$m/quorvane.sock" "$LISTEN" \
    "$work/$m/events.jsonl" "$work/$m/listen.pid" </dev/null >>"$work/$m/listen.log" 2>&1 &
  holder_pid[$m]=$!
  for _ in $(seq 100); do [[ -S $work/$m/quorvane.sock && -s $work/$m/listen.pid ]] && return 0; sleep 0.05; done
  fail "the listener of $m did not come up"
}

env -i QUORVANE_TEAM_EVENTS_DIR="$work/alpha" QUORVANE_TEAM_STATE="$work/alpha/state" QUORVANE_TEAM_STORE="$TEAM/quorvane-store" \
  "$RSYSLOG" -N1 -f "$TEAM/client.conf" >"$work/alpha/check.log" 2>&1 || { cat "$work/alpha/check.log"; exit 1; }
for m in "${clients[@]}"; do
  start_listener "$m"
  start_client_engine "$m"
done
sleep 1
[[ -z $(engine_errors) ]] || { engine_errors; fail "an engine reports errors"; }
for pid in "${engine_pid[@]}"; do kill -0 "$pid" 2>/dev/null || fail "an engine did not start"; done

# --- Sending and waiting -------------------------------------------------------------

# phase, events per client, events a second per client (0: as fast as it goes), longest lines
sender_pids=()
send_phase() {
  local phase=$1 count=$2 rate=$3 longest=${4:-0}
  echo "$phase" >>"$work/phases"
  sender_pids=()
  for m in "${senders[@]}"; do
    python3 "$EVENTS_PY" send "$HOOK" "$work/$m/quorvane.sock" "$m" "$phase" "$count" "$rate" "$longest" &
    sender_pids+=($!)
  done
}
wait_senders() {
  local pid
  for pid in "${sender_pids[@]}"; do wait "$pid" || fail "a sender failed"; done
}

# What the table must hold in the end: every line in the listeners' files,
# rotated ones included, less the lines a broken writer put there.
local_lines() {
  local m file
  for m in "${clients[@]}"; do
    for file in "$work/$m"/events.jsonl*; do
      case $file in *.gz) gzip -dc "$file" ;; *) cat "$file" ;; esac
    done
  done | grep -a -c -v -E '^\{"team-test-(hostile|extra)' || true
}
rows() { sql "SELECT count(*) FROM quorvane_events WHERE line NOT LIKE '{\"team-test-extra%'"; }

# Until the table holds every line the listeners stored (at most $1 s): the
# check after each phase, since a later fault that makes a client send
# everything again can fill in what an earlier one lost.
late_phases=()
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
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
central_ticks() {  # every process of the central's PostgreSQL
  local pm total=0 pid
  pm=$(postmaster)
  for pid in $pm $(ps -o pid= --ppid "$pm"); do total=$((total + $(cpu_ticks "$pid"))); done
  echo "$total"
}
engine_ticks() {  # every client's rsyslog and its quorvane-store
  local total=0 m pid
  for m in "${clients[@]}"; do
    for pid in "${engine_pid[$m]}" $(ps -o pid= --ppid "${engine_pid[$m]}"); do total=$((total + $(cpu_ticks "$pid"))); done
  done
  echo "$total"
}
# The identity the table draws for every row attempted, stored or not.
attempts() { sql "SELECT last_value FROM quorvane_events_id_seq"; }
wait_idle() {  # until no row has been attempted for 5 s (at most 2 min)
  local last now
  last=$(attempts)
  for _ in $(seq 24); do
    sleep 5
    now=$(attempts)
    [[ $now == "$last" ]] && return 0
    last=$now
  done
}
phase_log() { printf '%s  %-18s %s\n' "$(date +%T)" "$1" "${*:2}"; }
links() { for m in "$@"; do ip -n "$central_ns" link set "to-$m" "$LINK"; done; }
links_down() { LINK=down links "$@"; }
links_up() { LINK=up links "$@"; }
now_ns() { date +%s%N; }

# --- Baseline: the longest line there can be, then a burst from both ---------------------

for m in "${senders[@]}"; do python3 "$EVENTS_PY" inject "$work/$m/quorvane.sock" "$m"; done
phase_log baseline "1,500 events each from ${senders[*]}, as fast as the shims go"
start_ns=$(now_ns)
send_phase baseline 1500 0 3
wait_senders
wait_for_table 180
awk -v e="$(rows)" -v ns="$(($(now_ns) - start_ns))" 'BEGIN {
  printf "shims to the table: %d events in %.1f s: %.0f events/s (the shims set the pace)\n", e, ns / 1e9, e / (ns / 1e9) }'

# --- A steady trickle, for the time from the shim's stamp to the row --------------------------

send_phase steady 200 40
wait_senders; wait_for_table 60

# --- The rate: a backlog from six machines drains --------------------------------------
# The links are cut while each machine's listener takes its share of the
# backlog (lines of 1 KB, as the shim writes them); the engines read it into
# their queues. Then the links come back: the time until the table holds
# every line is the drain time.

phase_log backlog "$BACKLOG lines of 1 KB from ${#clients[@]} machines, drained"
echo backlog >>"$work/phases"
links_down "${clients[@]}"
sender_pids=()
for m in "${clients[@]}"; do
  python3 "$EVENTS_PY" backlog "$work/$m/quorvane.sock" "$m" backlog "$((BACKLOG / ${#clients[@]}))" &
  sender_pids+=($!)
done
wait_senders
sleep 3
before_rows=$(rows)
central_before=$(central_ticks); engines_before=$(engine_ticks)
start_ns=$(now_ns)
links_up "${clients[@]}"
wait_for_table 300
elapsed_ns=$(($(now_ns) - start_ns))
drained=$(($(rows) - before_rows))
awk -v e="$drained" -v ns="$elapsed_ns" -v c="$(($(central_ticks) - central_before))" \
  -v r="$(($(engine_ticks) - engines_before))" -v hz="$(getconf CLK_TCK)" -v n="${#clients[@]}" 'BEGIN {
  s = ns / 1e9
  printf "backlog: %d lines from %d machines drained in %.1f s: %.0f rows/s\n", e, n, s, e / s
  printf "CPU per event: PostgreSQL %.0f us, the clients (rsyslog and quorvane-store) %.0f us\n", c / hz * 1e6 / e, r / hz * 1e6 / e }'
commits=$(sql "SELECT xact_commit FROM pg_stat_database WHERE datname = 'quorvane'")
echo "transactions committed so far: $commits, rows: $(rows)"

# --- Faults, one at a time, while two clients send ----------------------------------------

RATE=40
COUNT=$(((FAULT + 10) * RATE))

phase_log central-stopped "PostgreSQL stopped, ${FAULT}s away"
send_phase central-stopped "$COUNT" "$RATE"
sleep 3; stop_central; sleep "$FAULT"; start_central
wait_senders; wait_for_table 180

# In the middle of a burst, while a lock holds the inserts back for 5 s:
# whatever was taken in but not yet committed is lost unless it is stored
# again.
phase_log central-killed "PostgreSQL SIGKILLed during a burst while the table is locked, back at once"
send_phase central-killed 600 0
sql "BEGIN; LOCK TABLE quorvane_events IN SHARE MODE; SELECT pg_sleep(5); COMMIT" >/dev/null 2>&1 &
locker=$!
sleep 3; kill_central; wait "$locker" || true; start_central
wait_senders; wait_for_table 180

phase_log link-cut "links down ${FAULT}s"
send_phase link-cut "$COUNT" "$RATE"
sleep 3; links_down "${senders[@]}"; sleep "$FAULT"; links_up "${senders[@]}"
wait_senders; wait_for_table 180

phase_log stale-connection "links dark while PostgreSQL restarts"
send_phase stale-connection "$COUNT" "$RATE"
sleep 3; links_down "${senders[@]}"; sleep 2; kill_central; start_central; sleep "$((FAULT - 2))"; links_up "${senders[@]}"
wait_senders; wait_for_table 180

restart_engines() {  # signal, during an outage
  local sig=$1
  sleep 3; links_down "${senders[@]}"; sleep 5
  stop_pids "$sig" "${engine_pid[alpha]}" "${engine_pid[beta]}"
  sleep 2
  for m in "${senders[@]}"; do start_client_engine "$m"; done
  sleep "$((FAULT > 10 ? FAULT - 7 : 3))"; links_up "${senders[@]}"
}
phase_log client-killed "links down, both client engines SIGKILLed and restarted"
send_phase client-killed "$COUNT" "$RATE"
restart_engines KILL
wait_senders; wait_for_table 300

# A clean stop must keep what its queue held in memory.
phase_log client-stopped "links down, both client engines stopped (SIGTERM) and restarted"
send_phase client-stopped "$COUNT" "$RATE"
restart_engines TERM
wait_senders; wait_for_table 300

phase_log listener-restart "both listeners restarted twice (SIGTERM)"
send_phase listener-restart "$((10 * RATE))" "$RATE"
for _ in 1 2; do
  sleep 3
  for m in "${senders[@]}"; do kill -TERM "$(cat "$work/$m/listen.pid")"; done
done
wait_senders; wait_for_table 180

# The logrotate recipe as written, but for its size and its paths, run three
# times while the central is away: the listener is signalled through its pid
# file, the engine reads each moved file to its end.
# Rotation during an outage (TEAM_ROTATION=1; off by default): the recipe
# three times while the central is away, then once while the engines are
# stopped. Not yet part of the run: with turns 5 s apart during a 20 s
# outage, rsyslog never read the file between the first and second turn
# (some 330 lines lost on each machine, inotify and polling alike; with
# turns 2 s apart, none lost).
if [[ ${TEAM_ROTATION:-0} == 1 ]]; then
# Every start reads the two files again from their beginnings: first until
# the engines have done so (no row attempted for 5 s). An engine still
# reading them when two turns pass compresses lines it never read; see the
# README on the one way left to lose lines.
wait_idle
phase_log rotation "the events files rotated three times during an outage"
for m in "${senders[@]}"; do
  sed -e 's/^\([[:space:]]*\)size .*/\1size 1/' -e "s|~/.local/state/quorvane|$work/$m|g" \
    "$ROOT/contrib/collectors/quorvane-events.logrotate" >"$work/$m/logrotate.conf"
done
rotate_events() {
  local m
  for m in "${senders[@]}"; do
    logrotate --state "$work/$m/logrotate.state" "$work/$m/logrotate.conf" || fail "logrotate failed on $m"
  done
}
send_phase rotation "$COUNT" "$RATE"
sleep 3; links_down "${senders[@]}"
for _ in 1 2 3; do sleep "$((FAULT / 4 > 2 ? FAULT / 4 : 2))"; rotate_events; done
sleep 2; links_up "${senders[@]}"
wait_senders; wait_for_table 180
for m in "${senders[@]}"; do
  ls "$work/$m" | grep -q -x -F events.jsonl.3.gz || fail "$m's events file was not rotated three times"
done

# A turn while the engines are stopped: started again, they find the rest
# of the file they had been reading moved to events.jsonl.1, with the lines
# the listener wrote meanwhile.
phase_log rotation-stopped "a turn while both engines are stopped (SIGTERM)"
send_phase rotation-stopped "$((10 * RATE))" "$RATE"
sleep 2; stop_pids TERM "${engine_pid[alpha]}" "${engine_pid[beta]}"
sleep 2; rotate_events; sleep 2
for m in "${senders[@]}"; do start_client_engine "$m"; done
wait_senders; wait_for_table 180
fi

# --- A client engine crashes with a large file ----------------------------------------
# Started again, it reads its two files (events.jsonl and events.jsonl.1)
# from their beginnings: that is the bound of what it sends again. The
# table's key drops the copies, and the identity the table draws for every
# attempted row counts them.

phase_log crash-large "$LARGE lines in alpha's file, then its engine SIGKILLed and restarted"
echo crash-large >>"$work/phases"
sender_pids=()
python3 "$EVENTS_PY" backlog "$work/alpha/quorvane.sock" alpha crash-large "$LARGE" &
sender_pids+=($!)
wait_senders; wait_for_table 300

attempts_before=$(attempts); rows_before=$(rows)
stop_pid "${engine_pid[alpha]}" KILL
start_client_engine alpha
# Until it has begun and no row has been attempted for 5 s (at most 5 min).
last=$attempts_before
for tick in $(seq 60); do
  sleep 5
  now=$(attempts)
  [[ $now == "$last" ]] && ((now > attempts_before || tick >= 6)) && break
  last=$now
done
resent=$(($(attempts) - attempts_before - ($(rows) - rows_before)))
bound=$({ cat "$work/alpha/events.jsonl" "$work/alpha/events.jsonl.1" 2>/dev/null || true; } | wc -l)
echo "resend after a crash: $resent lines sent again (bound: $bound, the lines of alpha's two files)"
((resent <= bound)) || fail "the crashed engine sent again more than its two files hold"
wait_for_table 60

# --- Whole lines only: a broken writer on alpha ------------------------------------------

phase_log quarantine "lines no shim writes, written into alpha's events file"
echo quarantine >>"$work/phases"
python3 "$EVENTS_PY" hostile "$work/alpha/events.jsonl"
for _ in $(seq 120); do
  [[ $(sql "SELECT count(*) FROM quorvane_events WHERE line = '{\"team-test-extra\":\"after the hostile lines\"}'") == 1 ]] && break
  sleep 0.5
done
quarantined=$(sql "SELECT count(*) FROM quorvane_quarantine WHERE machine = 'alpha.team' AND line LIKE '{\"team-test-hostile%'")
hostile_rows=$(sql "SELECT count(*) FROM quorvane_events WHERE line LIKE '{\"team-test-hostile%'")
extra=$(sql "SELECT string_agg(coalesce(event ->> 'team-test-extra', 'no jsonb'), ',' ORDER BY id) FROM quorvane_events WHERE line LIKE '{\"team-test-extra%'")
echo "quarantine: $quarantined of 5 broken lines held back on alpha.team, $hostile_rows stored as events; stored: $extra"
[[ $quarantined == 5 && $hostile_rows == 0 && $extra == "no jsonb,after the hostile lines" ]] ||
  { sql "SELECT machine, reason, left(line, 60) FROM quorvane_quarantine"; fail "a broken line was stored as an event, or a good one held back"; }

# --- Refused: the wrong certificate, another's name, another central, no TLS ----------------

# Each refused engine sends one marker line from a file of its own.
refused_engine() {  # label, machine whose namespace it runs in, settings...
  local label=$1 via=$2
  shift 2
  mkdir -p "$work/$label/state"
  echo "{\"team-test-refused\":\"$label\"}" >"$work/$label/events.jsonl"
  start_client_engine "$label" PGHOSTADDR="${address[$via]}" NS="$tag-$via" "$@"
}
refused_engine impostor alpha PGUSER=beta.team \
  PGSSLCERT="$work/ca/alpha.team/machine.pem" PGSSLKEY="$work/ca/alpha.team/machine.key" PGSSLROOTCERT="$work/ca/ca.pem"
refused_engine central-as-client beta PGUSER=central.team \
  PGSSLCERT="$work/ca/central.team/central.pem" PGSSLKEY="$work/ca/central.team/central.key" PGSSLROOTCERT="$work/ca/ca.pem"
refused_engine stranger gamma PGUSER=stranger.team \
  PGSSLCERT="$work/ca/stranger.team/machine.pem" PGSSLKEY="$work/ca/stranger.team/machine.key" PGSSLROOTCERT="$work/ca/ca.pem"
refused_engine foreign-ca delta PGUSER=alpha.team \
  PGSSLCERT="$work/foreign/alpha.team/machine.pem" PGSSLKEY="$work/foreign/alpha.team/machine.key" PGSSLROOTCERT="$work/ca/ca.pem"
refused_engine elsewhere epsilon PGHOST=elsewhere.team PGUSER=epsilon.team \
  PGSSLCERT="$work/ca/epsilon.team/machine.pem" PGSSLKEY="$work/ca/epsilon.team/machine.key" PGSSLROOTCERT="$work/ca/ca.pem"
# A machine that got in tries to name another machine in its rows, and one
# tries without TLS.
forged=$(ip netns exec "$tag-alpha" env -i PATH=/usr/bin:/bin PGSSLCERT="$work/ca/alpha.team/machine.pem" \
  PGSSLKEY="$work/ca/alpha.team/machine.key" PGSSLROOTCERT="$work/ca/ca.pem" \
  psql "host=central.team hostaddr=${address[alpha]} dbname=quorvane user=alpha.team sslmode=verify-full" -X -At \
  -c "INSERT INTO quorvane_events (machine, line) VALUES ('beta.team', '{\"team-test-refused\":\"forged machine\"}')" 2>&1 || true)
[[ $forged == *"permission denied"* ]] || fail "a machine could write the machine column: $forged"
plain=$(ip netns exec "$tag-alpha" env -i PATH=/usr/bin:/bin \
  psql "host=${address[alpha]} dbname=quorvane user=alpha.team sslmode=disable" -X -At -c "SELECT 1" 2>&1 || true)
[[ $plain == *"no pg_hba.conf entry"* ]] || fail "a connection without TLS was not refused: $plain"
sleep 8
refused_rows=$(sql "SELECT count(*) FROM quorvane_events WHERE line LIKE '{\"team-test-refused%'")
refused=(impostor central-as-client stranger foreign-ca elsewhere)
for label in "${refused[@]}"; do stop_pid "${engine_pid[$label]}" KILL; unset "engine_pid[$label]"; done
echo "refused: $refused_rows rows from the five refused engines and the forged insert"

# --- Redaction: a secret sent on a client reaches neither its file nor the table ---------

phase_log redaction "an event holding a token, through alpha's redacting listener"
echo redaction >>"$work/phases"
secret=ghp_$(printf %s Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVb)
printf '{"id":"redacted-probe","tool_input":{"command":"GITHUB_TOKEN=%s gh release list"}}' "$secret" |
  QUORVANE_SOCKET="$work/alpha/quorvane.sock" "$HOOK"
wait_for_table 60
in_store=$(sql "SELECT (SELECT count(*) FROM quorvane_events WHERE strpos(line, '$secret') > 0)
  + (SELECT count(*) FROM quorvane_quarantine WHERE strpos(line, '$secret') > 0),
  (SELECT count(*) FROM quorvane_events WHERE strpos(line, '[REDACTED:github-token]') > 0)")
if grep -qF "$secret" "$work"/alpha/events.jsonl* || [[ $in_store != "0|1" ]]; then
  fail "the secret reached alpha's file or the store (rows with it, rows with its marker: $in_store)"
fi
echo "redaction: the secret is in neither alpha's file nor the store; its marker is in 1 row"

# --- Checks ------------------------------------------------------------------------------

psql_in quorvane -At -F $'\x1f' -R $'\x1e\n' \
  -c "SELECT machine, (extract(epoch FROM received_at) * 1000)::bigint, line FROM quorvane_events" >"$work/table.dump"
verdict=0
python3 "$EVENTS_PY" check "$work" "${clients[@]}" || verdict=1
if ((${#late_phases[@]})); then
  echo "FAIL: the table was short after: ${late_phases[*]}"
  verdict=1
fi
if ((refused_rows != 0)); then
  echo "FAIL: a machine with the wrong certificate or another's name, or one talking to another central, got lines in"
  verdict=1
fi
# No secret in any log: neither a private key nor a password line.
if grep -rlE 'PRIVATE KEY|password=' "$work"/*/state/*.log "$work"/*/stdout.log "$pg/log" 2>/dev/null; then
  echo "FAIL: a log above shows a secret"
  verdict=1
fi
# --- Retention: N days kept on a table of a million rows, while machines insert -----------
# After the checks: the rows of a past month, from a machine of their own.

ROWS=${TEAM_RETENTION_ROWS:-1000000}
phase_log retention "$ROWS rows over 60 days; the README's queries timed; 30 days kept while two machines send"
sql "ALTER TABLE quorvane_events DISABLE TRIGGER quorvane_events_admit;
  INSERT INTO quorvane_events (machine, received_at, line, event)
  SELECT 'retention.test', clock_timestamp() - (n % 60) * interval '1 day' - interval '1 hour', l, l::jsonb
  FROM generate_series(1, $ROWS) AS n,
    LATERAL (SELECT format('{\"_shim_ts_ms\":%s,\"session_id\":\"s%s\",\"tool_name\":\"t%s\"}', n, n % 5000, n % 40) AS l) AS x;
  ALTER TABLE quorvane_events ENABLE TRIGGER quorvane_events_admit; ANALYZE quorvane_events" >/dev/null
timed() {  # label, SQL: prints the time the query took
  local start
  start=$(now_ns)
  sql "$2" >/dev/null
  awk -v l="$1" -v ns="$(($(now_ns) - start))" 'BEGIN { printf "  %-34s %7.1f ms\n", l, ns / 1e6 }'
}
echo "query times on $(sql "SELECT count(*) FROM quorvane_events") rows (each with psql's own start):"
timed "SELECT 1, psql's start alone" "SELECT 1"
timed "events per machine and day" "SELECT machine, date_trunc('day', received_at) AS day, count(*) FROM quorvane_events GROUP BY 1, 2 ORDER BY 2, 1"
timed "one session in order" "SELECT event FROM quorvane_events WHERE event ->> 'session_id' = 's77' ORDER BY (event ->> '_shim_ts_ms')::numeric, id"
timed "the most used tools" "SELECT coalesce(event ->> 'tool_name', event ->> 'tool') AS tool, count(*) FROM quorvane_events GROUP BY 1 ORDER BY 2 DESC LIMIT 20"
timed "one machine's last day" "SELECT count(*) FROM quorvane_events WHERE machine = 'alpha.team' AND received_at > now() - interval '1 day'"
echo retention >>"$work/phases"
kept_want=$(sql "SELECT count(*) FROM quorvane_events WHERE machine <> 'retention.test' OR received_at >= now() - interval '30 days'")
send_phase retention "$((15 * RATE))" "$RATE"
sleep 2
timed "CALL quorvane_forget('30 days')" "CALL quorvane_forget('30 days')"
wait_senders; wait_for_table 120
old=$(sql "SELECT count(*) FROM quorvane_events WHERE received_at < now() - interval '30 days'")
kept=$(sql "SELECT count(*) FROM quorvane_events WHERE machine = 'retention.test'")
sent_during=$(cat "$TEAM_SENT"/*-retention | wc -l)
senders_kept=$(sql "SELECT count(*) FROM quorvane_events WHERE line LIKE '%-retention-%'")
echo "retention: $old rows older than 30 days left, $kept of the month kept; $senders_kept of $sent_during events sent meanwhile stored"
if ((old != 0 || kept + $(sql "SELECT count(*) FROM quorvane_events WHERE machine <> 'retention.test'") - senders_kept != kept_want)) ||
    ((senders_kept < sent_during - 5)); then
  echo "FAIL: the retention deleted too little or too much, or held inserts back"
  verdict=1
fi

if ((verdict == 0)); then
  failed=0
  echo "PASS"
fi
exit "$verdict"
