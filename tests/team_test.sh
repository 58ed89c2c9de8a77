#!/usr/bin/env bash
# A team's path end to end, on real engines: six client machines and two
# centrals as network namespaces, rsyslog and quorvane-store on each client
# (contrib/team) storing into a throwaway PostgreSQL on the first central
# over TLS, the second its synchronous hot standby, certificates from
# contrib/team's script, and real shims on the clients (all set up by
# tests/team/). It measures the rate at which a backlog of 100,000 lines
# from six machines drains into the table, then causes one fault at a time
# while two clients keep sending: the central stopped, the central killed,
# the links cut, a stale connection (links dark while the central restarts),
# the clients' engines killed and stopped during an outage, the clients'
# listeners restarted, an engine killed with a large file (its resend
# measured against its bound), the events files rotated by the logrotate
# recipe with the team's check during an outage (turns put off until the
# central has what they move on) and once while the engines are stopped, the
# standby stopped for a while, and last the first central lost for good
# during a burst, its standby promoted (every later phase and the checks use
# it). Afterwards every event must be in the table exactly once, byte for
# byte the line the shim wrote, under the machine that sent it. Lines no
# shim writes (a NUL, bytes that are not UTF-8, cut lines) must be in the
# quarantine instead. Machines with the wrong certificate, the central's
# certificate, another's name, or no TLS must get nothing in. Last, 30 days
# are kept of a table of a million rows while two machines insert, with the
# guide's queries timed.
#
#   team_test.sh BUILD_DIR
#
# Exits 77 (skipped) where network namespaces cannot be made (not root, no
# ip); on CI a skip is a failure. TEAM_PHASES="rotation crash-large" runs
# the set-up and only the phases named (default: all), and the checks judge
# only those. TEAM_FAULT_SECONDS (default 20) is how long a
# fault lasts; TEAM_BACKLOG (default 100000) the lines of the backlog,
# TEAM_LARGE_FILE (100000) those of the file a crashed engine holds,
# TEAM_RETENTION_ROWS (1000000) the rows the retention is timed on;
# TEAM_STANDBY=async makes the standby one the primary does not wait for,
# none leaves it out (tests/team/standby.sh). TEAM_KEEP=1 keeps the
# scratch folders.
#
# A phase is a function phase_NAME (dashes as underscores) and its name in
# PHASES below; one that sends calls send_phase or phase_sent, so that the
# checker judges its events.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/team/setup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/team/rotation.sh"

FAULT=${TEAM_FAULT_SECONDS:-20}
BACKLOG=${TEAM_BACKLOG:-100000}
LARGE=${TEAM_LARGE_FILE:-100000}
RATE=40                           # events a second per sender during a fault
COUNT=$(((FAULT + 10) * RATE))    # events per sender of a fault phase
VERDICT=0                         # 1 once a check failed that lets the run go on
REFUSED_ROWS=0

# The phases in the order they run; the checker judges the table after them.
PHASES=(
  baseline
  steady
  backlog
  central-stopped
  central-killed
  link-cut
  stale-connection
  client-killed
  client-stopped
  listener-restart
  rotation
  rotation-stopped
  crash-large
  quarantine
  refused
  redaction
  standby-away
  central-lost
)
# After the checks: their rows come from a machine of their own.
AFTER_CHECKS=(
  retention
)

phase_log() { printf '%s  %-18s %s\n' "$(date +%T)" "$1" "${*:2}"; }

# --- Baseline: the longest line there can be, then a burst from both ---------------------

phase_baseline() {
  local m start_ns
  for m in "${SENDERS[@]}"; do python3 "$EVENTS_PY" inject "$WORK/$m/quorvane.sock" "$m"; done
  phase_log baseline "1,500 events each from ${SENDERS[*]}, as fast as the shims go"
  start_ns=$(now_ns)
  send_phase baseline 1500 0 3
  wait_senders
  wait_for_table 180
  awk -v e="$(rows)" -v ns="$(($(now_ns) - start_ns))" 'BEGIN {
    printf "shims to the table: %d events in %.1f s: %.0f events/s (the shims set the pace)\n", e, ns / 1e9, e / (ns / 1e9) }'
}

