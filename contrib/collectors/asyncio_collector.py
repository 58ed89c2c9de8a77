#!/usr/bin/env python3
"""A Python asyncio collector for quorvane-hook.

Listens on a Unix-domain stream socket and appends every whole event line
to a file, one line per event, exactly as the shim wrote it:

    asyncio_collector.py SOCKET OUTPUT

for instance (the package has it in /usr/share/doc/quorvane-hook/examples/;
it makes OUTPUT's folder):

    python3 /usr/share/doc/quorvane-hook/examples/asyncio_collector.py "$XDG_RUNTIME_DIR/quorvane.sock" ~/.local/state/quorvane/events.jsonl

Lines are stored in the order they end. It refuses to start where a
collector already listens, or where the path is not a socket; a socket
left by a killed collector is replaced.

asyncio's stream reader refuses lines longer than its `limit` (64 KiB by
default), so the server is started with a limit of at least the longest
line the shim can write.
"""

import asyncio
import os
import signal
import socket
import stat
import sys

# At least the longest event line the shim can write (4,770,081 bytes,
# line feed included), rounded up.
MAX_LINE_BYTES = 8 * 1024 * 1024


def append_line(fd, line):
    """One event line onto the file; the loop runs one handler at a time,
    so lines never mix."""
    view = memoryview(line)
    while view:
        view = view[os.write(fd, view):]


class Refused(Exception):
    pass


def clear_stale_socket(socket_path):
    """Removes a socket that nobody answers on; refuses a live one, and
    anything that is not a socket. asyncio would silently replace either
    socket, and the collector listening there would get nothing more."""
    try:
        mode = os.lstat(socket_path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(mode):
        raise Refused(f"{socket_path} exists and is not a socket")
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # A full queue keeps connect() waiting: someone listens there too.
    probe.settimeout(1.0)
    try:
        probe.connect(socket_path)  # a connection with no bytes is no event
    except ConnectionRefusedError:
        os.unlink(socket_path)
        return
    except (TimeoutError, BlockingIOError):
        pass
    finally:
        probe.close()
    raise Refused(f"another collector is listening on {socket_path}")


async def serve(socket_path, output_path):
    clear_stale_socket(socket_path)
    os.makedirs(os.path.dirname(os.path.abspath(output_path)), mode=0o700, exist_ok=True)
    fd = os.open(output_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)

    async def take_line(reader, writer):
        try:
            append_line(fd, await reader.readuntil(b"\n"))
        except asyncio.IncompleteReadError:
            pass  # no final line feed: a cut delivery (or an empty probe), not an event
        except asyncio.LimitOverrunError:
            pass  # longer than any line the shim writes: not an event line
        finally:
            writer.close()

    # Only the user may connect: the events tell what the user's agent is doing.
    old_mask = os.umask(0o077)
    try:
        server = await asyncio.start_unix_server(take_line, path=socket_path, limit=MAX_LINE_BYTES, backlog=1024)
    finally:
        os.umask(old_mask)
    ours = os.lstat(socket_path)
    stop = asyncio.get_running_loop().create_future()
    for signum in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set_result, None)
    print(f"listening on {socket_path}", file=sys.stderr, flush=True)
    async with server:
        await stop
    # Only our own socket: another collector may have taken the path since.
    try:
        now = os.lstat(socket_path)
        if (now.st_dev, now.st_ino) == (ours.st_dev, ours.st_ino):
            os.unlink(socket_path)
    except FileNotFoundError:
        pass


def main():
    if len(sys.argv) != 3:
        print("usage: asyncio_collector.py SOCKET OUTPUT", file=sys.stderr)
        return 2
    try:
        asyncio.run(serve(sys.argv[1], sys.argv[2]))
    except Refused as refusal:
        print(f"asyncio_collector.py: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
