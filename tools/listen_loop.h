#pragma once

// The listener's poll loop: connections, their pending lines, signals.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listen_output.h"
#include "unix_socket.h"

namespace quorvane_listen {

/// A connection that has brought nothing for this long is closed: a shim
/// delivers its line within 200 ms, so this is generous, and it frees the
/// descriptors that clients which hang on to their connections would hold.
inline constexpr int IDLE_TIMEOUT_MS = 3000;
/// After a stop, how long the connections still queued or open may take to
/// finish their lines: longer than any shim's delivery budget.
inline constexpr int STOP_DRAIN_MS = 250;

/// Turns SIGINT, SIGTERM and SIGHUP into bytes on a pipe the loop polls.
class SignalPipe {
 public:
  /// Installs the handlers; invalid() after a message when that fails.
  SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  bool valid() const { return reader_.valid(); }
  int fd() const { return reader_.get(); }
  /// The signals caught since the last call, in order.
  std::vector<int> take();

 private:
  quorvane::UniqueFd reader_, writer_;
};

/// How a phase of the loop ended.
enum class LoopEnd { stop_signal, count_reached, failed };

class Collector {
 public:
  /// Serves connections accepted on `listen_fd`, passing their checked
  /// lines to `output`; with `count`, ends after that many lines.
  Collector(int listen_fd, SignalPipe& signals, EventOutput& output, std::optional<std::uint64_t> count);

  /// Serves until a stop signal, the count or a failed write.
  LoopEnd serve();
  /// After a stop (the socket file already gone, so nothing new arrives):
  /// takes what is queued and open for at most STOP_DRAIN_MS, passes on
  /// every complete line, reports every partial one and closes everything.
  LoopEnd drain();

 private:
  struct Connection {
    quorvane::UniqueFd fd;
    std::string pending;       // the start of a line whose line feed has not come yet
    double last_active_ms = 0; // when it was accepted or last brought bytes
  };

  bool done() const { return failed_ || (remaining_ && *remaining_ == 0); }
  LoopEnd end() const { return failed_ ? LoopEnd::failed : LoopEnd::count_reached; }
  void accept_queued(double now_ms);
  void serve_connection(Connection& c, double now_ms);
  bool take_bytes(Connection& c, std::string_view bytes);
  void pass_on(std::string_view line);
  void close_ended();
  void close_idle(double now_ms);
  int idle_wait_ms(double now_ms) const;

  int listen_fd_;
  SignalPipe& signals_;
  EventOutput& output_;
  std::optional<std::uint64_t> remaining_;
  std::vector<Connection> connections_;
  std::vector<char> read_buffer_;  // shared by all connections
  bool accepting_ = true;
  bool out_of_descriptors_ = false;  // an episode was reported and has not ended
  bool failed_ = false;
};

}  // namespace quorvane_listen
