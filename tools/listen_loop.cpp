#include "listen_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "event_line_size.h"
#include "line_check.h"
#include "listen_messages.h"

namespace quorvane_listen {
namespace {

// Bytes taken from the kernel at a time, into the one buffer all
// connections share: only a line still waiting for its line feed is kept
// per connection, so an idle connection costs a few dozen bytes.
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// Bytes taken from one connection per turn of the loop, so that one big
// line cannot hold up the others.
constexpr std::size_t READ_TURN_BYTES = 1024 * 1024;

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

/// Lets a long line grow its buffer without doubling past what any line may need.
void append_pending(std::string& pending, std::string_view bytes) {
  const std::size_t needed = pending.size() + bytes.size();
  if (needed > pending.capacity()) {
    pending.reserve(std::min(std::max(needed, 2 * pending.capacity()), quorvane::MAX_EVENT_LINE_BYTES));
  }
  pending.append(bytes);
}

/// Forgets a finished line; a big buffer goes back to the system.
void clear_pending(std::string& pending) {
  if (pending.capacity() > READ_BUFFER_BYTES) {
    std::string().swap(pending);
  } else {
    pending.clear();
  }
}

}  // namespace

// ---- signals ------------------------------------------------------------------

SignalPipe::SignalPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    say(with_error("pipe", errno));
    return;
  }
  reader_.reset(fds[0]);
  writer_.reset(fds[1]);
  signal_pipe_writer = fds[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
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

Collector::Collector(int listen_fd, SignalPipe& signals, EventOutput& output, std::optional<std::uint64_t> count)
    : listen_fd_(listen_fd), signals_(signals), output_(output), remaining_(count), read_buffer_(READ_BUFFER_BYTES) {}

LoopEnd Collector::serve() {
  std::vector<pollfd> fds;
  while (!done()) {
    fds.clear();
    fds.push_back({signals_.fd(), POLLIN, 0});
    fds.push_back({listen_fd_, static_cast<short>(accepting_ ? POLLIN : 0), 0});
    for (const Connection& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), idle_wait_ms(now_ms())) < 0) {
      if (errno == EINTR) continue;
      say(with_error("poll", errno));
      return LoopEnd::failed;
    }
    if (fds[0].revents != 0) {
      bool stop = false;
      for (const int number : signals_.take()) {
        if (number == SIGHUP) {
          output_.reopen();
        } else {
          stop = true;
        }
      }
      if (stop) return LoopEnd::stop_signal;
    }
    const double now = now_ms();
    for (std::size_t i = 0; i < connections_.size() && !done(); ++i) {
      if (fds[i + 2].revents != 0) serve_connection(connections_[i], now);
    }
    close_idle(now);
    close_ended();
    if (!done() && accepting_ && (fds[1].revents & POLLIN)) accept_queued(now);
  }
  return end();
}

LoopEnd Collector::drain() {
  const double deadline = now_ms() + STOP_DRAIN_MS;
  std::vector<pollfd> fds;
  for (;;) {
    const double now = now_ms();
    if (!done()) accept_queued(now);
    if (done() || connections_.empty() || now >= deadline) break;
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Connection& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), static_cast<int>(deadline - now) + 1) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < connections_.size() && !done(); ++i) {
      if (fds[i + 1].revents != 0) serve_connection(connections_[i], now_ms());
    }
    close_ended();
  }
  std::size_t cut = 0, cut_bytes = 0;
  for (const Connection& c : connections_) {
    if (c.pending.empty()) continue;
    ++cut;
    cut_bytes += c.pending.size();
  }
  if (cut > 0 && !done()) {
    say("stopped with " + std::to_string(cut) + (cut == 1 ? " connection" : " connections") + " still sending: " +
        byte_count(cut_bytes) + " without a final line feed, not written");
  }
  connections_.clear();
  return failed_ ? LoopEnd::failed : LoopEnd::stop_signal;
}

