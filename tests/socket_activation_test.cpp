// A listening socket handed over by a service manager: the environment
// rules on their own, then the built listener started by
// systemd-socket-activate, which binds the socket and starts the listener
// only once the first connection is waiting.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "listening_socket.h"
#include "support/fake_env.h"
#include "support/process.h"
#include "support/test_listener.h"

namespace {

using quorvane_listen::Activation;

using qvtest::FakeEnv;

// The hand-over's two variables as a case sets them; nullptr leaves one unset.
void set_hand_over(const char* listen_pid, const char* listen_fds) {
  std::map<std::string, std::string> values;
  if (listen_pid != nullptr) values["LISTEN_PID"] = listen_pid;
  if (listen_fds != nullptr) values["LISTEN_FDS"] = listen_fds;
  FakeEnv::reset(std::move(values));
}

constexpr pid_t SELF = 4242;

struct EnvCase {
  const char* name;
  const char* listen_pid;
  const char* listen_fds;
  Activation::Outcome outcome;
  const char* error_part;  // a phrase the refusal must hold
};

void PrintTo(const EnvCase& c, std::ostream* out) { *out << c.name; }

class ActivationEnvironment : public ::testing::TestWithParam<EnvCase> {};

// Only cases that never reach descriptor 3: what the test process holds there is its own.
TEST_P(ActivationEnvironment, UsesOnlyAHandOverMeantForThisProcess) {
  const EnvCase& c = GetParam();
  set_hand_over(c.listen_pid, c.listen_fds);
  const Activation result = quorvane_listen::take_activated_socket(FakeEnv::lookup, SELF);
  FakeEnv::reset();

  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.fd, -1);
  EXPECT_NE(result.problem.text().find(c.error_part), std::string::npos) << result.problem.text();
}

using Outcome = Activation::Outcome;

INSTANTIATE_TEST_SUITE_P(
    Table, ActivationEnvironment,
    ::testing::Values(EnvCase{"NeitherSet", nullptr, nullptr, Outcome::none, ""},
                      EnvCase{"OtherProcess", "4241", "1", Outcome::refused, "not this process (4242)"},
                      EnvCase{"PidWithoutFds", "4242", nullptr, Outcome::refused, "LISTEN_PID is set without"},
                      EnvCase{"FdsWithoutPid", nullptr, "1", Outcome::refused, "LISTEN_FDS is set without"},
                      EnvCase{"PidNotANumber", "42x", "1", Outcome::refused, "not a process id"},
                      EnvCase{"PidWithSign", "+4242", "1", Outcome::refused, "not a process id"},
                      EnvCase{"NoSocket", "4242", "0", Outcome::refused, "exactly one socket"},
                      EnvCase{"TwoSockets", "4242", "2", Outcome::refused, "exactly one socket"},
                      EnvCase{"FdsNotANumber", "4242", "one", Outcome::refused, "not a number"},
                      EnvCase{"FdsWithLeadingZero", "4242", "01", Outcome::refused, "not a number"}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

// ---- the built listener under systemd-socket-activate ---------------------------

constexpr const char* SOCKET_ACTIVATE = "/usr/bin/systemd-socket-activate";
constexpr int DELIVERY_MS = 5000;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool wait_for_file(const std::string& path) {
  for (int waited_ms = 0; waited_ms < DELIVERY_MS; waited_ms += 5) {
    if (exists(path)) return true;
    usleep(5000);
  }
  return false;
}

class HandedOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(SOCKET_ACTIVATE, X_OK) != 0) GTEST_SKIP() << SOCKET_ACTIVATE << " is not installed (package systemd)";
  }

  qvtest::Launch activate(std::vector<std::string> options, std::vector<std::string> command) const {
    qvtest::Launch launch;
    launch.program = SOCKET_ACTIVATE;
    launch.args = {"systemd-socket-activate"};
    launch.args.insert(launch.args.end(), options.begin(), options.end());
    launch.args.insert(launch.args.end(), command.begin(), command.end());
    return launch;
  }

  qvtest::RunResult run_shim(const std::string& payload) const {
    qvtest::Launch launch;
    launch.program = qvtest::hook_path();
    launch.args = {"quorvane-hook"};
    launch.env = {"QUORVANE_SOCKET=" + socket};
    launch.stdin_bytes = payload;
    return qvtest::run_program(launch);
  }

  qvtest::TempDir dir;
  const std::string socket = dir.file("handed.sock");
  const std::string output = dir.file("events");
};

