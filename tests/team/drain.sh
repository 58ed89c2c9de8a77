# shellcheck shell=bash
# The rate: a backlog from every client drains into the table. Sourced
# after engines.sh; used by tests/team_test.sh's backlog phase and by
# bench/team_rate.sh.

# drain_backlog PHASE LINES: the links are cut while each client's listener
# takes its share of LINES (lines of 1 KB, as the shim writes them) and the
# engines read it into their queues; then the links come back, and the
# time until the table holds every line is the drain time. Prints the rate
# and the CPU per event of PostgreSQL and of the clients' engines, and sets
# DRAIN_ROWS_PER_S.
drain_backlog() {
  local phase=$1 lines=$2 before_rows central_before engines_before standby_before start_ns elapsed_ns drained
  phase_sent "$phase"
  links_down "${CLIENTS[@]}"
  send_backlog "$phase" "$((lines / ${#CLIENTS[@]}))" "${CLIENTS[@]}"
  wait_senders
  sleep 3
  before_rows=$(rows)
  central_before=$(central_ticks); engines_before=$(engine_ticks); standby_before=$(standby_ticks)
  start_ns=$(now_ns)
  links_up "${CLIENTS[@]}"
  wait_for_table 300
  elapsed_ns=$(($(now_ns) - start_ns))
  drained=$(($(rows) - before_rows))
  DRAIN_ROWS_PER_S=$(awk -v e="$drained" -v ns="$elapsed_ns" 'BEGIN { printf "%.0f", e / (ns / 1e9) }')
  awk -v e="$drained" -v ns="$elapsed_ns" -v c="$(($(central_ticks) - central_before))" \
    -v r="$(($(engine_ticks) - engines_before))" -v hz="$(getconf CLK_TCK)" -v n="${#CLIENTS[@]}" \
    -v b="$(($(standby_ticks) - standby_before))" -v standby="$STANDBY" 'BEGIN {
    s = ns / 1e9
    printf "backlog: %d lines from %d machines drained in %.1f s: %.0f rows/s\n", e, n, s, e / s
    printf "CPU per event: PostgreSQL %.0f us, the clients (rsyslog and quorvane-store) %.0f us\n", c / hz * 1e6 / e, r / hz * 1e6 / e
    if (standby != "none") printf "standby (%s): its PostgreSQL %.0f us per event\n", standby, b / hz * 1e6 / e }'
}
