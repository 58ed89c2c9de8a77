# shellcheck shell=bash
# A second central for the team test: a hot standby of the central's
# PostgreSQL in a namespace of its own, made and fed as the team guide
# shows (pg_basebackup and streaming replication over TLS with a replica
# certificate, the primary waiting for it on every commit), and the phase
# that loses the primary for good. Sourced after machines.sh, ca.sh and
# postgres.sh.
#
# TEAM_STANDBY picks the form: sync (the default, the guide's), async (the
# standby streams but the primary does not wait for it: the loss the
# central-lost phase shows then is what synchronous replication prevents),
# none (one central, as before a team adds one; central-lost is skipped).
#
# Reads TAG, WORK, TEAM, PG_BIN, PORT, CLIENTS, SENDERS, CENTRAL_NS, PG and
# ADDRESS; sets STANDBY_NS, PG_B (the standby's cluster folder, removed at
# exit unless TEAM_KEEP=1) and ADDRESS_B[machine]. Once the primary is lost,
# PG names the promoted standby, so every later phase and the checks use
# it.

STANDBY=${TEAM_STANDBY:-sync}
case $STANDBY in sync | async | none) ;; *) fail "TEAM_STANDBY is sync, async or none, not $STANDBY" ;; esac
STANDBY_NS=
PG_B=
STANDBY_NAME="central-b.team"
REPLICA_NAME="replica-b.team"
PRIMARY_ADDRESS=10.79.0.1  # the primary across its link to the standby
declare -A ADDRESS_B=()

# What the clients list: both centrals, each by its own name, the primary
# first; a client uses the one that takes writes.
central_hosts() {
  if [[ $STANDBY == none ]]; then echo central.team; else echo "central.team,$STANDBY_NAME"; fi
}
# central_addresses MACHINE: the centrals' addresses as MACHINE reaches them.
central_addresses() {
  local a=${ADDRESS[$1]:-${ADDRESS[alpha]}} b=${ADDRESS_B[$1]:-${ADDRESS_B[alpha]:-}}
  if [[ $STANDBY == none ]]; then echo "$a"; else echo "$a,$b"; fi
}

# The standby's namespace: a link to every client (client N at 10.78.N.2,
# the standby at 10.78.N.1) and one to the primary, for the replication.
make_standby_machine() {
  [[ $STANDBY != none ]] || return 0
  local m n=0
  STANDBY_NS=$TAG-central-b
  add_namespace "$STANDBY_NS"
  for m in "${CLIENTS[@]}"; do
    n=$((n + 1))
    link_namespaces "$TAG-$m" eth1 "10.78.$n.2" "$STANDBY_NS" "to-$m" "10.78.$n.1"
    ADDRESS_B[$m]=10.78.$n.1
  done
  link_namespaces "$CENTRAL_NS" to-standby "$PRIMARY_ADDRESS" "$STANDBY_NS" to-primary 10.79.0.2
}

# The standby's server certificate and its replica certificate, as the
# guide makes them. A replica's certificate serves as a client's only, and
# its name is of no other kind.
make_standby_certs() {
  [[ $STANDBY != none ]] || return 0
  (umask 022
    "$TEAM/team-certs" "$WORK/ca" central "$STANDBY_NAME"
    "$TEAM/team-certs" "$WORK/ca" replica "$REPLICA_NAME") >/dev/null
  local replica=$WORK/ca/$REPLICA_NAME/replica.pem
  [[ $(stat -c %a "$WORK/ca/$REPLICA_NAME/replica.key") == 600 ]] || fail "team-certs left the replica's key open to others"
  openssl verify -purpose sslclient -CAfile "$WORK/ca/ca.pem" "$replica" >/dev/null ||
    fail "a replica's certificate does not serve as a client's"
  if openssl verify -purpose sslserver -CAfile "$WORK/ca/ca.pem" "$replica" >/dev/null 2>&1; then
    fail "a replica's certificate serves as a server's"
  fi
  if "$TEAM/team-certs" "$WORK/ca" replica "$STANDBY_NAME" >/dev/null 2>&1 ||
      "$TEAM/team-certs" "$WORK/ca" machine "$REPLICA_NAME" >/dev/null 2>&1; then
    fail "team-certs made a replica's certificate under a central's name, or a machine's under a replica's"
  fi
}

# psql_standby PSQL_ARGUMENTS...: psql as the standby cluster's owner.
psql_standby() { (cd "$PG_B" && runuser -u nobody -- psql -h "$PG_B" -d quorvane -X -q -At -v ON_ERROR_STOP=1 "$@"); }

