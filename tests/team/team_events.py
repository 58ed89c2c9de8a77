#!/usr/bin/env python3
"""Events for the team test: sends them through real shims, holds a
client's listening socket across listener restarts, and checks every
store against what was sent.

  team_events.py send HOOK SOCKET MACHINE PHASE COUNT RATE [LONGEST]
  team_events.py inject SOCKET MACHINE        one line of exactly 4,770,081 bytes
  team_events.py backlog SOCKET MACHINE PHASE COUNT   COUNT lines of 1 KB as the shim
                                              writes them, on one connection
  team_events.py hostile EVENTS               lines no shim writes, appended
  team_events.py hold SOCKET LISTEN EVENTS PIDFILE
  team_events.py check WORK MACHINE... (reads WORK/sent, the stores; prints counts)

Each payload's id names its machine, phase, number and size, so the
checker can rebuild the exact line the shim must have written around its
stamp, and which phase lost or doubled it.
"""
import concurrent.futures
import glob
import gzip
import os
import re
import signal
import socket
import subprocess
import sys
import time

LABEL = "team-test"
MAX_STDIN_BYTES = 1_048_320
LONGEST_LINE_BYTES = 4_770_081
# The sizes of a phase's events, by share: mostly small, some tool outputs,
# now and then a large file.
MIX = [(1000, 0.86), (65536, 0.12), (1_000_000, 0.02)]
UNIT = 'abc\\"\\\\ é€𝄞 xyz,{}[]:'  # JSON text: escapes and multi-byte characters pass unchanged


