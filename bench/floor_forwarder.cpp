// floor-forwarder: the least a hook shim can do, as a yardstick for the real
// one. It reads standard input to its end (at most the shim's cap), connects
// to the socket named by QUORVANE_SOCKET, writes the bytes and a line feed,
// and exits 0. It parses, checks and stamps nothing, starts no watchdog and
// sets no timeout, so the gap between it and quorvane-hook is what the shim's
// own work costs.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t MAX_STDIN_BYTES = 1'048'320;

// In .bss: pages that are never written cost nothing, as with the shim's buffer.
char g_line[MAX_STDIN_BYTES + 1];

std::size_t read_all(int fd, char* out, std::size_t cap) {
  std::size_t size = 0;
  while (size < cap) {
    const ssize_t got = read(fd, out + size, cap - size);
    if (got > 0) {
      size += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return size;
}

void send_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent == 0 || errno != EINTR) {
      return;
    }
  }
}

void forward(const char* path, std::size_t size) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t path_length = std::strlen(path);
  if (path_length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path, path_length);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) send_all(fd, g_line, size);
  close(fd);
}

}  // namespace

int main() {
  const std::size_t size = read_all(STDIN_FILENO, g_line, MAX_STDIN_BYTES);
  g_line[size] = '\n';
  if (const char* path = std::getenv("QUORVANE_SOCKET")) forward(path, size + 1);
  return 0;
}
