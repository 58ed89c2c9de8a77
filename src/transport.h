#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "socket_path.h"
#include "unix_socket.h"

namespace quorvane {

/// Delivery budget: the watchdog ends the process this long after it starts.
inline constexpr long WATCHDOG_DELAY_MS = 200;
/// Longest a single blocked send may wait.
inline constexpr long WRITE_TIMEOUT_MS = 200;

/// Hands `line` to the collector at `socket`: starts the watchdog, then one
/// connection, the whole line, close. Every failure ends the delivery
/// quietly; the caller cannot tell success from failure.
void send_line(const SocketPath& socket, std::string_view line);

/// The socket send_line writes to: close-on-exec, SIGPIPE suppressed,
/// connected once (on the shared fallback path only to a trusted file and
/// listener) and given its send timeout; not valid when a step failed.
UniqueFd connect_to_collector(const SocketPath& socket);

/// On the shared fallback path the line goes only to the real user's own
/// socket and listener, or to root's.
inline bool is_trusted_user(uid_t uid, uid_t real_uid) { return uid == real_uid || uid == 0; }

/// Every local user may create files in /tmp, so on the shared fallback
/// path another user may have put a socket, or a symlink to someone
/// else's socket, first. The shim connects there only when the path itself
/// (not followed) is a socket owned by `real_uid` or root. In a sticky /tmp
/// nobody else can replace a file the user owns, so the check cannot be
/// raced in a way that matters.
bool shared_socket_file_is_trusted(const char* path, uid_t real_uid);

/// The kernel names the process that called listen() on the connected
/// socket `fd`; on the shared path the line goes only to `real_uid` or
/// root, and a listener that cannot be identified gets nothing.
bool listener_is_trusted(int fd, uid_t real_uid);

/// How far a delivery's steps before its first byte got.
enum class Handover { unaddressable, untrusted_file, connect_failed, untrusted_listener, connected };

/// The steps of a delivery before its first byte, on the fresh stream
/// socket `fd`: the address, the shared path's file, one connect (errno
/// tells why it failed), the shared path's listener. The line goes out
/// only after `connected`; `quorvane-listen --check` takes its verdict
/// from here, so that it cannot disagree with the shim. Inline, so that
/// the shim's own code stays where its link order puts it.
inline Handover connect_for_delivery(int fd, const SocketPath& socket, uid_t real_uid) {
  const std::optional<UnixAddress> address = unix_address(socket.path);
  if (!address) return Handover::unaddressable;
  if (socket.shared_directory() && !shared_socket_file_is_trusted(socket.path.c_str(), real_uid)) {
    return Handover::untrusted_file;
  }
  // One attempt; only the watchdog bounds it, and it is never retried, so
  // that a busy collector cannot stretch the run.
  if (connect(fd, address->raw(), address->length) != 0) return Handover::connect_failed;
  if (socket.shared_directory() && !listener_is_trusted(fd, real_uid)) return Handover::untrusted_listener;
  return Handover::connected;
}

}  // namespace quorvane
