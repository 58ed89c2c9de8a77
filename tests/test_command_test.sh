#!/usr/bin/env bash
# The team section of scripts/test, run against team tests that pass, fail,
# skip and end by a signal, off CI and on it: a failure must never be taken
# for a skip, nor a skip on CI for a pass. The real team test, given a build
# folder that does not exist, must fail the section too.
#
#   test_command_test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/team-section.sh"
make_scratch test-command

# The team test's status, CI or not, then the section's status and a word its output must hold ("" for none).
cases=(
  "0||0|"
  "0|true|0|"
  "1||1|"
  "1|true|1|"
  "2||2|"
  "77||0|SKIPPED: the team test did not run"
  "77|true|1|on CI it must run"
  "143||143|"
)
checked=0
for case in "${cases[@]}"; do
  IFS='|' read -r team ci want word <<<"$case"
  got=0
  (
    if [[ -n $ci ]]; then export CI=$ci; else unset CI; fi
    if ((team == 143)); then
      run_team_test bash -c 'kill -TERM $$'
    else
      run_team_test bash -c "echo 'the team test ran'; exit $team"
    fi
  ) >"$SCRATCH/out" 2>&1 || got=$?
  ((got == want)) || { cat "$SCRATCH/out" >&2; fail "a team test ending $team (CI=${ci:-unset}) made the section end $got, not $want"; }
  if [[ -n $word ]]; then
    grep -qF "$word" "$SCRATCH/out" || { cat "$SCRATCH/out" >&2; fail "a team test ending $team (CI=${ci:-unset}): no '$word'"; }
  fi
  if ((team != 143)) && ! grep -qF 'the team test ran' "$SCRATCH/out"; then
    fail "the section did not run the team test given to it"
  fi
  checked=$((checked + 1))
done

# The real team test fails at once on a build folder that does not exist,
# before it asks for root: the section must fail with it, on CI or not.
for ci in "" true; do
  got=0
  (
    if [[ -n $ci ]]; then export CI=$ci; else unset CI; fi
    run_team_test bash "$ROOT/tests/team_test.sh" "$SCRATCH/no-such-build"
  ) >"$SCRATCH/out" 2>&1 || got=$?
  ((got != 0)) || { cat "$SCRATCH/out" >&2; fail "the team section passed a team test that failed (CI=${ci:-unset})"; }
  ! grep -qF SKIPPED "$SCRATCH/out" || { cat "$SCRATCH/out" >&2; fail "a failing team test was reported as skipped"; }
  checked=$((checked + 1))
done
echo "test command: the team section passes on $checked team-test endings as it must"
echo "PASS"
