#!/usr/bin/env bash
# Where a run of the shim spends its instructions, per payload of
# bench/payloads.cpp: counted by callgrind, so the figures are the same on
# a loaded machine as on a quiet one, and a change that saves instructions
# shows at once, where whole-process times need many paired runs.
#
# Per payload it prints the run's instructions and the share of each step
# (the whole text's UTF-8 check, the value loop, closing containers with
# their key ranking, the line's writing, doubles' digits), each per unit of
# what the payload holds: per byte, per value (numbers for "numbers"),
# per object member, per object; callgrind's estimate of mispredicted
# branches per value; and the pages a run faults in (minor faults, the
# most of a few runs outside callgrind).
#
# The runs deliver to no collector (the socket is missing): what the
# delivery costs is the floor's too, and under callgrind its watchdog
# would stop it early. Compare builds by BENCH_EXTRA="NAME=PATH ...".
#
# Usage: [BENCH_EXTRA="NAME=PATH ..."] [BENCH_PAYLOADS="NAME ..."] bench/instruction_profile.sh
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
for tool in valgrind callgrind_annotate python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian packages valgrind, python3)" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/quorvane-profile.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
echo "== building the bench preset"
cmake --preset bench >/dev/null
# The static links' warnings about the C library are noise here; a failure is shown.
cmake --build --preset bench -j "${JOBS:-4}" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; exit 1; }

BUILD=$ROOT/build/bench
"$BUILD/bench/bench-payloads" "$WORK" >/dev/null

PROGRAMS=("shim=$BUILD/quorvane-hook")
for extra in ${BENCH_EXTRA:-}; do PROGRAMS+=("$extra"); done
read -r -a PAYLOADS <<<"${BENCH_PAYLOADS:-small medium strings numbers keys nested}"

for payload in "${PAYLOADS[@]}"; do
  for program in "${PROGRAMS[@]}"; do
    name=${program%%=*}
    QUORVANE_SOCKET=$WORK/none.sock valgrind --tool=callgrind --branch-sim=yes \
      --callgrind-out-file="$WORK/$payload.$name.out" "${program#*=}" <"$WORK/$payload.json" \
      >/dev/null 2>"$WORK/$payload.$name.log"
    callgrind_annotate --inclusive=yes "$WORK/$payload.$name.out" >"$WORK/$payload.$name.inclusive" 2>/dev/null
    callgrind_annotate --show=Bcm,Bim "$WORK/$payload.$name.out" >"$WORK/$payload.$name.branches" 2>/dev/null
  done
done

python3 - "$WORK" "${PROGRAMS[*]}" "${PAYLOADS[@]}" <<'PY'
import json, os, re, resource, subprocess, sys

work, programs, payloads = sys.argv[1], [p.split("=", 1) for p in sys.argv[2].split()], sys.argv[3:]

def units(text):
    counts = {"values": 0, "numbers": 0, "members": 0, "objects": 0}
    def walk(value):
        counts["values"] += 1
        if isinstance(value, dict):
            counts["objects"] += 1
            counts["members"] += len(value)
            for member in value.values():
                walk(member)
        elif isinstance(value, list):
            for element in value:
                walk(element)
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            counts["numbers"] += 1
    # Every member counts, duplicates too: the intake reads them all.
    walk(json.loads(text, object_pairs_hook=lambda pairs: {i: v for i, (_, v) in enumerate(pairs)}))
    return counts

# Steps by the functions that hold them (inclusive of what they call).
STEPS = [("utf8", r"quorvane::is_valid_utf8\("), ("parse", r"quorvane::Parser::parse_text\(\)"),
         ("close", r"quorvane::Parser::close\(\)"), ("rank", r"quorvane::Parser::rank_small_object\("),
         ("encode", r"quorvane::encode_line\("), ("double", r"quorvane::write_double\(")]

def inclusive(path):
    total, steps = 0, {}
    for line in open(path):
        m = re.match(r"\s*([\d,]+) \(", line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = n
        for step, pattern in STEPS:
            if re.search(pattern, line) and step not in steps:
                steps[step] = n
    return total, steps

def mispredicts(path):
    for line in open(path):
        if "PROGRAM TOTALS" in line:
            return sum(int(x.replace(",", "")) for x in re.findall(r"[\d,]+(?= )", line.split("PROGRAM")[0])[:2])
    return 0

def faults(program, payload_file, runs=5):
    most = 0
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
        with open(payload_file, "rb") as f:
            subprocess.run([program], stdin=f, env={"QUORVANE_SOCKET": os.path.join(work, "none.sock")})
        most = max(most, resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before)
    return most

print("instructions per unit; steps inclusive of what they call (parse includes close, close includes rank,")
print("encode includes double); mispredicted branches per value as callgrind estimates them")
header = (f"{'payload':<13} {'program':<8} | {'instr':>10} {'/byte':>6} {'/value':>7} {'/member':>8} {'/object':>8} | "
          f"{'utf8':>5} {'parse':>6} {'close':>6} {'rank':>5} {'encode':>6} {'double':>6} | {'mispr':>5} {'faults':>6}")
print(header)
print("-" * len(header))
for payload in payloads:
    path = os.path.join(work, payload + ".json")
    text = open(path, encoding="utf-8").read()
    size = os.path.getsize(path)
    u = units(text)
    per = "numbers" if payload == "numbers" else "values"
    for index, (name, program) in enumerate(programs):
        total, steps = inclusive(os.path.join(work, f"{payload}.{name}.inclusive"))
        missed = mispredicts(os.path.join(work, f"{payload}.{name}.branches"))
        share = lambda step: f"{steps.get(step, 0) / u[per]:>{6 if step in ('parse', 'close', 'encode', 'double') else 5}.0f}"
        label = f"{payload} {size // 1024}K" if index == 0 else ""
        print(f"{label:<13} {name:<8} | {total:>10,} {total / size:>6.1f} {total / u[per]:>7.0f} "
              f"{total / max(u['members'], 1):>8.0f} {total / max(u['objects'], 1):>8.0f} | "
              f"{share('utf8')} {share('parse')} {share('close')} {share('rank')} {share('encode')} {share('double')} | "
              f"{missed / u[per]:>5.2f} {faults(program, path):>6}")
    print(f"{'':<13} {'units':<8} | {per}: {u[per]}, members: {u['members']}, objects: {u['objects']}; steps per {per[:-1]}")
PY
