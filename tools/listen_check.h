#pragma once

// `quorvane-listen --check`: tells a user, from their own environment,
// where the shim would send and whether a line would get there, since the
// shim itself never says.

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "socket_path.h"
#include "text.h"

namespace quorvane {

/// What the check found, as lines for the user, and its verdict.
struct CheckReport {
  std::string text;       ///< one finding per line, each ending in a line feed
  bool delivers = false;  ///< whether a shim run now would hand its line over
};

/// Resolves the path as the shim does, then looks at the file (lstat), the
/// listener (one connection that sends nothing) and the listener's user,
/// with the extra rules of the /tmp fallback path: a socket, not a symbolic
/// link, owned by the real user or root, listened on by the real user or root.
CheckReport check_delivery(EnvLookup env = process_env, UidLookup real_uid = ::getuid);

}  // namespace quorvane
