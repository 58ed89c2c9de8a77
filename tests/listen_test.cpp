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

#include "event_line_size.h"
#include "listen_fixture.h"
#include "support/process.h"
#include "support/test_listener.h"

namespace {

using listen_test::Client;
using listen_test::exists;
using listen_test::Listen;
using listen_test::READY_MS;
using qvtest::Launch;
using qvtest::RunningProgram;
using qvtest::RunResult;

// Four lines over three connections. The test waits for the output between writes, which fixes the
// order in which lines are completed; without those waits the order could vary from run to run.
TEST_F(Listen, WritesEachLineOfEachConnectionWholeAndInOrderOfCompletion) {
  auto listener = start({"--count", "4", "--output", output_path()});
  Client slow(socket_path());
  Client quick(socket_path());
  // Both connections are open before either one writes, so the listener has to serve them side by
  // side.
  ASSERT_TRUE(slow.connected() && quick.connected());

  slow.write("{\"slow\":");       // a line in pieces...
  quick.write("[\"quick\"]\n");  // ...is not cut into by another connection
  ASSERT_TRUE(output_becomes("[\"quick\"]\n"));
  slow.write("1}\n[\"second");  // bytes after a line feed begin the next line
  ASSERT_TRUE(output_becomes("[\"quick\"]\n{\"slow\":1}\n"));
  slow.write(" line\"]\n");
  // The first of these two lines is the fourth written and reaches the count, so the second must
  // not appear in the output.
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"a\"]\n[\"b\"]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"quick\"]\n{\"slow\":1}\n[\"second line\"]\n[\"a\"]\n");
}

// The line that was complete before the cut is kept and counts, while the cut piece does not: the
// second line counted is the one from the next connection.
TEST_F(Listen, CutDeliveryIsReportedWithItsByteCountAndNotWritten) {
  auto listener = start({"--count", "2", "--output", output_path()});

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"whole\"]\n{\"cut"));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"next\"]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"whole\"]\n[\"next\"]\n");
  // The piece without a line feed is an opening brace, a quote and the three letters of cut, 5
  // bytes in all.
  EXPECT_NE(run.err.find("cut delivery: 5 bytes"), std::string::npos) << run.err;
}

TEST_F(Listen, ConnectionWithNothingOnItIsNoCutDelivery) {
  auto listener = start({"--count", "1"});

  // This connection brings no bytes at all, so no line was begun that could have been cut.
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), ""));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[1]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.out, "[1]\n");
  EXPECT_EQ(run.err.find("cut"), std::string::npos) << run.err;
}

TEST_F(Listen, LongestLineTheShimCanWriteArrivesWholeAndOneByteMoreIsRefused) {
  auto listener = start({"--count", "1", "--output", output_path()});
  // Two quotes and the line feed take 3 bytes, so the result is exactly the asked size. The limit
  // thus includes the line feed.
  const auto line_of = [](std::size_t bytes) { return "\"" + std::string(bytes - 3, 'm') + "\"\n"; };
  const std::string longest = line_of(quorvane::MAX_EVENT_LINE_BYTES);

  (void)qvtest::send_bytes(socket_path(), line_of(quorvane::MAX_EVENT_LINE_BYTES + 1));
  // The refused line before this one must neither use up the count of 1 nor stop the listener. The
  // result of that earlier send is ignored, since the listener may hang up before it has taken
  // every byte.
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), longest));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  // A plain comparison, because EXPECT_EQ would print both of these very long strings on a
  // failure.
  EXPECT_TRUE(qvtest::read_file(output_path()) == longest);
  EXPECT_NE(run.err.find("a line passed " + std::to_string(quorvane::MAX_EVENT_LINE_BYTES) + " bytes"),
            std::string::npos)
      << run.err;
}

TEST_F(Listen, CountStopsAfterThatManyLinesAndRemovesTheSocket) {
  auto listener = start({"--count", "2", "--output", output_path()});

  // All three lines go out in one send, so the listener has to stop at the count even when further
  // complete lines came with it.
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[1]\n[2]\n[3]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "[1]\n[2]\n");
  EXPECT_FALSE(exists(socket_path()));
}

TEST_F(Listen, OutputFileIsAppendedTo) {
  {
    // The temporary stream closes at the end of the statement, so the earlier line is in the file
    // before the listener opens it.
    std::ofstream(output_path()) << "[\"earlier\"]\n";
  }
  auto listener = start({"--count", "1", "--output", output_path()});

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"later\"]\n"));

  EXPECT_EQ(listener->wait().exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"earlier\"]\n[\"later\"]\n");
}

TEST_F(Listen, StopSignalsEndItWithStatusZeroAndRemoveTheSocket) {
  // Both passes use the same socket path, so the second also starts where the first listener has
  // just cleaned up.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto listener = start();

    listener->send_signal(signal);

    const RunResult run = listener->wait();
    EXPECT_EQ(run.exit_status, 0);
    // Zero means that the process ended by exiting; one killed by the default action of the signal
    // would show its number here.
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_FALSE(exists(socket_path()));
  }
}

