/*
 * Finds the one socket the accept loop serves. The environment is read first: a usable hand-over
 * is checked, made non-blocking and kept, an unusable one ends in a problem, and with neither
 * variable set a socket is made at the path. Making one runs in a fixed order: build the address,
 * clear a dead socket from the path, bind under a tight umask, remember the new file's identity,
 * then listen. That identity later decides whether the file may be removed, so a socket bound by
 * another process at the same path stays.
 */
#include "listening_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "decimal.h"

namespace quorvane_listen {
namespace {

using quorvane::UniqueFd;

// ---- handed over ----------------------------------------------------------------

Activation refused(std::string why, int error = 0) {
  Activation result;
  result.outcome = Activation::Outcome::refused;
  result.problem = {"unable to use the socket handed over: " + std::move(why), error};
  return result;
}

// Nothing when the call fails or gives another size. The callers compare the result straight with
// the value they need, and an empty optional equals no number, so a failed query ends in a
// refusal.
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
  // An unnamed socket reports the family alone. Leaving here also keeps size - header from
  // wrapping around and the length at 1 or more, which the length - 1 below relies on.
  if (size <= header) return std::string("(unnamed)");
  // The kernel reports the full address size even where it had to cut the address to fit, so the
  // length is held to the array.
  const std::size_t length = std::min<std::size_t>(size - header, sizeof address.sun_path);
  std::string name;
  // An abstract name starts with a NUL and has no terminator: the four bytes NUL, f, o, o become
  // "@foo". A path may or may not end in a NUL within its length, hence strnlen.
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
  if (fstat(fd, &st) != 0) return refused("descriptor 3 was handed over but is not open", errno);
  if (!S_ISSOCK(st.st_mode)) return refused("descriptor 3 was handed over but is not a socket");
  const std::optional<std::string> name = unix_socket_name(fd);
  if (!name) return refused("it is not a Unix-domain socket (ListenStream= must name a path)");
  const std::optional<int> type = int_option(fd, SO_TYPE);
  if (type != SOCK_STREAM) {
    return refused(escaped(*name) + " is not a stream socket (" +
                   (type == SOCK_DGRAM ? std::string("a datagram socket") : std::string("another type")) +
                   "); the shim connects with SOCK_STREAM: use ListenStream=");
  }
  // SO_ACCEPTCONN is 1 only after listen(). A connected stream socket passes the type check above,
  // yet accept on it would fail.
  if (int_option(fd, SO_ACCEPTCONN) != 1) {
    return refused(escaped(*name) + " is not listening (Accept=yes hands over connections)");
  }
  // The descriptor must not leak into what the listener might start, and
  // the loop accepts until the queue is empty, which needs it non-blocking.
  const int fd_flags = fcntl(fd, F_GETFD);
  const int status_flags = fcntl(fd, F_GETFL);
  if (fd_flags < 0 || status_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
      fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) != 0) {
    return refused("unable to set it up", errno);
  }
  Activation result;
  result.outcome = Activation::Outcome::socket;
  result.fd = fd;
  result.path = *name;
  return result;
}

// Neither variable set gives the default outcome, none, and the caller makes its own socket.
// Whatever else does not fit is refused, not ignored, so a broken service set-up shows as an error
// and not as a second socket somewhere else.
Activation read_activation(quorvane::EnvLookup env, pid_t self) {
  const char* pid_text = env("LISTEN_PID");
  const char* fds_text = env("LISTEN_FDS");
  if (pid_text == nullptr && fds_text == nullptr) return {};
  if (pid_text == nullptr || fds_text == nullptr) {
    return refused(std::string(pid_text == nullptr ? "LISTEN_FDS" : "LISTEN_PID") + " is set without " +
                   (pid_text == nullptr ? "LISTEN_PID" : "LISTEN_FDS") + "; not a socket hand-over");
  }
  const std::optional<std::uint64_t> pid = read_decimal(pid_text);
  if (!pid) return refused("LISTEN_PID is '" + escaped(pid_text) + "', not a process id");
  // Variables meant for another process: a wrapper that did not exec, whose
  // descriptors this process cannot trust to be the hand-over.
  if (*pid != static_cast<std::uint64_t>(self)) {
    // The raw text can be printed unescaped here because read_decimal has let only digits through.
    return refused("LISTEN_PID is " + std::string(pid_text) + ", not this process (" + std::to_string(self) +
                   "); a wrapper must exec quorvane-listen");
  }
  const std::optional<std::uint64_t> count = read_decimal(fds_text);
  if (!count) return refused("LISTEN_FDS is '" + escaped(fds_text) + "', not a number of descriptors");
  // Zero is refused here too: LISTEN_FDS=0 parses as a number but hands over nothing to serve.
  if (*count != 1) {
    return refused("LISTEN_FDS is " + std::string(fds_text) +
                   ": quorvane-listen takes exactly one socket (one ListenStream= line)");
  }
  return examine_handed_fd(FIRST_HANDED_FD);
}

// ---- made here ------------------------------------------------------------------

