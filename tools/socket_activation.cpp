#include "socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "listen_messages.h"

namespace quorvane {
namespace {

using quorvane_listen::with_error;

/// A decimal number without sign, spaces or leading zeros, as a service
/// manager writes it; anything else is not one.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

Activation refused(std::string why) {
  Activation result;
  result.outcome = Activation::Outcome::refused;
  result.error = std::move(why);
  return result;
}

std::optional<int> int_option(int fd, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0 || size != sizeof value) return std::nullopt;
  return value;
}

/// The socket's own address as a path, "@name" for the abstract namespace,
/// or nothing when it is not a Unix-domain socket.
std::optional<std::string> unix_socket_name(int fd) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  if (address.sun_family != AF_UNIX) return std::nullopt;
  const std::size_t header = offsetof(sockaddr_un, sun_path);
  if (size <= header) return std::string("(unnamed)");
  const std::size_t length = std::min<std::size_t>(size - header, sizeof address.sun_path);
  std::string name;
  if (address.sun_path[0] == '\0') {
    name = '@';
    name.append(address.sun_path + 1, length - 1);
  } else {
    name.assign(address.sun_path, strnlen(address.sun_path, length));
  }
  return name;
}

/// Checks that the handed descriptor is something the poll loop can serve.
Activation examine_handed_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return refused(with_error("descriptor 3 was handed over but is not open", errno));
  if (!S_ISSOCK(st.st_mode)) return refused("descriptor 3 was handed over but is not a socket");
  const std::optional<std::string> name = unix_socket_name(fd);
  if (!name) return refused("the handed-over socket is not a Unix-domain socket (ListenStream= must name a path)");
  const std::optional<int> type = int_option(fd, SO_TYPE);
  if (type != SOCK_STREAM) {
    return refused("the handed-over socket " + *name + " is not a stream socket (" +
                   (type == SOCK_DGRAM ? std::string("a datagram socket") : std::string("another type")) +
                   "); the shim connects with SOCK_STREAM: use ListenStream=");
  }
  if (int_option(fd, SO_ACCEPTCONN) != 1) {
    return refused("the handed-over socket " + *name + " is not listening (Accept=yes hands over connections)");
  }
  // The descriptor must not leak into what the listener might start, and
  // the loop accepts until the queue is empty, which needs it non-blocking.
  const int fd_flags = fcntl(fd, F_GETFD);
  const int status_flags = fcntl(fd, F_GETFL);
  if (fd_flags < 0 || status_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
      fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) != 0) {
    return refused(with_error("cannot set up the handed-over socket", errno));
  }
  Activation result;
  result.outcome = Activation::Outcome::socket;
  result.fd = fd;
  result.path = *name;
  return result;
}

Activation read_activation(EnvLookup env, pid_t self) {
  const char* pid_text = env("LISTEN_PID");
  const char* fds_text = env("LISTEN_FDS");
  if (pid_text == nullptr && fds_text == nullptr) return {};
  if (pid_text == nullptr || fds_text == nullptr) {
    return refused(std::string(pid_text == nullptr ? "LISTEN_FDS" : "LISTEN_PID") + " is set without " +
                   (pid_text == nullptr ? "LISTEN_PID" : "LISTEN_FDS") + "; not a socket hand-over");
  }
  const std::optional<std::uint64_t> pid = decimal(pid_text);
  if (!pid) return refused("LISTEN_PID is '" + std::string(pid_text) + "', not a process id");
  // Variables meant for another process: a wrapper that did not exec, whose
  // descriptors this process cannot trust to be the hand-over.
  if (*pid != static_cast<std::uint64_t>(self)) {
    return refused("LISTEN_PID is " + std::string(pid_text) + ", not this process (" + std::to_string(self) +
                   "); a wrapper must exec quorvane-listen");
  }
  const std::optional<std::uint64_t> count = decimal(fds_text);
  if (!count) return refused("LISTEN_FDS is '" + std::string(fds_text) + "', not a number of descriptors");
  if (*count != 1) {
    return refused("LISTEN_FDS is " + std::string(fds_text) +
                   ": quorvane-listen takes exactly one socket (one ListenStream= line)");
  }
  return examine_handed_fd(FIRST_HANDED_FD);
}

}  // namespace

Activation take_activated_socket(EnvLookup env, pid_t self) {
  Activation result = read_activation(env, self);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return result;
}

}  // namespace quorvane
