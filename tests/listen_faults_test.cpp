// quorvane-listen under faults and hostile clients: closed descriptors,
// memory, stops, full disks, descriptor exhaustion, unsafe output paths,
// lines that are not event lines, log rotation.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event_line_size.h"
#include "listen_fixture.h"
#include "support/process.h"
#include "support/test_listener.h"

namespace {

using listen_test::Client;
using listen_test::count_of;
using listen_test::MEMORY_SLACK;
using listen_test::raise_own_descriptor_limit;
using listen_test::status_kib;
using listen_test::exists;
using listen_test::OutputFifo;
using listen_test::READY_MS;
using qvtest::Launch;
using qvtest::RunningProgram;
using qvtest::RunResult;

// This file's suite, so that a filter by suite name picks these tests.
class ListenFaults : public listen_test::Listen {};

constexpr uid_t NOBODY = 65534;

// ---- start-up ---------------------------------------------------------------

TEST_F(ListenFaults, ClosedStandardDescriptorsAreNeitherTheOutputNorTheSignalPipe) {
  const std::vector<std::string> closings = {"<&-", ">&-", "2>&-", "<&- >&-", "<&- 2>&-", ">&- 2>&-", "<&- >&- 2>&-"};
  for (const std::string& closing : closings) {
    SCOPED_TRACE(closing);
    unlink(output_path().c_str());
    RunningProgram listener(launch_after_shell("exec " + closing + ";", {"--count", "2", "--output", output_path()}));
    ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

    ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[1]\n"));
    ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[2]\n"));

    const RunResult run = listener.wait();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(qvtest::read_file(output_path()), "[1]\n[2]\n");
  }
}

// ---- memory -------------------------------------------------------------------

TEST_F(ListenFaults, IdleOneByteConnectionsCostAFewKibEach) {
  raise_own_descriptor_limit();
  auto listener = start();
  const long before_kib = status_kib(listener->pid(), "VmRSS");
  constexpr int CONNECTIONS = 2000;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CONNECTIONS; ++i) {
    clients.push_back(std::make_unique<Client>(socket_path()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    clients.back()->write("{");
  }
  usleep(500'000);  // well inside the idle timeout

  const long after_kib = status_kib(listener->pid(), "VmRSS");
  const long per_connection_bytes = (after_kib - before_kib) * 1024 / CONNECTIONS;
  std::printf("resident: %ld KiB before, %ld KiB with %d idle connections (%ld bytes each)\n", before_kib, after_kib,
              CONNECTIONS, per_connection_bytes);
  EXPECT_LT(per_connection_bytes, 4096 * MEMORY_SLACK);
}

TEST_F(ListenFaults, LineWithoutALineFeedIsCutOffAtTheLongestLine) {
  auto listener = start({"--output", output_path()});
  Client client(socket_path());
  ASSERT_TRUE(client.connected());

  const std::string twenty_mb(20 * 1000 * 1000, 'x');
  EXPECT_FALSE(client.try_write("\"" + twenty_mb)) << "the listener took all of it";
  const long peak_kib = status_kib(listener->pid(), "VmHWM");
  std::printf("peak resident after a 20 MB line without a line feed: %ld KiB\n", peak_kib);
  EXPECT_LT(peak_kib, 16 * 1024 * MEMORY_SLACK);

  listener->send_signal(SIGTERM);
  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "");
  EXPECT_NE(run.err.find("without a line feed; connection closed"), std::string::npos) << run.err;
}

// ---- stopping -----------------------------------------------------------------

TEST_F(ListenFaults, StopWritesTheLinesAlreadyQueuedAndReportsTheCutOnes) {
  auto listener = start({"--output", output_path()});
  listener->send_signal(SIGSTOP);
  // While it is stopped: a whole line from the shim, whole lines and a
  // partial one from connections it has not accepted yet.
  Launch shim;
  shim.program = qvtest::hook_path();
  shim.args = {"quorvane-hook"};
  shim.env = {"QUORVANE_SOCKET=" + socket_path()};
  shim.stdin_bytes = "[\"from the shim\"]";
  EXPECT_EQ(qvtest::run_program(shim).exit_status, 0);
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"queued\"]\n"));
  Client partial(socket_path());
  ASSERT_TRUE(partial.connected());
  partial.write("[\"whole\"]\n[\"cut");

