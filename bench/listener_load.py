#!/usr/bin/env python3
"""Whole-process runs of quorvane-listen under load, for figures, not for
pass or fail (a loaded machine moves them):

  slow-reader  20 shims' 1 MB events while the reader of the output is
               paused for 5 s: how many arrive whole, and how long a
               SIGTERM takes to end it while the reader is paused again
  flood        20 same-user clients stream 4 MB lines (that are no events,
               so the output holds only the shims' lines); meanwhile 50 shims
               send 1 MB events and 200 send small ones: how many 1 MB
               events arrive whole, and the latency of the small ones
  event-flood-pipe, event-flood-file
               20 streams of 20 event lines of 4 MB each next to 50 shims'
               1 MB events and 200 small ones, standard output a pipe read
               at full speed or --output FILE: lines out, small-event
               latency, drops and cut deliveries
  cpu-per-event
               the listener's CPU time per event for a mixed corpus (90%
               small, 9% 16 KB, 1% 1 MB events), one connection each
  memory       1,000 connections each holding a line of 4,770,080 bytes
               without its line feed: the listener's peak resident memory

usage: listener_load.py HOOK LISTEN [slow-reader|flood|event-flood-pipe|event-flood-file|cpu-per-event|memory ...]
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOOK, LISTEN = sys.argv[1], sys.argv[2]
RUNS = sys.argv[3:] or ["slow-reader", "flood", "memory"]
STREAMS = int(os.environ.get("STREAMS", "20"))


def start_listener(work, stdout, stderr=None, extra=()):
    sock = os.path.join(work, "l.sock")
    if stderr is None:
        stderr = open(os.path.join(work, "err"), "wb")
    proc = subprocess.Popen([LISTEN, "--socket", sock, *extra], stdout=stdout, stderr=stderr)
    for _ in range(200):
        if os.path.exists(sock):
            break
        time.sleep(0.01)
    time.sleep(0.05)
    return proc, sock


def shim(sock, payload):
    subprocess.run([HOOK], input=payload, env={"QUORVANE_SOCKET": sock}, check=False)


def big_payload(i, size=1_000_000):
    return b'["' + bytes([97 + i % 26]) * (size - 4) + b'"]'


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def slow_reader(work):
    fifo = os.path.join(work, "out.fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    proc, sock = start_listener(work, open(fifo, "wb"))
    for i in range(20):  # the reader is paused all this while
        shim(sock, big_payload(i))
    time.sleep(5)
    data = b""
    deadline = time.time() + 10
    while data.count(b"\n") < 20 and time.time() < deadline:
        try:
            chunk = os.read(reader, 1 << 20)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        data += chunk
    whole = sum(1 for i, line in enumerate(data.split(b"\n")[:-1]) if line == big_payload(i))
    for i in range(5):  # paused again, with events queued
        shim(sock, big_payload(i))
    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    took = time.monotonic() - start
    os.close(reader)
    print(f"slow-reader: 1 MB events arrived whole {whole} of 20; exit {took * 1000:.0f} ms after SIGTERM (status {proc.returncode})")


def flood(work):
    events = os.path.join(work, "events")
    # One warning per stream line: not kept.
    proc, sock = start_listener(work, subprocess.DEVNULL, subprocess.DEVNULL, ["--output", events])
    # Their lines are read and checked in full but are no events (the
    # string never ends), so that the output holds only the shims' lines.
    line = b'["' + b"s" * 4_000_000 + b"\n"

    # Processes, not threads: the streams must not wait on one another.
    streams = []
    for _ in range(STREAMS):
        pid = os.fork()
        if pid == 0:
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock)
            try:
                while True:
                    s.sendall(line)
            except OSError:
                os._exit(0)
        streams.append(pid)
    time.sleep(0.5)
    latencies = []
    after_exit = []
    written = open(events, "rb")
    seen = b""
    for i in range(50):
        shim(sock, big_payload(i))
        for j in range(4):
            payload = f'["small",{i},{j}]'.encode()
            sent = time.monotonic()
            shim(sock, payload)
            delivered = time.monotonic()
            # Watched from here, in the one thread, until it is in the file.
            while payload + b"\n" not in seen and time.monotonic() - sent < 2:
                seen = (seen + written.read())[-4096:]
                time.sleep(0.0005)
            latencies.append((time.monotonic() - sent) * 1000)
            after_exit.append((time.monotonic() - delivered) * 1000)
    for pid in streams:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    everything = open(events, "rb").read()
    big_whole = sum(1 for i in range(50) if big_payload(i) + b"\n" in everything)
    late = sorted(latencies)
    p99 = late[int(len(late) * 0.99) - 1]
    print(f"flood: 1 MB events arrived whole {big_whole} of 50; small events written p50 {late[len(late) // 2]:.1f} ms, "
          f"p99 {p99:.1f} ms, max {late[-1]:.1f} ms after the shim started; p50 {sorted(after_exit)[len(late) // 2]:.1f} ms, "
          f"p99 {sorted(after_exit)[int(len(late) * 0.99) - 1]:.1f} ms after it ended ({STREAMS} streams, {len(late)} events)")


def event_flood(work, into):
    """20 streams of 20 event lines of 4 MB each (1.6 GB in all, written
    out, not dropped as no events), 50 shims' 1 MB events and 200 small
    ones; standard output a pipe read as fast as it comes (a `wc -c`), or
    --output FILE."""
    err = open(os.path.join(work, "err"), "wb")
    watched = {"seen": {}, "lines": 0, "bytes": 0}
    if into == "pipe":
        r, w = os.pipe()
        proc, sock = start_listener(work, w, err)
        os.close(w)

        def read_all():
            tail = b""
            while True:
                chunk = os.read(r, 1 << 20)
                if not chunk:
                    return
                now = time.monotonic()
                watched["lines"] += chunk.count(b"\n")
                watched["bytes"] += len(chunk)
                both = tail + chunk
                at = both.find(b'["small",')
                while at >= 0:
                    end = both.find(b"\n", at)
                    if end < 0:
                        break
                    watched["seen"].setdefault(both[at:end], now)
                    at = both.find(b'["small",', end)
                tail = both[-64:]

        reading = threading.Thread(target=read_all)
        reading.start()
    else:
        events = os.path.join(work, "events")
        proc, sock = start_listener(work, subprocess.DEVNULL, err, ["--output", events])
    line = b'["' + b"s" * 4_000_000 + b'"]\n'
    streams = []
    for _ in range(STREAMS):
        pid = os.fork()
        if pid == 0:
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock)
            try:
                for _ in range(20):
                    s.sendall(line)
            except OSError:
                pass
            os._exit(0)
        streams.append(pid)
    time.sleep(0.5)
    latencies = []
    written = open(os.path.join(work, "events"), "rb") if into == "file" else None
    seen = b""
    for i in range(50):
        shim(sock, big_payload(i))
        for j in range(4):
            payload = f'["small",{i},{j}]'.encode()
            sent = time.monotonic()
            shim(sock, payload)
            while time.monotonic() - sent < 10:
                if written is not None:
                    # Looked for before the tail is cut: a read may end in a stream line.
                    seen += written.read()
                    found = payload + b"\n" in seen
                    seen = seen[-4096:]
                    if found:
                        break
                elif payload in watched["seen"]:
                    break
                time.sleep(0.0005)
            at = time.monotonic() if written is not None else watched["seen"].get(payload, time.monotonic())
            latencies.append((at - sent) * 1000)
    for pid in streams:
        os.waitpid(pid, 0)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    if into == "pipe":
        reading.join()
        stream_lines = watched["lines"]
        big_whole = "-"
    else:
        everything = open(os.path.join(work, "events"), "rb").read()
        stream_lines = everything.count(b"\n")
        big_whole = sum(1 for i in range(50) if big_payload(i) + b"\n" in everything)
    late = sorted(latencies)
    p99 = late[int(len(late) * 0.99) - 1]
    said = open(os.path.join(work, "err"), "rb").read().decode(errors="replace")
    dropped = sum(int(n) for n in __import__("re").findall(r"; (\d+) lines? \(\d+ bytes?\) dropped", said))
    cut = said.count("cut delivery")
    print(f"event-flood into a {into}: {stream_lines} lines out (of 400 stream lines + 250 events), 1 MB events whole "
          f"{big_whole}; small events out p50 {late[len(late) // 2]:.0f} ms, p99 {p99:.0f} ms, max {late[-1]:.0f} ms "
          f"after the shim started; {dropped} dropped (counted), {cut} cut deliveries")


def event_flood_pipe(work):
    event_flood(work, "pipe")


def event_flood_file(work):
    event_flood(work, "file")


def cpu_per_event(work):
    """The listener's own CPU time (user + system) per event for a mixed
    corpus, one connection per event as the shims make them: of every
    100 events, 90 of about 400 bytes, 9 of 16 KB, 1 of 1 MB; into
    --output FILE. The median of 5 runs of 20,000 events."""
    lines = []
    for i in range(100):
        size = 1_000_000 if i == 99 else 16_000 if i % 10 == 9 else 400
        body = ",".join(f'"k{n}":{n}' for n in range(8))
        lines.append(('{"_pid":4242,"_shim_ts_ms":1734550000000,' + body + ',"text":"' +
                      "x" * max(0, size - len(body) - 70) + '"}\n').encode())
    events = 20_000
    runs = []
    for _ in range(5):
        sock = os.path.join(work, "cpu.sock")
        out = os.path.join(work, "cpu-events")
        proc = subprocess.Popen([LISTEN, "--socket", sock, "--count", str(events), "--output", out],
                                stderr=subprocess.DEVNULL)
        while not os.path.exists(sock):
            time.sleep(0.01)
        time.sleep(0.05)
        for i in range(events):
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock)
            s.sendall(lines[i % 100])
            s.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
        runs.append((usage.ru_utime + usage.ru_stime) / events * 1e6)
        os.unlink(out)
    runs.sort()
    print(f"cpu-per-event: {runs[2]:.1f} us of the listener's CPU per event (median of 5; runs "
          f"{', '.join(f'{r:.1f}' for r in runs)})")


def memory(work):
    proc, sock = start_listener(work, subprocess.DEVNULL)
    unfinished = b'"' + b"m" * (4_770_080 - 1)
    conns = []
    for _ in range(1000):
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        try:
            s.sendall(unfinished)
        except OSError:
            pass
        conns.append(s)
    time.sleep(0.5)
    peak = peak_kib(proc.pid)
    alive = proc.poll() is None
    for s in conns:
        s.close()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    closed = open(os.path.join(work, "err")).read().count("warning: closed a connection holding")
    print(f"memory: 1,000 connections holding 4.77 MB each: peak resident {peak / 1024:.0f} MiB; "
          f"{closed} closed by the bound; listener {'alive' if alive else 'DEAD'}")


if __name__ == "__main__":
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for run in RUNS:
        with tempfile.TemporaryDirectory(prefix="qv-load-") as work:
            globals()[run.replace("-", "_")](work)
