#pragma once

// `quorvane-listen --check`: tells a user, from their own environment,
// where the shim would send and whether a line would get there, since the
// shim itself never says.

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "socket_path.h"
#include "text.h"

namespace quorvane_listen {

/// What the check found, as lines for the user, and its verdict.
struct CheckReport {
  std::string text;       ///< one finding per line, each ending in a line feed; paths escaped
  bool delivers = false;  ///< whether a shim run now would hand its line over
};

/// Resolves the path as the shim does and takes the verdict from the
/// shim's own steps before its first byte (one connection that sends
/// nothing, non-blocking so that a full queue is reported instead of
/// waited on); what it finds at the path (lstat) and who listens explain
/// the verdict.
CheckReport check_delivery(quorvane::EnvLookup env = quorvane::process_env,
                           quorvane::UidLookup real_uid = ::getuid);

}  // namespace quorvane_listen