std::optional<Problem> address_problem(const std::string& path, quorvane::AddressRefusal why) {
  switch (why) {
    case quorvane::AddressRefusal::empty:
      return Problem{"unable to listen: the socket path is empty"};
    case quorvane::AddressRefusal::holds_nul:
      return Problem{"unable to listen: the socket path holds a NUL byte"};
    case quorvane::AddressRefusal::too_long:
      // Leaves the switch for the message below, the only one that prints the path and its length.
      break;
  }
  return Problem{"unable to listen at " + escaped(path) + ": the path is too long (" + std::to_string(path.size()) +
                 " bytes; at most " + std::to_string(quorvane::MAX_SOCKET_PATH_BYTES) + ")"};
}

/// Makes sure nothing of value is at `path`: nothing there, or a socket
/// nobody answers on, which is removed.
std::optional<Problem> clear_path(const std::string& path, const quorvane::UnixAddress& address) {
  // lstat, not stat: a symbolic link at the path is judged as a link, thus not a socket, and what
  // it points to is left alone.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Problem{"unable to look at " + escaped(path), errno};
  }
  if (!S_ISSOCK(st.st_mode)) return Problem{"unable to listen at " + escaped(path) + ": it exists and is not a socket; not touching it"};
  // A non-blocking connect answers at once: refused means nobody listens,
  // and a full queue (EAGAIN) means somebody does, only busy.
  const UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return Problem{"unable to make a socket", errno};
  if (connect(probe.get(), address.raw(), address.length) == 0 || errno == EAGAIN || errno == EINPROGRESS) {
    return Problem{"unable to listen at " + escaped(path) + ": another listener is running there"};
  }
  // Other errors, such as EACCES, prove nothing about a listener, so the file stays. Only
  // ECONNREFUSED leads on to the unlink.
  if (errno != ECONNREFUSED) return Problem{"unable to tell whether a listener runs at " + escaped(path), errno};
  // ENOENT means the file went away since the probe, and the path is as clear as was wanted.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Problem{"unable to remove the stale socket " + escaped(path), errno};
  return std::nullopt;
}

std::optional<Problem> listen_at(const std::string& path, ListeningSocket& out) {
  quorvane::AddressRefusal why{};
  const std::optional<quorvane::UnixAddress> address = quorvane::unix_address(path, &why);
  if (!address) return address_problem(path, why);
  if (std::optional<Problem> problem = clear_path(path, *address)) return problem;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Problem{"unable to make a socket", errno};
  // The socket file's mode decides who may connect: its user alone, since
  // the events tell what the user's agent is doing.
  const mode_t old_mask = umask(077);
  // The umask belongs to the whole process, so it is changed for this one call and put back
  // whether bind worked or not. On Linux the new file gets 0777 less 077, that is 0700.
  const int bound = bind(fd.get(), address->raw(), address->length);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) {
    if (bind_error == EADDRINUSE) return Problem{"unable to bind to " + escaped(path) + ": another listener took it just now"};
    return Problem{"unable to bind to " + escaped(path), bind_error};
  }
  struct stat identity {};
  // Recorded before listen() so that a failure there still removes the file, through the
  // destructor of out.file. If lstat fails nothing is recorded and the file is never removed.
  if (lstat(path.c_str(), &identity) == 0) out.file.made(path, identity);
  if (listen(fd.get(), SOMAXCONN) != 0) return Problem{"unable to listen at " + escaped(path), errno};
  out.fd = std::move(fd);
  out.where = path;
  return std::nullopt;
}

}  // namespace

Activation take_activated_socket(quorvane::EnvLookup env, pid_t self) {
  Activation result = read_activation(env, self);
  // Unset only after reading, and on a refusal as well. The result holds its own copies of the
  // texts, so nothing in it points into the environment.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return result;
}

void SocketFile::made(const std::string& path, const struct stat& identity) {
  path_ = path;
  made_ = identity;
}

void SocketFile::remove() {
  struct stat now {};
  // Device and inode together identify the file; the path alone could by now name another
  // listener's socket.
  if (made_ && lstat(path_.c_str(), &now) == 0 && now.st_dev == made_->st_dev && now.st_ino == made_->st_ino) {
    unlink(path_.c_str());
  }
  // Forgetting the identity makes a second call do nothing, so an explicit removal may be followed
  // by the destructor's.
  made_.reset();
}

std::optional<Problem> obtain_listening_socket(const std::string& path, ListeningSocket& out, quorvane::EnvLookup env,
                                               pid_t self) {
  Activation handed = take_activated_socket(env, self);
  // A refused hand-over does not fall back to `path`: clients would go on connecting to the
  // manager's socket, which nobody would serve.
  if (handed.outcome == Activation::Outcome::refused) return handed.problem;
  if (handed.outcome == Activation::Outcome::socket) {
    // The descriptor gets its owner here; until now it was a plain int. out.file stays empty, so
    // the manager's socket file is never removed.
    out.fd.reset(handed.fd);
    out.where = handed.path;
    return std::nullopt;
  }
  return listen_at(path, out);
}

}  // namespace quorvane_listen