# --- A steady trickle, for the time from the shim's stamp to the row --------------------------

phase_steady() {
  send_phase steady 200 40
  wait_senders; wait_for_table 60
}

# --- The rate: a backlog from six machines drains (bench/team_rate.sh repeats it) ---------

phase_backlog() {
  phase_log backlog "$BACKLOG lines of 1 KB from ${#CLIENTS[@]} machines, drained"
  drain_backlog backlog "$BACKLOG"
  echo "transactions committed so far: $(sql "SELECT xact_commit FROM pg_stat_database WHERE datname = 'quorvane'"), rows: $(rows)"
}

# --- Faults, one at a time, while two clients send ----------------------------------------

phase_central_stopped() {
  phase_log central-stopped "PostgreSQL stopped, ${FAULT}s away"
  send_phase central-stopped "$COUNT" "$RATE"
  sleep 3; stop_central; sleep "$FAULT"; start_central
  wait_senders; wait_for_table 180
}

# In the middle of a burst, while a lock holds the inserts back for 5 s:
# whatever was taken in but not yet committed is lost unless it is stored
# again.
phase_central_killed() {
  local locker
  phase_log central-killed "PostgreSQL SIGKILLed during a burst while the table is locked, back at once"
  send_phase central-killed 600 0
  sql "BEGIN; LOCK TABLE quorvane_events IN SHARE MODE; SELECT pg_sleep(5); COMMIT" >/dev/null 2>&1 &
  locker=$!
  sleep 3; kill_central; wait "$locker" || true; start_central
  wait_senders; wait_for_table 180
}

phase_link_cut() {
  phase_log link-cut "links down ${FAULT}s"
  send_phase link-cut "$COUNT" "$RATE"
  sleep 3; links_down "${SENDERS[@]}"; sleep "$FAULT"; links_up "${SENDERS[@]}"
  wait_senders; wait_for_table 180
}

phase_stale_connection() {
  phase_log stale-connection "links dark while PostgreSQL restarts"
  send_phase stale-connection "$COUNT" "$RATE"
  sleep 3; links_down "${SENDERS[@]}"; sleep 2; kill_central; start_central; sleep "$((FAULT - 2))"; links_up "${SENDERS[@]}"
  wait_senders; wait_for_table 180
}

restart_engines() {  # signal, during an outage
  local sig=$1 m
  sleep 3; links_down "${SENDERS[@]}"; sleep 5
  stop_pids "$sig" "${ENGINE_PID[alpha]}" "${ENGINE_PID[beta]}"
  sleep 2
  for m in "${SENDERS[@]}"; do start_client_engine "$m"; done
  sleep "$((FAULT > 10 ? FAULT - 7 : 3))"; links_up "${SENDERS[@]}"
}

phase_client_killed() {
  phase_log client-killed "links down, both client engines SIGKILLed and restarted"
  send_phase client-killed "$COUNT" "$RATE"
  restart_engines KILL
  wait_senders; wait_for_table 300
}

# A clean stop must keep what its queue held in memory.
phase_client_stopped() {
  phase_log client-stopped "links down, both client engines stopped (SIGTERM) and restarted"
  send_phase client-stopped "$COUNT" "$RATE"
  restart_engines TERM
  wait_senders; wait_for_table 300
}

phase_listener_restart() {
  local m _
  phase_log listener-restart "both listeners restarted twice (SIGTERM)"
  send_phase listener-restart "$((10 * RATE))" "$RATE"
  for _ in 1 2; do
    sleep 3
    for m in "${SENDERS[@]}"; do kill -TERM "$(cat "$WORK/$m/listen.pid")"; done
  done
  wait_senders; wait_for_table 180
}

# --- A client engine crashes with a large file ----------------------------------------
# Started again, it reads its two files (events.jsonl and events.jsonl.1)
# from their beginnings: that is the bound of what it sends again. The
# table's key drops the copies, and the identity the table draws for every
# attempted row counts them.

