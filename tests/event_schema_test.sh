#!/usr/bin/env bash
# Holds the lines the real shim delivers, in both modes, to the event line's
# JSON Schema in contrib/ (draft 2020-12), with Debian's python3-jsonschema:
# every line to the whole schema, each event-mode line to its event_mode
# part too; and lines broken on purpose must fail it, so that a schema that
# takes anything cannot pass.
#
#   event_schema_test.sh HOOK LISTEN
set -euo pipefail

hook=$(realpath "$1")
listen=$(realpath "$2")
schema=$(cd "$(dirname "${BASH_SOURCE[0]}")/../contrib/schema" && pwd)/quorvane-event.schema.json
# Debian's interpreter, which python3-jsonschema is installed for.
python=/usr/bin/python3

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
make_scratch schema
work=$SCRATCH

export QUORVANE_SOCKET=$work/c.sock
unset QUORVANE_SOURCE DEEPSEEK_WORKSPACE DEEPSEEK_TOOL_NAME DEEPSEEK_TOOL_ARGS
# One line per case: its mode, then the shim's run.
stdin_cases=(
  '{"hook_event_name":"PreToolUse","tool_input":{"command":"ls"}}|--source agent-1'
  '{"prompt":"tidy the README","n":[1,2.5,-3,1e300]}|'
  '{"_quorvane_source":"forged","_pid":"not ours"}|--source=agent-2'
  '{"_quorvane_source":"dropped"}|'
  '[1,"two",{"three":3}]|--source agent-1'
  '"just a string"|'
  '42|'
  'null|'
)
event_cases=(
  'PreToolUse|agent-1|/home/me/project|Bash|{"command":"ls"}'
  'Stop||||'
  'PostToolUse||/tmp/ws|Edit|'
)
count=$((${#stdin_cases[@]} + ${#event_cases[@]}))
"$listen" --count "$count" --output "$work/lines" </dev/null 2>"$work/listen.log" &
listener_pid=$!
stop_at_exit "$listener_pid"
show_on_failure "$work/listen.log"
wait_for_listener "$listen" "$QUORVANE_SOCKET" "$listener_pid"

# One shim at a time, so the lines arrive in this order.
for case in "${stdin_cases[@]}"; do
  payload=${case%%|*}
  read -r -a options <<<"${case#*|}"
  printf '%s' "$payload" | "$hook" "${options[@]}"
  echo stdin >>"$work/modes"
done
for case in "${event_cases[@]}"; do
  IFS='|' read -r event source workspace tool args <<<"$case"
  (
    [[ -n $source ]] && export QUORVANE_SOURCE=$source
    [[ -n $workspace ]] && export DEEPSEEK_WORKSPACE=$workspace
    [[ -n $tool ]] && export DEEPSEEK_TOOL_NAME=$tool
    [[ -n $args ]] && export DEEPSEEK_TOOL_ARGS=$args
    cd "$work" && "$hook" --event "$event" </dev/null
  )
  echo event >>"$work/modes"
done
wait "$listener_pid" || fail "the listener did not get $count lines"
listener_pid=

"$python" - "$schema" "$work/lines" "$work/modes" <<'PYTHON'
import json
import sys

import jsonschema

schema_path, lines_path, modes_path = sys.argv[1:]
with open(schema_path) as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
whole = jsonschema.Draft202012Validator(schema)
event_mode = jsonschema.Draft202012Validator({"$ref": "#/$defs/event_mode", "$defs": schema["$defs"]})

with open(lines_path, "rb") as f:
    lines = f.read().decode("utf-8").splitlines()
with open(modes_path) as f:
    modes = f.read().split()
assert len(lines) == len(modes), f"{len(lines)} lines for {len(modes)} runs"

failures = []
def expect(validator, value, valid, what):
    errors = list(validator.iter_errors(value))
    if valid and errors:
        failures.append(f"{what}: {errors[0].message}")
    elif not valid and not errors:
        failures.append(f"{what}: passes the schema but must not")

for line, mode in zip(lines, modes):
    record = json.loads(line)
    expect(whole, record, True, f"{mode} line {line[:80]}")
    if mode == "event":
        expect(event_mode, record, True, f"event-mode line {line[:80]}")

# Broken on purpose: each must fail.
first_object = next(json.loads(l) for l, m in zip(lines, modes) if m == "stdin" and l.startswith("{"))
first_event = json.loads(lines[modes.index("event")])
broken = [
    (whole, {k: v for k, v in first_object.items() if k != "_shim_ts_ms"}, "an object without _shim_ts_ms"),
    (whole, dict(first_object, _shim_ts_ms="1797600000123"), "_shim_ts_ms as a string"),
    (whole, dict(first_object, _quorvane_source=""), "an empty label"),
    (event_mode, dict(first_event, extra=1), "an event-mode line with a member of its own"),
    (event_mode, dict(first_event, tool_args={"command": "ls"}), "tool_args parsed"),
]
# Every member either form requires, dropped in turn; and the integers
# written as numbers with a fraction, which JSON Schema does not count as
# integers (1.0 it does).
def without(record, member):
    return {k: v for k, v in record.items() if k != member}
for member in ("_pid", "event", "_shim_ts_ms"):
    assert member in first_event, f"the event-mode line has no {member}"
    broken.append((event_mode, without(first_event, member), f"an event-mode line without {member}"))
broken.append((whole, without(first_event, "_shim_ts_ms"), "an event-mode line without _shim_ts_ms, to the whole schema"))
for validator, record, what in ((whole, first_object, "an object"), (event_mode, first_event, "an event-mode line")):
    for stamp in (record["_shim_ts_ms"] + 0.5, 0.25, -1):
        broken.append((validator, dict(record, _shim_ts_ms=stamp), f"{what} stamped {stamp}"))
broken.append((event_mode, dict(first_event, _pid=first_event["_pid"] + 0.5), "an event-mode line with a _pid of x.5"))
for validator, value, what in broken:
    expect(validator, value, False, what)

if failures:
    print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
    sys.exit(1)
print(f"schema: {len(lines)} lines of the real shim ({modes.count('stdin')} stdin-mode, "
      f"{modes.count('event')} event-mode) pass; {len(broken)} broken ones fail")
PYTHON
echo "PASS"