TEST_F(HandedOverSocket, DeliversWhatWasQueuedBeforeTheListenerRan) {
  // The shell waits before it becomes the listener (exec keeps the process
  // id the hand-over names), so every shim below connects, writes and ends
  // while nothing accepts yet: only the kernel's queue holds their lines.
  constexpr int SHIMS = 20;
  const std::string listen_command = "sleep 1; exec " + qvtest::listen_path() + " --output " + output +
                                     " --count " + std::to_string(SHIMS);
  qvtest::RunningProgram activator(activate({"--listen", socket}, {"/bin/sh", "-c", listen_command}));
  ASSERT_TRUE(wait_for_file(socket)) << "systemd-socket-activate made no socket";

  std::multiset<std::string> expected;
  for (int i = 0; i < SHIMS; ++i) {
    const std::string payload = "[\"queued\"," + std::to_string(i) + "]";
    expected.insert(payload + "\n");
    const qvtest::RunResult shim = run_shim(payload);
    EXPECT_EQ(shim.exit_status, 0);
    EXPECT_EQ(shim.err, "");
  }

  const qvtest::RunResult listener = activator.wait();
  EXPECT_EQ(listener.exit_status, 0) << listener.err;
  EXPECT_NE(listener.err.find("quorvane-listen: info: listening on " + socket), std::string::npos) << listener.err;
  std::multiset<std::string> lines;
  const std::string received = qvtest::read_file(output);
  for (std::size_t start = 0; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    lines.insert(received.substr(start, end + 1 - start));
    start = end + 1;
  }
  EXPECT_TRUE(lines == expected) << received;
  // The socket belongs to whoever handed it over; a listener that removed
  // it would leave the next start with nothing to connect to.
  EXPECT_TRUE(exists(socket)) << "the listener removed a socket it did not make";
}

// ---- a redacting listener started by its first connection ------------------------
//
// With a team's rules, the first pass of the redaction takes a few hundred
// milliseconds to compile (the built-in rules alone come compiled with the
// listener). A shim's line larger than its socket's buffer waits on the
// listener's reading meanwhile, and the shim's watchdog cuts it at 200 ms:
// the listener must read from its start, hold what it reads until it can
// redact it, and never write it unredacted.

// Built at run time, so that no whole token sits in the source.
const std::string GITHUB_TOKEN = std::string("ghp_") + "Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVb";
// A 1 MB event: far more than a socket's buffer, within what the shim takes.
constexpr std::size_t LARGE_PADDING = 1'000'000;
constexpr int STARTING_SHIMS = 3;  // the large one first, then small ones

std::string secret_event(int n, std::size_t padding) {
  return R"({"command":"GITHUB_TOKEN=)" + GITHUB_TOKEN + R"( gh release create v1","n":)" + std::to_string(n) +
         R"(,"padding":")" + std::string(padding, 'x') + R"("})";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class RedactingHandOver : public HandedOverSocket {
 protected:
  /// Sends the starting shims: the first connection starts the listener,
  /// and the large line returns only once the listener has read it.
  void send_starting_shims() {
    for (int n = 0; n < STARTING_SHIMS; ++n) {
      const qvtest::RunResult shim = run_shim(secret_event(n, n == 0 ? LARGE_PADDING : 16));
      EXPECT_EQ(shim.exit_status, 0);
      EXPECT_EQ(shim.err, "");
    }
  }

  /// The output's lines are the starting shims' events whole, in order, redacted.
  void expect_starting_events_redacted(const std::string& received) const {
    EXPECT_EQ(received.find(GITHUB_TOKEN), std::string::npos) << "a secret was written unredacted";
    const std::vector<std::string> lines = lines_of(received);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(STARTING_SHIMS)) << received.substr(0, 2000);
    for (int n = 0; n < STARTING_SHIMS; ++n) {
      SCOPED_TRACE("event " + std::to_string(n));
      const std::string& line = lines[static_cast<std::size_t>(n)];
      EXPECT_NE(line.find(R"("command":"GITHUB_TOKEN=[REDACTED:github-token] gh release create v1")"), std::string::npos)
          << line.substr(0, 300);
      EXPECT_NE(line.find(R"("_redacted":["github-token"])"), std::string::npos) << line.substr(0, 300);
      EXPECT_NE(line.find(R"("n":)" + std::to_string(n) + ","), std::string::npos) << "out of order";
      EXPECT_NE(line.find(R"("padding":")" + std::string(n == 0 ? LARGE_PADDING : 16, 'x') + "\""), std::string::npos)
          << "not whole";
    }
  }

  /// A team's rules file: with it the rules are compiled as the listener starts.
  std::string team_rules() const {
    const std::string path = dir.file("team.toml");
    std::ofstream(path) << "[[rules]]\nid = \"acme-token\"\nregex = 'acme_[0-9a-f]{16}'\nkeywords = [\"acme_\"]\n";
    return path;
  }

  qvtest::Launch activate_redacting(std::vector<std::string> extra) const {
    std::vector<std::string> command = {qvtest::listen_path(), "--redact", "--output", output};
    command.insert(command.end(), extra.begin(), extra.end());
    qvtest::Launch launch = activate({"--listen", socket}, command);
    launch.timeout_ms = 10'000;
    return launch;
  }
};

