// The bundled stand-in collector, quorvane-listen, as a user runs it.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/listener.h"
#include "support/process.h"

namespace {

using qvtest::RunResult;
using qvtest::Launch;
using qvtest::RunningProgram;

// Runs the real quorvane-listen program as a child process and checks what a user would see: its
// output, messages, exit status and socket file. The fixture gives a test its own directory,
// builds the command line and waits until the socket accepts. Tests then deliver bytes through a
// held-open client, a one-shot send or the real shim, and collect the result with wait(). Many
// runs end by themselves through --count, so the number of lines sent has to reach that count;
// others are stopped by a signal.
constexpr int READY_MS = 5000;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// the call reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A client that stays connected while the test writes to it piece by piece.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator. The zeroed address and the one byte held back keep the path
    // terminated; a longer path would be cut short.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this method, not the
  // test that called it. The :: is needed because the method's own name hides the system call.
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
  bool connected_ = false;
};

// GoogleTest builds a new fixture object for each test, so no socket or output file carries over
// from one test to the next.
class Listen : public ::testing::Test {
 protected:
  std::string socket_path() const { return dir.file("listen.sock"); }
  std::string output_path() const { return dir.file("events"); }

  Launch launch(std::vector<std::string> extra) const {
    Launch s;
    s.program = qvtest::listen_path();
    // The program name comes first, as argv[0], and the test's own options go after the socket
    // path.
    s.args = {"quorvane-listen", "--socket", socket_path()};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    return s;
  }

  // Starts the listener and waits until it accepts connections.
  std::unique_ptr<RunningProgram> start(std::vector<std::string> extra = {}) {
    auto listener = std::make_unique<RunningProgram>(launch(std::move(extra)));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The listener is returned even when it did not come up in time.
    EXPECT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS)) << "quorvane-listen did not come up";
    return listener;
  }

  // Waits until the output file holds exactly `content`.
  bool output_becomes(const std::string& content) const {
    // Polls every 5 ms, at most 1000 times, and wants the whole file equal. One line too many
    // therefore fails just as a missing one does.
    for (int waited_ms = 0; waited_ms < READY_MS; waited_ms += 5) {
      if (qvtest::read_file(output_path()) == content) return true;
      usleep(5000);
    }
    return false;
  }

  // Runs the shim to its end with QUORVANE_SOCKET naming the fixture's socket, so its exit status
  // and output are complete on return.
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

TEST_F(Listen, WritesEachLineOfEachConnectionWholeAndInOrderOfCompletion) {
  auto listener = start({"--count", "4", "--output", output_path()});
  Client slow(socket_path());
  Client quick(socket_path());
  ASSERT_TRUE(slow.connected() && quick.connected());

  slow.write("{\"slow\":");       // a line in pieces...
  quick.write("[\"quick\"]\n");  // ...is not cut into by another connection
  ASSERT_TRUE(output_becomes("[\"quick\"]\n"));
  slow.write("1}\n[\"second");  // bytes after a line feed begin the next line
  // Waiting here fixes the order: the next lines come over two connections, and the slow one's
  // first line must be written before they are sent.
  ASSERT_TRUE(output_becomes("[\"quick\"]\n{\"slow\":1}\n"));
  slow.write(" line\"]\n");
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"a\"]\n[\"b\"]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Five lines were completed but --count is 4, so "[\"b\"]" is left out although it was sent
  // together with "[\"a\"]".
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"quick\"]\n{\"slow\":1}\n[\"second line\"]\n[\"a\"]\n");
}

TEST_F(Listen, CutDeliveryIsReportedWithItsByteCountAndNotWritten) {
  auto listener = start({"--count", "2", "--output", output_path()});

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"whole\"]\n{\"cut"));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"next\"]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"whole\"]\n[\"next\"]\n");
  // The unfinished piece {"cut is 5 bytes long. It does not use up the count of 2 either, as
  // "[\"next\"]" is still written after it.
  EXPECT_NE(run.err.find("cut delivery: 5 bytes"), std::string::npos) << run.err;
}

TEST_F(Listen, ConnectionWithNothingOnItIsNoCutDelivery) {
  auto listener = start({"--count", "1"});

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), ""));
  // A real line has to follow, as --count 1 ends the run only once a line has come.
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[1]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.out, "[1]\n");
  EXPECT_EQ(run.err.find("cut"), std::string::npos) << run.err;
}

TEST_F(Listen, LineOfManyMegabytesArrivesWhole) {
  auto listener = start({"--count", "1", "--output", output_path()});
  const std::string line = "\"" + std::string(6 * 1024 * 1024, 'm') + "\"\n";

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), line));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of over 6 MB on a
  // mismatch.
  EXPECT_TRUE(qvtest::read_file(output_path()) == line);
}

TEST_F(Listen, CountStopsAfterThatManyLinesAndRemovesTheSocket) {
  auto listener = start({"--count", "2", "--output", output_path()});

  // All three lines go in one send, so the third may already be read when the count is reached; it
  // still must not be written.
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[1]\n[2]\n[3]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "[1]\n[2]\n");
  EXPECT_FALSE(exists(socket_path()));
}

TEST_F(Listen, OutputFileIsAppendedTo) {
  {
    // The temporary stream closes at the end of this statement, so the earlier line is on disk
    // before the listener starts.
    std::ofstream(output_path()) << "[\"earlier\"]\n";
  }
  auto listener = start({"--count", "1", "--output", output_path()});

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"later\"]\n"));

  EXPECT_EQ(listener->wait().exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"earlier\"]\n[\"later\"]\n");
}

