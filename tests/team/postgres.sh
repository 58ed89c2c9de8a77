# shellcheck shell=bash
# The central's PostgreSQL for the team test: a throwaway cluster in a
# folder of its own, run in the central's namespace. Sourced after
# tests/lib.sh.
#
# PostgreSQL refuses to run as root: its cluster belongs to nobody, in a
# folder nobody can reach, and so does everything it and psql read (the
# clone may sit in root's home or another folder nobody cannot enter).
#
# Reads PG_BIN, PORT, TEAM, WORK, CLIENTS and CENTRAL_NS; sets PG, the
# cluster's folder (its data, log, certificates and socket), removed at
# exit unless TEAM_KEEP=1, with PostgreSQL killed before.

# The folder, the cluster, its TLS and who may log in; not started.
init_central() {
  PG=$(mktemp -d /tmp/qv-team-pg.XXXXXX)
  if [[ ${TEAM_KEEP:-0} == 1 ]]; then at_exit "echo 'kept $PG'"; else at_exit "rm -rf '$PG'"; fi
  at_exit '[[ -f $PG/data/postmaster.pid ]] && kill_central'
  chmod 0755 "$PG"
  chown nobody: "$PG"
  runuser -u nobody -- "$PG_BIN/initdb" -D "$PG/data" -E UTF8 --locale=C -A peer >"$PG/initdb.log" 2>&1 ||
    { cat "$PG/initdb.log"; fail "initdb failed"; }
  install -o nobody -m 0600 "$WORK/ca/central.team/central.key" "$PG/central.key"
  install -o nobody -m 0644 "$WORK/ca/central.team/central.pem" "$WORK/ca/central.team/ca.pem" "$PG/"
  install -o nobody -m 0644 "$TEAM/schema.sql" "$PG/schema.sql"
  cat >>"$PG/data/postgresql.conf" <<CONF
listen_addresses = '*'
port = $PORT
unix_socket_directories = '$PG'
ssl = on
ssl_cert_file = '$PG/central.pem'
ssl_key_file = '$PG/central.key'
ssl_ca_file = '$PG/ca.pem'
log_connections = on
CONF
  # The owner over the local socket; machines only over TLS, each with its
  # certificate as its role (cert: the certificate's name is the role's).
  cat >"$PG/data/pg_hba.conf" <<HBA
local all nobody peer
hostssl quorvane +quorvane_machine 0.0.0.0/0 cert
HBA
}

start_central() {
  ip netns exec "$CENTRAL_NS" runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$PG/data" -l "$PG/log" -w -t 60 start >/dev/null
}
stop_central() { runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$PG/data" -m fast -w stop >/dev/null; }

postmaster() { head -n 1 "$PG/data/postmaster.pid" 2>/dev/null; }

# PostgreSQL killed as a crash kills it: the postmaster and every process it
# started, at once; then until they are all gone (at most 10 s).
kill_central() {
  local pm pids pid alive _
  pm=$(postmaster) || return 0
  [[ -n $pm ]] || return 0
  pids="$pm $(ps -o pid= --ppid "$pm" | tr '\n' ' ')"
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  for _ in $(seq 100); do
    alive=0
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || return 0
    sleep 0.1
  done
}

# psql_in DATABASE PSQL_ARGUMENTS...: psql as the cluster's owner, from a
# folder it can enter.
psql_in() {
  local db=$1
  shift
  (cd "$PG" && runuser -u nobody -- psql -h "$PG" -d "$db" -X -q -v ON_ERROR_STOP=1 "$@")
}
# sql STATEMENT: its rows, unaligned, in the team's database.
sql() { psql_in quorvane -At -c "$1"; }

# The team's database as the guide makes it: the schema, and a role for
# each client's certificate. The central's name gets one too, so that only
# its certificate's purpose refuses it as a client.
make_store() {
  local m
  psql_in postgres -c "CREATE DATABASE quorvane"
  psql_in quorvane -f "$PG/schema.sql"
  for m in "${CLIENTS[@]}"; do sql "CREATE ROLE \"$m.team\" LOGIN IN ROLE quorvane_machine"; done
  sql "CREATE ROLE \"central.team\" LOGIN IN ROLE quorvane_machine"
}

# The table's rows of events (not the test's own extra lines).
rows() { sql "SELECT count(*) FROM quorvane_events WHERE line NOT LIKE '{\"team-test-extra%'"; }
# The identity the table draws for every row attempted, stored or not.
attempts() { sql "SELECT last_value FROM quorvane_events_id_seq"; }
