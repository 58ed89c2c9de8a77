#pragma once

#include <sys/types.h>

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

}  // namespace quorvane
