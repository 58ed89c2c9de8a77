#include "collector.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "event_line_size.h"
#include "line_check.h"

namespace quorvane_listen {
namespace {

// Bytes taken from a connection at a time, into the one buffer all
// connections share: about what a socket's buffer holds, so that one read
// takes all a connection has. It is also each connection's share of a
// turn of the loop, so that long streams cannot hold up a shim's line.
constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;
// Connections accepted per turn: a burst of shims is taken in at once,
// and the connections already open are still served in the same turn.
constexpr int ACCEPTS_PER_TURN = 4096;
// A poll that fails for want of memory is tried again after this long.
constexpr long POLL_RETRY_NS = 10'000'000;

// The write end of the signal pipe, for the handler, which can reach
// nothing else; set before the handlers are installed.
int signal_pipe_writer = -1;

extern "C" void on_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  ssize_t ignored = write(signal_pipe_writer, &byte, 1);
  (void)ignored;
  errno = saved;
}

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void pause_briefly() {
  const timespec pause{0, POLL_RETRY_NS};
  nanosleep(&pause, nullptr);
}

/// The heap bytes a pending line holds: a short one lives inside the
/// string itself, which the connection costs anyway.
std::size_t held_bytes(const std::string& pending) {
  static const std::size_t inline_capacity = std::string().capacity();
  return pending.capacity() > inline_capacity ? pending.capacity() : 0;
}

/// Lets a long line grow its buffer without doubling past what any line may need.
void append_pending(std::string& pending, std::string_view bytes) {
  const std::size_t needed = pending.size() + bytes.size();
  if (needed > pending.capacity()) {
    // Grown by hand: reserve() on a string in use may double past the cap.
    std::string grown;
    grown.reserve(std::min(std::max(needed, 2 * pending.capacity()), quorvane::MAX_EVENT_LINE_BYTES));
    grown.append(pending);
    pending.swap(grown);
  }
  pending.append(bytes);
}

}  // namespace

// ---- signals ------------------------------------------------------------------

