#pragma once

// Taking over a listening socket that a service manager made, so that the
// socket can exist (and queue connections) while the listener is not running.

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "text.h"

namespace quorvane {

/// The first descriptor a service manager hands over.
inline constexpr int FIRST_HANDED_FD = 3;

/// What the start-up environment says about a handed-over socket.
struct Activation {
  enum class Outcome {
    none,     ///< no hand-over: the listener makes its own socket
    socket,   ///< `fd` is a listening Unix-domain stream socket, ready for accept
    refused,  ///< something was handed over that cannot be used; `error` says what
  };
  Outcome outcome = Outcome::none;
  int fd = -1;        ///< with `socket`: the descriptor, close-on-exec and non-blocking
  std::string path;   ///< with `socket`: the address it listens on, for messages
  std::string error;  ///< with `refused`: a sentence for the user
};

/// Reads LISTEN_PID and LISTEN_FDS through `env`. A hand-over is used only
/// when LISTEN_PID names `self` and LISTEN_FDS is 1, and descriptor 3 is a
/// listening AF_UNIX SOCK_STREAM socket; every other combination of the two
/// variables is refused with a reason. Unsets LISTEN_PID, LISTEN_FDS and
/// LISTEN_FDNAMES in the process environment, so that no child takes the
/// hand-over for its own.
Activation take_activated_socket(EnvLookup env = process_env, pid_t self = ::getpid());

}  // namespace quorvane
