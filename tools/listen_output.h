#pragma once

// Where the listener puts the event lines it passes on.

#include <optional>
#include <string>
#include <string_view>

#include "unix_socket.h"

namespace quorvane_listen {

/// Standard output, or a file appended to. Every line is written whole or,
/// in a regular file, not at all, so the file always ends at a line feed.
class EventOutput {
 public:
  /// Standard output.
  EventOutput();
  /// Opens `path` for appending, creating it mode 0600. Refuses a symbolic
  /// link and anything that is not a regular file owned by this process's
  /// user: another user's file could be read by others or be a trap.
  /// Nothing, after a message, on failure.
  static std::optional<EventOutput> open_file(const std::string& path);

  EventOutput(EventOutput&&) = default;
  EventOutput& operator=(EventOutput&&) = default;

  /// Writes one whole event line (its final line feed included), waiting
  /// while a non-blocking output is full. On failure a regular file is cut
  /// back to where it ended before the line; false after a message.
  bool write_line(std::string_view line);

  /// Opens the file's path anew (after log rotation moved the file away);
  /// keeps the old file, after a message, when that fails. Nothing to do
  /// for standard output.
  void reopen();

 private:
  EventOutput(std::string path, quorvane::UniqueFd fd);
  int fd() const { return path_.empty() ? STDOUT : file_.get(); }

  static constexpr int STDOUT = 1;
  std::string path_;  // empty for standard output
  quorvane::UniqueFd file_;
  bool regular_file_ = false;
};

}  // namespace quorvane_listen
