#!/usr/bin/env python3
"""A Python asyncio collector for quorvane-hook.

Listens on a Unix-domain stream socket and appends every whole event line
to a file, one line per event, exactly as the shim wrote it:

    asyncio_collector.py SOCKET OUTPUT

asyncio's stream reader refuses lines longer than its `limit` (64 KiB by
default), so the server is started with a limit of at least the longest
line the shim can write.
"""

import asyncio
import os
import signal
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


async def serve(socket_path, output_path):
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
    stop = asyncio.get_running_loop().create_future()
    for signum in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set_result, None)
    print(f"listening on {socket_path}", file=sys.stderr, flush=True)
    async with server:
        await stop
    os.unlink(socket_path)


def main():
    if len(sys.argv) != 3:
        print("usage: asyncio_collector.py SOCKET OUTPUT", file=sys.stderr)
        return 2
    asyncio.run(serve(sys.argv[1], sys.argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