  listener->send_signal(SIGTERM);
  listener->send_signal(SIGCONT);

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  const std::string written = qvtest::read_file(output_path());
  EXPECT_EQ(count_of(written, "\n"), 3u) << written;
  EXPECT_NE(written.find("[\"from the shim\"]\n"), std::string::npos) << written;
  EXPECT_NE(written.find("[\"queued\"]\n"), std::string::npos) << written;
  EXPECT_NE(written.find("[\"whole\"]\n"), std::string::npos) << written;
  EXPECT_NE(run.err.find("stopped with 1 connection still sending: 5 bytes"), std::string::npos) << run.err;
  EXPECT_FALSE(exists(socket_path()));
}

TEST_F(ListenFaults, HangUpDoesNotEndItWithoutAnOutputFile) {
  auto listener = start({"--count", "1"});

  listener->send_signal(SIGHUP);
  usleep(50'000);
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"after\"]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.term_signal, 0);
  EXPECT_EQ(run.out, "[\"after\"]\n");
  // Standard output has no path to open again: nothing was reopened.
  EXPECT_EQ(run.err.find("reopen"), std::string::npos) << run.err;
}

// ---- the output ---------------------------------------------------------------

TEST_F(ListenFaults, UnterminatedTailOfTheFileIsCutBackAtStartAndReported) {
  // What a listener killed in the middle of a write leaves: a line without
  // its line feed, which is no event and would join the next one.
  const struct {
    const char* name;
    std::string before, kept;
    std::size_t cut;
  } cases[] = {
      {"after whole lines", "[\"earlier\"]\n{\"torn", "[\"earlier\"]\n", 6},
      {"a fragment alone", "{\"torn", "", 6},
      {"a long fragment", "[1]\n" + std::string(200'000, 'x'), "[1]\n", 200'000},
      {"whole lines only", "[1]\n[2]\n", "[1]\n[2]\n", 0},
      {"one byte", "[1]\n{", "[1]\n", 1},
      // The file is read back from its end 64 KiB at a time: a line feed
      // that is the first byte of a chunk, the last byte of one, and a
      // fragment that fills a chunk exactly or by one byte more.
      {"a line feed first in a chunk", "[\"one\"]\n[\"two\"]\n" + std::string(65'535, 'x'), "[\"one\"]\n[\"two\"]\n",
       65'535},
      {"a line feed last in a chunk", "[\"one\"]\n[\"two\"]\n" + std::string(65'536, 'x'), "[\"one\"]\n[\"two\"]\n",
       65'536},
      {"a fragment a chunk and a byte long", "[\"one\"]\n" + std::string(65'537, 'x'), "[\"one\"]\n", 65'537},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream(output_path(), std::ios::trunc) << c.before;
    }
    auto listener = start({"--count", "1", "--output", output_path()});

    ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"later\"]\n"));

    const RunResult run = listener->wait();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(qvtest::read_file(output_path()), c.kept + "[\"later\"]\n");
    if (c.cut > 0) {
      EXPECT_NE(run.err.find("warning: " + output_path() + " ended in a line without its line feed, cut short when it "
                             "was written: removed its " + std::to_string(c.cut) + (c.cut == 1 ? " byte" : " bytes")),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.err.find("removed"), std::string::npos) << run.err;
    }
  }
}

TEST_F(ListenFaults, LineThatDoesNotFitIsCutBackAndTheFileStaysWhole) {
  // A file size limit stands for a full disk: the write stops part way.
  const std::string small = "[\"small\"]\n";
  const std::string big = "[\"" + std::string(3000, 'b') + "\"]\n";
  RunningProgram listener(
      launch_after_shell("trap '' XFSZ; ulimit -f 2;", {"--output", output_path()}));  // 2 blocks of 1 KiB
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), small));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), big));

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("fatal: unable to write the output"), std::string::npos) << run.err;
  EXPECT_EQ(qvtest::read_file(output_path()), small);

  // A restart appends whole lines after it.
  auto again = start({"--count", "1", "--output", output_path()});
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"next\"]\n"));
  EXPECT_EQ(again->wait().exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), small + "[\"next\"]\n");
}

