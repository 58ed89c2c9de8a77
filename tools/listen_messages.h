#pragma once

// The listener's messages: one line each on standard error, so that a
// terminal or a journal shows them apart from the event lines.

#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "unix_socket.h"

namespace quorvane_listen {

/// Writes "quorvane-listen: <message>" and a line feed to standard error.
inline void say(std::string_view message) {
  std::string line = "quorvane-listen: ";
  line += message;
  line += '\n';
  (void)quorvane::write_all(STDERR_FILENO, line);
}

/// "<what>: <the system's text for error>".
inline std::string with_error(std::string what, int error) {
  what += ": ";
  what += std::strerror(error);
  return what;
}

/// "1 byte", "2 bytes".
inline std::string byte_count(std::size_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace quorvane_listen
