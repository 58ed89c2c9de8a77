#pragma once

// The listener's one event loop: it accepts, reads every connection in
// turn, passes whole checked lines to the output queue and writes that
// queue when the output takes it. Which of its phases it is in (serving,
// draining after a stop, flushing the output) is state the loop reads.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listening_socket.h"
#include "output.h"
#include "prefilter_compile.h"
#include "redact.h"
#include "unix_socket.h"

namespace quorvane_listen {

/// A connection that has brought nothing for this long is closed: a shim
/// delivers its line within 200 ms, so this is generous, and it frees the
/// descriptors that clients which hang on to their connections would hold.
inline constexpr int IDLE_TIMEOUT_MS = 3000;
/// After a stop, how long the connections still queued or open may take to
/// finish their lines: longer than any shim's delivery budget.
inline constexpr int STOP_DRAIN_MS = 250;
/// After a stop and the drain, how long the output may take to write what
/// is queued before the rest is reported and dropped.
inline constexpr int STOP_FLUSH_MS = 1000;
/// A line that a pipe or terminal had taken in part when the flush ran out
/// gets this much longer to be finished, alone: a reader downstream would
/// otherwise see a last line cut short, which no parser takes.
inline constexpr int STOP_FINISH_LINE_MS = 1000;
/// While draining, out of descriptors, how often to try to accept again:
/// the shims in the queue have sent their lines and must not be lost.
inline constexpr int DRAIN_ACCEPT_RETRY_MS = 25;
/// While new lines are dropped for a full output queue, how often at
/// least their count is reported: a reader that never catches up, or a
/// SIGKILL, would otherwise leave the losses unsaid.
inline constexpr int DROP_REPORT_MS = 1000;
/// Out of descriptors, the listener tries to accept again this often, also
/// while no connection closes.
inline constexpr int ACCEPT_RETRY_MS = 250;
/// The most bytes the lines still waiting for their line feed may hold,
/// all connections together: room for 28 of the longest lines at once.
/// Past it the connection holding the most is closed.
inline constexpr std::size_t PENDING_BYTES_TOTAL = 128 * 1024 * 1024;

/// Turns SIGINT, SIGTERM and SIGHUP into bytes on a pipe the loop polls.
class SignalPipe {
 public:
  /// Installs the handlers; on failure, valid() is false and problem() says why.
  SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  bool valid() const { return reader_.valid(); }
  const Problem& problem() const { return problem_; }
  int fd() const { return reader_.get(); }
  /// The signals caught since the last call, in order.
  std::vector<int> take();

 private:
  quorvane::UniqueFd reader_, writer_;
  Problem problem_;
};

class Collector {
 public:
  /// Serves connections accepted on `listening`, passing their checked
  /// lines to `output`; with `count`, ends after that many lines. With a
  /// `redactor` (which must outlive the collector), every line passes it
  /// before it is queued. With `compile`, the redactor's first pass is
  /// still compiling there: the lines are held, in order and bounded like
  /// the output queue, until it is installed; a compile that fails ends
  /// the loop with status 1 and the held lines unwritten.
  Collector(ListeningSocket& listening, SignalPipe& signals, Output& output, std::optional<std::uint64_t> count,
            Redactor* redactor = nullptr, PrefilterCompile* compile = nullptr);

  /// Runs until the count, a stop signal or a failed output; the exit status.
  int run();

 private:
  // The phases, and what moves the loop from one to the next:
  //   serving  -> draining  a stop signal (stop)
  //   serving  -> flushing  the count reached (advance, end_reading)
  //   draining -> flushing  the drain's time out, the count reached, or no
  //                         connection left and none queued (advance); a
  //                         second stop (stop)
  //   flushing -> done      the output empty and no line held, or the flush's
  //                         time (counted from the compile's end) and then a
  //                         started line's last chance out (advance, end_flush),
  //                         or a second stop while compiling (advance)
  //   any      -> done      the output or the poll failed (write_output, turn),
  //                         or the rules' compile (take_compile)
  enum class Phase { serving, draining, flushing, done };
  // The poll set's slots, in the order turn() builds it; the connections follow.
  static constexpr std::size_t SIGNALS_SLOT = 0, LISTENING_SLOT = 1, OUTPUT_SLOT = 2, COMPILE_SLOT = 3,
                               FIRST_CONNECTION_SLOT = 4;