# The replication connection, as the standby's primary_conninfo holds it:
# the primary checked by its name, the standby by its replica certificate.
replica_conninfo() {
  echo "host=central.team hostaddr=$PRIMARY_ADDRESS port=$PORT user=$REPLICA_NAME sslmode=verify-full" \
    "sslcert=$PG_B/replica.pem sslkey=$PG_B/replica.key sslrootcert=$PG_B/ca.pem application_name=central_b"
}

start_standby_server() {
  ip netns exec "$STANDBY_NS" runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$PG_B/data" -l "$PG_B/log" -w -t 60 start >/dev/null
}

# The primary's view of its standby: "STATE SYNC_STATE", or nothing.
standby_state() { sql "SELECT state || ' ' || sync_state FROM pg_stat_replication WHERE application_name = 'central_b'"; }
standby_streams() { [[ $(standby_state) == "streaming ${1:-}"* ]]; }

# The standby as the guide sets it up, once the primary holds the team's
# database: a role for its certificate, the primary's copy taken over TLS,
# then it streams; with TEAM_STANDBY=sync the primary waits for it from
# then on. Also checks that its certificate is a replica's and nothing
# more, and that a machine's cannot stream.
start_standby() {
  [[ $STANDBY != none ]] || return 0
  PG_B=$(mktemp -d /tmp/qv-team-pgb.XXXXXX)
  if [[ ${TEAM_KEEP:-0} == 1 ]]; then at_exit "echo 'kept $PG_B'"; else at_exit "rm -rf '$PG_B'"; fi
  # Stopped before its folder is removed, promoted or not: the primary's own
  # stop comes later, and a server still writing its WAL left the folder
  # half removed.
  at_exit '[[ -f $PG_B/data/postmaster.pid ]] && PG=$PG_B kill_central'
  at_exit '((TEST_STATUS == 0 || TEST_STATUS == SKIP)) || show_logs "$PG_B/log"'
  chmod 0755 "$PG_B"
  chown nobody: "$PG_B"
  install -o nobody -m 0600 "$WORK/ca/$STANDBY_NAME/central.key" "$WORK/ca/$REPLICA_NAME/replica.key" "$PG_B/"
  install -o nobody -m 0644 "$WORK/ca/$STANDBY_NAME/central.pem" "$WORK/ca/$REPLICA_NAME/replica.pem" \
    "$WORK/ca/ca.pem" "$PG_B/"

  sql "CREATE ROLE \"$REPLICA_NAME\" LOGIN REPLICATION IN ROLE quorvane_replica"
  echo 'hostssl replication +quorvane_replica 0.0.0.0/0 cert' >>"$PG/data/pg_hba.conf"
  sql "SELECT pg_reload_conf()" >/dev/null
  # -R: standby.signal, and primary_conninfo as the copy was taken.
  (cd "$PG_B" && ip netns exec "$STANDBY_NS" runuser -u nobody -- "$PG_BIN/pg_basebackup" -D "$PG_B/data" \
    -d "$(replica_conninfo)" -X stream -c fast -R) >"$PG_B/basebackup.log" 2>&1 ||
    { cat "$PG_B/basebackup.log"; fail "pg_basebackup over TLS with the replica's certificate failed"; }
  # The copy holds the primary's settings; the standby's own come after.
  cat >>"$PG_B/data/postgresql.conf" <<CONF
unix_socket_directories = '$PG_B'
ssl_cert_file = '$PG_B/central.pem'
ssl_key_file = '$PG_B/central.key'
ssl_ca_file = '$PG_B/ca.pem'
CONF
  start_standby_server
  wait_for 600 "the standby does not stream from the primary" standby_streams
  if [[ $STANDBY == sync ]]; then
    echo "synchronous_standby_names = 'central_b'" >>"$PG/data/postgresql.conf"
    sql "SELECT pg_reload_conf()" >/dev/null
    wait_for 200 "the primary does not wait for its standby" standby_streams sync
  fi
  echo "standby: $STANDBY_NAME streams from central.team ($(standby_state))"
  check_replica_identity
}

# identify NAMESPACE CONNECTION: IDENTIFY_SYSTEM over a replication
# connection, as nobody; its answer or its error.
identify() {
  ip netns exec "$1" runuser -u nobody -- psql "$2 replication=true" -X -At -c "IDENTIFY_SYSTEM" 2>&1 || true
}

