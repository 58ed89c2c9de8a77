#pragma once

// How the listener speaks: the parts return a Problem, and only the loop
// and main write it, one line on standard error each, with a severity
// word, so that a terminal or a journal shows them apart from the events:
//   quorvane-listen: fatal: unable to bind to /run/user/1000/quorvane.sock: Permission denied

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane_listen {

/// What went wrong: a phrase ("unable to bind to X") and, when a system
/// call failed, its errno (0 otherwise).
struct Problem {
  std::string what;
  int error = 0;

  /// The phrase, then ": " and the system's text for the error, if any.
  std::string text() const;
};

enum class Severity { fatal, warning, info };

/// Writes "quorvane-listen: <severity>: <message>" and a line feed to standard error.
void say(Severity severity, std::string_view message);
inline void say(Severity severity, const Problem& problem) { say(severity, problem.text()); }

/// From here on, messages never wait: standard error, unless it is a
/// regular file, gets a descriptor of its own on the same pipe or terminal
/// that does not block (the shell's keeps its flags), and a message that a
/// full pipe or a terminal stopped with Ctrl-S cannot take is lost rather
/// than the loop held up. Where the system cannot reopen it, it stays as it is.
void stop_waiting_on_messages();

/// `bytes` fit for a terminal or a log: control characters, DEL, bytes
/// that are not UTF-8 and the C1 controls as \xHH (and \n, \t, \r), the
/// line and paragraph separators and the bidirectional controls as \uHHHH,
/// the backslash doubled, so that no path can forge a line, move a cursor
/// or turn text around.
std::string escaped(std::string_view bytes);

/// "1 byte", "2 bytes".
std::string byte_count(std::size_t bytes);

/// "1 line", "2 lines"; "1 connection", "2 connections".
std::string counted(std::size_t n, std::string_view one, std::string_view many);

}  // namespace quorvane_listen