  struct Connection {
    quorvane::UniqueFd fd;
    std::string pending;        // the start of a line whose line feed has not come yet
    double last_active_ms = 0;  // when it was accepted or last brought bytes
  };

  void turn();
  int wait_ms(double now) const;
  /// Acts on the signals caught: SIGHUP reopens the output file, SIGINT and SIGTERM stop.
  void take_signals(double now);
  /// SIGHUP: the output file is opened again at its path (after a rotation).
  void reopen_output();
  /// SIGINT or SIGTERM: the first begins the drain, a second ends all waiting.
  void stop(double now);
  void accept_queued(double now);
  /// Reads what connection `c` has, up to its share of a turn.
  void read_connection(Connection& c, double now);
  bool take_bytes(Connection& c, std::string_view bytes);
  void pass_on(std::string&& line);
  /// While the rules compile: keeps a whole line, unchecked, for later.
  void hold(std::string&& line);
  /// The compile has ended: its prefilter is installed and the held lines
  /// passed on in order, or it failed and the loop ends.
  void take_compile(double now);
  /// Drops the held lines, said so after `lead`.
  void drop_held(std::string_view lead);
  bool compiling() const { return compile_ != nullptr; }
  /// The pending line, moved out; the accounting follows every change of it.
  std::string take_pending(Connection& c);
  void set_pending(Connection& c, std::string&& pending);
  void close_connection(Connection& c);
  /// Out of memory, the connection holding the most pending bytes (other
  /// than `spare`) gives them back, said so; false when none holds any.
  bool close_largest_holder(const Connection* spare);
  /// Copies the whole line `bytes` of `reading` into `line`; out of memory,
  /// another connection's pending line is given up for it first.
  bool copy_line(std::string& line, std::string_view bytes, const Connection& reading);
  void bound_pending();
  void close_idle(double now);
  void close_ended();
  void write_output(double now);
  /// Why the reading ends: the count was reached, or a stop (whose cut lines are reported).
  enum class ReadingEnd { count_reached, stopped };
  void end_reading(ReadingEnd why);
  void advance(double now);
  void end_flush(double now);
  /// Says how many lines were dropped for a full queue since the last
  /// count, after `lead` ("the output takes lines again"); resets the count.
  void report_dropped(std::string_view lead);
  /// Accounts, as the loop ends, for every line still held.
  void report_unwritten();
  bool counted_out() const { return remaining_ && *remaining_ == 0; }

  ListeningSocket& listening_;
  SignalPipe& signals_;
  Output& output_;
  std::optional<std::uint64_t> remaining_;
  Phase phase_ = Phase::serving;
  int status_ = 0;
  double drain_until_ms_ = 0;
  std::optional<double> flush_until_ms_;  // none after the count: the output may take its time
  std::optional<double> finish_line_until_ms_;  // a started line's last chance, after the flush
  bool cut_short_ = false;                      // a second stop: no more waiting on the output
  bool backlog_empty_ = true;                   // the last accept found no connection waiting
  bool reads_held_ = false;                     // the output is behind: connections wait
  double turn_ms_ = 0;                          // when the current turn began
  std::vector<Connection> connections_;
  std::vector<pollfd> poll_set_;  // built anew each turn
  std::size_t pending_bytes_ = 0;  // capacity held by all pending lines
  std::vector<char> read_buffer_;  // shared by all connections
  bool accepting_ = true;
  std::optional<double> retry_accept_ms_;
  bool out_of_descriptors_ = false;  // an episode was reported and has not ended
  bool queue_was_full_ = false;                        // lines were dropped; the queue has not emptied since
  std::size_t dropped_lines_ = 0, dropped_bytes_ = 0;  // dropped since their count was last reported
  std::optional<double> drop_report_ms_;               // when that count is due
  Redactor* redactor_;
  std::size_t unredacted_lines_ = 0;  // dropped because they could not be redacted, since the start
  PrefilterCompile* compile_;         // until the compile has ended
  std::deque<std::string> held_;      // whole lines that wait for the compile, in order
  std::size_t held_bytes_ = 0;
  bool hold_was_full_ = false;        // lines were dropped for a full hold since the compile began
};

}  // namespace quorvane_listen