def filler(size):
    unit = UNIT.encode()
    out = unit * (size // len(unit))
    return out.decode()


def payload(event_id, size):
    head = '{"id":"%s","pad":"' % event_id
    tail = '","session_id":"%s","tool_name":"Edit"}' % event_id.rsplit("-", 2)[0]
    pad_bytes = size - len(head.encode()) - len(tail.encode())
    pad = filler(max(pad_bytes, 0))
    return (head + pad + tail).encode()


def event_id(machine, phase, number, size):
    return "%s-%s-%06d-%d" % (machine, phase, number, size)


def size_of(eid):
    return int(eid.rsplit("-", 1)[1])


# The longest line: a payload of doubles that grow 3.8 times, and a label of
# control characters, each written as a six-byte escape. The label's last
# character tells the longest lines apart (the key is the line itself).
def longest_payload():
    count = (MAX_STDIN_BYTES - 10) // 5
    body = '{"":[' + "1e15," * count + '1e9]}'
    assert len(body) == MAX_STDIN_BYTES
    return body.encode()


LABEL_LAST = [c for c in range(1, 32) if c not in (8, 9, 10, 12, 13)]


def longest_label(index):
    return "\x01" * 131_070 + chr(LABEL_LAST[index % len(LABEL_LAST)])


def longest_line(label, stamp):
    count = (MAX_STDIN_BYTES - 10) // 5
    escaped = "".join("\\u%04x" % ord(c) for c in label)
    return ('{"":[' + "1000000000000000.0," * count + '1000000000.0],"_quorvane_source":"' + escaped +
            '","_shim_ts_ms":' + str(stamp) + "}\n").encode()


def run_shim(hook, sock, data, label):
    env = {"QUORVANE_SOCKET": sock, "PATH": "/usr/bin:/bin"}
    proc = subprocess.Popen([hook, "--source", label], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    proc.communicate(data)
    return proc.returncode


def send(hook, sock, machine, phase, count, rate, longest, sent_dir):
    """COUNT events at RATE a second (0: as fast as 8 shims at once go), sizes in the MIX."""
    ids = []
    # A fixed pattern rather than chance: every phase gets its share of each size.
    pattern = []
    for size, share in MIX:
        pattern += [size] * max(1, round(share * 50))
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        start = time.monotonic()
        for n in range(count):
            size = pattern[n % len(pattern)]
            eid = event_id(machine, phase, n, size)
            ids.append(eid)
            if rate > 0:
                delay = start + n / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            jobs.append(pool.submit(run_shim, hook, sock, payload(eid, size), LABEL))
        for job in jobs:
            if job.result() != 0:
                print("a shim exited non-zero", file=sys.stderr)
                return 1
    if longest:
        # A line that starts with a digit: framings that count octets take it for a length.
        ids.append("%s-%s-digit" % (machine, phase))
        if run_shim(hook, sock, str(digit_line_value(machine)).encode(), LABEL) != 0:
            return 1
    # One at a time: a line of 4.77 MB has to be read within the shim's 200 ms.
    for index in range(longest):
        ids.append("%s-%s-longest-%d" % (machine, phase, index))
        if run_shim(hook, sock, longest_payload(), longest_label(index + longest_base(machine))) != 0:
            return 1
    with open(os.path.join(sent_dir, "%s-%s" % (machine, phase)), "w") as out:
        out.write("\n".join(ids) + "\n")
    return 0


def longest_base(machine):
    # Different label characters per machine, so that two machines' longest
    # lines stamped in the same millisecond stay different lines.
    return sum(machine.encode()) % 3 * 8


def digit_line_value(machine):
    # A different number per machine: the table's key is the line alone.
    return 42 + sum(machine.encode()) % 50


def inject(sock, machine):
    """The longest line there can be: with the largest stamp, as a collector must accept it."""
    line = longest_line(longest_label(longest_base(machine) + 7), 18446744073709551615)
    assert len(line) == LONGEST_LINE_BYTES
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(sock)
        s.sendall(line)
    return 0


def backlog(sock, machine, phase, count, sent_dir):
    """COUNT lines of 1 KB, byte for byte as the shim writes them, stamped now."""
    ids = [event_id(machine, phase, n, 1000) for n in range(count)]
    stamp = int(time.time() * 1000)
    head = b'{"_quorvane_source":"%s","_shim_ts_ms":%d,' % (LABEL.encode(), stamp)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(sock)
        for start in range(0, count, 1000):
            s.sendall(b"".join(head + payload(eid, 1000)[1:] + b"\n" for eid in ids[start:start + 1000]))
    with open(os.path.join(sent_dir, "%s-%s" % (machine, phase)), "w") as out:
        out.write("\n".join(ids) + "\n")
    return 0


# What a broken or hostile writer on a machine may put into its events
# file: none is a line the shim writes, and each must end in the quarantine.
HOSTILE = [
    b'{"team-test-hostile":"a raw NUL \x00 cuts the line"}\n',
    b'{"team-test-hostile":"bytes that are not UTF-8 \xff\xfe"}\n',
    b'{"team-test-hostile":"a raw tab \t"}\n',
    b'{"team-test-hostile":"cut short\n',
    b'{"team-test-hostile":"longer than any hop takes ' + b"y" * (9 << 20) + b'"}\n',
]
# Lines that are whole JSON texts, from the same writer: stored as events.
AFTER_HOSTILE = [
    b'{"team-test-extra":"held back by jsonb: \\u0000"}\n',
    b'{"team-test-extra":"after the hostile lines"}\n',
]


def hostile(events):
    with open(events, "ab") as out:
        for line in HOSTILE + AFTER_HOSTILE:
            out.write(line)
            out.flush()
    return 0


def hold(sock_path, listen, events, pidfile):
    """Keeps the listening socket while the listener restarts, as a service manager does."""
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(sock_path)
    os.chmod(sock_path, 0o600)
    s.listen(4096)
    stopping = []
    child = [0]

    def stop(*_):
        stopping.append(1)
        if child[0]:
            try:
                os.kill(child[0], signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    while not stopping:
        pid = os.fork()
        if pid == 0:
            if s.fileno() == 3:
                os.set_inheritable(3, True)
            else:
                os.dup2(s.fileno(), 3)
            env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
            os.execve(listen, [listen, "--redact", "--output", events], env)
        child[0] = pid
        with open(pidfile + ".new", "w") as out:
            out.write("%d\n" % pid)
        os.rename(pidfile + ".new", pidfile)
        while True:
            try:
                os.waitpid(pid, 0)
                break
            except ChildProcessError:
                break
            except InterruptedError:
                continue
        child[0] = 0
        time.sleep(0.05)  # a listener that cannot start is not restarted in a tight loop
    os.unlink(sock_path)
    return 0


STAMPED = re.compile(rb'^\{"_quorvane_source":"team-test","_shim_ts_ms":([0-9]{13}),(.*)\n$', re.S)


def expected_of(line):
    """The id of a line the shim wrote, if its bytes are exactly those of that event."""
    # The one event with a secret, as the client's listener redacted it.
    if re.fullmatch(rb'\{"_redacted":\["github-token"\],"_shim_ts_ms":[0-9]{13},"id":"redacted-probe",'
                    rb'"tool_input":\{"command":"GITHUB_TOKEN=\[REDACTED:github-token\] gh release list"\}\}\n', line):
        return "redacted:probe", 0
    m = STAMPED.match(line)
    if m:
        rest = b"{" + m.group(2)
        idm = re.match(rb'\{"id":"([^"]+)"', rest)
        if idm:
            eid = idm.group(1).decode()
            if rest == payload(eid, size_of(eid)):
                return eid, int(m.group(1))
        return None, None
    if re.fullmatch(rb"[0-9]+\n", line):
        return "digit:%s" % line[:-1].decode(), 0
    if line.startswith(b'{"":['):
        m = re.search(rb'"_shim_ts_ms":([0-9]+)\}\n$', line)
        lab = re.search(rb'"_quorvane_source":"((?:\\u00[0-9a-f]{2})+)"', line)
        if m and lab:
            label = "".join(chr(int(x, 16)) for x in re.findall(rb"\\u00([0-9a-f]{2})", lab.group(1)))
            if line == longest_line(label, int(m.group(1))):
                return "longest:%d:%s" % (ord(label[-1]), m.group(1).decode()), int(m.group(1))
    return None, None


def read_lines(path):
    if not os.path.exists(path):
        return []
    with (gzip.open if path.endswith(".gz") else open)(path, "rb") as f:
        return f.read().splitlines(keepends=True)


def local_files(work, machine):
    """The listener's file and its rotated copies."""
    return sorted(glob.glob(os.path.join(work, machine, "events.jsonl*")))


EXTRA = (b'{"team-test-extra"', b'{"team-test-hostile"', b'{"team-test-refused"')


def read_table(work):
    """The table's dump (WORK/table.dump): (machine, received in ms, line) per row."""
    with open(os.path.join(work, "table.dump"), "rb") as f:
        data = f.read().rstrip(b"\n")
    table = []
    for record in data.split(b"\x1e\n") if data else []:
        machine, received_ms, line = record.split(b"\x1f", 2)
        table.append((machine.decode(), int(received_ms), line + b"\n"))
    return table


def rows_by_machine(table):
    rows = {}
    for machine, _, line in table:
        rows.setdefault(machine, []).append(line)
    return rows


def phase_of(eid):
    return eid.split("-", 1)[1].rsplit("-", 2)[0]


def latencies_by_phase(table):
    """The stamp-to-row delays of the events the senders numbered, by phase."""
    latencies = {}
    for _, received_ms, line in table:
        eid, stamp = expected_of(line)
        if eid and not eid.startswith(("longest:", "digit:", "redacted:")):
            latencies.setdefault(phase_of(eid), []).append(received_ms - stamp)
    return latencies


def phases_run(work):
    """The phases that sent, as the test listed them (WORK/phases)."""
    path = os.path.join(work, "phases")
    return set(open(path).read().split()) if os.path.exists(path) else set()


def sent_events(work, machine, ran):
    """The ids a machine's senders handed to shims in the phases that ran, each with its phase."""
    sent = {}
    for name in sorted(os.listdir(os.path.join(work, "sent"))):
        if name.startswith(machine + "-") and name[len(machine) + 1:] in ran:
            for eid in open(os.path.join(work, "sent", name)).read().split():
                sent[eid] = name[len(machine) + 1:]
    return sent


def count_found(lines):
    """How often each event's exact line occurs, and how many lines are no event's."""
    found, foreign = {}, 0
    for line in lines:
        if line.startswith(EXTRA):
            continue  # the test's own lines from a broken writer or a refused machine
        eid, _ = expected_of(line)
        if eid is None:
            foreign += 1
        else:
            found[eid] = found.get(eid, 0) + 1
    return found, foreign


def events_to_judge(sent, local, machine):
    """Each event the machine's shims were given, with the phase it is charged to.

    The longest lines are told apart by label and stamp, so the listener's
    file says which arrived; the line of digits is one per machine.
    """
    digit = "digit:%d" % digit_line_value(machine)
    events = [(e, p) for e, p in sent.items() if "-longest-" not in e and not e.endswith("-digit")]
    events += [(e, "longest") for e in sorted(e for e in local if e.startswith("longest:"))]
    if any(e.endswith("-digit") for e in sent):
        events.append((digit, "digit"))
    return events


ZERO = {"sent": 0, "local_lost": 0, "table_lost": 0, "table_dup": 0}


def tally(events, local, table):
    """Per phase: events sent, not in the machine's own file, lost and doubled in the table."""
    report = {}
    for eid, phase in events:
        r = report.setdefault(phase, dict(ZERO))
        r["sent"] += 1
        if local.get(eid, 0) == 0:
            r["local_lost"] += 1
            continue  # never reached the machine's own file: the shim's 200 ms ran out
        c = table.get(eid, 0)
        if c == 0:
            r["table_lost"] += 1
        elif c > 1:
            r["table_dup"] += c - 1
    return report


# Phases whose every event must reach the machine's own file: no shim's
# 200 ms runs out in them, so a line missing there is the listener's loss.
MUST_REACH_FILE = ("listener-restart", "digit", "backlog", "rotation", "rotation-stopped", "crash-large")


def phase_failed(phase, counts):
    return bool(counts["table_lost"] or counts["table_dup"] or (phase in MUST_REACH_FILE and counts["local_lost"]))


def check_machine(work, machine, rows, ran):
    """Prints one machine's counts by phase; returns whether any is a failure."""
    failed = False
    sent = sent_events(work, machine, ran)
    table, foreign = count_found(rows.get(machine + ".team", []))
    if foreign:
        print("%s: FAIL: %d lines in the table that no shim wrote" % (machine, foreign))
        failed = True
    local_lines = [line for path in local_files(work, machine) for line in read_lines(path)]
    local, _ = count_found(local_lines)
    events = events_to_judge(sent, local, machine)
    longest = [e for e, p in events if p == "longest"]
    lengths = sorted({len(l) for l in local_lines if l.startswith(b'{"":[')})
    print("%s: %d events, %d longest lines (%s bytes)" % (machine, len(events), len(longest), ",".join(map(str, lengths))))
    if any("-longest-" in e for e in sent) and len(longest) < 2:
        # The injected line and at least one the shim wrote.
        print("%s: FAIL: the longest lines did not come through" % machine)
        failed = True
    report = tally(events, local, table)
    for p in sorted(report):
        r = report[p]
        print("  %-16s %6d events  not in the local file %d | table lost %d doubled %d" %
              (p, r["sent"], r["local_lost"], r["table_lost"], r["table_dup"]))
        failed = phase_failed(p, r) or failed
    return failed


def print_latencies(latencies):
    for phase in ("steady", "baseline"):
        delays = sorted(latencies.get(phase, []))
        if delays:
            def pct(q):
                return delays[min(len(delays) - 1, int(q * len(delays)))]
            print("stamp to row, %s phase (%d rows): p50 %d ms, p99 %d ms" % (phase, len(delays), pct(0.50), pct(0.99)))


def check(work, machines):
    """Counts, per machine and phase, what the table lost or doubled.

    Judges the phases that ran (WORK/phases). A stored line counts for an
    event only when its bytes are exactly those the shim writes for that
    event's payload, under the machine that sent it. Exits 1 on any loss or
    doubling in the table, a line in the table that no shim wrote, a row
    under a machine that sent nothing, or an event the listener lost while
    it was being restarted.
    """
    table = read_table(work)
    rows = rows_by_machine(table)
    ran = phases_run(work)
    failed = False
    for machine in machines:
        failed = check_machine(work, machine, rows, ran) or failed
    # A sender's list under a phase the run did not record would go unjudged.
    unrecorded = sorted({n.split("-", 1)[1] for n in os.listdir(os.path.join(work, "sent"))} - ran)
    if unrecorded or not ran:
        print("FAIL: phases that sent but were not recorded as run: %s" % (", ".join(unrecorded) or "none ran"))
        failed = True
    strangers = sorted(set(rows) - {m + ".team" for m in machines})
    if strangers:
        print("FAIL: rows under machines that sent nothing: %s" % ", ".join(strangers))
        failed = True
    print_latencies(latencies_by_phase(table))
    return 1 if failed else 0


def main(argv):
    cmd = argv[1]
    if cmd == "send":
        hook, sock, machine, phase, count, rate = argv[2:8]
        longest = int(argv[8]) if len(argv) > 8 else 0
        return send(hook, sock, machine, phase, int(count), float(rate), longest, os.environ["TEAM_SENT"])
    if cmd == "inject":
        return inject(argv[2], argv[3])
    if cmd == "backlog":
        return backlog(argv[2], argv[3], argv[4], int(argv[5]), os.environ["TEAM_SENT"])
    if cmd == "hostile":
        return hostile(argv[2])
    if cmd == "hold":
        return hold(*argv[2:6])
    if cmd == "check":
        return check(argv[2], argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
