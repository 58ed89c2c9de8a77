#pragma once

#include <string_view>

#include "socket_path.h"

namespace quorvane {

/// Delivery budget: the watchdog ends the process this long after it starts.
inline constexpr long WATCHDOG_DELAY_MS = 200;
/// Longest a single blocked send may wait.
inline constexpr long WRITE_TIMEOUT_MS = 200;

/// Hands `line` to the collector at `socket`: starts the watchdog, then one
/// connection, the whole line, close. Every failure ends the delivery
/// quietly; the caller cannot tell success from failure.
void send_line(const SocketPath& socket, std::string_view line);

}  // namespace quorvane
