// quorvane-listen under the loads of an ordinary busy desktop and of a
// hostile user of the same uid: a descriptor limit reached for a moment, a
// reader of the output that pauses, connections that hold long unfinished
// lines, long streams next to the shims, a queue of pending connections
// that is full.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "listen_fixture.h"
#include "support/process.h"
#include "support/test_listener.h"

namespace {

using listen_test::Client;
using listen_test::count_of;
using listen_test::exists;
using listen_test::OutputFifo;
using listen_test::READY_MS;
using listen_test::UNDER_ASAN;
using qvtest::Launch;
using qvtest::RunningProgram;
using qvtest::RunResult;

// This file's suite, so that a filter by suite name picks these tests.
class ListenLoad : public listen_test::Listen {};

/// The lowest descriptor number `pid` does not hold: the one its next
/// accept would take.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::vector<int> fds;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.push_back(std::stoi(entry->d_name));
  }
  closedir(dir);
  rlim_t lowest = 0;
  while (std::find(fds.begin(), fds.end(), static_cast<int>(lowest)) != fds.end()) ++lowest;
  return lowest;
}

/// A payload the shim forwards as a line of about `bytes` bytes.
std::string payload_of(std::size_t bytes, char fill) { return "[\"" + std::string(bytes - 4, fill) + "\"]"; }

/// Reads what is there on the non-blocking `fd` into `into` until it holds
/// `lines` line feeds or `timeout_ms` have passed.
void read_lines(int fd, std::string& into, std::size_t lines, int timeout_ms) {
  const double until = qvtest::now_ms() + timeout_ms;
  char chunk[65536];
  while (count_of(into, "\n") < lines && qvtest::now_ms() < until) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) into.append(chunk, static_cast<std::size_t>(n));
    if (n == 0) return;
  }
}

// ---- descriptors ----------------------------------------------------------------

