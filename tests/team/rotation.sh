# shellcheck shell=bash
# Rotation of the senders' events files by the logrotate recipe as written
# (but for its size and its paths), run in each machine's namespace with
# the check before each turn that contrib/team/README.md sets up. Sourced
# by tests/team_test.sh after setup.sh; reads WORK, ROOT, TEAM, TAG, PORT,
# ADDRESS, SENDERS and FAULT, and sets VERDICT to 1 when a turn happened
# that must not have, or did not happen that must have.
#
# What it guards: a turn moves events.jsonl.1 on, compressed, out of what
# rsyslog follows. While the central is away, rsyslog may not have read
# that file at all yet: after each turn it reads the moved file again from
# its beginning through events.jsonl.1, and with its queue full it reads
# slowly (every line waits for room), so files written meanwhile are not
# opened before the next turns move them on (measured without the check:
# the file between the first and second of three turns 5 s apart, some
# 215-330 lines per machine, never stored). With the check a turn goes on
# only once the file it moves on is stored.

# rotation_files MACHINE: the recipe and the check for MACHINE, the check
# in the form the guide gives it (with the central's address, which its
# name does not resolve to here).
rotation_files() {
  local m=$1 certs=$WORK/ca/$1.team
  sed -e 's/^\([[:space:]]*\)size .*/\1size 1/' -e "s|~/.local/state/quorvane|$WORK/$m|g" \
    "$ROOT/contrib/systemd/quorvane-events.logrotate" >"$WORK/$m/logrotate.conf"
  grep -q -F "\"\$check\" $WORK/$m/events.jsonl.1" "$WORK/$m/logrotate.conf" ||
    fail "the recipe no longer calls its check with the path this test adjusts"
  mkdir -p "$WORK/$m/home/.config/quorvane"
  cat >"$WORK/$m/home/.config/quorvane/before-rotate" <<CHECK
#!/bin/sh
# The logrotate recipe's check: a turn moves "\$1" on only once it is all stored.
export PGHOST=$(central_hosts) PGHOSTADDR=$(central_addresses "$m") PGPORT=$PORT PGUSER=$m.team
export PGSSLCERT=$certs/machine.pem PGSSLKEY=$certs/machine.key PGSSLROOTCERT=$certs/ca.pem
exec $TEAM/quorvane-store --stored "\$1"
CHECK
  chmod 0755 "$WORK/$m/home/.config/quorvane/before-rotate"
}

# turn MACHINE: one run of logrotate on MACHINE, as its user's timer runs
# it; prints "turned" when events.jsonl.1 is another file afterwards, else
# "put off" (the check's own words go to WORK/MACHINE/logrotate.log).
turn() {
  local m=$1 before after
  before=$(stat -c %i "$WORK/$m/events.jsonl.1" 2>/dev/null || echo none)
  ip netns exec "$TAG-$m" env -i PATH=/usr/sbin:/usr/bin:/bin HOME="$WORK/$m/home" \
    logrotate --state "$WORK/$m/logrotate.state" "$WORK/$m/logrotate.conf" >>"$WORK/$m/logrotate.log" 2>&1 || true
  after=$(stat -c %i "$WORK/$m/events.jsonl.1" 2>/dev/null || echo none)
  if [[ $after != "$before" ]]; then echo turned; else echo "put off"; fi
}

# turn_senders: one turn on every sender at once (a check that cannot reach
# the central takes its 10 s to say so); prints each outcome as
# "MACHINE:OUTCOME".
turn_senders() {
  local m
  for m in "${SENDERS[@]}"; do
    (echo "$m:$(turn "$m")" >"$WORK/$m/turn.outcome") &
  done
  wait
  for m in "${SENDERS[@]}"; do cat "$WORK/$m/turn.outcome"; done | tr '\n' ' '
}

# expect_turns WANT GOT WHEN: VERDICT=1 unless every sender's outcome is WANT.
expect_turns() {
  local want=$1 got=$2 when=$3 m
  for m in "${SENDERS[@]}"; do
    [[ " $got " == *" $m:$want "* ]] && continue
    echo "FAIL: $when, the turn on $m was not $want ($got)"
    VERDICT=1
  done
}