TEST_F(ListenFaults, FullNonBlockingStandardOutputIsWaitedOn) {
  // The harness gives a child blocking pipes; this child gets a
  // non-blocking one as standard output, which stays full for a while.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  Launch s = launch({"--count", "1"});
  s.stdout_fd = fds[1];
  RunningProgram listener(s);
  close(fds[1]);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  const std::string line = "[\"" + std::string(300 * 1024, 'p') + "\"]\n";

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), line));
  usleep(100'000);  // the pipe is full by now
  std::string read_back;
  char chunk[65536];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) read_back.append(chunk, static_cast<std::size_t>(n));
  close(fds[0]);

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(read_back == line) << read_back.size() << " bytes";
}

TEST_F(ListenFaults, OutputIsNeverASymlinkAHardLinkNorAFileOfAnotherUser) {
  const std::string target = dir.file("target");
  {
    std::ofstream(target) << "";
  }
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), output_path().c_str()), 0);

  const RunResult through_link = qvtest::run_program(launch({"--output", output_path()}));

  EXPECT_EQ(through_link.exit_status, 1);
  EXPECT_NE(through_link.err.find("symbolic link"), std::string::npos) << through_link.err;
  EXPECT_FALSE(exists(socket_path()));

  ASSERT_EQ(unlink(output_path().c_str()), 0);
  ASSERT_EQ(link(target.c_str(), output_path().c_str()), 0);
  const RunResult through_hard_link = qvtest::run_program(launch({"--output", output_path()}));
  EXPECT_EQ(through_hard_link.exit_status, 1);
  EXPECT_NE(through_hard_link.err.find("hard links"), std::string::npos) << through_hard_link.err;
  EXPECT_EQ(qvtest::read_file(target), "");
  ASSERT_EQ(unlink(output_path().c_str()), 0);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  ASSERT_EQ(chown(target.c_str(), NOBODY, NOBODY), 0);
  Launch s = launch({"--output", target});
  const RunResult foreign = qvtest::run_program(s);
  EXPECT_EQ(foreign.exit_status, 1);
  EXPECT_NE(foreign.err.find("belongs to user 65534"), std::string::npos) << foreign.err;
  EXPECT_EQ(qvtest::read_file(target), "");
}

TEST_F(ListenFaults, OutputThatIsAFifoIsRefusedWithoutWaitingForAReader) {
  ASSERT_EQ(mkfifo(output_path().c_str(), 0600), 0);
  Launch s = launch({"--output", output_path()});
  s.timeout_ms = 3000;

  const RunResult run = qvtest::run_program(s);

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find(output_path()), std::string::npos) << run.err;
  EXPECT_FALSE(exists(socket_path()));
}

TEST_F(ListenFaults, HangUpReopensTheOutputFileAfterItWasMovedAway) {
  auto listener = start({"--count", "2", "--output", output_path()});
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"before\"]\n"));
  ASSERT_TRUE(output_becomes("[\"before\"]\n"));
  ASSERT_EQ(rename(output_path().c_str(), dir.file("events.1").c_str()), 0);

  listener->send_signal(SIGHUP);
  for (int waited_ms = 0; waited_ms < READY_MS && !exists(output_path()); waited_ms += 5) usleep(5000);
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"after\"]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(qvtest::read_file(dir.file("events.1")), "[\"before\"]\n");
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"after\"]\n");
  struct stat st {};
  ASSERT_EQ(stat(output_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ListenFaults, HangUpCutsBackATornTailOfTheFileItReopensAndSaysSo) {
  // The file put at the path after the move ends in a torn line: it is
  // cut back before the next line joins it, and the cut is reported.
  auto listener = start({"--count", "2", "--output", output_path()});
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"before\"]\n"));
  ASSERT_TRUE(output_becomes("[\"before\"]\n"));
  ASSERT_EQ(rename(output_path().c_str(), dir.file("events.1").c_str()), 0);
  {
    std::ofstream(output_path()) << "[\"kept\"]\n{\"torn";
  }
  ASSERT_EQ(chmod(output_path().c_str(), 0600), 0);

  listener->send_signal(SIGHUP);
  for (int waited_ms = 0; waited_ms < READY_MS && qvtest::read_file(output_path()) != "[\"kept\"]\n"; waited_ms += 5) {
    usleep(5000);
  }
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"after\"]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(qvtest::read_file(dir.file("events.1")), "[\"before\"]\n");
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"kept\"]\n[\"after\"]\n");
  EXPECT_NE(run.err.find("warning: " + output_path() + " ended in a line without its line feed"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("removed its 6 bytes"), std::string::npos) << run.err;
}