TEST_F(RedactingHandOver, ALargeEventSentAsTheListenerStartsArrivesWholeAndRedacted) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;  // options besides --redact
  };
  const Case cases[] = {
      {"the built-in rules, compiled with the listener", {}},
      {"a team's rules too, compiled as it starts", {"--redact-rules", team_rules()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(socket.c_str());
    unlink(output.c_str());
    std::vector<std::string> extra = c.rules;
    extra.insert(extra.end(), {"--count", std::to_string(STARTING_SHIMS)});
    qvtest::RunningProgram activator(activate_redacting(extra));
    ASSERT_TRUE(wait_for_file(socket)) << "systemd-socket-activate made no socket";
    send_starting_shims();
    const qvtest::RunResult listener = activator.wait();
    EXPECT_EQ(listener.exit_status, 0) << listener.err;
    EXPECT_EQ(listener.err.find("not written"), std::string::npos) << listener.err;
    expect_starting_events_redacted(qvtest::read_file(output));
  }
}

TEST_F(RedactingHandOver, AStopWhileTheRulesCompileAccountsForEveryLineItHolds) {
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent at once, while the rules compile
    bool written;              // the held lines are written redacted, else dropped and counted
  };
  // Two different signals: a second of the same kind could merge with the first.
  const Case cases[] = {
      {"one stop waits for the compile", {SIGTERM}, true},
      {"a second stop gives the held lines up", {SIGTERM, SIGINT}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(socket.c_str());
    unlink(output.c_str());
    qvtest::RunningProgram activator(activate_redacting({"--redact-rules", team_rules()}));
    ASSERT_TRUE(wait_for_file(socket)) << "systemd-socket-activate made no socket";
    send_starting_shims();
    for (const int signal : c.signals) activator.send_signal(signal);
    const qvtest::RunResult listener = activator.wait();
    EXPECT_EQ(listener.exit_status, 0) << listener.err;
    const std::string received = qvtest::read_file(output);
    if (c.written) {
      EXPECT_EQ(listener.err.find("not written"), std::string::npos) << listener.err;
      expect_starting_events_redacted(received);
    } else {
      EXPECT_EQ(received, "") << "a line held for the redaction was written";
      EXPECT_NE(listener.err.find("stopped before the rules were compiled: " + std::to_string(STARTING_SHIMS) +
                                  " lines ("),
                std::string::npos)
          << listener.err;
      EXPECT_NE(listener.err.find(") held for the redaction, not written"), std::string::npos) << listener.err;
    }
  }
}

/// Wakes a datagram hand-over: systemd-socket-activate starts its command
/// on the first datagram, as it does on the first connection for a stream.
bool send_datagram(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool sent = sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 1;
  close(fd);
  return sent;
}

struct BadHandOver {
  const char* name;
  std::vector<std::string> extra_options;  // besides --listen <socket>
  bool through_forking_shell;              // the listener runs as a child of the process the hand-over names
  const char* message;
};

TEST_F(HandedOverSocket, ABadHandOverIsRefusedWithExitStatusOne) {
  const BadHandOver cases[] = {
      {"two sockets", {"--listen", "second.sock"}, false, "LISTEN_FDS is 2"},
      {"a datagram socket", {"--datagram"}, false, "not a stream socket (a datagram socket)"},
      {"a shell that does not exec", {}, true, "a wrapper must exec quorvane-listen"},
  };
  for (const BadHandOver& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(socket.c_str());
    std::vector<std::string> options = {"--listen", socket};
    for (const std::string& option : c.extra_options) options.push_back(option == "second.sock" ? dir.file(option) : option);
    const bool datagram = !c.extra_options.empty() && c.extra_options[0] == "--datagram";
    std::vector<std::string> command = {qvtest::listen_path()};
    // The trailing command keeps the shell from exec'ing the listener.
    if (c.through_forking_shell) command = {"/bin/sh", "-c", qvtest::listen_path() + "; exit $?"};
    qvtest::RunningProgram activator(activate(options, command));
    ASSERT_TRUE(wait_for_file(socket));

    EXPECT_TRUE(datagram ? send_datagram(socket) : qvtest::send_bytes(socket, ""));

    const qvtest::RunResult listener = activator.wait();
    EXPECT_EQ(listener.exit_status, 1);
    EXPECT_NE(listener.err.find("quorvane-listen: fatal: unable to use the socket handed over: "), std::string::npos)
        << listener.err;
    EXPECT_NE(listener.err.find(c.message), std::string::npos) << listener.err;
    EXPECT_EQ(listener.err.find("listening on"), std::string::npos) << listener.err;
    unlink(dir.file("second.sock").c_str());
  }
}

}  // namespace
