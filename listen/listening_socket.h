#pragma once

// Where the listening socket comes from: handed over by a service manager
// (which made it, keeps it and queues connections while the listener is
// not running), or made here at a path, a stale socket there cleared.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "messages.h"
#include "text.h"
#include "unix_socket.h"

namespace quorvane_listen {

/// The first descriptor a service manager hands over.
inline constexpr int FIRST_HANDED_FD = 3;

/// What the start-up environment says about a handed-over socket.
struct Activation {
  enum class Outcome {
    none,     ///< no hand-over: the listener makes its own socket
    socket,   ///< `fd` is a listening Unix-domain stream socket, ready for accept
    refused,  ///< something was handed over that cannot be used; `problem` says what
  };
  Outcome outcome = Outcome::none;
  int fd = -1;       ///< with `socket`: the descriptor, close-on-exec and non-blocking
  std::string path;  ///< with `socket`: the address it listens on, for messages
  Problem problem;   ///< with `refused`
};

/// Reads LISTEN_PID and LISTEN_FDS through `env`. A hand-over is used only
/// when LISTEN_PID names `self` and LISTEN_FDS is 1, and descriptor 3 is a
/// listening AF_UNIX SOCK_STREAM socket; every other combination of the two
/// variables is refused with a reason. Unsets LISTEN_PID, LISTEN_FDS and
/// LISTEN_FDNAMES in the process environment, so that no child takes the
/// hand-over for its own.
Activation take_activated_socket(quorvane::EnvLookup env = quorvane::process_env, pid_t self = ::getpid());

/// Removes the socket file at a stop or at exit, but only while it is
/// still the one this listener made: a successor that took the path over
/// keeps its socket.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() { remove(); }

  void made(const std::string& path, const struct stat& identity);
  void remove();

 private:
  std::string path_;
  std::optional<struct stat> made_;
};

/// The socket the loop accepts on.
struct ListeningSocket {
  quorvane::UniqueFd fd;
  std::string where;  ///< its path, raw; escape it to print it
  SocketFile file;    ///< empty for a handed-over socket, which is not ours to remove
};

/// Fills `out` with the handed-over socket or, without a hand-over, one made
/// at `path`: refused when the path exists and is not a socket or another
/// listener answers there (a full queue of pending connections included);
/// a socket nobody answers on is removed first. Only its user may connect.
std::optional<Problem> obtain_listening_socket(const std::string& path, ListeningSocket& out,
                                               quorvane::EnvLookup env = quorvane::process_env,
                                               pid_t self = ::getpid());

}  // namespace quorvane_listen