TEST_F(ListenFaults, ASocketGivenAsStandardOutputIsLeftBlockingAsItCame) {
  // A socket cannot be opened again through /proc, so the listener sets
  // O_NONBLOCK on the descriptor it shares with whoever handed it over,
  // and must clear it again when it ends: the next writer on it would get
  // EAGAIN where it expects to wait.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Launch s = launch({"--count", "1"});
  s.stdout_fd = pair[1];
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"through a socket\"]\n"));
  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;

  EXPECT_EQ(fcntl(pair[1], F_GETFL) & O_NONBLOCK, 0) << "O_NONBLOCK left on the socket after the listener ended";
  close(pair[1]);
  std::string read_back;
  char chunk[256];
  for (ssize_t n; (n = read(pair[0], chunk, sizeof chunk)) > 0;) read_back.append(chunk, static_cast<std::size_t>(n));
  close(pair[0]);
  EXPECT_EQ(read_back, "[\"through a socket\"]\n");
}

// ---- what goes on -------------------------------------------------------------

TEST_F(ListenFaults, OnlyLinesThatAreOneJsonTextGoOn) {
  std::vector<std::string> bad = {
      std::string("[\"nul\0\"]\n", 9),
      "[\"\xff\"]\n",            // not UTF-8
      "\x1b[2J[1]\n",            // a terminal escape before the text
      "[\"\x1b]0;title\x07\"]\n",// raw control characters inside a string
      "[1][2]\n",                // two texts
      "[1,\r2]\n",               // a carriage return between tokens
      "[1,\t2]\n",               // a tab between tokens
      "\n",                      // no text at all
      "{\"a\":1\n",              // a text cut short
      "hello\n",
  };
  // The bad byte far into long lines, and as the last byte before the
  // line feed: the check reads the whole line. Tab and carriage return are
  // JSON white space between tokens; NUL and a raw control character are
  // never allowed in a string.
  for (const std::size_t at : {std::size_t{5'000}, std::size_t{70'000}}) {
    const std::string before = "[\"" + std::string(at - 2, 'a');
    bad.push_back(before + "\",\t1]\n");
    bad.push_back(before + "\",\r1]\n");
    bad.push_back(before + std::string(1, '\0') + "\"]\n");
    bad.push_back(before + "\x01\"]\n");
  }
  const std::string long_text = "[\"" + std::string(70'000, 'a') + "\"]";
  for (const char last : {'\t', '\r', '\0', '\x01'}) bad.push_back(long_text + std::string(1, last) + "\n");
  auto listener = start({"--count", "1", "--output", output_path()});
  for (const std::string& line : bad) ASSERT_TRUE(qvtest::send_bytes(socket_path(), line));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "{\"ok\":\"\\u001b\"}\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "{\"ok\":\"\\u001b\"}\n");
  EXPECT_EQ(count_of(run.err, "that is not one JSON text"), bad.size()) << run.err;
}

TEST_F(ListenFaults, AFullStandardErrorDoesNotHoldUpTheLines) {
  // Standard error into a pipe nobody reads (a terminal stopped with
  // Ctrl-S holds both outputs the same way): the warnings fill it.
  const OutputFifo fifo(dir.file("err.fifo"));
  ASSERT_GE(fifo.reader(), 0);
  Launch s = launch_after_shell("exec 2>" + fifo.path() + ";", {"--count", "1", "--output", output_path()});
  s.timeout_ms = 10'000;
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

  std::string bad;
  for (int i = 0; i < 3000; ++i) bad += "not an event\n";  // a warning each, 200 KB of them
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), bad));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"through\"]\n"));

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"through\"]\n");
}

// ---- descriptors and idle clients ---------------------------------------------

TEST_F(ListenFaults, AtTheDescriptorLimitItSaysSoOnceKeepsServingAndResumes) {
  constexpr int LIMIT = 32;  // the listener itself holds about 8
  constexpr int CLIENTS = 40;
  RunningProgram listener(launch_after_shell("ulimit -n " + std::to_string(LIMIT) + ";",
                                             {"--count", std::to_string(CLIENTS), "--output", output_path()}));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<Client>(socket_path()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  usleep(200'000);

  // Each line closes its connection, which lets one more in.
  for (int i = 0; i < CLIENTS; ++i) {
    clients[static_cast<std::size_t>(i)]->write("[" + std::to_string(i) + "]\n");
    clients[static_cast<std::size_t>(i)].reset();
  }

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(count_of(qvtest::read_file(output_path()), "\n"), static_cast<std::size_t>(CLIENTS));
  EXPECT_EQ(count_of(run.err, "warning: unable to accept with "), 1u) << run.err;
  EXPECT_NE(run.err.find("Too many open files"), std::string::npos) << run.err;
}

// How many of the descriptors under `limit` process `pid` has open: those
// are the ones a limit of `limit` counts (one inherited above it does not).
std::size_t open_descriptors(pid_t pid, std::size_t limit) {
  std::size_t n = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return 0;
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] != '.' && std::stoul(entry->d_name) < limit) ++n;
  }
  closedir(fds);
  return n;
}

