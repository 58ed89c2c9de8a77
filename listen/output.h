#pragma once

// Where the listener puts the event lines it passes on: a bounded queue of
// whole lines, written to standard output or a file whenever it takes
// them, so that a slow reader downstream never holds up the sockets.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "messages.h"
#include "unix_socket.h"

namespace quorvane_listen {

/// The most bytes of lines waiting for the output. A line that would pass
/// it is dropped whole: the newest go first, the lines queued stay.
inline constexpr std::size_t OUTPUT_QUEUE_BYTES = 64 * 1024 * 1024;
/// A pipe or terminal output holding this much is behind: the loop stops
/// reading connections until it has taken some, so that the lines wait in
/// the sockets (and a shim's small event in its socket's buffer) rather
/// than in a queue that would overflow. A reader of 17 MB/s takes it in
/// about a second: the most a small event then waits behind long ones.
inline constexpr std::size_t OUTPUT_BEHIND_BYTES = 16 * 1024 * 1024;

/// Lines and their bytes, for the accounting of lines not written.
struct LineTally {
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

class Output {
 public:
  /// Standard output. Unless it is a regular file, it is written
  /// non-blocking through a descriptor of its own where the system allows
  /// (so that the shell's terminal or pipe keeps its flags), else with
  /// O_NONBLOCK set until the Output goes.
  Output();
  /// Opens `path` for appending, creating it mode 0600. Refuses a symbolic
  /// link and anything that is not a regular file owned by this process's
  /// user with one link: another user's file could be read by others or be
  /// a trap. A file whose last line lacks its line feed (a crash mid-write)
  /// is cut back to its last line feed; cut_tail_bytes() tells how much.
  /// The output is put in `out`; a problem when it cannot be opened.
  static std::optional<Problem> open_file(const std::string& path, std::optional<Output>& out);

  Output(Output&& other) noexcept;
  Output& operator=(Output&& other) noexcept;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  /// Queues one whole line (its final line feed included); false, with
  /// nothing queued, when it does not fit or memory runs out.
  bool queue(std::string&& line);
  /// Writes queued lines while the output takes them, without waiting. A
  /// problem when the output fails; a regular file is then cut back to
  /// where it ended before the line.
  std::optional<Problem> write_ready();

  /// Drops every queued line of which nothing is written yet; what it dropped.
  LineTally drop_unstarted();

  bool empty() const { return lines_.empty(); }
  /// Whether the output is a pipe or terminal holding OUTPUT_BEHIND_BYTES or more.
  bool behind() const { return !regular_ && queued_bytes_ >= OUTPUT_BEHIND_BYTES; }
  /// Bytes of the first queued line already written; only a pipe or a
  /// terminal keeps a line started between calls, as it cannot be cut back.
  std::size_t front_written() const { return front_written_; }
  /// The length of the first queued line, or 0.
  std::size_t front_bytes() const { return lines_.empty() ? 0 : lines_.front().size(); }
  /// Whether standard output, which is no regular file, could be made
  /// neither non-blocking in a descriptor of its own nor as it stands: a
  /// reader that stops then holds up the loop.
  bool blocking() const { return blocking_; }
  std::size_t queued_lines() const { return lines_.size(); }
  std::size_t queued_bytes() const { return queued_bytes_; }
  /// The descriptor to wait on for POLLOUT, or -1 when there is nothing to
  /// wait for (an empty queue, or a regular file, which is always ready).
  int wait_fd() const { return lines_.empty() || regular_ ? -1 : fd(); }
  /// Bytes cut off the end of the file when it was opened.
  std::size_t cut_tail_bytes() const { return cut_tail_bytes_; }
  /// The file's path, raw; empty for standard output.
  const std::string& path() const { return path_; }

  /// Opens the file's path anew (after log rotation moved the file away),
  /// keeping the queue; the old file stays on failure. Nothing to do for
  /// standard output.
  std::optional<Problem> reopen();

 private:
  Output(std::string path, quorvane::UniqueFd fd);
  int fd() const { return own_.valid() ? own_.get() : STDOUT; }
  Problem write_failure(int error) const;

  static constexpr int STDOUT = 1;
  std::string path_;
  quorvane::UniqueFd own_;     // the file, or standard output reopened; else fd 1 itself
  int restore_flags_ = -1;     // fd 1's flags to put back, when they were changed
  bool regular_ = false;
  bool blocking_ = false;
  std::deque<std::string> lines_;
  std::size_t front_written_ = 0;  // bytes of the first line already out
  std::size_t queued_bytes_ = 0;
  std::size_t cut_tail_bytes_ = 0;
};

}  // namespace quorvane_listen
