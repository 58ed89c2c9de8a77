# shellcheck shell=bash
# The team test's engines: on each client the listener (behind a socket
# that outlives it) and rsyslog as contrib/team/client.conf runs it, with
# quorvane-store; the senders that drive real shims into the listeners; and
# waiting until the table holds what the listeners wrote. Sourced after
# tests/lib.sh, machines.sh and postgres.sh.
#
# Reads TEAM, EVENTS_PY, HOOK, LISTEN, RSYSLOG, WORK, TAG, PORT, CLIENTS,
# SENDERS and ADDRESS; keeps ENGINE_PID[machine] and HOLDER_PID[machine]
# (all stopped at exit), SENDER_PIDS, and WORK/phases, the phases that
# sent, one a line.

declare -A ENGINE_PID=() HOLDER_PID=()
SENDER_PIDS=()
LATE_PHASES=()

# stop_pids SIGNAL PID...: signals them all at once and waits until they
# are gone, then SIGKILLs what is left. A clean stop gets 60 s: rsyslog
# stopping while the central is away waits for the batch in hand (some
# 15 s), and killed in the middle of its stop it would lose its queue, the
# read position being saved already.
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

# rsyslog starts with a broken configuration and only logs what it left out:
# the configuration is checked first, and every start's output afterwards.
engine_errors() {
  grep -h -a -i -E 'error|could not|not found' "$WORK"/*/stdout.log "$WORK"/*/state/rsyslogd.log 2>/dev/null |
    grep -v -i -E 'db error|connection|suspend|resum|certificate|SSL|server' || true
}
check_client_conf() {
  env -i QUORVANE_TEAM_EVENTS_DIR="$WORK/alpha" QUORVANE_TEAM_STATE="$WORK/alpha/state" \
    QUORVANE_TEAM_STORE="$TEAM/quorvane-store" \
    "$RSYSLOG" -N1 -f "$TEAM/client.conf" >"$WORK/alpha/check.log" 2>&1 ||
    { cat "$WORK/alpha/check.log"; fail "rsyslog refuses client.conf"; }
}

# start_client_engine MACHINE [VARIABLE=VALUE...]: rsyslog for MACHINE
# started as the guide starts it (contrib/team/run-client), in the
# machine's namespace, with its certificate and name unless overridden
# (NS= names the namespace to run in).
start_client_engine() {
  local m=$1
  shift
  local certs=$WORK/ca/$m.team ns
  local -a settings=(QUORVANE_TEAM_EVENTS_DIR="$WORK/$m" QUORVANE_TEAM_STATE="$WORK/$m/state"
    QUORVANE_TEAM_RSYSLOGD="$RSYSLOG"
    PGHOST=central.team PGHOSTADDR="${ADDRESS[$m]:-${ADDRESS[alpha]}}" PGPORT=$PORT PGUSER="$m.team"
    PGSSLCERT="$certs/machine.pem" PGSSLKEY="$certs/machine.key" PGSSLROOTCERT="$certs/ca.pem" NS="$TAG-$m" "$@")
  ns=$(printf '%s\n' "${settings[@]}" | sed -n 's/^NS=//p' | tail -n 1)
  ip netns exec "$ns" env -i PATH=/usr/bin:/bin "${settings[@]}" \
    "$TEAM/run-client" </dev/null >>"$WORK/$m/stdout.log" 2>&1 &
  ENGINE_PID[$m]=$!
  # Killing it is what the faults do: no job report on the screen for that.
  disown "${ENGINE_PID[$m]}"
}

# start_listener MACHINE: the listener behind a socket that outlives it, as
# systemd's socket unit keeps it; its pid file is the one the logrotate
# recipe signals.
start_listener() {
  local m=$1
  ip netns exec "$TAG-$m" python3 "$EVENTS_PY" hold "$WORK/$m/quorvane.sock" "$LISTEN" \
    "$WORK/$m/events.jsonl" "$WORK/$m/listen.pid" </dev/null >>"$WORK/$m/listen.log" 2>&1 &
  HOLDER_PID[$m]=$!
  wait_for 100 "the listener of $m did not come up" listener_up "$m"
}
listener_up() { [[ -S $WORK/$1/quorvane.sock && -s $WORK/$1/listen.pid ]]; }

