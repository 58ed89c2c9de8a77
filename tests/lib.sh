# The shell tests' one library: failing with a message, a scratch folder and
# the processes a test starts, both gone at exit, and waiting for a
# condition. Source it after `set -euo pipefail`:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# A wait that runs out fails at once with its own cause, so a listener that
# never came up is reported as that, not later as lines that never arrived.

# Exit status that CTest (SKIP_RETURN_CODE) and scripts/test read as "skipped".
SKIP=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Skips the test, except on CI, where everything the test needs is installed
# and a skip would hide a test that never ran.
skip() {
  if [[ ${CI:-} == true ]]; then fail "$* (CI runs every test)"; fi
  echo "SKIP: $*"
  exit "$SKIP"
}

need() {
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null || skip "$program is not installed"
  done
}

# Commands run at exit, newest first, whatever way the test ends.
_at_exit=()
at_exit() {
  _at_exit=("$*" "${_at_exit[@]}")
}
_run_at_exit() {
  local status=$? command
  trap - EXIT
  TEST_STATUS=$status  # what at_exit commands may look at
  for command in "${_at_exit[@]}"; do
    eval "$command" || true
  done
  exit "$status"
}
trap _run_at_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Shows the last lines of FILE (a program's log) at exit when the test failed.
show_on_failure() {
  at_exit "((TEST_STATUS == 0 || TEST_STATUS == SKIP)) || { echo '--- last lines of $1:' >&2; tail -n 20 '$1' >&2; }"
}

# A scratch folder of the test's own in $SCRATCH, removed at exit unless
# keep_scratch was called (to leave a failure's evidence); $1 names it.
make_scratch() {
  SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/qv-${1:-test}.XXXXXX")
  SCRATCH_KEPT=0
  at_exit "((SCRATCH_KEPT)) || rm -rf '$SCRATCH'"
}
keep_scratch() { SCRATCH_KEPT=1; }

# Stops process $1 at exit: SIGTERM, then SIGKILL if it is still there after
# $2 seconds (default 10). A negative $1 names a process group.
stop_at_exit() {
  at_exit "stop_process $1 ${2:-10}"
}
stop_process() {
  local pid=$1 seconds=${2:-10} _
  kill -TERM -- "$pid" 2>/dev/null || return 0
  for _ in $(seq $((seconds * 20))); do
    kill -0 -- "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL -- "$pid" 2>/dev/null || true
  wait "${pid#-}" 2>/dev/null || true
}

# Runs CMD... every 50 ms until it succeeds, at most TRIES times; fails with
# WHAT ("the listener did not come up") when it never does.
#   wait_for TRIES WHAT CMD...
wait_for() {
  local tries=$1 what=$2 _
  shift 2
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.05
  done
  fail "$what (waited $((tries / 20)) s)"
}

# Waits until something answers on SOCKET as the shim would deliver to it,
# asked by LISTEN's --check (which connects and sends nothing); fails after
# 10 s, or as soon as process PID (when given) has ended.
#   wait_for_listener LISTEN SOCKET [PID]
wait_for_listener() {
  local listen=$1 socket=$2 pid=${3:-} _
  for _ in $(seq 200); do
    QUORVANE_SOCKET=$socket "$listen" --check >/dev/null 2>&1 && return 0
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
      fail "the process meant to listen at $socket ended"
    fi
    sleep 0.05
  done
  fail "nothing listens at $socket (waited 10 s)"
}