phase_crash_large() {
  local attempts_before rows_before last now tick resent bound
  phase_log crash-large "$LARGE lines in alpha's file, then its engine SIGKILLed and restarted"
  phase_sent crash-large
  send_backlog crash-large "$LARGE" alpha
  wait_senders; wait_for_table 300

  attempts_before=$(attempts); rows_before=$(rows)
  stop_pid "${ENGINE_PID[alpha]}" KILL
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
  bound=$({ cat "$WORK/alpha/events.jsonl" "$WORK/alpha/events.jsonl.1" 2>/dev/null || true; } | wc -l)
  echo "resend after a crash: $resent lines sent again (bound: $bound, the lines of alpha's two files)"
  ((resent <= bound)) || fail "the crashed engine sent again more than its two files hold"
  wait_for_table 60
}

# --- Whole lines only: a broken writer on alpha ------------------------------------------

after_hostile_stored() {
  [[ $(sql "SELECT count(*) FROM quorvane_events WHERE line = '{\"team-test-extra\":\"after the hostile lines\"}'") == 1 ]]
}

phase_quarantine() {
  local quarantined hostile_rows extra
  phase_log quarantine "lines no shim writes, written into alpha's events file"
  phase_sent quarantine
  python3 "$EVENTS_PY" hostile "$WORK/alpha/events.jsonl"
  wait_for 1200 "the whole line after the hostile ones never reached the table" after_hostile_stored
  quarantined=$(sql "SELECT count(*) FROM quorvane_quarantine WHERE machine = 'alpha.team' AND line LIKE '{\"team-test-hostile%'")
  hostile_rows=$(sql "SELECT count(*) FROM quorvane_events WHERE line LIKE '{\"team-test-hostile%'")
  extra=$(sql "SELECT string_agg(coalesce(event ->> 'team-test-extra', 'no jsonb'), ',' ORDER BY id) FROM quorvane_events WHERE line LIKE '{\"team-test-extra%'")
  echo "quarantine: $quarantined of 5 broken lines held back on alpha.team, $hostile_rows stored as events; stored: $extra"
  [[ $quarantined == 5 && $hostile_rows == 0 && $extra == "no jsonb,after the hostile lines" ]] ||
    { sql "SELECT machine, reason, left(line, 60) FROM quorvane_quarantine"; fail "a broken line was stored as an event, or a good one held back"; }
}

# --- Refused: the wrong certificate, another's name, another central, no TLS ----------------

# refused_engine LABEL MACHINE SETTINGS...: an engine in MACHINE's
# namespace that sends one marker line from a file of its own.
refused_engine() {
  local label=$1 via=$2
  shift 2
  mkdir -p "$WORK/$label/state"
  echo "{\"team-test-refused\":\"$label\"}" >"$WORK/$label/events.jsonl"
  start_client_engine "$label" PGHOSTADDR="$(central_addresses "$via")" NS="$TAG-$via" "$@"
}

