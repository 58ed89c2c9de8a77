#!/usr/bin/env bash
# The team path's rate, measured as a team meets it: six client machines
# and a central as network namespaces, each client's rsyslog and
# quorvane-store storing into the central's PostgreSQL over TLS, set up by
# tests/team/ as the team test sets it up. Each run cuts the links while
# every client's listener takes its share of a backlog of LINES lines of
# 1 KB, then brings them back and times the drain until the table holds
# every line (tests/team/drain.sh).
#
#   bench/team_rate.sh BUILD_DIR [LINES] [RUNS]
#
# LINES defaults to 100000, RUNS to 5. Prints each run's rate and CPU per
# event (PostgreSQL's, the clients' engines'), the transactions committed, then
# the runs' median, lowest and highest rate. Needs root (network
# namespaces); the table grows by LINES a run, as a team's does.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../tests/team/setup.sh"

LINES=${2:-100000}
RUNS=${3:-5}
[[ $LINES =~ ^[0-9]+$ && $RUNS =~ ^[0-9]+$ && $RUNS -gt 0 && $LINES -ge ${#CLIENTS[@]} ]] ||
  fail "usage: team_rate.sh BUILD_DIR [LINES] [RUNS]"

commits() { sql "SELECT xact_commit FROM pg_stat_database WHERE datname = 'quorvane'"; }

team_setup "${1:-}"
echo "team rate: $RUNS runs of $LINES lines of 1 KB from ${#CLIENTS[@]} machines; $(nproc) cores"
rates=()
for run in $(seq "$RUNS"); do
  commits_before=$(commits); rows_before=$(rows)
  echo "run $run:"
  drain_backlog "rate-$run" "$LINES"
  ((${#LATE_PHASES[@]} == 0)) || fail "run $run: the table did not take the whole backlog"
  rates+=("$DRAIN_ROWS_PER_S")
  awk -v r="$(($(rows) - rows_before))" -v c="$(($(commits) - commits_before))" \
    'BEGIN { printf "%d transactions committed during the run (its own queries among them): %.0f rows each\n", c, c ? r / c : 0 }'
done
printf '%s\n' "${rates[@]}" | sort -n | awk '{ r[NR] = $1 } END {
  printf "rate over %d runs: median %.0f rows/s, lowest %.0f, highest %.0f\n", NR, r[int((NR + 1) / 2)], r[1], r[NR] }'
