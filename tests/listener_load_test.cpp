// quorvane-listen under the loads of an ordinary busy desktop and of a
// hostile user of the same uid: a descriptor limit reached for a moment, a
// reader of the output that pauses, connections that hold long unfinished
// lines, long streams next to the shims, a queue of pending connections
// that is full.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "listener_fixture.h"
#include "support/listener.h"
#include "support/process.h"

namespace {

using listen_test::Client;
using listen_test::count_of;
using listen_test::exists;
using listen_test::Listen;
using listen_test::READY_MS;
using listen_test::UNDER_ASAN;
using qvtest::Launch;
using qvtest::RunningProgram;
using qvtest::RunResult;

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

TEST_F(Listen, ADescriptorLimitReachedWithNoConnectionOpenDoesNotLeaveItDeaf) {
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

// ---- a slow reader of the output ---------------------------------------------

TEST_F(Listen, AReaderThatPausesLosesNoEventAndDoesNotHoldUpAStop) {
  // A FIFO whose reader does not read: a paused pager, a terminal after Ctrl-S.
  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Launch s = launch_after_shell("exec >" + fifo + ";", {});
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
  read_lines(reader, read_back, EVENTS, 5000);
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
  close(reader);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_LT(took_ms, 5000) << "the stop waited on the output";
  EXPECT_NE(run.err.find("that the output did not take within 1000 ms; not written"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("cut delivery"), std::string::npos) << run.err;
  EXPECT_FALSE(exists(socket_path()));
}

TEST_F(Listen, AFullOutputQueueDropsTheNewestLinesWholeAndSaysSo) {
  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RunningProgram listener(launch_after_shell("exec >" + fifo + ";", {}));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

  // 20 lines of 4 MB pass the 64 MiB queue: the later ones are dropped.
  const std::string big = "[\"" + std::string(4'000'000, 'q') + "\"]\n";
  Client client(socket_path());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.try_write(big)) << i;
  ASSERT_TRUE(client.try_write("[\"last\"]\n"));
  usleep(300'000);
  std::string read_back;
  read_lines(reader, read_back, 17, 10'000);
  usleep(100'000);
  read_lines(reader, read_back, 100, 200);  // whatever else came
  listener.send_signal(SIGTERM);
  const RunResult run = listener.wait();
  close(reader);

  // The 16 lines that fit came out whole and in order; the 4 after them
  // were dropped whole, and the short last line fitted again.
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += big;
  expected += "[\"last\"]\n";
  EXPECT_TRUE(read_back == expected) << count_of(read_back, "\n") << " lines, " << read_back.size() << " bytes";
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.err.find("warning: the output is not taking lines and "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("4 lines (16000020 bytes) dropped while its queue was full"), std::string::npos) << run.err;
}

// ---- memory -------------------------------------------------------------------

TEST_F(Listen, PendingBytesOfAllConnectionsTogetherAreBoundedAndTheLargestGoes) {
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

TEST_F(Listen, PastThePendingBoundTheLargestHolderGoesAndCapacityIsWhatCounts) {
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

TEST_F(Listen, OutOfMemoryTheConnectionHoldingTheMostGoes) {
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
  // One write, which the listener takes in one read and copies whole.
  whole.write("[\"" + std::string(104'000 - 5, 'w') + "\"]\n");

  EXPECT_TRUE(big.closed_by_peer(2000)) << "the holder of the most is still open";
  EXPECT_FALSE(partial.closed_by_peer(0)) << "the 11-byte holder was closed";
  partial.write("1]\n");
  EXPECT_TRUE(output_becomes("[\"partial\",1]\n")) << qvtest::read_file(output_path()).substr(0, 80);

  listener.send_signal(SIGTERM);
  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.term_signal, 0);
  const std::size_t said = run.err.find("out of memory: closed the connection holding the most");
  ASSERT_NE(said, std::string::npos) << run.err.substr(0, 2000);
  EXPECT_EQ(run.err.substr(said, 200).find("3000002 bytes") != std::string::npos, true) << run.err.substr(said, 200);
}

TEST_F(Listen, ALineThatMemoryCannotCheckIsDroppedAndTheListenerLives) {
  // The shim's parser ends its process quietly when memory runs out, as
  // the shim must; the listener must drop the line instead.
  if (UNDER_ASAN) GTEST_SKIP() << "the sanitizer maps terabytes: no address-space limit fits it";
  RunningProgram listener(launch_after_shell("ulimit -v 65536;", {"--count", "1", "--output", output_path()}));
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), READY_MS));

  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"" + std::string(4'000'000, 'o') + "\"]\n"));
  usleep(200'000);
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "[\"small\"]\n"));

  const RunResult run = listener.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(qvtest::read_file(output_path()), "[\"small\"]\n");
  EXPECT_NE(run.err.find("warning: out of memory: dropped a line of 4000005 bytes unchecked"), std::string::npos)
      << run.err;
}

// ---- a flood ------------------------------------------------------------------

TEST_F(Listen, ShimsGetThroughAFloodOfLongStreams) {
  // Same-user clients stream 4 MB lines as fast as the listener takes them.
  // Their lines are no events (the string never ends), so only the shims'
  // lines reach the file, but each is read and checked in full.
  constexpr int STREAMS = 20;
  if (UNDER_ASAN) GTEST_SKIP() << "the sanitizer slows the check tenfold: a shim's 200 ms would measure it, not the turns";
  constexpr int EVENTS = 6;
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
    const RunResult shim = run_shim(payload_of(1'000'000, static_cast<char>('A' + i)));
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
    EXPECT_NE(written.find(payload_of(1'000'000, static_cast<char>('A' + i)) + "\n"), std::string::npos) << i;
  }
}

// ---- a busy listener ----------------------------------------------------------

TEST_F(Listen, ABusyListenerIsNoStaleSocket) {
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