phase_refused() {
  local ca=$WORK/ca forged plain label refused
  phase_sent refused
  refused_engine impostor alpha PGUSER=beta.team \
    PGSSLCERT="$ca/alpha.team/machine.pem" PGSSLKEY="$ca/alpha.team/machine.key" PGSSLROOTCERT="$ca/ca.pem"
  refused_engine central-as-client beta PGUSER=central.team \
    PGSSLCERT="$ca/central.team/central.pem" PGSSLKEY="$ca/central.team/central.key" PGSSLROOTCERT="$ca/ca.pem"
  refused_engine stranger gamma PGUSER=stranger.team \
    PGSSLCERT="$ca/stranger.team/machine.pem" PGSSLKEY="$ca/stranger.team/machine.key" PGSSLROOTCERT="$ca/ca.pem"
  refused_engine foreign-ca delta PGUSER=alpha.team \
    PGSSLCERT="$WORK/foreign/alpha.team/machine.pem" PGSSLKEY="$WORK/foreign/alpha.team/machine.key" PGSSLROOTCERT="$ca/ca.pem"
  refused_engine elsewhere epsilon PGHOST=elsewhere.team PGHOSTADDR="${ADDRESS[epsilon]}" PGUSER=epsilon.team \
    PGSSLCERT="$ca/epsilon.team/machine.pem" PGSSLKEY="$ca/epsilon.team/machine.key" PGSSLROOTCERT="$ca/ca.pem"
  # A machine that got in tries to name another machine in its rows, and one
  # tries without TLS.
  forged=$(ip netns exec "$TAG-alpha" env -i PATH=/usr/bin:/bin PGSSLCERT="$ca/alpha.team/machine.pem" \
    PGSSLKEY="$ca/alpha.team/machine.key" PGSSLROOTCERT="$ca/ca.pem" \
    psql "host=central.team hostaddr=${ADDRESS[alpha]} dbname=quorvane user=alpha.team sslmode=verify-full" -X -At \
    -c "INSERT INTO quorvane_events (machine, line) VALUES ('beta.team', '{\"team-test-refused\":\"forged machine\"}')" 2>&1 || true)
  [[ $forged == *"permission denied"* ]] || fail "a machine could write the machine column: $forged"
  plain=$(ip netns exec "$TAG-alpha" env -i PATH=/usr/bin:/bin \
    psql "host=${ADDRESS[alpha]} dbname=quorvane user=alpha.team sslmode=disable" -X -At -c "SELECT 1" 2>&1 || true)
  [[ $plain == *"no pg_hba.conf entry"* ]] || fail "a connection without TLS was not refused: $plain"
  sleep 8
  REFUSED_ROWS=$(sql "SELECT count(*) FROM quorvane_events WHERE line LIKE '{\"team-test-refused%'")
  refused=(impostor central-as-client stranger foreign-ca elsewhere)
  for label in "${refused[@]}"; do stop_pid "${ENGINE_PID[$label]}" KILL; unset "ENGINE_PID[$label]"; done
  echo "refused: $REFUSED_ROWS rows from the five refused engines and the forged insert"
}

# --- Redaction: a secret sent on a client reaches neither its file nor the table ---------

