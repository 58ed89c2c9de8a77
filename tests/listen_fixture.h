#pragma once

// What the tests of quorvane-listen share: a client that writes piece by
// piece, a FIFO for its output that the test reads (or does not), and a
// fixture that starts the real listener on a private socket.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/test_listener.h"
#include "support/sanitizer.h"
#include "support/process.h"

namespace listen_test {

using qvtest::RunResult;
using qvtest::Launch;
using qvtest::RunningProgram;

constexpr int READY_MS = 5000;

#if defined(QV_UNDER_ASAN)
constexpr long MEMORY_SLACK = 4;  // redzones and the quarantine of freed blocks
constexpr bool UNDER_ASAN = true;
#else
constexpr long MEMORY_SLACK = 1;
constexpr bool UNDER_ASAN = false;
#endif

inline std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A figure in KiB from /proc/<pid>/status ("VmRSS", "VmHWM"), or -1.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

inline void raise_own_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A client that stays connected while the test writes to it piece by piece.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  /// Writes as much of `bytes` as the peer takes; false once it has gone.
  bool try_write(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  /// Whether the peer closes the connection within `timeout_ms`.
  bool closed_by_peer(int timeout_ms) {
    pollfd in{fd_, POLLIN, 0};
    char byte;
    return poll(&in, 1, timeout_ms) == 1 && recv(fd_, &byte, 1, 0) <= 0;
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
  bool connected_ = false;
};

/// A FIFO made at `path` whose reading end the test holds open, non-blocking,
/// while this lives: a listener with it as standard output or error opens
/// it without waiting for a reader, and the test reads what comes, or
/// pauses, or goes away. reader() is -1 when it could not be made, which is
/// a test failure.
class OutputFifo {
 public:
  explicit OutputFifo(std::string path) : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
      return;
    }
    reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0) ADD_FAILURE() << "open " << path_ << ": " << std::strerror(errno);
  }
  ~OutputFifo() { close_reader(); }
  OutputFifo(const OutputFifo&) = delete;
  OutputFifo& operator=(const OutputFifo&) = delete;

  const std::string& path() const { return path_; }
  int reader() const { return reader_; }
  /// The reader goes away, as a pager that is killed.
  void close_reader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }

 private:
  std::string path_;
  int reader_ = -1;
};

class Listen : public ::testing::Test {
 protected:
  std::string socket_path() const { return dir.file("listen.sock"); }
  std::string output_path() const { return dir.file("events"); }

  Launch launch(std::vector<std::string> extra) const {
    Launch s;
    s.program = qvtest::listen_path();
    s.args = {"quorvane-listen", "--socket", socket_path()};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    return s;
  }

  // Starts the listener and waits until it accepts connections.
  std::unique_ptr<RunningProgram> start(std::vector<std::string> extra = {}) {
    auto listener = std::make_unique<RunningProgram>(launch(std::move(extra)));
    EXPECT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS)) << "quorvane-listen did not come up";
    return listener;
  }

  // Waits until the output file holds exactly `content`.
  bool output_becomes(const std::string& content) const {
    for (int waited_ms = 0; waited_ms < READY_MS; waited_ms += 5) {
      if (qvtest::read_file(output_path()) == content) return true;
      usleep(5000);
    }
    return false;
  }

  // The listener started by /bin/sh after `set_up` (redirections of
  // descriptors, limits), so that it starts in surroundings the harness
  // does not make.
  Launch launch_after_shell(const std::string& set_up, std::vector<std::string> extra) const {
    Launch s = launch(std::move(extra));
    s.args.insert(s.args.begin(), {"sh", "-c", set_up + " exec \"$0\" \"$@\""});
    s.args[3] = s.program;
    s.program = "/bin/sh";
    return s;
  }

  /// The listener with standard output the FIFO at `fifo` (an OutputFifo's path).
  Launch launch_into_fifo(const std::string& fifo, std::vector<std::string> extra = {}) const {
    return launch_after_shell("exec >" + fifo + ";", std::move(extra));
  }

  /// Lines of the output file so far.
  std::size_t output_lines() const { return count_of(qvtest::read_file(output_path()), "\n"); }

  RunResult run_shim(const std::string& payload) const {
    Launch s;
    s.program = qvtest::hook_path();
    s.args = {"quorvane-hook"};
    s.env = {"QUORVANE_SOCKET=" + socket_path()};
    s.stdin_bytes = payload;
    return qvtest::run_program(s);
  }

  qvtest::TempDir dir;
};

}  // namespace listen_test