# Three turns 5 s apart while the central is away (links down): the first
# moves events.jsonl to events.jsonl.1 (nothing was there to move on), the
# other two are put off; once the central is back, turns until each
# sender has turned three times (while the senders go on), every one of
# them once what it moves on is stored. The engines need not have caught up first: the whole history
# of the file, which each start read again, moves with the first turn.
phase_rotation() {
  local m gap=$((FAULT / 4 > 2 ? FAULT / 4 : 2)) outcome done tries n more=0 start=$SECONDS
  declare -A turns=()
  phase_log rotation "three turns of the recipe during an outage, then until three turns each, after the central is back"
  for m in "${SENDERS[@]}"; do rotation_files "$m"; turns[$m]=0; done
  # Sending until some 40 s after the outage (whose two checks that cannot
  # reach the central may take 10 s each).
  send_phase rotation "$(((3 + 3 * gap + 20 + 40) * RATE))" "$RATE"
  sleep 3; links_down "${SENDERS[@]}"
  for n in 1 2 3; do
    sleep "$gap"
    outcome=$(turn_senders)
    echo "  a turn during the outage: $outcome"
    for m in "${SENDERS[@]}"; do [[ " $outcome " == *" $m:turned "* ]] && turns[$m]=$((turns[$m] + 1)); done
    if ((n == 1)); then
      expect_turns turned "$outcome" "during the outage, with no events.jsonl.1 to move on"
    else
      expect_turns "put off" "$outcome" "during the outage"
    fi
  done
  links_up "${SENDERS[@]}"
  for tries in $(seq 90); do
    done=0
    for m in "${SENDERS[@]}"; do
      ((turns[$m] < 3)) || { done=$((done + 1)); continue; }
      # A turn needs lines to move: once the senders are through, a few more.
      if [[ ! -s $WORK/$m/events.jsonl ]]; then
        wait_senders; SENDER_PIDS=()
        more=$((more + 1))
        send_phase "rotation-more$more" 10 0
        wait_senders; SENDER_PIDS=()
      fi
      [[ $(turn "$m") == turned ]] && turns[$m]=$((turns[$m] + 1))
    done
    ((done == ${#SENDERS[@]})) && break
    sleep 2
  done
  echo "  three turns each $((SECONDS - start)) s after the first; after the outage, $tries rounds of turns," \
    "$(cat "$WORK"/*/logrotate.log | grep -c 'are not stored yet') put off by a check that found lines not stored yet," \
    "$more more sends of 10 events each"
  for m in "${SENDERS[@]}"; do
    [[ -f $WORK/$m/events.jsonl.3.gz ]] ||
      { echo "FAIL: $m's events file did not turn three times once the central was back"; VERDICT=1; }
  done
  wait_senders; wait_for_table 180
  check_forgotten
}

# The check on a file of a line never sent, by its date: one written now is
# not stored; one last written two days ago goes on once the table has
# forgotten everything received before yesterday (quorvane_forget, which
# finds nothing that old here), and not before.
check_status() {  # MACHINE FILE: the exit status of MACHINE's check on FILE
  if ip netns exec "$TAG-$1" env -i PATH=/usr/bin:/bin "$WORK/$1/home/.config/quorvane/before-rotate" "$2" 2>/dev/null
  then echo 0; else echo $?; fi
}
check_forgotten() {
  local file=$WORK/alpha/never-sent.jsonl got
  echo '{"team-test-never-sent":1}' >"$file"
  got=$(check_status alpha "$file")
  touch -d '2 days ago' "$file"
  got+=" $(check_status alpha "$file")"
  sql "CALL quorvane_forget('1 day')"
  got+=" $(check_status alpha "$file")"
  rm -f "$file"
  echo "  the check on a line never sent: exit $got (written now, two days ago, two days ago once a day is kept)"
  [[ $got == "1 1 0" ]] ||
    { echo "FAIL: the check did not refuse an unsent line, or refused it past what the table keeps ($got)"; VERDICT=1; }
}

# A turn while the engines are stopped: started again, they find the rest
# of the file they had been reading moved to events.jsonl.1, with the lines
# the listener wrote meanwhile. What it moves on was stored before.
phase_rotation_stopped() {
  local outcome m
  phase_log rotation-stopped "a turn while both engines are stopped (SIGTERM)"
  for m in "${SENDERS[@]}"; do rotation_files "$m"; done
  send_phase rotation-stopped "$((10 * RATE))" "$RATE"
  sleep 2; stop_pids TERM "${ENGINE_PID[alpha]}" "${ENGINE_PID[beta]}"
  sleep 2
  outcome=$(turn_senders)
  expect_turns turned "$outcome" "with the engines stopped and the file it moves on stored"
  sleep 2
  for m in "${SENDERS[@]}"; do start_client_engine "$m"; done
  wait_senders; wait_for_table 180
}
