#pragma once

// The input and socket steps the benchmark's yardstick forwarders share:
// plain system calls with no library of the project's, so that their cost
// is the least such a program can pay.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace forwarder {

/// The shim's own cap on standard input.
inline constexpr std::size_t MAX_STDIN_BYTES = 1'048'320;

/// Reads `fd` into `out` until end of input or `cap` bytes; how many came.
inline std::size_t read_all(int fd, char* out, std::size_t cap) {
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

inline void send_all(int fd, const char* bytes, std::size_t size) {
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

/// One connection to the socket at `path`, all of `bytes`, close.
inline void forward(const char* path, const char* bytes, std::size_t size) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t path_length = std::strlen(path);
  if (path_length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path, path_length);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) send_all(fd, bytes, size);
  close(fd);
}

}  // namespace forwarder