# The replica's certificate lets it stream and nothing else; a machine's
# lets it store and not stream (refused by pg_hba.conf, or for want of the
# REPLICATION attribute).
check_replica_identity() {
  local as_machine streaming alpha_cert
  [[ $(identify "$STANDBY_NS" "$(replica_conninfo)") == "$(sql "SELECT system_identifier FROM pg_control_system()")|"* ]] ||
    fail "the replica's certificate does not stream"
  as_machine=$(ip netns exec "$STANDBY_NS" runuser -u nobody -- psql \
    "$(replica_conninfo | sed 's/application_name=central_b/dbname=quorvane/')" -X -At -c "SELECT 1" 2>&1 || true)
  [[ $as_machine == *"no pg_hba.conf entry"* ]] || fail "the replica's certificate opens the team's database: $as_machine"
  # The machine's key, readable by the user psql runs as here.
  alpha_cert=$PG_B/alpha-probe
  install -d -o nobody -m 0700 "$alpha_cert"
  install -o nobody -m 0600 "$WORK/ca/alpha.team/machine.key" "$WORK/ca/alpha.team/machine.pem" "$alpha_cert/"
  streaming=$(identify "$TAG-alpha" "host=central.team hostaddr=${ADDRESS[alpha]} port=$PORT user=alpha.team
    sslmode=verify-full sslcert=$alpha_cert/machine.pem sslkey=$alpha_cert/machine.key sslrootcert=$PG_B/ca.pem")
  rm -rf "$alpha_cert"
  [[ $streaming == *"no pg_hba.conf entry for replication connection"* ||
     $streaming == *"must be superuser or replication role"* ]] ||
    fail "a machine's certificate streams the primary's WAL: $streaming"
}

standby_ticks() {  # every process of the standby's PostgreSQL
  [[ -n $PG_B && -f $PG_B/data/postmaster.pid ]] || { echo 0; return 0; }
  PG=$PG_B central_ticks
}

# --- The standby away ----------------------------------------------------------------------
# Stopped for a while during a trickle from the senders: the primary holds
# every commit until it is back (no row shows meanwhile: a transaction
# waiting for its standby is not yet visible), and the lines wait in the
# machines' queues and files.

phase_standby_away() {
  if [[ $STANDBY != sync ]]; then echo "standby-away: skipped (TEAM_STANDBY=$STANDBY)"; return 0; fi
  local before after
  phase_log standby-away "the standby stopped ${FAULT}s"
  send_phase standby-away "$COUNT" "$RATE"
  sleep 3
  PG=$PG_B stop_central
  sleep 1
  before=$(rows)
  sleep "$FAULT"
  after=$(rows)
  start_standby_server
  echo "standby away: $((after - before)) rows came in meanwhile (sent: some $((FAULT * RATE * ${#SENDERS[@]})))"
  ((after == before)) || fail "rows were stored while the standby was away: the primary does not wait for it"
  wait_for 600 "the standby does not stream again" standby_streams sync
  wait_senders; wait_for_table 180
}

# --- One central lost for good ------------------------------------------------------------
# During a burst from the senders (the shims' events, and a backlog that
# keeps the store committing as fast as it goes), the standby falls behind
# for 3 s (its link to the primary cut), then the primary's PostgreSQL is
# SIGKILLed and its machine cut off, never to come back. The operator's
# step follows at once: the standby is promoted, and the clients go on
# through it. What the primary confirmed while the standby was behind it:
# synchronous, nothing (the commits waited for the standby, and are stored
# again); asynchronous, lines on the primary alone, lost with it.

standby_rows() { psql_standby -c "SELECT count(*) FROM quorvane_events"; }

phase_central_lost() {
  if [[ $STANDBY == none ]]; then echo "central-lost: skipped (TEAM_STANDBY=none)"; return 0; fi
  local burst_pids kill_ns promoted_ns first_ns rows_then
  phase_log central-lost "the primary lost for good during a burst ($STANDBY standby), the standby promoted"
  send_backlog central-lost-burst 20000 "${SENDERS[@]}"
  phase_sent central-lost-burst
  burst_pids=("${SENDER_PIDS[@]}")
  send_phase central-lost "$COUNT" "$RATE"
  SENDER_PIDS+=("${burst_pids[@]}")
  sleep 2
  ip -n "$CENTRAL_NS" link set to-standby down
  sleep 3
  kill_central
  kill_ns=$(now_ns)
  links_primary_gone
  rows_then=$(standby_rows)
  psql_standby -c "SELECT pg_promote()" >/dev/null || fail "the standby was not promoted"
  promoted_ns=$(now_ns)
  wait_for 2400 "no row came in through the promoted standby" standby_gained "$rows_then"
  first_ns=$(now_ns)
  PG=$PG_B
  awk -v k="$kill_ns" -v p="$promoted_ns" -v f="$first_ns" 'BEGIN {
    printf "central lost: promoted %.1f s after the kill; first row through it %.1f s after the kill (%.1f s after the promotion)\n",
      (p - k) / 1e9, (f - k) / 1e9, (f - p) / 1e9 }'
  wait_senders; wait_for_table 180
}
standby_gained() { (($(standby_rows) > $1)); }

# The lost primary's machine: no client reaches it any more.
links_primary_gone() {
  local m
  for m in "${CLIENTS[@]}"; do ip -n "$CENTRAL_NS" link set "to-$m" down; done
}