phase_redaction() {
  local secret in_store
  phase_log redaction "an event holding a token, through alpha's redacting listener"
  phase_sent redaction
  secret=ghp_$(printf %s Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVb)
  printf '{"id":"redacted-probe","tool_input":{"command":"GITHUB_TOKEN=%s gh release list"}}' "$secret" |
    QUORVANE_SOCKET="$WORK/alpha/quorvane.sock" "$HOOK"
  wait_for_table 60
  in_store=$(sql "SELECT (SELECT count(*) FROM quorvane_events WHERE strpos(line, '$secret') > 0)
    + (SELECT count(*) FROM quorvane_quarantine WHERE strpos(line, '$secret') > 0),
    (SELECT count(*) FROM quorvane_events WHERE strpos(line, '[REDACTED:github-token]') > 0)")
  if grep -qF "$secret" "$WORK"/alpha/events.jsonl* || [[ $in_store != "0|1" ]]; then
    fail "the secret reached alpha's file or the store (rows with it, rows with its marker: $in_store)"
  fi
  echo "redaction: the secret is in neither alpha's file nor the store; its marker is in 1 row"
}

# --- Checks ------------------------------------------------------------------------------

# Every event in the table exactly once under its machine, no phase left
# short, nothing from a refused machine, no secret in any log. A failure
# here lets the run go on to the phases after the checks.
check_table() {
  psql_in quorvane -At -F $'\x1f' -R $'\x1e\n' \
    -c "SELECT machine, (extract(epoch FROM received_at) * 1000)::bigint, line FROM quorvane_events" >"$WORK/table.dump"
  python3 "$EVENTS_PY" check "$WORK" "${CLIENTS[@]}" || VERDICT=1
  if ((${#LATE_PHASES[@]})); then
    echo "FAIL: the table was short after: ${LATE_PHASES[*]}"
    VERDICT=1
  fi
  if ((REFUSED_ROWS != 0)); then
    echo "FAIL: a machine with the wrong certificate or another's name, or one talking to another central, got lines in"
    VERDICT=1
  fi
  # No secret in any log: neither a private key nor a password line.
  if grep -rlE 'PRIVATE KEY|password=' "$WORK"/*/state/*.log "$WORK"/*/stdout.log "$PG/log" 2>/dev/null; then
    echo "FAIL: a log above shows a secret"
    VERDICT=1
  fi
}

# --- Retention: N days kept on a table of a million rows, while machines insert -----------
# After the checks: the rows of a past month, from a machine of their own.

timed() {  # label, SQL: prints the time the query took
  local start
  start=$(now_ns)
  sql "$2" >/dev/null
  awk -v l="$1" -v ns="$(($(now_ns) - start))" 'BEGIN { printf "  %-34s %7.1f ms\n", l, ns / 1e6 }'
}

phase_retention() {
  local rows=${TEAM_RETENTION_ROWS:-1000000} kept_want old kept sent_during senders_kept
  phase_log retention "$rows rows over 60 days; the guide's queries timed; 30 days kept while two machines send"
  sql "ALTER TABLE quorvane_events DISABLE TRIGGER quorvane_events_admit;
    INSERT INTO quorvane_events (machine, received_at, line, event)
    SELECT 'retention.test', clock_timestamp() - (n % 60) * interval '1 day' - interval '1 hour', l, l::jsonb
    FROM generate_series(1, $rows) AS n,
      LATERAL (SELECT format('{\"_shim_ts_ms\":%s,\"session_id\":\"s%s\",\"tool_name\":\"t%s\"}', n, n % 5000, n % 40) AS l) AS x;
    ALTER TABLE quorvane_events ENABLE TRIGGER quorvane_events_admit; ANALYZE quorvane_events" >/dev/null
  echo "query times on $(sql "SELECT count(*) FROM quorvane_events") rows (each with psql's own start):"
  timed "SELECT 1, psql's start alone" "SELECT 1"
  timed "events per machine and day" "SELECT machine, date_trunc('day', received_at) AS day, count(*) FROM quorvane_events GROUP BY 1, 2 ORDER BY 2, 1"
  timed "one session in order" "SELECT event FROM quorvane_events WHERE event ->> 'session_id' = 's77' ORDER BY (event ->> '_shim_ts_ms')::numeric, id"
  timed "the most used tools" "SELECT coalesce(event ->> 'tool_name', event ->> 'tool') AS tool, count(*) FROM quorvane_events GROUP BY 1 ORDER BY 2 DESC LIMIT 20"
  timed "one machine's last day" "SELECT count(*) FROM quorvane_events WHERE machine = 'alpha.team' AND received_at > now() - interval '1 day'"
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
    VERDICT=1
  fi
}

# --- The run ---------------------------------------------------------------------------

# Whether this run takes PHASE: those TEAM_PHASES names, or else every one.
wanted() {
  [[ -z ${TEAM_PHASES:-} || " $TEAM_PHASES " == *" $1 "* ]]
}

# run_phases PHASE...: each that this run takes, in order.
run_phases() {
  local phase
  for phase in "$@"; do
    if wanted "$phase"; then "phase_${phase//-/_}"; fi
  done
}

# A name in TEAM_PHASES that is no phase is a typo, not a shorter run.
check_phase_names() {
  local name
  for name in ${TEAM_PHASES:-}; do
    [[ " ${PHASES[*]} ${AFTER_CHECKS[*]} " == *" $name "* ]] ||
      fail "TEAM_PHASES names no phase: $name (phases: ${PHASES[*]} ${AFTER_CHECKS[*]})"
  done
}

check_phase_names
team_setup "${1:-}"
check_certs
run_phases "${PHASES[@]}"
check_table
run_phases "${AFTER_CHECKS[@]}"
((VERDICT == 0)) || exit 1
echo "PASS"
