// drain-listener: the collector side of the whole-process benchmark. It
// accepts one connection at a time and reads it to its end into one large
// buffer, keeping nothing, so that every program under test finds its
// socket drained as fast as the kernel allows and none waits on the
// collector's own work (line checks, output).
//
// Usage: drain-listener SOCKET_PATH (removed and made anew; runs until killed)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "unix_socket.h"

namespace {

constexpr std::size_t READ_BYTES = 4 * 1024 * 1024;
char g_sink[READ_BYTES];

void drain(int fd) {
  for (;;) {
    const ssize_t got = read(fd, g_sink, sizeof g_sink);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: drain-listener SOCKET_PATH\n", stderr);
    return 2;
  }
  const std::optional<quorvane::UnixAddress> address = quorvane::unix_address(argv[1]);
  if (!address) {
    std::fputs("drain-listener: the path cannot be a socket address\n", stderr);
    return 2;
  }
  unlink(argv[1]);
  const quorvane::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() || bind(listener.get(), address->raw(), address->length) != 0 ||
      listen(listener.get(), 128) != 0) {
    std::perror("drain-listener");
    return 1;
  }
  for (;;) {
    const quorvane::UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.valid()) drain(connection.get());
  }
}
