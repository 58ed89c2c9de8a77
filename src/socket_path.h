#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "text.h"

namespace quorvane {

/// Which rule gave the socket path, so that a diagnosis can name it.
enum class PathRule { explicit_socket, runtime_dir, per_user_fallback };

/// Where the collector's socket is, and which rule chose it.
struct SocketPath {
  std::string path;
  PathRule rule = PathRule::explicit_socket;

  /// Whether the path lies in a directory that every local user can write
  /// to (the /tmp fallback), where the socket file and whoever listens must
  /// be checked before the line is handed over.
  bool shared_directory() const { return rule == PathRule::per_user_fallback; }
};

/// Reads the real user id; tests substitute their own.
using UidLookup = uid_t (*)();

/// QUORVANE_SOCKET when it holds a character that is not white space (used
/// untrimmed), else XDG_RUNTIME_DIR + "/quorvane.sock", else
/// "/tmp/quorvane-<uid>.sock". Reads only as far as it needs; touches no file.
SocketPath resolve_socket_path(EnvLookup env = process_env, UidLookup real_uid = ::getuid);

}  // namespace quorvane