SignalPipe::SignalPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    problem_ = {"unable to make the signal pipe", errno};
    return;
  }
  reader_.reset(fds[0]);
  writer_.reset(fds[1]);
  signal_pipe_writer = fds[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Without its handler a stop signal would end the listener at once: no
  // drain, the queued lines lost, the socket file left behind.
  for (const auto& [number, name] : {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    if (sigaction(number, &action, nullptr) != 0) {
      problem_ = {std::string("unable to catch ") + name + " (sigaction)", errno};
      reader_.reset();
      return;
    }
  }
}

std::vector<int> SignalPipe::take() {
  std::vector<int> caught;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = read(reader_.get(), bytes, sizeof bytes);
    if (n > 0) {
      caught.insert(caught.end(), bytes, bytes + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return caught;
  }
}

// ---- the loop -----------------------------------------------------------------

Collector::Collector(ListeningSocket& listening, SignalPipe& signals, Output& output,
                     std::optional<std::uint64_t> count, Redactor* redactor, PrefilterCompile* compile)
    : listening_(listening), signals_(signals), output_(output), remaining_(count), read_buffer_(READ_BUFFER_BYTES),
      redactor_(redactor), compile_(compile) {}

int Collector::run() {
  while (phase_ != Phase::done) {
    try {
      turn();
    } catch (const std::bad_alloc&) {
      // Whatever ran out, the connection holding the most gives it back.
      if (!close_largest_holder(nullptr)) {
        say(Severity::warning, "out of memory; trying again");
        pause_briefly();
      }
    }
  }
  report_unwritten();
  return status_;
}

void Collector::turn() {
  const bool reading = phase_ == Phase::serving || phase_ == Phase::draining;
  const bool listening = reading && accepting_ && listening_.fd.valid();
  // Behind, the output is written first and alone: the connections keep
  // their bytes in the sockets meanwhile. After a stop they are read
  // regardless, as the drain is their last chance.
  const bool held = phase_ == Phase::serving && output_.behind();
  if (reads_held_ && !held) {
    // Time spent waiting on the output was no client's idleness.
    for (Connection& c : connections_) c.last_active_ms = now_ms();
  }
  reads_held_ = held;
  poll_set_.assign(FIRST_CONNECTION_SLOT, pollfd{-1, 0, 0});
  poll_set_[SIGNALS_SLOT] = {signals_.fd(), POLLIN, 0};
  poll_set_[LISTENING_SLOT] = {listening ? listening_.fd.get() : -1, POLLIN, 0};
  poll_set_[OUTPUT_SLOT] = {output_.wait_fd(), POLLOUT, 0};
  poll_set_[COMPILE_SLOT] = {compiling() ? compile_->wake_fd() : -1, POLLIN, 0};
  const std::size_t polled = reading && !held ? connections_.size() : 0;
  for (std::size_t i = 0; i < polled; ++i) poll_set_.push_back({connections_[i].fd.get(), POLLIN, 0});

  if (poll(poll_set_.data(), poll_set_.size(), wait_ms(now_ms())) < 0) {
    if (errno == EINTR) return;
    if (errno == ENOMEM || errno == EAGAIN) {
      pause_briefly();
      return;
    }
    say(Severity::fatal, Problem{"unable to wait for connections (poll)", errno});
    status_ = 1;
    phase_ = Phase::done;
    return;
  }
  const double now = now_ms();
  turn_ms_ = now;
  if (poll_set_[SIGNALS_SLOT].revents != 0) take_signals(now);
  // Before any line read in this turn: the held lines go first, in order.
  if (compiling() && poll_set_[COMPILE_SLOT].revents != 0) take_compile(now);
  // The output first: what it takes now makes room for what is read next.
  write_output(now);
  if (phase_ == Phase::serving || phase_ == Phase::draining) {
    // New connections first: a shim must not wait behind long streams.
    // While draining, the queue is looked at every turn: the drain may end
    // only once it is seen empty.
    const bool retry_due = retry_accept_ms_ && now >= *retry_accept_ms_;
    const bool look = (poll_set_[LISTENING_SLOT].revents & POLLIN) != 0 || (phase_ == Phase::draining && accepting_);
    if (listening_.fd.valid() && (look || retry_due)) accept_queued(now);
    for (std::size_t i = 0; i < polled && !counted_out(); ++i) {
      if (poll_set_[FIRST_CONNECTION_SLOT + i].revents != 0 && connections_[i].fd.valid()) read_connection(connections_[i], now);
    }
    // A connection accepted just now has its line in already, as a shim's
    // usually has: read it in this turn rather than the next.
    if (!held) {
      for (std::size_t i = polled; i < connections_.size() && !counted_out(); ++i) read_connection(connections_[i], now);
    }
    bound_pending();
    if (phase_ == Phase::serving && !held) close_idle(now);
    close_ended();
    write_output(now);
  }
  advance(now);
}

/// How long the loop may sleep before something falls due; -1 for no limit.
int Collector::wait_ms(double now) const {
  double until = std::numeric_limits<double>::infinity();
  if (phase_ == Phase::serving && !reads_held_) {
    for (const Connection& c : connections_) until = std::min(until, c.last_active_ms + IDLE_TIMEOUT_MS);
  }
  if ((phase_ == Phase::serving || phase_ == Phase::draining) && retry_accept_ms_) until = std::min(until, *retry_accept_ms_);
  if (phase_ == Phase::draining) until = std::min(until, drain_until_ms_);
  // The flush's time runs from the compile's end: the held lines wait for it.
  if (phase_ == Phase::flushing && flush_until_ms_ && !compiling()) until = std::min(until, *flush_until_ms_);
  if (finish_line_until_ms_) until = std::min(until, *finish_line_until_ms_);
  if (drop_report_ms_) until = std::min(until, *drop_report_ms_);
  if (until == std::numeric_limits<double>::infinity()) return -1;
  return static_cast<int>(std::clamp(until - now + 1, 0.0, 1e9));
}

void Collector::take_signals(double now) {
  for (const int number : signals_.take()) {
    if (number == SIGHUP) {
      reopen_output();
    } else {  // SIGINT, SIGTERM
      stop(now);
    }
  }
}

void Collector::reopen_output() {
  if (output_.path().empty()) return;  // standard output: nothing to open again
  if (const std::optional<Problem> problem = output_.reopen()) {
    say(Severity::warning, problem->text() + "; still writing to the file opened before");
    return;
  }
  say(Severity::info, "reopened " + escaped(output_.path()));
  if (output_.cut_tail_bytes() > 0) {
    say(Severity::warning, escaped(output_.path()) + " ended in a line without its line feed: removed its " +
                               byte_count(output_.cut_tail_bytes()));
  }
}

void Collector::stop(double now) {
  if (phase_ == Phase::serving) {
    // No new shim can connect once the file is gone; what is queued is taken.
    listening_.file.remove();
    phase_ = Phase::draining;
    drain_until_ms_ = now + STOP_DRAIN_MS;
    backlog_empty_ = false;
    if (!accepting_) retry_accept_ms_ = now;
    return;
  }
  // A second stop: end now, with what the output has not taken reported.
  if (phase_ == Phase::draining) end_reading(ReadingEnd::stopped);
  cut_short_ = true;
  flush_until_ms_ = now;
  if (finish_line_until_ms_) finish_line_until_ms_ = now;
}

void Collector::accept_queued(double now) {
  accepting_ = true;
  retry_accept_ms_.reset();
  backlog_empty_ = false;
  for (int taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
    quorvane::UniqueFd fd(accept4(listening_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) {
      try {
        connections_.push_back(Connection{std::move(fd), {}, now});
      } catch (const std::bad_alloc&) {
        say(Severity::warning, "out of memory: closed a new connection at once");
        return;
      }
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      backlog_empty_ = true;
      if (out_of_descriptors_) say(Severity::info, "accepting again; " + counted(connections_.size(), "connection", "connections") + " open");
      out_of_descriptors_ = false;
      return;
    }
    // Out of descriptors (or kernel memory): the listener stays readable,
    // so stop polling it, and try again when a connection closes or the
    // timer runs out, whichever comes first; the clients wait in the queue.
    if (!out_of_descriptors_) {
      say(Severity::warning, Problem{"unable to accept with " + counted(connections_.size(), "connection", "connections") +
                                         " open (trying again every " + std::to_string(ACCEPT_RETRY_MS) +
                                         " ms and as connections close)",
                                     errno});
    }
    out_of_descriptors_ = true;
    accepting_ = false;
    retry_accept_ms_ = now + (phase_ == Phase::draining ? DRAIN_ACCEPT_RETRY_MS : ACCEPT_RETRY_MS);
    return;
  }
}

void Collector::read_connection(Connection& c, double now) {
  // At most a fair share per turn, but up to the end of what the
  // connection has, so that its end is seen with its last bytes.
  for (std::size_t taken = 0; taken < READ_BUFFER_BYTES && !counted_out();) {
    const ssize_t n = read(c.fd.get(), read_buffer_.data(), READ_BUFFER_BYTES - taken);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      c.last_active_ms = now;
      if (!take_bytes(c, std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)))) {
        close_connection(c);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      say(Severity::warning, Problem{"unable to read a connection, " + byte_count(c.pending.size()) +
                                         " without a final line feed not written",
                                     errno});
    } else if (!c.pending.empty()) {
      say(Severity::warning, "cut delivery: " + byte_count(c.pending.size()) + " without a final line feed, not written");
    }
    close_connection(c);
    return;
  }
}

/// Passes on the lines that `bytes` completes and keeps the rest pending;
/// false when the connection must be closed.
bool Collector::take_bytes(Connection& c, std::string_view bytes) {
  while (!bytes.empty() && !counted_out()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t taken =
        found == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
    const std::size_t line_bytes = c.pending.size() + taken;
    // A line without its line feed may not yet be as long as the longest
    // line with one.
    const std::size_t most_bytes = quorvane::MAX_EVENT_LINE_BYTES - (found == nullptr ? 1 : 0);
    if (line_bytes > most_bytes) {
      say(Severity::warning, "a line passed " + byte_count(quorvane::MAX_EVENT_LINE_BYTES) +
                                 ", the longest the shim writes, after " + byte_count(line_bytes) +
                                 " without a line feed; connection closed, the line not written");
      return false;
    }
    if (c.pending.empty() && found != nullptr) {
      std::string line;
      if (!copy_line(line, bytes.substr(0, taken), c)) {
        say(Severity::warning, "out of memory: dropped a line of " + byte_count(taken) + " unchecked");
        bytes.remove_prefix(taken);
        continue;
      }
      pass_on(std::move(line));
    } else {
      std::string pending = take_pending(c);
      try {
        append_pending(pending, bytes.substr(0, taken));
      } catch (const std::bad_alloc&) {
        say(Severity::warning, "out of memory with a line of " + byte_count(line_bytes) +
                                   " without a line feed; connection closed, the line not written");
        return false;
      }
      if (found == nullptr) {
        set_pending(c, std::move(pending));
        return true;
      }
      pass_on(std::move(pending));
    }
    bytes.remove_prefix(taken);
  }
  return true;
}

/// The one place a whole line goes out: checked, then queued for the output.
void Collector::pass_on(std::string&& line) {
  if (compiling()) {
    hold(std::move(line));
    return;
  }
  const std::size_t size = line.size();
  std::optional<quorvane::Document> record;
  const LineCheck verdict = memory_for_check(line) ? check_event_line(line, &record) : LineCheck::no_memory;
  if (verdict == LineCheck::no_memory) {
    say(Severity::warning, "out of memory: dropped a line of " + byte_count(size) + " unchecked");
    return;
  }
  if (verdict == LineCheck::not_event) {
    say(Severity::warning, "dropped a line of " + byte_count(size) + " that is not one JSON text in UTF-8");
    return;
  }
  if (redactor_ != nullptr) {
    // Fail closed: a line that could not be redacted is never written as it came.
    Redaction redaction = redactor_->apply(*record);
    if (redaction.outcome == Redaction::Outcome::dropped) {
      ++unredacted_lines_;
      say(Severity::warning, "dropped a line of " + byte_count(size) + " that could not be redacted (" +
                                 redaction.problem + "), not written; " + counted(unredacted_lines_, "line", "lines") +
                                 " dropped unredacted since the start");
      return;
    }
    if (redaction.outcome == Redaction::Outcome::rewritten) line = std::move(redaction.line);
  }
  record.reset();
  if (!output_.queue(std::move(line))) {
    if (!queue_was_full_) {
      say(Severity::warning, "the output is not taking lines and " + byte_count(output_.queued_bytes()) +
                                 " wait for it: dropping new lines until it takes more");
      queue_was_full_ = true;
    }
    ++dropped_lines_;
    dropped_bytes_ += size;
    if (!drop_report_ms_) drop_report_ms_ = turn_ms_ + DROP_REPORT_MS;
    return;
  }
  if (remaining_) --*remaining_;
}

void Collector::hold(std::string&& line) {
  const std::size_t size = line.size();
  bool held = false;
  if (held_bytes_ + size <= OUTPUT_QUEUE_BYTES) {
    try {
      held_.push_back(std::move(line));
      held = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (held) {
    held_bytes_ += size;
    return;
  }
  // Dropped and counted as the output queue drops: the newest go first.
  if (!hold_was_full_) {
    say(Severity::warning, "the rules are still compiling and " + byte_count(held_bytes_) +
                               " of lines wait for them: dropping new lines until they are compiled");
    hold_was_full_ = true;
  }
  ++dropped_lines_;
  dropped_bytes_ += size;
  if (!drop_report_ms_) drop_report_ms_ = turn_ms_ + DROP_REPORT_MS;
}

void Collector::take_compile(double now) {
  std::optional<PrefilterBuild> build = compile_->take();
  if (!build) return;
  compile_ = nullptr;
  if (!build->prefilter) {
    // Fail closed: without the first pass no line can be redacted, and the
    // lines held for it are never written as they came.
    say(Severity::fatal, build->problem + "; stopped");
    drop_held("the rules could not be compiled");
    if (dropped_lines_ > 0) report_dropped("the rules could not be compiled");
    status_ = 1;
    phase_ = Phase::done;
    return;
  }
  redactor_->install(std::move(*build->prefilter));
  if (hold_was_full_) {
    report_dropped("the rules are compiled");
    hold_was_full_ = false;
  }
  while (!held_.empty() && !counted_out()) {
    std::string line = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= line.size();
    pass_on(std::move(line));
  }
  drop_held("the count is reached");
  // After a stop, the output's time to take the lines begins now.
  if (phase_ == Phase::flushing && flush_until_ms_) flush_until_ms_ = std::max(*flush_until_ms_, now + STOP_FLUSH_MS);
}

void Collector::drop_held(std::string_view lead) {
  if (held_.empty()) return;
  say(Severity::warning, std::string(lead) + ": " + counted(held_.size(), "line", "lines") + " (" +
                             byte_count(held_bytes_) + ") held for the redaction, not written");
  held_.clear();
  held_bytes_ = 0;
}

std::string Collector::take_pending(Connection& c) {
  pending_bytes_ -= held_bytes(c.pending);
  std::string taken = std::move(c.pending);
  c.pending = std::string();
  return taken;
}

void Collector::set_pending(Connection& c, std::string&& pending) {
  pending_bytes_ -= held_bytes(c.pending);
  // Moved out first: assigning a short string would keep the old buffer.
  const std::string old = std::exchange(c.pending, std::move(pending));
  pending_bytes_ += held_bytes(c.pending);
}

void Collector::close_connection(Connection& c) {
  set_pending(c, {});
  c.fd.reset();
}

bool Collector::close_largest_holder(const Connection* spare) {
  Connection* largest = nullptr;
  for (Connection& c : connections_) {
    if (&c == spare || !c.fd.valid() || c.pending.empty()) continue;
    if (largest == nullptr || c.pending.capacity() > largest->pending.capacity()) largest = &c;
  }
  if (largest == nullptr) return false;
  say(Severity::warning, "out of memory: closed the connection holding the most, " +
                             byte_count(largest->pending.size()) + " without a line feed, not written");
  close_connection(*largest);
  return true;
}

bool Collector::copy_line(std::string& line, std::string_view bytes, const Connection& reading) {
  try {
    line.assign(bytes);
    return true;
  } catch (const std::bad_alloc&) {
  }
  if (!close_largest_holder(&reading)) return false;
  try {
    line.assign(bytes);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

/// Past the bound on all pending lines together, the connection holding
/// the most goes: it is the one a flood of unfinished lines comes from,
/// while a shim's line is whole within its 200 ms.
void Collector::bound_pending() {
  while (pending_bytes_ > PENDING_BYTES_TOTAL) {
    Connection* largest = nullptr;
    for (Connection& c : connections_) {
      if (c.fd.valid() && (largest == nullptr || held_bytes(c.pending) > held_bytes(largest->pending))) largest = &c;
    }
    if (largest == nullptr) return;
    say(Severity::warning, "closed a connection holding " + byte_count(largest->pending.size()) +
                               " without a line feed: the lines pending on all connections passed " +
                               std::to_string(PENDING_BYTES_TOTAL >> 20) + " MiB; the line not written");
    close_connection(*largest);
  }
}

void Collector::close_idle(double now) {
  std::size_t closed = 0, unfinished_bytes = 0;
  for (Connection& c : connections_) {
    if (!c.fd.valid() || now - c.last_active_ms < IDLE_TIMEOUT_MS) continue;
    ++closed;
    unfinished_bytes += c.pending.size();
    close_connection(c);
  }
  if (closed == 0) return;
  say(Severity::warning, "closed " + counted(closed, "connection", "connections") + " idle for " +
                             std::to_string(IDLE_TIMEOUT_MS / 1000) + " s; " + byte_count(unfinished_bytes) +
                             " without a final line feed, not written");
}

void Collector::close_ended() {
  const std::size_t before = connections_.size();
  std::erase_if(connections_, [](const Connection& c) { return !c.fd.valid(); });
  // A closed connection gave back a descriptor.
  if (connections_.size() < before && !accepting_) retry_accept_ms_ = 0;
}

void Collector::write_output(double now) {
  if (phase_ == Phase::done) return;
  if (const std::optional<Problem> problem = output_.write_ready()) {
    say(Severity::fatal, *problem);
    status_ = 1;
    phase_ = Phase::done;
    return;
  }
  if (queue_was_full_ && output_.empty()) {
    report_dropped("the output takes lines again");
    queue_was_full_ = false;
  } else if (drop_report_ms_ && now >= *drop_report_ms_) {
    report_dropped(compiling() ? "the rules are still compiling" : "the output is still behind");
  }
}

void Collector::report_dropped(std::string_view lead) {
  std::string message(lead);
  if (dropped_lines_ > 0) {
    message += "; " + counted(dropped_lines_, "line", "lines") + " (" + byte_count(dropped_bytes_) +
               ") dropped while its queue was full";
  }
  say(Severity::warning, message);
  dropped_lines_ = dropped_bytes_ = 0;
  drop_report_ms_.reset();
}

void Collector::report_unwritten() {
  if (output_.front_written() > 0) {
    say(Severity::warning, "the output ends in a line cut short: " + byte_count(output_.front_written()) + " of its " +
                               byte_count(output_.front_bytes()) + " written, without its line feed");
  }
  const LineTally rest = output_.drop_unstarted();
  if (rest.lines > 0) {
    say(Severity::warning, counted(rest.lines, "line", "lines") + " (" + byte_count(rest.bytes) +
                               ") queued for the output, not written");
  }
  drop_held("stopped");
  if (dropped_lines_ > 0) report_dropped("stopped");
}

/// Ends the reading: every connection closed (its partial line reported,
/// after a stop), the listening socket and its file gone.
void Collector::end_reading(ReadingEnd why) {
  std::size_t cut = 0, cut_bytes = 0;
  for (Connection& c : connections_) {
    if (c.pending.empty()) continue;
    ++cut;
    cut_bytes += c.pending.size();
  }
  if (why == ReadingEnd::stopped && cut > 0) {
    say(Severity::warning, "stopped with " + counted(cut, "connection", "connections") + " still sending: " +
                               byte_count(cut_bytes) + " without a final line feed, not written");
  }
  for (Connection& c : connections_) close_connection(c);
  connections_.clear();
  listening_.file.remove();
  listening_.fd.reset();
  phase_ = Phase::flushing;
}

void Collector::advance(double now) {
  if (phase_ == Phase::serving && counted_out()) {
    end_reading(ReadingEnd::count_reached);
    flush_until_ms_.reset();
  }
  // Out of descriptors the queue is not looked at, so it cannot be seen
  // empty: the drain then runs its full time, accepting as it can.
  if (phase_ == Phase::draining &&
      (counted_out() || now >= drain_until_ms_ || (connections_.empty() && accepting_ && backlog_empty_))) {
    end_reading(counted_out() ? ReadingEnd::count_reached : ReadingEnd::stopped);
    flush_until_ms_ = now + STOP_FLUSH_MS;
  }
  if (phase_ != Phase::flushing) return;
  if (compiling()) {
    // The held lines wait for the compile (nothing is queued meanwhile);
    // a second stop gives them up, said so, and the compile is let finish.
    if (cut_short_) {
      drop_held("stopped before the rules were compiled");
      phase_ = Phase::done;
    }
    return;
  }
  if (output_.empty()) {
    phase_ = Phase::done;
  } else if (flush_until_ms_ && now >= *flush_until_ms_) {
    end_flush(now);
  }
}

/// The flush has run out: the lines not begun are reported and dropped; a
/// line a pipe has taken in part gets its last chance to be finished.
void Collector::end_flush(double now) {
  if (!finish_line_until_ms_) {
    const LineTally dropped = output_.drop_unstarted();
    if (dropped.lines > 0) {
      say(Severity::warning, "stopped with " + counted(dropped.lines, "line", "lines") + " (" +
                                 byte_count(dropped.bytes) + ") that the output did not take within " +
                                 std::to_string(STOP_FLUSH_MS) + " ms; not written");
    }
    if (output_.empty()) {
      phase_ = Phase::done;
      return;
    }
    finish_line_until_ms_ = cut_short_ ? now : now + STOP_FINISH_LINE_MS;
  }
  // The cut line is reported as the loop ends.
  if (now >= *finish_line_until_ms_) phase_ = Phase::done;
}

}  // namespace quorvane_listen
