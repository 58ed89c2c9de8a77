# shellcheck shell=bash
# Everything the team's phases run on: six client machines and a central as
# network namespaces, the team's certificates, the central's PostgreSQL
# with the team's schema, and on every client its listener and rsyslog
# with quorvane-store, as contrib/team ships them. Sourced after
# tests/lib.sh by tests/team_test.sh and bench/team_rate.sh:
#
#   source "$ROOT/tests/team/setup.sh"
#   team_setup BUILD_DIR
#
# Skips (77) where network namespaces cannot be made (not root, no ip);
# fails at once, before asking for root, on a build folder that does not
# exist. Everything it starts is stopped at exit and every namespace
# removed; its folders are removed too, unless TEAM_KEEP=1. When the run
# fails, the engines' and PostgreSQL's last lines are shown.

TEAM_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$TEAM_LIB/../.." && pwd)
source "$TEAM_LIB/machines.sh"
source "$TEAM_LIB/ca.sh"
source "$TEAM_LIB/postgres.sh"
source "$TEAM_LIB/engines.sh"
source "$TEAM_LIB/drain.sh"
source "$TEAM_LIB/standby.sh"

TEAM=$ROOT/contrib/team
EVENTS_PY=$TEAM_LIB/team_events.py
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PORT=5432
TAG=qvt$$
# alpha and beta send through every fault; all six drain the backlog.
CLIENTS=(alpha beta gamma delta epsilon zeta)
SENDERS=(alpha beta)

# show_logs FILE...: the last lines of each, less the connection noise of
# the refused machines.
show_logs() {
  local log
  for log in "$@"; do
    [[ -s $log ]] || continue
    echo "--- $log"
    grep -a -v 'certificate authentication failed\|connection authorized\|FATAL' "$log" | tail -n 15 | cut -c1-300
  done
}

# The scratch folder WORK, under the build tree where its socket paths fit.
make_work() {
  WORK=$(mktemp -d "$BUILD/team-test.XXXXXX")
  # Socket paths end up some 35 bytes below it, and a socket's path has at most 107.
  if ((${#WORK} > 70)); then rmdir "$WORK"; WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-team.XXXXXX"); fi
  if [[ ${TEAM_KEEP:-0} == 1 ]]; then at_exit "echo 'kept $WORK'"; else at_exit "rm -rf '$WORK'"; fi
  at_exit '((TEST_STATUS == 0 || TEST_STATUS == SKIP)) || show_logs "$WORK"/*/state/rsyslogd.log "$WORK"/*/stdout.log'
  chmod 0755 "$WORK"
  export TEAM_SENT=$WORK/sent
  mkdir -p "$TEAM_SENT"
  : >"$WORK/phases"
}

team_setup() {
  BUILD=$(cd "${1:?usage: BUILD_DIR}" && pwd) || fail "no build folder: $1"
  HOOK=$BUILD/quorvane-hook
  LISTEN=$BUILD/quorvane-listen
  need_namespaces
  local program
  for program in "$HOOK" "$LISTEN" "$PG_BIN/initdb" "$PG_BIN/pg_ctl"; do
    [[ -x $program ]] || fail "$program is missing"
  done
  bash "$ROOT/scripts/unpack-engine" rsyslog "$BUILD/engines/rsyslog" >/dev/null
  RSYSLOG=$BUILD/engines/rsyslog/rsyslog
  make_work
  make_machines
  make_standby_machine
  make_certs
  make_standby_certs
  init_central
  at_exit '((TEST_STATUS == 0 || TEST_STATUS == SKIP)) || show_logs "$PG/log"'
  start_central
  make_store
  start_standby
  start_engines
}