# Every client's listener and engine, stopped at exit (the engines killed:
# a crash is what the faults do anyway); fails when an engine reports an
# error or did not start.
start_engines() {
  local m pid
  at_exit 'stop_pids TERM "${HOLDER_PID[@]}"'
  at_exit 'stop_pids KILL "${ENGINE_PID[@]}"'
  check_client_conf
  for m in "${CLIENTS[@]}"; do
    start_listener "$m"
    start_client_engine "$m"
  done
  sleep 1
  [[ -z $(engine_errors) ]] || { engine_errors; fail "an engine reports errors"; }
  for pid in "${ENGINE_PID[@]}"; do kill -0 "$pid" 2>/dev/null || fail "an engine did not start"; done
}

# --- Sending ----------------------------------------------------------------------

# Marks PHASE as one that sent: the checker judges the phases listed.
phase_sent() { echo "$1" >>"$WORK/phases"; }
current_phase() { tail -n 1 "$WORK/phases"; }

# send_phase PHASE COUNT RATE [LONGEST]: COUNT events per sender through
# real shims, RATE a second per sender (0: as fast as it goes), and LONGEST
# of the longest lines there can be; in the background (wait_senders).
send_phase() {
  local phase=$1 count=$2 rate=$3 longest=${4:-0} m
  phase_sent "$phase"
  SENDER_PIDS=()
  for m in "${SENDERS[@]}"; do
    python3 "$EVENTS_PY" send "$HOOK" "$WORK/$m/quorvane.sock" "$m" "$phase" "$count" "$rate" "$longest" &
    SENDER_PIDS+=($!)
  done
}
# send_backlog PHASE LINES MACHINE...: LINES lines of 1 KB, as the shim
# writes them, into each machine's listener at once; in the background.
send_backlog() {
  local phase=$1 lines=$2 m
  shift 2
  SENDER_PIDS=()
  for m in "$@"; do
    python3 "$EVENTS_PY" backlog "$WORK/$m/quorvane.sock" "$m" "$phase" "$lines" &
    SENDER_PIDS+=($!)
  done
}
wait_senders() {
  local pid
  for pid in "${SENDER_PIDS[@]}"; do wait "$pid" || fail "a sender failed"; done
}

# --- Waiting for the table ----------------------------------------------------------

# What the table must hold in the end: every line in the listeners' files,
# rotated ones included, less the lines a broken writer put there.
local_lines() {
  local m file
  for m in "${CLIENTS[@]}"; do
    for file in "$WORK/$m"/events.jsonl*; do
      case $file in *.gz) gzip -dc "$file" ;; *) cat "$file" ;; esac
    done
  done | grep -a -c -v -E '^\{"team-test-(hostile|extra)' || true
}

# wait_for_table LIMIT: until the table holds every line the listeners
# stored (at most LIMIT s). The check after each phase, since a later fault
# that makes a client send everything again can fill in what an earlier one
# lost: a phase after which the table stayed short goes to LATE_PHASES and
# the run goes on.
wait_for_table() {
  local limit=$1 want have start=$SECONDS
  want=$(local_lines)
  while :; do
    have=$(rows)
    ((have >= want)) && break
    if ((SECONDS - start >= limit)); then
      echo "FAIL: after $(current_phase) the table holds $have of $want lines (${limit}s)"
      LATE_PHASES+=("$(current_phase)")
      break
    fi
    sleep 0.5
  done
}

# Until no row has been attempted for 5 s (at most 2 min).
wait_idle() {
  local last now _
  last=$(attempts)
  for _ in $(seq 24); do
    sleep 5
    now=$(attempts)
    [[ $now == "$last" ]] && return 0
    last=$now
  done
}

# --- CPU -----------------------------------------------------------------------------

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
central_ticks() {  # every process of the central's PostgreSQL
  local pm total=0 pid
  pm=$(postmaster)
  for pid in $pm $(ps -o pid= --ppid "$pm"); do total=$((total + $(cpu_ticks "$pid"))); done
  echo "$total"
}
engine_ticks() {  # every client's rsyslog and its quorvane-store
  local total=0 m pid
  for m in "${CLIENTS[@]}"; do
    for pid in "${ENGINE_PID[$m]}" $(ps -o pid= --ppid "${ENGINE_PID[$m]}"); do total=$((total + $(cpu_ticks "$pid"))); done
  done
  echo "$total"
}
now_ns() { date +%s%N; }