TEST_F(ListenLoad, ADescriptorLimitReachedWithNoConnectionOpenDoesNotLeaveItDeaf) {
  constexpr std::size_t EVENTS = 6;
  Launch s = launch({"--count", std::to_string(EVENTS), "--output", output_path()});
  s.timeout_ms = 10'000;  // deaf for good, it would wait for ever
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  // Its limit lowered to what it holds: the next accept fails with EMFILE,
  // and no connection is open whose closing could turn accepting on again.
  usleep(100'000);  // the probes of wait_until_listening are closed
  const rlim_t next_fd = lowest_free_descriptor(listener.pid());
  ASSERT_GT(next_fd, 3u);
  rlimit before{};
  ASSERT_EQ(prlimit(listener.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit tight{next_fd, before.rlim_max};
  ASSERT_EQ(prlimit(listener.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[0]\n"));  // waits in the kernel's queue
  usleep(300'000);
  ASSERT_EQ(prlimit(listener.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  for (std::size_t i = 1; i < EVENTS; ++i) {
    ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[" + std::to_string(i) + "]\n"));
  }

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(output_lines(), EVENTS) << qvtest::read_file(output_path());
  EXPECT_EQ(count_of(run.err, "warning: unable to accept with 0 connections open"), 1u) << run.err;
}

TEST_F(ListenLoad, AStopDuringTheAcceptPauseStillTakesTheQueuedShims) {
  // Out of descriptors with two connections open, four shims' lines wait
  // in the kernel's queue; the stop comes while accepting is paused. Those
  // shims have exited believing their lines delivered: as the two close,
  // the drain must take the four in.
  Launch s = launch({"--output", output_path()});
  s.timeout_ms = 10'000;
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  usleep(100'000);  // the probes of wait_until_listening are closed
  const rlim_t next_fd = lowest_free_descriptor(listener.pid());
  rlimit before{};
  ASSERT_EQ(prlimit(listener.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit tight{next_fd + 2, before.rlim_max};
  ASSERT_EQ(prlimit(listener.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  Client first(socket_path()), second(socket_path());
  ASSERT_TRUE(first.connected() && second.connected());
  constexpr int QUEUED = 4;
  for (int i = 0; i < QUEUED; ++i) ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"queued\"," + std::to_string(i) + "]\n"));
  usleep(300'000);  // the listener has met the limit

  listener.send_signal(SIGTERM);
  usleep(50'000);
  first.write("[\"first\"]\n");
  second.write("[\"second\"]\n");
  ::shutdown(first.fd(), SHUT_WR);
  ::shutdown(second.fd(), SHUT_WR);

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(output_lines(), static_cast<std::size_t>(QUEUED + 2)) << qvtest::read_file(output_path()) << run.err;
  EXPECT_NE(run.err.find("warning: unable to accept with 2 connections open"), std::string::npos) << run.err;
}

TEST_F(ListenLoad, AStopWithMoreShimsQueuedThanOneTurnAcceptsTakesThemAll) {
  // More connections wait in the kernel's queue than a turn accepts
  // (4,096): the drain must not end with the rest still there.
  listen_test::raise_own_descriptor_limit();
  auto listener = start({"--output", output_path()});
  usleep(100'000);  // the probes of wait_until_listening are closed
  listener->send_signal(SIGSTOP);
  std::size_t queued = 0;
  for (; queued < 10'000; ++queued) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path().copy(address.sun_path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      break;
    }
    // Sent and closed, as a shim does: the line waits in the queue.
    const std::string line = "[" + std::to_string(queued) + "]\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
  }
  ASSERT_GT(queued, 4096u) << "the kernel's queue holds no more than a turn accepts";
  listener->send_signal(SIGTERM);
  listener->send_signal(SIGCONT);

  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(output_lines(), queued);
}

// ---- a slow reader of the output ---------------------------------------------

TEST_F(ListenLoad, AReaderThatPausesLosesNoEventAndDoesNotHoldUpAStop) {
  // A FIFO whose reader does not read: a paused pager, a terminal after Ctrl-S.
  OutputFifo fifo(dir.file("out.fifo"));
  ASSERT_GE(fifo.reader(), 0);
  Launch s = launch_into_fifo(fifo.path());
  s.timeout_ms = 15'000;
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

  // Each 1 MB event fills the pipe many times over; the shim's watchdog
  // cuts a delivery that the listener does not take within 200 ms.
  constexpr std::size_t EVENTS = 8;
  for (std::size_t i = 0; i < EVENTS; ++i) {
    const RunResult shim = run_shim(payload_of(1'000'000, static_cast<char>('a' + i)));
    EXPECT_EQ(shim.exit_status, 0);
  }
  std::string read_back;
  read_lines(fifo.reader(), read_back, EVENTS, 5000);
  ASSERT_EQ(count_of(read_back, "\n"), EVENTS);
  for (std::size_t i = 0, start = 0; i < EVENTS; ++i) {
    const std::size_t end = read_back.find('\n', start);
    EXPECT_TRUE(read_back.substr(start, end + 1 - start) == payload_of(1'000'000, static_cast<char>('a' + i)) + "\n")
        << "line " << i << " is not the event whole";
    start = end + 1;
  }

  // Paused again with events queued: a stop still ends it at once.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(run_shim(payload_of(1'000'000, 'z')).exit_status, 0);
  usleep(100'000);
  const double stop_ms = qvtest::now_ms();
  listener.send_signal(SIGTERM);
  const RunResult run = listener.wait();
  const double took_ms = qvtest::now_ms() - stop_ms;
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_LT(took_ms, 5000) << "the stop waited on the output";
  EXPECT_NE(run.err.find("that the output did not take within 1000 ms; not written"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("cut delivery"), std::string::npos) << run.err;
  EXPECT_FALSE(exists(socket_path()));
}

/// The lines and bytes that the messages in `err` before `end` say were
/// dropped for a full queue, all counts together.
std::pair<std::size_t, std::size_t> dropped_said(const std::string& err, std::size_t end = std::string::npos) {
  static const std::regex count("; ([0-9]+) lines? \\(([0-9]+) bytes?\\) dropped while its queue was full");
  std::pair<std::size_t, std::size_t> total{0, 0};
  const std::string said = err.substr(0, end);
  for (auto it = std::sregex_iterator(said.begin(), said.end(), count); it != std::sregex_iterator(); ++it) {
    total.first += std::stoul((*it)[1]);
    total.second += std::stoul((*it)[2]);
  }
  return total;
}

/// Waits (at most 5 s) until the listener has read all that `client` sent:
/// nothing is left in the socket's send queue.
bool all_taken(const Client& client) {
  int unread = 1;
  for (int waited_ms = 0; waited_ms < 5000 && ioctl(client.fd(), SIOCOUTQ, &unread) == 0 && unread > 0; ++waited_ms) {
    usleep(1000);
  }
  return unread == 0;
}

/// Waits until `pid` sleeps in poll, between two turns of its loop (at
/// most 5 s): a stop signal then cannot cut a turn in two.
void wait_until_polling(pid_t pid) {
  for (const double until = qvtest::now_ms() + 5000; qvtest::now_ms() < until; usleep(2000)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (in >> number && (number == SYS_poll || number == SYS_ppoll)) return;
  }
  ADD_FAILURE() << "the listener never waited in poll";
}

/// Waits until `pid` is stopped (state T), at most 5 s.
void wait_until_stopped(pid_t pid) {
  for (const double until = qvtest::now_ms() + 5000; qvtest::now_ms() < until; usleep(1000)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T') return;
  }
  ADD_FAILURE() << "the listener did not stop";
}

/// What QueueFlood drops: 4 lines of 4,000,005 bytes.
const std::pair<std::size_t, std::size_t> FOUR_DROPPED{4, 16'000'020};

/// The listener with standard output a FIFO that the test reads (or not),
/// and 20 lines of 4 MB completed in one turn of its loop: 16 fill the
/// 64 MiB queue, the 4 after them are dropped whole.
struct QueueFlood {
  static constexpr int LINES = 20;
  static constexpr int FITTING = 16;

  /// `s` runs the listener at `socket` with standard output the FIFO it
  /// makes at `fifo_path` (Listen::launch_into_fifo).
  QueueFlood(const Launch& s, const std::string& socket, const std::string& fifo_path) : fifo(fifo_path) {
    listener = std::make_unique<RunningProgram>(s);
    EXPECT_TRUE(qvtest::wait_until_listening(socket, READY_MS));
    // Each connection brings its line but the line feed, then all line
    // feeds arrive while the listener is stopped: one turn completes all.
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < LINES; ++i) {
      holders.push_back(std::make_unique<Client>(socket));
      EXPECT_TRUE(holders.back()->try_write(big.substr(0, big.size() - 1))) << i;
    }
    // All read, and the listener between two turns.
    for (auto& holder : holders) EXPECT_TRUE(all_taken(*holder));
    wait_until_polling(listener->pid());
    listener->send_signal(SIGSTOP);
    wait_until_stopped(listener->pid());
    for (auto& holder : holders) EXPECT_TRUE(holder->try_write("\n"));
    holders.clear();
    listener->send_signal(SIGCONT);
    usleep(100'000);
  }

  OutputFifo fifo;
  const std::string big = "[\"" + std::string(4'000'000, 'q') + "\"]\n";
  std::unique_ptr<RunningProgram> listener;
};

TEST_F(ListenLoad, AFullOutputQueueDropsTheNewestLinesWholeAndSaysSo) {
  QueueFlood flood(launch_into_fifo(dir.file("out.fifo")), socket_path(), dir.file("out.fifo"));
  // Past the queue, a short line waits in its socket for the output to
  // catch up, and then goes out after the ones queued before it.
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"last\"]\n"));
  usleep(300'000);
  std::string read_back;
  read_lines(flood.fifo.reader(), read_back, QueueFlood::FITTING + 1, 10'000);
  usleep(100'000);
  read_lines(flood.fifo.reader(), read_back, 100, 200);  // whatever else came
  flood.listener->send_signal(SIGTERM);
  const RunResult run = flood.listener->wait();

  std::string expected;
  for (int i = 0; i < QueueFlood::FITTING; ++i) expected += flood.big;
  expected += "[\"last\"]\n";
  EXPECT_TRUE(read_back == expected) << count_of(read_back, "\n") << " lines, " << read_back.size() << " bytes";
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.err.find("warning: the output is not taking lines and "), std::string::npos) << run.err;
  EXPECT_EQ(dropped_said(run.err), FOUR_DROPPED) << run.err;
  EXPECT_NE(run.err.find("warning: the output takes lines again"), std::string::npos) << run.err;
}

TEST_F(ListenLoad, DropsAreCountedWithinASecondWhileTheReaderStaysBehind) {
  // A reader that keeps taking lines but never catches up: the queue does
  // not empty for a minute, and a SIGKILL in that time would take a count
  // kept for its emptying with it.
  QueueFlood flood(launch_into_fifo(dir.file("out.fifo")), socket_path(), dir.file("out.fifo"));
  std::string read_back;
  char chunk[65536];
  for (const double until = qvtest::now_ms() + 2500; qvtest::now_ms() < until;) {
    const ssize_t n = read(flood.fifo.reader(), chunk, sizeof chunk);
    if (n > 0) read_back.append(chunk, static_cast<std::size_t>(n));
    usleep(50'000);  // about 1.3 MB/s
  }
  flood.listener->send_signal(SIGTERM);
  const RunResult run = flood.listener->wait();

  EXPECT_LT(read_back.size(), QueueFlood::FITTING * flood.big.size() / 2) << "the reader caught up";
  // Said while the reader was still behind, before the stop.
  EXPECT_EQ(dropped_said(run.err, run.err.find("stopped with")), FOUR_DROPPED)
      << run.err;
  EXPECT_NE(run.err.find("warning: the output is still behind; "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("takes lines again"), std::string::npos) << run.err;
}

TEST_F(ListenLoad, AStopWithTheOutputStuckAccountsForEveryLine) {
  // A reader that takes nothing: of 20 lines, 16 queued (the first begun,
  // as far as the pipe holds) and 4 dropped; a stop must count them all
  // and say that the output ends in a cut line, and how much of it is
  // there. A second stop ends the waiting on the output at once.
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "two stops" : "one stop");
    const std::string fifo = dir.file(twice ? "out2.fifo" : "out.fifo");
    QueueFlood flood(launch_into_fifo(fifo), socket_path(), fifo);
    const double stop_ms = qvtest::now_ms();
    flood.listener->send_signal(SIGTERM);
    if (twice) {
      usleep(400'000);  // past the drain, in the flush
      flood.listener->send_signal(SIGTERM);
    }
    const RunResult run = flood.listener->wait();
    const double took_ms = qvtest::now_ms() - stop_ms;
    std::string read_back;
    read_lines(flood.fifo.reader(), read_back, 1, 1000);

    ASSERT_GT(read_back.size(), 0u);
    ASSERT_LT(read_back.size(), flood.big.size());
    EXPECT_EQ(read_back, flood.big.substr(0, read_back.size()));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_NE(run.err.find("stopped with 15 lines (60000075 bytes) that the output did not take within 1000 ms"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the output ends in a line cut short: " + std::to_string(read_back.size()) +
                           " bytes of its 4000005 bytes written, without its line feed"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(dropped_said(run.err), FOUR_DROPPED) << run.err;
    EXPECT_EQ(run.err.find("takes lines again"), std::string::npos) << run.err;
    // One stop waits out the flush and the cut line's last chance, two
    // seconds; the second stop ends it (a generous bound, not a measure).
    if (twice) {
      EXPECT_LT(took_ms, 1200) << "the second stop did not cut the flush short";
    } else {
      EXPECT_GT(took_ms, 1900) << "the stop did not wait for the output";
    }
  }
}

/// Reads `fd` until its end or `timeout_ms`, `chunk_bytes` every `pause_us`.
std::string read_slowly(int fd, std::size_t chunk_bytes, int pause_us, int timeout_ms) {
  std::string into;
  std::vector<char> chunk(chunk_bytes);
  for (const double until = qvtest::now_ms() + timeout_ms; qvtest::now_ms() < until;) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n > 0) into.append(chunk.data(), static_cast<std::size_t>(n));
    usleep(static_cast<useconds_t>(pause_us));
  }
  return into;
}

/// The count in the message "N lines (B bytes) <what>", or 0.
std::size_t lines_said(const std::string& err, const std::string& what) {
  const std::regex count("([0-9]+) lines? \\([0-9]+ bytes?\\) " + what);
  std::smatch found;
  return std::regex_search(err, found, count) ? std::stoul(found[1]) : 0;
}

TEST_F(ListenLoad, AStopWithASlowPipeReaderEndsTheOutputAtALineBoundary) {
  // A reader of about 2 MB/s, 1.5 MB lines queued: when the flush runs
  // out, a line is part way through the pipe; it is finished, and the
  // lines not begun are counted.
  OutputFifo fifo(dir.file("out.fifo"));
  ASSERT_GE(fifo.reader(), 0);
  RunningProgram listener(launch_into_fifo(fifo.path()));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  constexpr std::size_t LINES = 6;
  const std::string line = "[\"" + std::string(1'500'000, 'p') + "\"]\n";
  {
    Client client(socket_path());
    for (std::size_t i = 0; i < LINES; ++i) ASSERT_TRUE(client.try_write(line));
  }
  usleep(100'000);
  listener.send_signal(SIGTERM);
  const std::string read_back = read_slowly(fifo.reader(), 65536, 30'000, 15'000);
  const RunResult run = listener.wait();

  const std::size_t whole = count_of(read_back, "\n");
  std::printf("of %zu lines: %zu written whole, %zu counted as not written, %zu bytes of a cut line\n", LINES, whole,
              lines_said(run.err, "that the output did not take"), read_back.size() - whole * line.size());
  EXPECT_EQ(read_back.size(), whole * line.size()) << "the output ends in a cut line; " << run.err;
  EXPECT_LT(whole, LINES) << "the reader was not slow enough to show the cut";
  EXPECT_EQ(whole + lines_said(run.err, "that the output did not take"), LINES) << run.err;
  EXPECT_EQ(run.err.find("cut short"), std::string::npos) << run.err;
  EXPECT_EQ(run.exit_status, 0);
}

TEST_F(ListenLoad, AReaderThatGoesAwayLeavesEveryQueuedLineCounted) {
  OutputFifo fifo(dir.file("out.fifo"));
  ASSERT_GE(fifo.reader(), 0);
  RunningProgram listener(launch_into_fifo(fifo.path()));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  constexpr std::size_t LINES = 50;
  const std::string line = "[\"" + std::string(300'000, 'r') + "\"]\n";
  Client client(socket_path());
  for (std::size_t i = 0; i < LINES; ++i) ASSERT_TRUE(client.try_write(line));
  EXPECT_TRUE(all_taken(client));
  usleep(100'000);
  fifo.close_reader();  // the reader is killed with the lines queued

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("fatal: unable to write the output: Broken pipe"), std::string::npos) << run.err;
  const std::size_t cut = run.err.find("the output ends in a line cut short") != std::string::npos ? 1 : 0;
  EXPECT_EQ(cut + lines_said(run.err, "queued for the output, not written"), LINES) << run.err;
}

// ---- memory -------------------------------------------------------------------

TEST_F(ListenLoad, PendingBytesOfAllConnectionsTogetherAreBoundedAndTheLargestGoes) {
  // 70 connections each holding 4 MB without a line feed: 280 MB, past the
  // 128 MiB bound. Under an address-space limit of 256 MiB an unbounded
  // listener also runs out of memory.
  constexpr int HOLDERS = 70;
  const std::string limit = UNDER_ASAN ? "" : "ulimit -v 262144;";  // the sanitizer maps terabytes
  Launch s = launch_after_shell(limit, {"--count", "1", "--output", output_path()});
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

  const std::string unfinished = "[\"" + std::string(4'000'000, 'h');
  std::vector<std::unique_ptr<Client>> holders;
  std::size_t refused = 0;
  for (int i = 0; i < HOLDERS; ++i) {
    holders.push_back(std::make_unique<Client>(socket_path()));
    ASSERT_TRUE(holders.back()->connected()) << i;
    if (!holders.back()->try_write(unfinished)) ++refused;
  }
  usleep(200'000);
  const long peak_kib = listen_test::status_kib(listener.pid(), "VmHWM");
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"still serving\"]\n"));

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.term_signal, 0) << run.err;
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"still serving\"]\n");
  EXPECT_GE(count_of(run.err, "warning: closed a connection holding "), 20u) << run.err;
  EXPECT_NE(run.err.find("the lines pending on all connections passed 128 MiB"), std::string::npos) << run.err;
  std::printf("peak resident with %d connections holding 4 MB each: %ld KiB (%zu refused part way)\n", HOLDERS,
              peak_kib, refused);
  if (!UNDER_ASAN) {
    EXPECT_LT(peak_kib, 160 * 1024);
  }
}

TEST_F(ListenLoad, PastThePendingBoundTheLargestHolderGoesAndCapacityIsWhatCounts) {
  // Holders of different sizes: an 11-byte start of a line (a shim's, say),
  // one of 4 MB, and many of 100,001 bytes whose buffers were grown to
  // twice that by their last byte. Their sizes come to 74 MB, under the
  // 128 MiB bound; what they hold, 144 MB, is past it. The 4 MB holder goes
  // first, then a few of the others, never the 11-byte one.
  constexpr int HOLDERS = 700;
  listen_test::raise_own_descriptor_limit();
  auto listener = start({"--output", output_path()});
  Client partial(socket_path());
  ASSERT_TRUE(partial.connected());
  partial.write("[\"partial\",");  // 11 bytes
  Client big(socket_path());
  ASSERT_TRUE(big.connected());
  ASSERT_TRUE(big.try_write("[\"" + std::string(4'000'000, 'b')));
  std::vector<std::unique_ptr<Client>> holders;
  // One write each, which the listener takes in one read: each holder's
  // buffer is as large as its 100,000 bytes, until the one byte more.
  const std::string hundred_k = "[\"" + std::string(100'000 - 2, 'h');
  for (int i = 0; i < HOLDERS; ++i) {
    holders.push_back(std::make_unique<Client>(socket_path()));
    ASSERT_TRUE(holders.back()->connected()) << i;
    ASSERT_TRUE(holders.back()->try_write(hundred_k)) << i;
  }
  usleep(300'000);
  for (auto& holder : holders) holder->try_write("h");
  usleep(300'000);

  EXPECT_TRUE(big.closed_by_peer(2000)) << "the largest holder is still open";
  std::size_t closed = 0;
  for (auto& holder : holders) closed += holder->closed_by_peer(0) ? 1 : 0;
  // 144 MB held, the bound 134.2 MB: the 4 MB holder and a few dozen of
  // the 200 KB ones make it; size counted instead, none would go.
  EXPECT_GE(closed, 10u);
  EXPECT_LE(closed, 60u);
  partial.write("1]\n");
  ASSERT_TRUE(output_becomes("[\"partial\",1]\n")) << "the 11-byte line was lost";

  listener->send_signal(SIGTERM);
  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::printf("past the bound: the 4 MB holder and %zu of %d holders of 200 KB closed\n", closed, HOLDERS);
}

TEST_F(ListenLoad, OutOfMemoryTheConnectionHoldingTheMostGoes) {
  // Under an address-space limit, holders of 100 KB fill what is left
  // after an 11-byte start of a line and a 3 MB holder; a whole line of
  // 104 KB then finds no memory for its copy. The 3 MB holder must give
  // its memory back, not the 11-byte one.
  if (UNDER_ASAN) GTEST_SKIP() << "the sanitizer maps terabytes: no address-space limit fits it";
  constexpr int HOLDERS = 500;  // 50 MB, past what the limit leaves
  listen_test::raise_own_descriptor_limit();
  RunningProgram listener(launch_after_shell("ulimit -v 32768;", {"--output", output_path()}));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  Client partial(socket_path());
  Client big(socket_path());
  Client whole(socket_path());  // accepted now: later its entry could find no room
  ASSERT_TRUE(partial.connected() && big.connected() && whole.connected());
  partial.write("[\"partial\",");  // 11 bytes
  ASSERT_TRUE(big.try_write("[\"" + std::string(3'000'000, 'b')));
  usleep(100'000);
  const std::string hundred_k = "[\"" + std::string(100'000 - 2, 'h');
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < HOLDERS; ++i) {
    holders.push_back(std::make_unique<Client>(socket_path()));
    ASSERT_TRUE(holders.back()->connected()) << i;
    holders.back()->try_write(hundred_k);  // refused once memory ran out
  }
  usleep(300'000);
  // One write, which the listener takes in one read and copies whole, once
  // the holder of the most has given its memory back.
  const std::string whole_line = "[\"" + std::string(104'000 - 5, 'w') + "\"]\n";
  whole.write(whole_line);

  EXPECT_TRUE(big.closed_by_peer(2000)) << "the holder of the most is still open";
  EXPECT_FALSE(partial.closed_by_peer(0)) << "the 11-byte holder was closed";
  partial.write("1]\n");
  EXPECT_TRUE(output_becomes(whole_line + "[\"partial\",1]\n")) << qvtest::read_file(output_path()).substr(0, 80);

  listener.send_signal(SIGTERM);
  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.term_signal, 0);
  const std::size_t said = run.err.find("out of memory: closed the connection holding the most");
  ASSERT_NE(said, std::string::npos) << run.err.substr(0, 2000);
  EXPECT_EQ(run.err.substr(said, 200).find("3000002 bytes") != std::string::npos, true) << run.err.substr(said, 200);
}

/// A line of `values` one-digit numbers: the most values, and so the most
/// memory to check, that a line of its length can hold.
std::string number_line(std::size_t values) {
  std::string line = "[0";
  for (std::size_t i = 1; i < values; ++i) line += ",0";
  return line + "]\n";
}

/// The address space `pid` holds now, in bytes.
rlim_t address_space_bytes(pid_t pid) { return static_cast<rlim_t>(listen_test::status_kib(pid, "VmSize")) * 1024; }

TEST_F(ListenLoad, ALineThatMemoryCannotCheckIsDroppedAndCountedAndTheListenerLives) {
  // The shim's parser ends its process quietly when memory runs out, as
  // the shim must; the listener must drop the line instead, say so, and
  // serve on. What it asks for first follows what the line holds: a long
  // string needs a few bytes a byte, one-digit numbers over twenty.
  if (UNDER_ASAN) GTEST_SKIP() << "the sanitizer maps terabytes: no address-space limit fits it";
  const struct {
    const char* name;
    std::string line;
    rlim_t room_bytes;  // address space above what the idle listener holds
    bool written;
  } cases[] = {
      {"a 4 MB string in 64 MiB", "[\"" + std::string(4'000'000, 'o') + "\"]\n", 64 << 20, true},
      {"2,000,001 numbers in 64 MiB", number_line(2'000'001), 64 << 20, false},
      {"16,001 numbers, under a mapping's size, in 256 KiB", number_line(16'001), 256 << 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(output_path().c_str());
    Launch s = launch({"--count", "1", "--output", output_path()});
    s.timeout_ms = 10'000;
    RunningProgram listener(s);
    ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
    usleep(100'000);  // the probes are closed
    rlimit unlimited{};
    ASSERT_EQ(prlimit(listener.pid(), RLIMIT_AS, nullptr, &unlimited), 0);
    const rlimit tight{address_space_bytes(listener.pid()) + c.room_bytes, unlimited.rlim_max};
    ASSERT_EQ(prlimit(listener.pid(), RLIMIT_AS, &tight, nullptr), 0);

    ASSERT_TRUE(qvtest::send_bytes(socket_path(), c.line));
    usleep(300'000);
    if (!c.written) {  // else it has ended after its one line
      ASSERT_EQ(prlimit(listener.pid(), RLIMIT_AS, &unlimited, nullptr), 0);
      EXPECT_TRUE(qvtest::send_bytes(socket_path(), "[\"small\"]\n"));
    }

    const RunResult run = listener.wait();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.term_signal, 0) << run.err;
    const std::string written = qvtest::read_file(output_path());
    EXPECT_TRUE(written == (c.written ? c.line : "[\"small\"]\n")) << written.size() << " bytes written; " << run.err;
    const std::string dropped = "warning: out of memory: dropped a line of " + std::to_string(c.line.size()) + " bytes unchecked";
    EXPECT_EQ(run.err.find(dropped) != std::string::npos, !c.written) << run.err;
  }
}

// ---- a flood ------------------------------------------------------------------

TEST_F(ListenLoad, ShimsGetThroughAFloodOfLongStreams) {
  // Same-user clients stream 4 MB lines as fast as the listener takes them.
  // Their lines are no events (the string never ends), so only the shims'
  // lines reach the file, but each is read and checked in full.
  constexpr int STREAMS = 20;
  if (UNDER_ASAN) GTEST_SKIP() << "the sanitizer slows the check tenfold: a shim's 200 ms would measure it, not the turns";
  constexpr int EVENTS = 6;
  // A shim's line of a quarter megabyte takes a turn or two: a megabyte
  // took four or more, 55 to 213 ms on a busy machine, too near the
  // watchdog's 200 ms to tell a slow machine from a starved shim.
  constexpr std::size_t EVENT_BYTES = 250'000;
  Launch s = launch({"--output", output_path()});
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));
  std::atomic<bool> streaming{true};
  std::vector<std::thread> streams;
  const std::string stream_line = "[\"" + std::string(4'000'000, 's') + "\n";
  for (int i = 0; i < STREAMS; ++i) {
    streams.emplace_back([&] {
      Client client(socket_path());
      while (streaming && client.try_write(stream_line)) {
      }
    });
  }
  usleep(300'000);  // the flood is on

  for (int i = 0; i < EVENTS; ++i) {
    const RunResult shim = run_shim(payload_of(EVENT_BYTES, static_cast<char>('A' + i)));
    EXPECT_EQ(shim.exit_status, 0);
  }
  streaming = false;
  listener.send_signal(SIGTERM);
  const RunResult run = listener.wait();
  for (std::thread& stream : streams) stream.join();

  EXPECT_EQ(run.exit_status, 0);
  const std::string written = qvtest::read_file(output_path());
  EXPECT_EQ(count_of(written, "\n"), static_cast<std::size_t>(EVENTS)) << count_of(run.err, "cut delivery")
                                                                       << " deliveries were cut";
  for (int i = 0; i < EVENTS; ++i) {
    EXPECT_NE(written.find(payload_of(EVENT_BYTES, static_cast<char>('A' + i)) + "\n"), std::string::npos) << i;
  }
}

TEST_F(ListenLoad, ASmallEventGetsThroughAFloodIntoAPipeInTime) {
  // 20 same-user clients stream 4 MB event lines as fast as the listener
  // takes them, into a pipe whose reader keeps up; meanwhile shims send
  // small events. Each must come out within 2 s (a generous bound: the
  // output written once a turn kept them 6 to 8 s behind).
  if (UNDER_ASAN) GTEST_SKIP() << "the sanitizer slows the check tenfold: it would measure that, not the turns";
  constexpr int STREAMS = 20;
  constexpr int EVENTS = 8;
  OutputFifo fifo(dir.file("out.fifo"));
  ASSERT_GE(fifo.reader(), 0);
  Launch s = launch_into_fifo(fifo.path());
  s.timeout_ms = 30'000;
  RunningProgram listener(s);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

  // The reader notes when each small event's line is complete.
  std::atomic<bool> reading{true};
  std::vector<double> seen_ms(EVENTS, 0);
  std::thread reading_thread([&] {
    std::string tail;  // the end of what came, for a line split between reads
    std::vector<char> chunk(1 << 20);
    while (reading) {
      pollfd in{fifo.reader(), POLLIN, 0};
      if (poll(&in, 1, 50) <= 0) continue;
      const ssize_t n = read(fifo.reader(), chunk.data(), chunk.size());
      if (n <= 0) break;
      tail.append(chunk.data(), static_cast<std::size_t>(n));
      for (int i = 0; i < EVENTS; ++i) {
        if (seen_ms[static_cast<std::size_t>(i)] == 0 && tail.find("[\"small " + std::to_string(i) + "\"]\n") != std::string::npos) {
          seen_ms[static_cast<std::size_t>(i)] = qvtest::now_ms();
        }
      }
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  });
  std::atomic<bool> streaming{true};
  std::vector<std::thread> streams;
  const std::string stream_line = "[\"" + std::string(4'000'000, 's') + "\"]\n";
  for (int i = 0; i < STREAMS; ++i) {
    streams.emplace_back([&] {
      Client client(socket_path());
      while (streaming && client.try_write(stream_line)) {
      }
    });
  }
  usleep(1'500'000);  // the flood is on, and the output as far behind as it gets

  std::vector<double> sent_ms;
  for (int i = 0; i < EVENTS; ++i) {
    sent_ms.push_back(qvtest::now_ms());
    EXPECT_EQ(run_shim("[\"small " + std::to_string(i) + "\"]").exit_status, 0);
    usleep(200'000);
  }
  usleep(2'000'000);  // the bound for the last
  streaming = false;
  listener.send_signal(SIGTERM);
  const RunResult run = listener.wait();
  reading = false;
  reading_thread.join();
  for (std::thread& stream : streams) stream.join();

  for (int i = 0; i < EVENTS; ++i) {
    const double seen = seen_ms[static_cast<std::size_t>(i)];
    EXPECT_NE(seen, 0) << "small event " << i << " never came out";
    if (seen != 0) {
      EXPECT_LT(seen - sent_ms[static_cast<std::size_t>(i)], 2000) << "small event " << i;
      std::printf("small event %d out after %.0f ms\n", i, seen - sent_ms[static_cast<std::size_t>(i)]);
    }
  }
  EXPECT_EQ(run.exit_status, 0);
}

// ---- a busy listener ----------------------------------------------------------

TEST_F(ListenLoad, ABusyListenerIsNoStaleSocket) {
  // A listener whose queue of pending connections is full answers a probe
  // with EAGAIN, not with a refusal: a second listener must leave it alone.
  listen_test::raise_own_descriptor_limit();
  constexpr int LINES = 3;
  auto first = start({"--count", std::to_string(LINES), "--output", output_path()});
  first->send_signal(SIGSTOP);
  std::vector<int> queued;
  for (int i = 0; i < 20'000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      first->send_signal(SIGCONT);
      for (const int held : queued) close(held);
      GTEST_SKIP() << "cannot open enough descriptors to fill a queue of pending connections";
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path().copy(address.sun_path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    if (i < LINES) {
      const std::string line = "[\"queued\"," + std::to_string(i) + "]\n";
      EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    queued.push_back(fd);
  }
  ASSERT_GT(queued.size(), static_cast<std::size_t>(LINES));
  struct stat before {};
  ASSERT_EQ(lstat(socket_path().c_str(), &before), 0);

  Launch again = launch({});
  again.timeout_ms = 5000;  // one that took the path over would serve on
  const RunResult second = qvtest::run_program(again);

  EXPECT_EQ(second.exit_status, 1);
  EXPECT_NE(second.err.find("another listener is running there"), std::string::npos) << second.err;
  struct stat after {};
  EXPECT_EQ(lstat(socket_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live listener's socket was taken for a stale one";
  first->send_signal(SIGCONT);
  for (const int fd : queued) close(fd);
  const RunResult run = first->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(output_lines(), static_cast<std::size_t>(LINES)) << qvtest::read_file(output_path());
}

}  // namespace