TEST_F(Listen, StopSignalsEndItWithStatusZeroAndRemoveTheSocket) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto listener = start();

    listener->send_signal(signal);

    const RunResult run = listener->wait();
    EXPECT_EQ(run.exit_status, 0);
    // Zero here means the process exited by itself instead of being killed by the signal's default
    // action.
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_FALSE(exists(socket_path()));
  }
}

TEST_F(Listen, LeavesAloneASocketThatReplacedItsOwn) {
  auto listener = start();
  ASSERT_EQ(unlink(socket_path().c_str()), 0);
  // The successor binds the same path with a socket of its own, and it is still in scope when the
  // path is checked after the first listener's exit.
  qvtest::TestListener successor(socket_path());

  listener->send_signal(SIGTERM);

  EXPECT_EQ(listener->wait().exit_status, 0);
  EXPECT_TRUE(exists(socket_path()));
}

TEST_F(Listen, OnlyItsUserMayConnect) {
  auto listener = start();

  struct stat st {};
  ASSERT_EQ(lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 077 covers the permission bits of group and others. Linux asks for write permission
  // on the socket file to connect, so clearing them keeps other ordinary users out.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Listen, RefusesThePathOfALiveListener) {
  auto first = start({"--count", "1"});

  const RunResult second = qvtest::run_program(launch({}));

  EXPECT_NE(second.exit_status, 0);
  EXPECT_NE(second.err.find(socket_path()), std::string::npos) << second.err;
  // The first line feed being the last character means exactly one line. Empty text would pass
  // too, since 0 - 1 wraps to npos, so it is the check above that demands a message.
  EXPECT_EQ(second.err.find('\n'), second.err.size() - 1) << "one line: " << second.err;
  // The first one still has its socket and still serves.
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"still here\"]\n"));
  EXPECT_EQ(first->wait().out, "[\"still here\"]\n");
}

TEST_F(Listen, RefusesAPathThatIsNotASocket) {
  {
    std::ofstream(socket_path()) << "precious";
  }

  const RunResult run = qvtest::run_program(launch({}));

  EXPECT_NE(run.exit_status, 0);
  EXPECT_NE(run.err.find("not a socket"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  // The refusal must come before anything touches the path: the user's file keeps its content.
  EXPECT_EQ(qvtest::read_file(socket_path()), "precious");
}

TEST_F(Listen, ReplacesAStaleSocket) {
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Closing a bound socket does not remove its file. What remains is a path nobody listens on,
    // as a killed listener would leave.
    close(fd);
  }
  auto listener = start({"--count", "1"});

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"fresh\"]\n"));

  EXPECT_EQ(listener->wait().out, "[\"fresh\"]\n");
}

TEST_F(Listen, ReceivesWhatTheShimSends) {
  auto listener = start({"--count", "2"});

  for (const char* payload : {"[\"one\"]", "{\"b\":2,\"a\":1}"}) {
    const RunResult shim = run_shim(payload);
    EXPECT_EQ(shim.exit_status, 0);
    EXPECT_EQ(shim.out + shim.err, "");
  }

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  // rfind from position 0 is a prefix test. The array passes unchanged, while the object gains
  // _shim_ts_ms as its first key; the time itself varies, so the match stops before it.
  ASSERT_EQ(run.out.rfind("[\"one\"]\n{\"_shim_ts_ms\":", 0), 0u) << run.out;
  // The payload had b before a, and it comes out with a first.
  EXPECT_NE(run.out.find(",\"a\":1,\"b\":2}\n"), std::string::npos) << run.out;
}

TEST_F(Listen, FindsTheSocketByTheShimsOwnRules) {
  Launch s;
  s.program = qvtest::listen_path();
  s.args = {"quorvane-listen", "--count", "1"};
  // Neither program is told a socket path; they share only this directory, so they meet only if
  // both derive the same quorvane.sock in it.
  s.env = {"XDG_RUNTIME_DIR=" + dir.path()};
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(dir.file("quorvane.sock"), READY_MS));

  Launch shim;
  shim.program = qvtest::hook_path();
  shim.args = {"quorvane-hook"};
  shim.env = s.env;
  shim.stdin_bytes = "[\"found\"]";
  EXPECT_EQ(qvtest::run_program(shim).exit_status, 0);

  const RunResult run = listener.wait();
  EXPECT_EQ(run.out, "[\"found\"]\n");
  EXPECT_NE(run.err.find("listening on " + dir.file("quorvane.sock")), std::string::npos) << run.err;
}

TEST_F(Listen, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"--count"}, {"--count", "0"}, {"--count", "three"}, {"--output="}, {"-x"}};
  for (const std::vector<std::string>& extra : bad) {
    SCOPED_TRACE(extra[0] + (extra.size() > 1 ? " " + extra[1] : ""));
    Launch s;
    s.program = qvtest::listen_path();
    s.args = {"quorvane-listen"};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    // With a usable socket path given, the bad option is the only reason to stop, and the last
    // check shows that no socket was made before the refusal.
    s.env = {"QUORVANE_SOCKET=" + socket_path()};

    const RunResult run = qvtest::run_program(s);

    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.err.find("usage: quorvane-listen"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(socket_path()));
  }
}

TEST_F(Listen, HelpDescribesTheOptions) {
  Launch s;
  s.program = qvtest::listen_path();
  s.args = {"quorvane-listen", "--help"};

  const RunResult run = qvtest::run_program(s);

  // Asking for help is no usage error: the text goes to standard output with status 0, not 2.
  EXPECT_EQ(run.exit_status, 0);
  for (const char* word : {"--socket", "--output", "--count", "cut", "SIGTERM", "stale"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
