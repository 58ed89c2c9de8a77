# gdb helper for scripts/link-order: runs the program once and appends to
# $TRACE_OUTPUT the names of the functions it entered, in the order it
# first entered them. Each function gets a breakpoint that disables itself
# on its first hit, so a run costs one stop per function it reaches.
#
#   TRACE_RUN     the gdb command that starts the run ("run < payload.json")
#   TRACE_OUTPUT  the file to append to
import os
import subprocess

import gdb

gdb.execute("set pagination off")
gdb.execute("set confirm off")

binary = gdb.current_progspace().filename
symbols = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
names_at = {}
for line in symbols.splitlines():
    fields = line.split()
    # Code symbols: global, local, weak, and the IFUNC resolvers that a
    # static program calls at start-up.
    if len(fields) == 3 and fields[1] in "tTWwi":
        names_at.setdefault(int(fields[0], 16), []).append(fields[2])

reached = []


class FirstEntry(gdb.Breakpoint):
    def stop(self):
        reached.extend(self.names)
        self.enabled = False
        return False


for address, names in names_at.items():
    FirstEntry("*0x%x" % address, internal=True).names = names

gdb.execute(os.environ["TRACE_RUN"])
with open(os.environ["TRACE_OUTPUT"], "a") as out:
    out.write("".join(name + "\n" for name in reached))