// Connects clients to the listener `pid` until it holds all `limit`
// descriptors, each client accepted before the next connects, so that
// none waits in the queue; false when it does not get there.
bool fill_descriptors(pid_t pid, std::size_t limit, const std::string& socket,
                      std::vector<std::unique_ptr<Client>>& held) {
  for (int tries = 0; tries < 64 && open_descriptors(pid, limit) < limit; ++tries) {
    const std::size_t before = open_descriptors(pid, limit);
    held.push_back(std::make_unique<Client>(socket));
    if (!held.back()->connected()) return false;
    for (int waited_ms = 0; waited_ms < 2000 && open_descriptors(pid, limit) == before; waited_ms += 2) usleep(2000);
  }
  return open_descriptors(pid, limit) == limit;
}

TEST_F(ListenFaults, AtTheDescriptorLimitAConnectionThatEndsLetsAWaitingShimInAtOnce) {
  // A shim whose line is more than a socket's buffer holds cannot finish
  // its write before the listener accepts it. Out of descriptors, the
  // listener must accept as soon as a connection ends, not at its next
  // retry (250 ms on), which is past the shim's 200 ms.
  constexpr std::size_t LIMIT = 32;
  RunningProgram listener(launch_after_shell("ulimit -n " + std::to_string(LIMIT) + ";", {"--output", output_path()}));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  std::vector<std::unique_ptr<Client>> held;
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_TRUE(fill_descriptors(listener.pid(), LIMIT, socket_path(), held))
        << open_descriptors(listener.pid(), LIMIT) << " descriptors open";
    const std::string payload = "[\"" + std::string(1'000'000, static_cast<char>('a' + round)) + "\"]";
    Launch s;
    s.program = qvtest::hook_path();
    s.args = {"quorvane-hook"};
    s.env = {"QUORVANE_SOCKET=" + socket_path()};
    s.stdin_bytes = payload;
    RunningProgram shim(s);
    usleep(50'000);  // the shim waits in the queue, its line part way in
    held.erase(held.begin());

    const RunResult shim_run = shim.wait();
    EXPECT_EQ(shim_run.exit_status, 0);
    expected += payload + "\n";
    EXPECT_TRUE(output_becomes(expected)) << "the shim's line did not arrive whole";
  }
  listener.send_signal(SIGTERM);
  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
}