TEST_F(Listen, LeavesAloneASocketThatReplacedItsOwn) {
  auto listener = start();
  // Unlinking takes away only the name: the listener still holds its open socket, while the
  // successor binds a new one at the same path. On its way out the listener must therefore not
  // remove whatever it finds there.
  ASSERT_EQ(unlink(socket_path().c_str()), 0);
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
  // The mask 077 covers the bits for group and others. On Linux, connecting to a socket file needs
  // write permission on it.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Listen, RefusesThePathOfALiveListener) {
  auto first = start({"--count", "1"});

  const RunResult second = qvtest::run_program(launch({}));

  EXPECT_EQ(second.exit_status, 1);
  EXPECT_NE(second.err.find(socket_path()), std::string::npos) << second.err;
  // The first line feed is also the last character, so the message is a single line.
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

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("not a socket"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  // The refusal must leave the file's content as it was, since replacing a stale socket involves
  // removing what is at the path.
  EXPECT_EQ(qvtest::read_file(socket_path()), "precious");
}

TEST_F(Listen, PathTooLongForASocketAddressExitsOne) {
  Launch s = launch({});
  // The third argument holds the socket path. On Linux sun_path has 108 bytes, and the closing
  // zero leaves 107, which the 200 letters exceed whatever the directory is.
  s.args[2] = dir.path() + "/" + std::string(200, 'p');

  const RunResult run = qvtest::run_program(s);

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("is too long (" + std::to_string(s.args[2].size()) + " bytes; at most 107)"),
            std::string::npos)
      << run.err;
}

TEST_F(Listen, OutputThatCannotBeWrittenExitsOne) {
  // Every write to /dev/full fails with ENOSPC. The shell redirects its own standard output there,
  // and the listener, given no --output, writes to it. The program is started here without
  // start(), so the test waits for the socket itself.
  RunningProgram listener(launch_after_shell("exec >/dev/full;", {}));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"lost\"]\n"));

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("fatal: unable to write the output: No space left on device"), std::string::npos) << run.err;
  EXPECT_FALSE(exists(socket_path()));
}

TEST_F(Listen, ReplacesAStaleSocket) {
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no closing zero. The address starts out zeroed and the last byte is never written,
    // so the path stays terminated.
    socket_path().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Closing a bound socket leaves its file behind, which makes a path with nobody listening on
    // it.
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
    // Joining both streams checks in one step that the shim printed nothing on either.
    EXPECT_EQ(shim.out + shim.err, "");
  }

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  // rfind from position 0 can match only at the start, so this is a prefix test. The array arrives
  // unchanged, while the object gets a time stamp as its first member.
  ASSERT_EQ(run.out.rfind("[\"one\"]\n{\"_shim_ts_ms\":", 0), 0u) << run.out;
  // The members were sent as b, a and arrive as a, b.
  EXPECT_NE(run.out.find(",\"a\":1,\"b\":2}\n"), std::string::npos) << run.out;
}

TEST_F(Listen, FindsTheSocketByTheShimsOwnRules) {
  Launch s;
  s.program = qvtest::listen_path();
  s.args = {"quorvane-listen", "--count", "1"};
  // Neither program is told a socket path: both get only this directory and must each arrive at
  // quorvane.sock inside it.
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
  // Wrapped to 64 bits, 2^64 + 1 and 2^65 + 1 would both become 1, a valid count, and 2^64 would
  // become 0. A leading zero or a sign is refused as well.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"--count"}, {"--count", "0"}, {"--count", "three"}, {"--output="}, {"-x"},
      // Past 64 bits a count must not wrap round: 2^64 + 1 is no 1.
      {"--count", "18446744073709551617"}, {"--count", "18446744073709551616"}, {"--count", "36893488147419103233"},
      {"--count", "-1"}, {"--count", "01"}};
  for (const std::vector<std::string>& extra : bad) {
    SCOPED_TRACE(extra[0] + (extra.size() > 1 ? " " + extra[1] : ""));
    Launch s;
    s.program = qvtest::listen_path();
    s.args = {"quorvane-listen"};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    // The socket path is a usable one, so its absence afterwards shows that the options were
    // refused before a socket was made.
    s.env = {"QUORVANE_SOCKET=" + socket_path()};
    s.timeout_ms = 5000;  // one that took the option would serve on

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

  EXPECT_EQ(run.exit_status, 0);
  // Only key words are looked for, so the help text can be reworded without breaking the test. It
  // must come on standard output, unlike the usage message after an error.
  for (const char* word : {"--socket", "--output", "--count", "cut", "SIGTERM", "stale"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
