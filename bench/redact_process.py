#!/usr/bin/env python3
"""Whole-process figures of the listener's redaction, side by side with syslog-ng.

Each collector runs as its own process on one core (the feeder on another)
and is fed the same event lines, one connection per event as shims send
them: the turn's mixed corpus (1.5 KB tool calls, 64 KB tool results, 1 MB
of code and prose; per 50 events 43, 6 and 1) and each size alone. Its CPU
(user + system, from /proc, start-up left out) is divided by the events;
its resident memory is taken once it listens (idle: the rules loaded) and
at its peak (VmHWM) at the end, the most over the corpora.

  quorvane-listen            no redaction (today's listener)
  quorvane-listen --redact   the built-in rules
  syslog-ng                  the recipe (contrib/collectors/syslog-ng.conf)
  syslog-ng rewrite          the recipe with one subst() rewrite per built-in
                             rule (the same regexes, PCRE, on the raw line)

  redact_process.py RELEASE_BUILD BENCH_BUILD SYSLOG_NG [SCALE]

SCALE (default 1) multiplies the event counts.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")
COLLECTOR_CPU = os.environ.get("COLLECTOR_CPU", str(os.cpu_count() - 1))
FEEDER_CPU = os.environ.get("FEEDER_CPU", str(os.cpu_count() - 2))
BATCH_BYTES = 16 << 20


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def status_kib(pid, field="VmHWM"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def wait_for_socket(path, proc, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit("the collector exited: %s" % proc.returncode)
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(path)
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the collector did not come up at %s" % path)


def send(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(line)


class LineCounter:
    """Counts the lines of a file as it grows, reading each byte once."""

    def __init__(self, path):
        self.path, self.offset, self.seen = path, 0, 0

    def wait(self, want, seconds=300):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if os.path.exists(self.path):
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    chunk = f.read()
                self.offset += len(chunk)
                self.seen += chunk.count(b"\n")
                if self.seen >= want:
                    return
            time.sleep(0.01)
        log = os.path.join(os.path.dirname(self.path), "collector.log")
        raise SystemExit("only %d of %d lines arrived in %s; the collector said:\n%s" %
                         (self.seen, want, self.path, open(log).read()[-2000:] if os.path.exists(log) else ""))


def shim_lines(release, bench, work):
    """The shim's line for each payload, as a collector receives it."""
    subprocess.run([os.path.join(bench, "bench", "bench-payloads"), work], check=True)
    lines = {}
    for name in ("small", "medium", "strings"):
        sock, out = os.path.join(work, name + ".sock"), os.path.join(work, name + ".line")
        listener = subprocess.Popen([os.path.join(release, "quorvane-listen"), "--socket", sock, "--output", out,
                                     "--count", "1"], stderr=subprocess.DEVNULL)
        wait_for_socket(sock, listener)
        with open(os.path.join(work, name + ".json"), "rb") as payload:
            subprocess.run([os.path.join(release, "quorvane-hook")], stdin=payload, check=True,
                           env={"QUORVANE_SOCKET": sock})
        listener.wait()
        lines[name] = open(out, "rb").read()
    return lines


def syslog_ng_config(work, rewrite):
    recipe = open(os.path.join(ROOT, "contrib", "collectors", "syslog-ng.conf")).read()
    if not rewrite:
        return recipe
    rules = tomllib.load(open(os.path.join(ROOT, "contrib", "redact", "default-rules.toml"), "rb"))["rules"]
    blocks, names = [], []
    for n, rule in enumerate(rules):
        # Backticks start syslog-ng's substitutions: PCRE's \x60 stands for one.
        pattern = rule["regex"].replace("`", "\\x60").replace("\\", "\\\\").replace('"', '\\"')
        blocks.append('rewrite r_redact_%d { subst("%s", "[REDACTED:%s]", value("MESSAGE") type(pcre) flags(global)); };'
                      % (n, pattern, rule["id"]))
        names.append("  rewrite(r_redact_%d);" % n)
    text = recipe.replace("  destination(d_quorvane_events);\n", "\n".join(names) + "\n  destination(d_quorvane_events);\n")
    return text + "\n" + "\n".join(blocks) + "\n"