void Collector::accept_queued(double now) {
  for (;;) {
    quorvane::UniqueFd fd(accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) {
      connections_.push_back(Connection{std::move(fd), {}, now});
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE) {
      // Stop polling the listener, which stays readable, until a
      // connection has closed; the queued clients wait in the kernel.
      if (!out_of_descriptors_) {
        say("out of file descriptors with " + std::to_string(connections_.size()) +
            " connections open; accepting again once one closes");
      }
      out_of_descriptors_ = true;
      accepting_ = false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (out_of_descriptors_) say("accepting again; " + std::to_string(connections_.size()) + " connections open");
      out_of_descriptors_ = false;
    }
    return;
  }
}

void Collector::serve_connection(Connection& c, double now) {
  bool ended = false;
  for (std::size_t taken = 0; taken < READ_TURN_BYTES && !done();) {
    const ssize_t n = read(c.fd.get(), read_buffer_.data(), read_buffer_.size());
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      c.last_active_ms = now;
      if (!take_bytes(c, std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)))) {
        c.fd.reset();
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  if (!ended || done()) return;
  if (!c.pending.empty()) {
    say("cut delivery: " + byte_count(c.pending.size()) + " without a final line feed, not written");
  }
  c.fd.reset();
}

/// Passes on the lines that `bytes` completes and keeps the rest pending;
/// false when the connection must be closed.
bool Collector::take_bytes(Connection& c, std::string_view bytes) {
  while (!bytes.empty() && !done()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t taken =
        found == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
    const std::size_t line_bytes = c.pending.size() + taken;
    // A line without its line feed may not yet be as long as the longest
    // line with one.
    const std::size_t most_bytes = quorvane::MAX_EVENT_LINE_BYTES - (found == nullptr ? 1 : 0);
    if (line_bytes > most_bytes) {
      say("a line passed " + byte_count(quorvane::MAX_EVENT_LINE_BYTES) + ", the longest the shim writes, after " +
          byte_count(line_bytes) + " without a line feed; connection closed, the line not written");
      return false;
    }
    if (found == nullptr) {
      append_pending(c.pending, bytes);
      return true;
    }
    if (c.pending.empty()) {
      pass_on(bytes.substr(0, taken));
    } else {
      c.pending.append(bytes.substr(0, taken));
      pass_on(c.pending);
      clear_pending(c.pending);
    }
    bytes.remove_prefix(taken);
  }
  return true;
}

/// The one place a whole line goes out: checked, then written.
void Collector::pass_on(std::string_view line) {
  if (!is_event_line(line)) {
    say("dropped a line of " + byte_count(line.size()) + " that is not one JSON text in UTF-8");
    return;
  }
  if (!output_.write_line(line)) {
    failed_ = true;
    return;
  }
  if (remaining_) --*remaining_;
}

void Collector::close_ended() {
  const std::size_t before = connections_.size();
  std::erase_if(connections_, [](const Connection& c) { return !c.fd.valid(); });
  if (connections_.size() < before) accepting_ = true;
}

void Collector::close_idle(double now) {
  std::size_t closed = 0, unfinished_bytes = 0;
  for (Connection& c : connections_) {
    if (!c.fd.valid() || now - c.last_active_ms < IDLE_TIMEOUT_MS) continue;
    ++closed;
    unfinished_bytes += c.pending.size();
    c.fd.reset();
  }
  if (closed == 0) return;
  say("closed " + std::to_string(closed) + (closed == 1 ? " connection" : " connections") + " idle for " +
      std::to_string(IDLE_TIMEOUT_MS / 1000) + " s; " + byte_count(unfinished_bytes) +
      " without a final line feed, not written");
}

/// How long the loop may sleep before the next connection falls idle.
int Collector::idle_wait_ms(double now) const {
  if (connections_.empty()) return -1;
  double oldest = now;
  for (const Connection& c : connections_) oldest = std::min(oldest, c.last_active_ms);
  return std::max(0, static_cast<int>(oldest + IDLE_TIMEOUT_MS - now) + 1);
}

}  // namespace quorvane_listen
