#!/usr/bin/env python3
"""Whole-process figures of the listener's start, with and without --redact:
from the exec to the first line in its output file, and to the moment a
1 MB line (far more than a socket's buffer) has been taken whole, which is
what a shim's watchdog waits on.

A client tries to connect every 0.2 ms from the start; the line it sends
once connected is the first the listener can write, and the output file is
watched for it. With redaction the rules load before the socket is made;
the built-in rules' Hyperscan database comes compiled with the listener;
with a team's rules it compiles while the listener reads, and the line is
written once it is ready.

  listen_start.py LISTENER [RUNS]

RUNS (default 20): the median, lowest and highest of that many starts are shown.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LINE = b'{"hook_event_name":"Stop","note":"token ghp_Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVb"}\n'
GIVE_UP_S = 10


def first_line_ms(listener, extra, folder, line):
    """(ms until the line was sent whole, ms until it was written)."""
    sock_path = os.path.join(folder, "start.sock")
    out_path = os.path.join(folder, "events")
    for path in (sock_path, out_path):
        if os.path.exists(path):
            os.unlink(path)
    start = time.monotonic()
    proc = subprocess.Popen([listener, "--socket", sock_path, "--output", out_path, "--count", "1"] + extra,
                            stderr=subprocess.DEVNULL)
    try:
        client = None
        while client is None:
            if time.monotonic() - start > GIVE_UP_S:
                raise RuntimeError("the listener did not listen")
            try:
                client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                client.connect(sock_path)
            except OSError:
                client.close()
                client = None
                time.sleep(0.0002)
        client.sendall(line)
        client.close()
        sent = (time.monotonic() - start) * 1e3
        while True:
            if time.monotonic() - start > GIVE_UP_S:
                raise RuntimeError("no line was written")
            try:
                with open(out_path, "rb") as f:
                    if f.read().endswith(b"\n"):
                        return sent, (time.monotonic() - start) * 1e3
            except FileNotFoundError:
                pass
            time.sleep(0.0002)
    finally:
        proc.wait(timeout=GIVE_UP_S)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    listener = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory(prefix="qv-start-") as folder:
        big = LINE[:-2] + b',"blob":"' + b"x" * (1 << 20) + b'"}\n'
        team = os.path.join(folder, "team.toml")
        with open(team, "w") as f:
            f.write("[[rules]]\nid = \"acme-token\"\nregex = 'acme_[0-9a-f]{16}'\nkeywords = [\"acme_\"]\n")
        for label, extra in (("no redaction", []), ("--redact", ["--redact"]),
                             ("+ team rules", ["--redact", "--redact-rules", team])):
            for size, line in (("small", LINE), ("1 MB", big)):
                runs_ms = [first_line_ms(listener, extra, folder, line) for _ in range(runs)]
                for what, times in (("sent", sorted(r[0] for r in runs_ms)), ("written", sorted(r[1] for r in runs_ms))):
                    print("%-13s %-6s line %-8s after %7.1f ms (median of %d; %.1f to %.1f)" %
                          (label, size, what, statistics.median(times), runs, times[0], times[-1]))


if __name__ == "__main__":
    main()