def start(kind, release, syslog_ng, work, sock, out):
    pin = ["taskset", "-c", COLLECTOR_CPU]
    if kind.startswith("quorvane-listen"):
        args = [os.path.join(release, "quorvane-listen"), "--socket", sock, "--output", out]
        if kind.endswith("--redact"):
            args.append("--redact")
        return subprocess.Popen(pin + args, stderr=open(os.path.join(work, "collector.log"), "ab"))
    conf = os.path.join(work, "syslog-ng.conf")
    with open(conf, "w") as f:
        f.write(syslog_ng_config(work, kind.endswith("rewrite")))
    env = dict(os.environ, QUORVANE_SOCKET_PATH=sock, QUORVANE_EVENTS_PATH=out)
    return subprocess.Popen(pin + [syslog_ng, "-F", "--no-caps", "-f", conf, "--persist-file", os.path.join(work, "p"),
                                   "--pidfile", os.path.join(work, "pid"), "--control", os.path.join(work, "ctl")],
                            env=env, stderr=open(os.path.join(work, "collector.log"), "ab"), stdout=subprocess.DEVNULL)


def measure(kind, corpus, release, syslog_ng, work):
    sock, out = os.path.join(work, "c.sock"), os.path.join(work, "c.out")
    for leftover in (sock, out, os.path.join(work, "p")):
        if os.path.exists(leftover):
            os.unlink(leftover)
    proc = start(kind, release, syslog_ng, work, sock, out)
    try:
        wait_for_socket(sock, proc)
        time.sleep(0.3)  # start-up done (the redaction's rules compile before the socket is made)
        idle = status_kib(proc.pid, "VmRSS")
        os.sched_setaffinity(0, {int(FEEDER_CPU)})
        before = cpu_seconds(proc.pid)
        # In batches of at most BATCH_BYTES, each waited for: a collector's
        # queue for a slow disk is not what is measured here.
        counter, sent, batch = LineCounter(out), 0, 0
        for line in corpus:
            send(sock, line)
            sent, batch = sent + 1, batch + len(line)
            if batch >= BATCH_BYTES:
                counter.wait(sent)
                batch = 0
        counter.wait(len(corpus))
        after = cpu_seconds(proc.pid)
        return (after - before) / len(corpus), status_kib(proc.pid), idle
    finally:
        proc.terminate()
        proc.wait()


def main(argv):
    release, bench, syslog_ng = argv[1:4]
    scale = float(argv[4]) if len(argv) > 4 else 1
    # On tmpfs where there is one: the disk's own pace is not the collector's.
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="qv-redact-bench.", dir=scratch) as work:
        lines = shim_lines(release, bench, work)
        pattern = [lines["small"]] * 43 + [lines["medium"]] * 6 + [lines["strings"]]
        corpora = {
            "1.5 KB": [lines["small"]] * int(20000 * scale),
            "64 KB": [lines["medium"]] * int(2000 * scale),
            "1 MB": [lines["strings"]] * int(200 * scale),
            "mixed": pattern * int(40 * scale),
        }
        kinds = ["quorvane-listen", "quorvane-listen --redact", "syslog-ng", "syslog-ng rewrite"]
        print("CPU per event (us), collector pinned to CPU %s; peak RSS in MiB" % COLLECTOR_CPU)
        print("%-26s" % "collector" + "".join("%14s" % c for c in corpora) + "%12s%12s" % ("peak RSS", "idle RSS"))
        for kind in kinds:
            if kind.startswith("syslog-ng") and not os.access(syslog_ng, os.X_OK):
                print("%-26s (no syslog-ng at %s)" % (kind, syslog_ng))
                continue
            row, peak, idle = [], 0, 0
            for name, corpus in corpora.items():
                per_event, kib, idle_kib = measure(kind, corpus, release, syslog_ng, work)
                row.append(per_event * 1e6)
                peak, idle = max(peak, kib), max(idle, idle_kib)
            print("%-26s" % kind + "".join("%14.1f" % v for v in row) + "%12.1f%12.1f" % (peak / 1024, idle / 1024),
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