TEST_F(ListenFaults, RaisesItsSoftDescriptorLimitToTheHardOne) {
  // Started with a low soft limit (as a login shell may set it), the
  // listener takes what the hard one allows, and so serves far more
  // connections at once than the soft one would let it.
  constexpr int SOFT = 32;
  constexpr int CLIENTS = 120;
  raise_own_descriptor_limit();
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4 * CLIENTS) GTEST_SKIP() << "the hard limit is too low here";
  RunningProgram listener(launch_after_shell("ulimit -S -n " + std::to_string(SOFT) + ";",
                                             {"--count", std::to_string(CLIENTS), "--output", output_path()}));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  std::ifstream limits("/proc/" + std::to_string(listener.pid()) + "/limits");
  std::string row, soft, hard;
  while (std::getline(limits, row)) {
    if (row.rfind("Max open files", 0) == 0) std::istringstream(row.substr(14)) >> soft >> hard;
  }
  EXPECT_EQ(soft, hard) << "soft limit " << soft << ", hard " << hard;
  EXPECT_NE(soft, std::to_string(SOFT));

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<Client>(socket_path()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  usleep(100'000);
  for (int i = 0; i < CLIENTS; ++i) clients[static_cast<std::size_t>(i)]->write("[" + std::to_string(i) + "]\n");

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(output_lines(), static_cast<std::size_t>(CLIENTS));
  EXPECT_EQ(run.err.find("unable to accept"), std::string::npos) << run.err;
}

TEST_F(ListenFaults, IdleConnectionIsClosedAndReported) {
  auto listener = start({"--count", "1"});
  Client silent(socket_path());
  Client unfinished(socket_path());
  ASSERT_TRUE(silent.connected() && unfinished.connected());
  unfinished.write("[\"unfin");

  EXPECT_TRUE(silent.closed_by_peer(10'000));
  EXPECT_TRUE(unfinished.closed_by_peer(1'000));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"still serving\"]\n"));

  const RunResult run = listener->wait();
  EXPECT_EQ(run.out, "[\"still serving\"]\n");
  EXPECT_NE(run.err.find("closed 2 connections idle for 3 s; 7 bytes without a final line feed"), std::string::npos)
      << run.err;
}

TEST_F(ListenFaults, IdleTimerStartsAgainWithEveryByte) {
  auto listener = start({"--count", "1", "--output", output_path()});
  Client client(socket_path());
  ASSERT_TRUE(client.connected());

  // Five seconds in all, never more than one without a byte.
  for (const char* piece : {"[", "1", ",", "2", "]"}) {
    client.write(piece);
    usleep(1'000'000);
  }
  client.write("\n");

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "[1,2]\n");
  EXPECT_EQ(run.err.find("idle"), std::string::npos) << run.err;
}

TEST_F(ListenFaults, LineSentWithinTheDrainAfterAStopIsWritten) {
  auto listener = start({"--output", output_path()});
  Client client(socket_path());
  ASSERT_TRUE(client.connected());
  client.write("[\"late");
  usleep(200'000);  // accepted and read by now

  listener->send_signal(SIGTERM);
  usleep(100'000);
  // The file goes as the stop begins, so that no new shim connects to a
  // listener that is about to go, while the drain still serves its own.
  EXPECT_FALSE(exists(socket_path())) << "the socket file is kept through the drain";
  client.write("\"]\n");

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"late\"]\n") << run.err;
}

TEST_F(ListenFaults, UnterminatedLineAtTheCapIsRefusedAndOneUnderIsACutDelivery) {
  const std::size_t cap = quorvane::MAX_EVENT_LINE_BYTES;
  auto listener = start({"--output", output_path()});
  // At the cap with no line feed, the line can no longer be one the shim
  // writes: refused at once. One under, it still could: kept, until the
  // connection ends.
  Client at_cap(socket_path());
  ASSERT_TRUE(at_cap.connected());
  EXPECT_TRUE(at_cap.try_write("\"" + std::string(cap - 1, 'c')));
  EXPECT_TRUE(at_cap.closed_by_peer(5000));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "\"" + std::string(cap - 2, 'u')));
  usleep(200'000);

  listener->send_signal(SIGTERM);
  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(qvtest::read_file(output_path()), "");
  EXPECT_NE(run.err.find("after " + std::to_string(cap) + " bytes without a line feed; connection closed"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("cut delivery: " + std::to_string(cap - 1) + " bytes without a final line feed"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(count_of(run.err, "warning: "), 2u) << run.err;
}

TEST_F(ListenFaults, PathsItPrintsAreEscaped) {
  // A path can hold any byte but NUL: a line feed would forge a message
  // line, an escape sequence would reach the terminal.
  Launch s = launch({});
  // DEL and the C1 controls (U+0080 to U+009F) are controls too; the
  // no-break space after them is a character, kept as it is.
  s.args[2] = dir.path() + "/a\nquorvane-listen: fatal: \x1b[31mred\\\x7f\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0.sock";
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(s.args[2], READY_MS));
  listener.send_signal(SIGTERM);

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "quorvane-listen: info: listening on " + dir.path() +
                         "/a\\nquorvane-listen: fatal: \\x1b[31mred\\\\\\x7f\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xc2\xa0.sock\n");
}

// ---- conventions ----------------------------------------------------------------

TEST_F(ListenFaults, VersionAndShortHelp) {
  const struct {
    const char* option;
    const char* shows;
  } cases[] = {{"--version", "quorvane-listen " QUORVANE_TEST_VERSION "\n"}, {"-h", "Options:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Launch s;
    s.program = qvtest::listen_path();
    s.args = {"quorvane-listen", c.option};
    const RunResult run = qvtest::run_program(s);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_NE(run.out.find(c.shows), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
