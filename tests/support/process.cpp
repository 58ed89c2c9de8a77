/*
 * Starts programs as child processes, collects their output on a background thread, and adds
 * helpers for temporary directories, file locks and output checks. The RunningProgram constructor
 * prepares all the child needs, forks, and learns through a close-on-exec pipe whether the start
 * worked; then it starts the thread that runs pump. That thread feeds stdin_fd_, drains the output
 * pipes and reaps the child, while mutex_ guards reaped_ and held_stdin_ against the caller's
 * methods. wait sleeps on ended_ until the child is reaped and joins the thread before it copies
 * result_.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace qvtest {
namespace {

// The harness writes to pipes whose reader may be gone; that must be an
// error return here, not the end of the test process. Children get the
// default disposition back before exec.
void ignore_sigpipe_once() {
  // The initializer of a function-local static runs once, even when several threads arrive
  // together, so later calls skip the signal call.
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

struct Pipe {
  int read = -1, write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Both ends are close-on-exec, so the executed program keeps just the copies that exec_child
  // makes with dup2.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  return {fds[0], fds[1]};
}

// Storing -1 makes a repeated close a no-op, and poll skips negative descriptors, so pump can
// leave closed ones in its array.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// What the child reports through the exec-error pipe when it cannot start.
struct StartFailure {
  int stage;  // index into START_STAGES
  int error;
};
// The order must match the literal numbers that exec_child passes to fail_start: a failed execve
// reports 5, and setrlimit reports 6 although it runs earlier.
constexpr const char* START_STAGES[] = {"dup2", "chdir", "setgroups", "setgid", "setuid", "execve", "setrlimit"};

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls may run, since other test threads may hold locks.
struct ChildPlan {
  // The pointers are borrowed from locals and launch_ in the constructor; they stay valid in the
  // child because fork copies the whole address space.
  char* const* argv;
  char* const* envp;
  const char* program;
  int stdin_fd, out_fd, err_fd;  // -1: leave that standard descriptor closed
  int report_fd;
  const char* cwd;  // nullptr: stay
  bool change_user;
  uid_t uid;
  gid_t gid;
  bool limit_address_space;
  rlim_t address_space;
};

[[noreturn]] void fail_start(int report_fd, int stage) {
  // errno is captured before write can overwrite it.
  const StartFailure failure{stage, errno};
  ssize_t ignored = write(report_fd, &failure, sizeof failure);
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
  _exit(127);
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve, so each is reset here. The calls for SIGKILL and
  // SIGSTOP fail, which does no harm as those cannot be changed anyway.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives execve too, so whatever the forking thread had blocked must be
  // unblocked here.
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const int standard[] = {plan.stdin_fd, plan.out_fd, plan.err_fd};
  for (int target = 0; target < 3; ++target) {
    if (standard[target] < 0) {
      close(target);
    } else if (dup2(standard[target], target) < 0) {
      fail_start(plan.report_fd, 0);
    }
  }
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0) fail_start(plan.report_fd, 1);
  if (plan.change_user) {
    // Groups and gid go first: once setuid has given up root, the process may no longer change
    // them.
    if (setgroups(0, nullptr) != 0) fail_start(plan.report_fd, 2);
    if (setgid(plan.gid) != 0) fail_start(plan.report_fd, 3);
    if (setuid(plan.uid) != 0) fail_start(plan.report_fd, 4);
  }
  if (plan.limit_address_space) {
    const rlimit limit{plan.address_space, plan.address_space};
    if (setrlimit(RLIMIT_AS, &limit) != 0) fail_start(plan.report_fd, 6);
  }
  execve(plan.program, plan.argv, plan.envp);
  // execve returns only on failure, so reaching this line means the program did not start.
  fail_start(plan.report_fd, 5);
}

gid_t primary_group_of(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> scratch(16384);
  // A uid without an entry yields 0 with `found` still null, hence both tests. In that case uid
  // 12345 gets gid 12345.
  if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
    return found->pw_gid;
  }
  return static_cast<gid_t>(uid);
}

// The result points into `texts`, which must outlive it and stay unmodified. The closing null
// pointer is the end mark that execve expects of argv and envp.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Appends what `fd` has to `out`; closes it (sets -1) at end of file or error.
void drain(int& fd, std::string& out) {
  char chunk[65536];
  for (;;) {
    // `fd` must be non-blocking: EAGAIN is the way out that leaves it open for the next poll. A
    // return of 0 is end of file and falls through to the close.
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    close_fd(fd);
    return;
  }
}

}  // namespace

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

RunningProgram::RunningProgram(Launch launch) : launch_(std::move(launch)) {
  ignore_sigpipe_once();
  std::vector<std::string> args = launch_.args;
  std::vector<std::string> env = launch_.env;
  const std::vector<char*> argv = pointers_to(args);
  const std::vector<char*> envp = pointers_to(env);

  int child_stdin = -1;
  if (!launch_.close_stdin) {
    // keep_stdin_open puts the writing end in held_stdin_, which feed_stdin uses; otherwise it
    // goes to stdin_fd_ and pump writes stdin_bytes to it.
    if (launch_.keep_stdin_open || launch_.stdin_bytes) {
      const Pipe in = make_pipe();
      child_stdin = in.read;
      // The flag belongs to the open file description, so the copy that dup2 makes in the child
      // has it as well; the writing end is unaffected.
      if (launch_.nonblocking_stdin && fcntl(in.read, F_SETFL, O_NONBLOCK) != 0) {
        ADD_FAILURE() << "fcntl O_NONBLOCK: " << std::strerror(errno);
      }
      (launch_.keep_stdin_open ? held_stdin_ : stdin_fd_) = in.write;
    } else {
      child_stdin = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
  }
  // A descriptor supplied by the test never enters `out`, so the closes after the fork leave it
  // open for the test, and out_fd_ stays -1.
  const bool tests_stdout = launch_.stdout_fd >= 0 && !launch_.close_stdout;
  Pipe out = launch_.close_stdout || tests_stdout ? Pipe{} : make_pipe();
  Pipe err = launch_.close_stderr ? Pipe{} : make_pipe();
  Pipe report = make_pipe();

  // The user lookup in primary_group_of happens here, before the fork, because getpwuid_r may
  // allocate and take locks.
  const ChildPlan plan{argv.data(),
                       envp.data(),
                       launch_.program.c_str(),
                       child_stdin,
                       tests_stdout ? launch_.stdout_fd : out.write,
                       err.write,
                       report.write,
                       launch_.cwd.empty() ? nullptr : launch_.cwd.c_str(),
                       launch_.uid.has_value(),
                       launch_.uid.value_or(0),
                       launch_.uid ? primary_group_of(*launch_.uid) : 0,
                       launch_.address_space_limit.has_value(),
                       static_cast<rlim_t>(launch_.address_space_limit.value_or(0))};

  start_ms_ = now_ms();
  pid_ = fork();
  if (pid_ == 0) exec_child(plan);

  // The parent must drop its copies of the child's ends. While it held a writing end, neither the
  // read of `report` below nor the drains in pump could reach end of file.
  close_fd(child_stdin);
  close_fd(out.write);
  close_fd(err.write);
  close_fd(report.write);
  out_fd_ = out.read;
  err_fd_ = err.read;

  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  } else {
    StartFailure failure{};
    ssize_t n;
    do {
      // A successful execve closes the child's writing end, so this read returns 0; a complete
      // StartFailure means the child gave up before that.
      n = read(report.read, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
      ADD_FAILURE() << "cannot start " << launch_.program << ": " << START_STAGES[failure.stage] << ": "
                    << std::strerror(failure.error);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  close_fd(report.read);

  if (pid_ < 0) {
    close_fd(stdin_fd_);
    close_fd(held_stdin_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    // With reaped_ set and no thread started, wait returns the default result at once and
    // send_signal does nothing.
    reaped_ = true;
    return;
  }
  io_ = std::thread([this] { pump(); });
}

void RunningProgram::pump() {
  for (const int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  std::string_view pending;
  if (stdin_fd_ >= 0) {
    // stdin_fd_ is set only when stdin_bytes has a value, so the dereference holds. The view stays
    // valid because launch_ is not modified after construction.
    pending = *launch_.stdin_bytes;
    fcntl(stdin_fd_, F_SETFL, O_NONBLOCK);
    if (pending.empty()) close_fd(stdin_fd_);
  }
  while (out_fd_ >= 0 || err_fd_ >= 0 || stdin_fd_ >= 0) {
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {stdin_fd_, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) drain(out_fd_, result_.out);
    if (fds[1].revents != 0) drain(err_fd_, result_.err);
    if (fds[2].revents != 0) {
      const ssize_t n = write(stdin_fd_, pending.data(), pending.size());
      // A pipe may take only part of the input: if 65536 of 100000 bytes fit, the remaining 34464
      // wait for the next POLLOUT.
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // A child that stops reading early (the shim's cap) or exits is no error.
      const bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
      if (pending.empty() || failed) close_fd(stdin_fd_);
    }
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(stdin_fd_);

  // Wait without reaping, so that send_signal can never hit a recycled pid.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Reaping and setting reaped_ form one step under the lock, so other methods see either a pid
  // that is still reserved or reaped_ already true.
  std::lock_guard<std::mutex> lock(mutex_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  result_.elapsed_ms = now_ms() - start_ms_;
  if (WIFEXITED(status)) {
    result_.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.term_signal = WTERMSIG(status);
  }
  close_fd(held_stdin_);
  reaped_ = true;
  ended_.notify_all();
}

bool RunningProgram::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return false;
  siginfo_t info{};
  info.si_pid = 0;
  // WNOHANG leaves si_pid at 0 while the child still runs, and WNOWAIT leaves an ended child for
  // pump to reap.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void RunningProgram::send_signal(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reaped_) kill(pid_, signal);
}

void RunningProgram::feed_stdin(std::string_view bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the descriptor out under the lock transfers ownership to this call, so pump will not
    // close it during the write. Writing without the lock lets send_signal and pump proceed while
    // the pipe is full.
    fd = held_stdin_;
    held_stdin_ = -1;
  }
  if (fd < 0) {
    ADD_FAILURE() << "feed_stdin needs keep_stdin_open and may be called once";
    return;
  }
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(fd);
}

RunResult RunningProgram::wait() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The limit counts from the start, not from this call: with a start at 1000, a timeout of
    // 20000 and now at 6000, 15000 ms remain.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double, std::milli>(start_ms_ + launch_.timeout_ms - now_ms());
    if (!ended_.wait_until(lock, deadline, [this] { return reaped_; })) {
      // The lock is held and reaped_ is false, so the pid still belongs to this child. The wait
      // below releases the lock for pump to finish.
      kill(pid_, SIGKILL);
      result_.timed_out = true;
      ADD_FAILURE() << launch_.program << " did not end within " << launch_.timeout_ms << " ms; killed";
      ended_.wait(lock, [this] { return reaped_; });
    }
  }
  if (io_.joinable()) io_.join();
  waited_ = true;
  return result_;
}

RunningProgram::~RunningProgram() {
  if (io_.joinable()) {
    // Killing first lets the join finish soon; a child already reaped gets no signal.
    send_signal(SIGKILL);
    io_.join();
  }
  close_fd(held_stdin_);
}

RunResult run_program(const Launch& launch) { return RunningProgram(launch).wait(); }

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array. On failure
  // path_ stays empty, and the destructor then removes nothing.
  char name[] = "/tmp/qv-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = name;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
  std::string joined = path_;
  joined += '/';
  joined += name;
  return joined;
}

namespace {

// Directories handed out by temp_dir(), removed when the test that asked for them ends.
std::vector<std::unique_ptr<TempDir>>& test_dirs() {
  static std::vector<std::unique_ptr<TempDir>> dirs;
  return dirs;
}

class RemoveTestDirs : public ::testing::EmptyTestEventListener {
  // Clearing the vector destroys each TempDir, whose destructor deletes the directory.
  void OnTestEnd(const ::testing::TestInfo&) override { test_dirs().clear(); }
};

}  // namespace

std::string temp_dir() {
  // The listener is added on the first call only; googletest takes ownership of the object.
  static const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RemoveTestDirs);
    return true;
  }();
  (void)listening;
  test_dirs().push_back(std::make_unique<TempDir>());
  return test_dirs().back()->path();
}

ExclusiveLock::ExclusiveLock(const std::string& lock_file) {
  fd_ = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    ADD_FAILURE() << lock_file << ": " << std::strerror(errno);
    return;
  }
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

ExclusiveLock::~ExclusiveLock() {
  // Closing the descriptor releases the flock; the lock file itself stays for the next user.
  if (fd_ >= 0) close(fd_);
}

std::string hook_path() { return QUORVANE_HOOK_PATH; }
std::string listen_path() { return QUORVANE_LISTEN_PATH; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool others_can_execute(const std::string& program) {
  struct stat st {};
  if (stat(program.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  // Walks up through the parents: for /opt/x/prog it checks /opt/x, then /opt, and stops when the
  // string is empty. One directory without the execute bit for others makes the program
  // unreachable for them.
  for (std::string dir = program; dir.rfind('/') != std::string::npos && dir != "/";) {
    dir.erase(dir.rfind('/'));
    if (dir.empty()) break;
    if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// Only the first occurrence is handled, and a line without the key or without digits after it
// comes back unchanged. With bounds 100 and 200, a value of 150 passes both checks and becomes T.
std::string mask_timestamp(std::string line, std::uint64_t before, std::uint64_t after) {
  const std::string key = "\"_shim_ts_ms\":";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return line;
  const std::size_t digits = at + key.size();
  std::size_t end = digits;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == digits) return line;
  const std::uint64_t stamp = std::stoull(line.substr(digits, end - digits));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  return line.replace(digits, end - digits, "T");
}

}  // namespace qvtest
