#pragma once

// Runs the built programs as real processes for the process-level tests.
//
// Every child starts from a clean slate: exactly the environment the test
// gives, every signal at its default disposition and unblocked (the test
// process itself ignores SIGPIPE, which a child would otherwise inherit),
// and no descriptor of the test process beyond 0, 1 and 2.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvtest {

/// How a finished run ended and what it printed.
struct RunResult {
  int exit_status = -1;  ///< -1 if killed by a signal
  int term_signal = 0;   ///< the signal that ended it, else 0
  std::string out, err;  ///< everything written to standard output and error
  double elapsed_ms = 0; ///< from just before the start to the end of the process
  bool timed_out = false;///< killed by the harness after Launch::timeout_ms (the test has failed)
};

/// What to run and in which surroundings.
struct Launch {
  std::string program;            ///< path of the executable
  std::vector<std::string> args;  ///< argv[0] first; raw bytes, need not be UTF-8
  std::vector<std::string> env;   ///< exactly "NAME=value" entries; nothing is inherited
  /// Written to standard input, which is then closed; nullopt = stdin is /dev/null.
  std::optional<std::string> stdin_bytes;
  bool close_stdin = false;       ///< start with descriptor 0 closed (wins over the others)
  bool close_stdout = false;      ///< start with descriptor 1 closed; RunResult::out stays empty
  bool close_stderr = false;      ///< start with descriptor 2 closed; RunResult::err stays empty
  /// Standard output is this descriptor of the test's (a pipe or socket it
  /// made and reads itself, with the flags it set), not the harness's pipe;
  /// RunResult::out stays empty. -1: the harness's pipe. close_stdout wins.
  int stdout_fd = -1;
  /// A pipe whose writer stays open until the run ends (or until
  /// RunningProgram::feed_stdin); wins over stdin_bytes.
  bool keep_stdin_open = false;
  /// The reading end of a stdin pipe (stdin_bytes or keep_stdin_open) is
  /// O_NONBLOCK, as some hosts hand it over.
  bool nonblocking_stdin = false;
  std::string cwd;                ///< working directory; empty = the test's own
  std::optional<uid_t> uid;       ///< run as this user (needs root; tests skip otherwise)
  int timeout_ms = 20'000;        ///< killed with SIGKILL after this long, and the test fails
  /// RLIMIT_AS (bytes of address space) set in the child before exec; nullopt = inherited.
  std::optional<std::uint64_t> address_space_limit;
};

/// A program started in the background; its output is collected while it runs.
///
/// The destructor kills a program that is still running and reaps it, so a
/// failing test leaves nothing behind.
class RunningProgram {
 public:
  /// Starts the program; a start that fails (no such file, bad uid) is a test failure.
  explicit RunningProgram(Launch launch);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  /// Whether the process has not ended yet.
  bool running();
  /// Sends `signal` unless the process has already ended.
  void send_signal(int signal);
  /// With keep_stdin_open: writes `bytes` to standard input, then closes it.
  void feed_stdin(std::string_view bytes);
  /// Waits for the end (at most until timeout_ms after the start, then
  /// kills it and records a failure) and returns the result. Call once.
  RunResult wait();

 private:
  void pump();  // runs on io_: feeds stdin, drains stdout and stderr, reaps

  Launch launch_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // writer of the child's stdin pipe, if the harness feeds it
  int held_stdin_ = -1; // writer held open for keep_stdin_open
  int out_fd_ = -1, err_fd_ = -1;
  double start_ms_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool reaped_ = false;
  bool waited_ = false;
  RunResult result_;
  std::thread io_;
};

/// Runs a program to its end: RunningProgram(launch).wait().
RunResult run_program(const Launch& launch);

/// A fresh private directory under /tmp (short path, so that socket paths
/// in it stay well below the 108-byte limit), removed with all it holds
/// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

/// A TempDir that lives until the end of the current test; returns its path.
std::string temp_dir();

/// Holds an exclusive flock on `lock_file` for its lifetime: serialises the
/// tests that must use one global path (the /tmp fallback socket) across
/// the test processes that ctest runs in parallel.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& lock_file);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  int fd_ = -1;
};

/// The lock file for tests that use the per-user fallback socket in /tmp.
inline constexpr const char* FALLBACK_SOCKET_LOCK = "/tmp/quorvane-tests-fallback.lock";

/// The built shim and listener.
std::string hook_path();
std::string listen_path();

/// Whether a user other than root can reach and run `program`: tests that
/// run it as another user skip themselves otherwise (a 0700 checkout).
bool others_can_execute(const std::string& program);

/// `line` with the number after "_shim_ts_ms": replaced by T, after checking
/// that it lies from `before` to `after` (milliseconds since the epoch).
std::string mask_timestamp(std::string line, std::uint64_t before, std::uint64_t after);

/// The whole content of a file ("" if it cannot be read).
std::string read_file(const std::string& path);

/// Milliseconds on the monotonic clock.
double now_ms();

}  // namespace qvtest
