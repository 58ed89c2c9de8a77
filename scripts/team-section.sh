# The team section of scripts/test, sourced by it and by
# tests/test_command_test.sh, which runs it against team tests that pass,
# fail and skip.
#
# The team path (tests/team_test.sh): machines as network namespaces, real
# rsyslog and PostgreSQL. It needs root; on CI, which runs as root, a skip
# is a failure. Any other status is the test's own, passed on.
#
#   run_team_test TEAM_TEST_COMMAND...
# TEAM_TEST says afterwards whether it ran ("ran") or was skipped ("SKIPPED"),
# for the closing lines.
run_team_test() {
  local status=0
  TEAM_TEST=ran
  "$@" </dev/null || status=$?
  if ((status == 77)); then
    TEAM_TEST=SKIPPED
    echo "!!!! SKIPPED: the team test did not run (see above) !!!!"
    if [[ ${CI:-} == true ]]; then echo "on CI it must run"; return 1; fi
    return 0
  fi
  return "$status"
}
