// floor-forwarder: the least a hook shim can do, as a yardstick for the real
// one. It reads standard input to its end (at most the shim's cap), connects
// to the socket named by QUORVANE_SOCKET, writes the bytes and a line feed,
// and exits 0. It parses, checks and stamps nothing, starts no watchdog and
// sets no timeout, so the gap between it and quorvane-hook is what the shim's
// own work costs.

#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "forwarder_io.h"

namespace {

using forwarder::MAX_STDIN_BYTES;

// In .bss: pages that are never written cost nothing, as with the shim's buffer.
char g_line[MAX_STDIN_BYTES + 1];

}  // namespace

int main() {
  const std::size_t size = forwarder::read_all(STDIN_FILENO, g_line, MAX_STDIN_BYTES);
  g_line[size] = '\n';
  if (const char* path = std::getenv("QUORVANE_SOCKET")) forwarder::forward(path, g_line, size + 1);
  return 0;
}
