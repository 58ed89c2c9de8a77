// Delivery as a collector sees it: the built shim against real Unix-domain
// sockets. Every run must stay silent and exit 0, whatever the collector does.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_listener.h"
#include "support/sanitizer.h"
#include "transport.h"

namespace {

using qvtest::RunResult;
using qvtest::Launch;
using qvtest::TestListener;
using Mode = TestListener::Mode;

constexpr double WATCHDOG_MS = static_cast<double>(quorvane::WATCHDOG_DELAY_MS);
// A run that does not wait for the watchdog, taken as the fastest of a few
// so that a loaded machine cannot make it look slow; a run the watchdog
// ends can never be this fast.
constexpr double PROMPT_MS = 150;
constexpr int PROMPT_TRIES = 5;
// A run the watchdog ends: at least its delay, and not much more even on a
// loaded machine under the sanitizers.
constexpr double WATCHDOG_END_MAX_MS = 3000;
constexpr int DELIVERY_MS = 5000;
constexpr int SETTLE_MS = 300;

// A JSON string larger than any socket buffer (a Unix stream socket holds
// about 200 KiB in flight here), still under the shim's 1,048,320-byte cap.
const std::string LARGE_PAYLOAD = "\"" + std::string(1'000'000, 'q') + "\"";

void expect_silent_success(const RunResult& run) {
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.term_signal, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.timed_out);
}

Launch shim_launch(const std::string& socket, std::string input) {
  Launch launch;
  launch.program = qvtest::hook_path();
  launch.args = {"quorvane-hook"};
  launch.env = {"QUORVANE_SOCKET=" + socket};
  launch.stdin_bytes = std::move(input);
  return launch;
}

RunResult run_shim(const std::string& socket, std::string input) {
  return qvtest::run_program(shim_launch(socket, std::move(input)));
}

double fastest_ms(const std::function<RunResult()>& run) {
  double fastest = 1e9;
  for (int i = 0; i < PROMPT_TRIES; ++i) {
    const RunResult result = run();
    expect_silent_success(result);
    fastest = std::min(fastest, result.elapsed_ms);
  }
  return fastest;
}

// A socket file that nobody listens on: bound, then closed.
void make_stale_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

class Delivery : public ::testing::Test {
 protected:
  std::string socket_path() const { return dir.file("collector.sock"); }
  qvtest::TempDir dir;
};

TEST_F(Delivery, ReadingCollectorGetsExactlyTheLineThenEndOfFile) {
  TestListener collector(socket_path());

  const RunResult run = run_shim(collector.path(), "[1,\"x\",{\"b\":1,\"a\":2}]");

  expect_silent_success(run);
  EXPECT_EQ(collector.wait_for(1, DELIVERY_MS), std::vector<std::string>{"[1,\"x\",{\"a\":2,\"b\":1}]\n"});
}

TEST_F(Delivery, ObjectArrivesStampedWithSortedKeys) {
  TestListener collector(socket_path());

  expect_silent_success(run_shim(collector.path(), "{\"b\":1, \"a\":[true,null]}"));

  const std::vector<std::string> received = collector.wait_for(1, DELIVERY_MS);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(std::regex_match(received[0], std::regex(R"(\{"_shim_ts_ms":[0-9]+,"a":\[true,null\],"b":1\}\n)")))
      << received[0];
}

TEST_F(Delivery, LineLargerThanTheSocketBufferArrivesWholeWhenRead) {
  TestListener collector(socket_path());

  expect_silent_success(run_shim(collector.path(), LARGE_PAYLOAD));

  const std::vector<std::string> received = collector.wait_for(1, DELIVERY_MS);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == LARGE_PAYLOAD + "\n") << "received " << received[0].size() << " bytes";
}

TEST_F(Delivery, SuccessfulDeliveryDoesNotWaitForTheWatchdog) {
  TestListener collector(socket_path());

  EXPECT_LT(fastest_ms([&] { return run_shim(collector.path(), "[true]"); }), PROMPT_MS);

  EXPECT_EQ(collector.wait_for(PROMPT_TRIES, DELIVERY_MS), std::vector<std::string>(PROMPT_TRIES, "[true]\n"));
}

TEST_F(Delivery, NoFileAtThePathEndsPromptly) {
  EXPECT_LT(fastest_ms([&] { return run_shim(socket_path(), "[true]"); }), PROMPT_MS);
}

TEST_F(Delivery, SocketNobodyListensOnEndsPromptly) {
  make_stale_socket(socket_path());

  EXPECT_LT(fastest_ms([&] { return run_shim(socket_path(), "[true]"); }), PROMPT_MS);
}

TEST_F(Delivery, PathThatIsNotASocketEndsPromptly) {
  ASSERT_EQ(mkdir(socket_path().c_str(), 0700), 0);

  EXPECT_LT(fastest_ms([&] { return run_shim(socket_path(), "[true]"); }), PROMPT_MS);
}

TEST_F(Delivery, CollectorThatNeverReadsLeavesAPrefixAndTheWatchdogEndsTheRun) {
  TestListener collector(socket_path(), Mode::accept_never_read);

  const RunResult run = run_shim(collector.path(), LARGE_PAYLOAD);

  expect_silent_success(run);
  EXPECT_GE(run.elapsed_ms, WATCHDOG_MS - 1);
  EXPECT_LT(run.elapsed_ms, WATCHDOG_END_MAX_MS);
  // The collector reads only now that the shim is gone.
  const std::vector<std::string> received = collector.wait_for(1, DELIVERY_MS);
  ASSERT_EQ(received.size(), 1u);
  const std::string& prefix = received[0];
  EXPECT_GT(prefix.size(), 0u);
  EXPECT_LT(prefix.size(), LARGE_PAYLOAD.size());
  EXPECT_TRUE(LARGE_PAYLOAD.compare(0, prefix.size(), prefix) == 0) << "not a prefix of the line";
  EXPECT_EQ(prefix.find('\n'), std::string::npos);
}

TEST_F(Delivery, CollectorThatClosesAtOnceCausesNoSigpipe) {
  TestListener collector(socket_path(), Mode::close_at_once);

  // Large, so that the shim is still writing when the connection goes.
  for (const std::string& payload : {LARGE_PAYLOAD, std::string("[1]")}) {
    SCOPED_TRACE(payload.size());
    const RunResult run = run_shim(collector.path(), payload);
    expect_silent_success(run);
    EXPECT_LT(run.elapsed_ms, WATCHDOG_END_MAX_MS);
  }
  EXPECT_EQ(collector.wait_for(2, DELIVERY_MS).size(), 2u);
}

#if defined(__linux__)
// sun_path holds 108 bytes on Linux: a path and its terminating NUL must fit.
TEST_F(Delivery, LongestAddressablePathIsUsedAndOneByteMoreIsRefused) {
  const auto path_of_length = [&](std::size_t length) {
    const std::string prefix = dir.path() + "/";
    return prefix + std::string(length - prefix.size(), 'p');
  };
  TestListener longest(path_of_length(107));
  // Linux binds a 108-byte path without its NUL; the shim must still refuse it.
  TestListener too_long(path_of_length(108));

  expect_silent_success(run_shim(longest.path(), "[107]"));
  expect_silent_success(run_shim(too_long.path(), "[108]"));

  EXPECT_EQ(longest.wait_for(1, DELIVERY_MS), std::vector<std::string>{"[107]\n"});
  EXPECT_TRUE(too_long.wait_for(1, SETTLE_MS).empty());
}
#endif

// ---- the delivery budget, from the delivery's start ---------------------------

// What the agent is promised, written out rather than taken from the code,
// so that a wrong delay there fails here.
constexpr double BUDGET_MS = 200;
// A delivery the watchdog ends takes the budget, and on a loaded machine
// still well under ten times it.
constexpr double BUDGET_END_MAX_MS = 1000;
// Ample time for a shim to start on a loaded machine.
constexpr int START_MAX_MS = 10'000;

// A shim whose input stays open until the test ends it: its delivery
// begins once the input has ended and been parsed.
Launch waiting_shim_launch(const std::string& socket) {
  Launch launch = shim_launch(socket, "");
  launch.stdin_bytes.reset();
  launch.keep_stdin_open = true;
  return launch;
}

// Waits until `pid` has become the shim and sleeps: before its delivery the
// shim waits on nothing but its input, so from then on the end of the input
// is, to a parse of a small payload, the start of the delivery.
bool waits_for_input(pid_t pid) {
#if defined(__linux__)
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  // The name the kernel gives a process is its program's file name, cut to 15 bytes.
  const std::string program = qvtest::hook_path().substr(qvtest::hook_path().rfind('/') + 1).substr(0, 15);
  for (int waited_ms = 0; waited_ms < START_MAX_MS; ++waited_ms) {
    const std::string stat = qvtest::read_file(stat_path);
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close + 2 < stat.size() &&
        stat.compare(open + 1, close - open - 1, program) == 0 && stat[close + 2] == 'S') {
      return true;
    }
    usleep(1000);
  }
  return false;
#else
  (void)pid;
  usleep(500'000);  // no cheap way to ask: give it ample time to start
  return true;
#endif
}

TEST_F(Delivery, BlockedConnectIsEndedByTheWatchdog) {
  TestListener collector(socket_path(), Mode::never_accept);
  qvtest::RunningProgram shim(waiting_shim_launch(collector.path()));
  ASSERT_TRUE(waits_for_input(shim.pid()));

  const double start = qvtest::now_ms();
  shim.feed_stdin("[\"blocked\"]");
  const RunResult run = shim.wait();
  const double delivery_ms = qvtest::now_ms() - start;

  expect_silent_success(run);
  EXPECT_GE(delivery_ms, BUDGET_MS - 1);
  EXPECT_LT(delivery_ms, BUDGET_END_MAX_MS);
}

// Empties its one connection every DRAIN_INTERVAL_MS, well within the send
// timeout: each blocked send goes on making progress, so the send timeout
// never ends the delivery of a long line and only the watchdog can.
class DrainingCollector {
 public:
  static constexpr int DRAIN_INTERVAL_MS = 100;
  static constexpr int LIFETIME_MS = 10'000;

  struct Received {
    double accepted_ms = 0;  // on the monotonic clock; 0 if nobody connected
    std::string bytes;
  };

  explicit DrainingCollector(const std::string& path) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    int stop[2];
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 1) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen at " << path;
      return;
    }
    stop_fd_ = stop[1];
    loop_ = std::thread([this, stop_read = stop[0]] {
      serve(stop_read);
      close(stop_read);
    });
  }
  ~DrainingCollector() {
    if (stop_fd_ >= 0) close(stop_fd_);
    if (loop_.joinable()) loop_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  DrainingCollector(const DrainingCollector&) = delete;
  DrainingCollector& operator=(const DrainingCollector&) = delete;

  // Once the connection has ended (or the collector has given up on it).
  Received wait() {
    if (loop_.joinable()) loop_.join();
    return received_;
  }

 private:
  void serve(int stop_fd) {
    pollfd waiting[] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(waiting, 2, LIFETIME_MS) <= 0 || waiting[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    received_.accepted_ms = qvtest::now_ms();
    char chunk[65536];
    for (int slept_ms = 0; slept_ms < LIFETIME_MS; slept_ms += DRAIN_INTERVAL_MS) {
      pollfd stop{stop_fd, POLLIN, 0};
      if (poll(&stop, 1, DRAIN_INTERVAL_MS) != 0) break;
      // Only what is queued now: reading on while the shim refills the
      // socket would take the line as fast as a reading collector does.
      int queued = 0;
      if (ioctl(fd, FIONREAD, &queued) != 0) break;
      const std::size_t wanted = queued > 0 ? static_cast<std::size_t>(queued) : 1;  // 1: is it the end?
      std::size_t got = 0;
      ssize_t n = 0;
      while (got < wanted && (n = read(fd, chunk, std::min(sizeof chunk, wanted - got))) > 0) {
        received_.bytes.append(chunk, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    close(fd);
  }

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  Received received_;
  std::thread loop_;
};

TEST_F(Delivery, SendThatKeepsMovingIsEndedByTheWatchdog) {
  // Each 1e15 is written 1000000000000000.0: a line of 3.8 MB from a
  // payload under the input cap, which at this drain rate takes seconds.
  std::string payload = "[";
  for (int i = 0; i < 200'000; ++i) payload += "1e15,";
  payload += "1]";
  DrainingCollector collector(socket_path());
  qvtest::RunningProgram shim(waiting_shim_launch(socket_path()));

  const double input_end = qvtest::now_ms();
  shim.feed_stdin(payload);
  const RunResult run = shim.wait();
  const double end = qvtest::now_ms();
  const DrainingCollector::Received received = collector.wait();

  expect_silent_success(run);
  // The input ended before the delivery began, and the collector took the
  // connection after it had begun: the budget lies between the two.
  EXPECT_GE(end - input_end, BUDGET_MS - 1);
  ASSERT_GT(received.accepted_ms, 0) << "the shim never connected";
  EXPECT_LT(end - received.accepted_ms, BUDGET_END_MAX_MS);
  EXPECT_GT(received.bytes.size(), 0u);
  EXPECT_EQ(received.bytes.find('\n'), std::string::npos) << "the whole line arrived within the budget";
}

TEST(SendTimeout, IsSetOnTheSocketTheLineIsWrittenTo) {
  qvtest::TempDir dir;
  TestListener collector(dir.file("c.sock"));

  const quorvane::UniqueFd fd =
      quorvane::connect_to_collector(quorvane::SocketPath{collector.path(), quorvane::PathRule::explicit_socket});

  ASSERT_TRUE(fd.valid());
  timeval timeout{};
  socklen_t size = sizeof timeout;
  ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &size), 0);
  // The kernel keeps it in clock ticks, and gives it back rounded to one.
  const double timeout_ms = static_cast<double>(timeout.tv_sec) * 1e3 + static_cast<double>(timeout.tv_usec) / 1e3;
  EXPECT_NEAR(timeout_ms, 200, 10);
}

// ---- the per-user fallback in /tmp --------------------------------------------

std::string fallback_path(uid_t uid) { return "/tmp/quorvane-" + std::to_string(uid) + ".sock"; }

constexpr uid_t NOBODY = 65534;
constexpr uid_t DAEMON = 1;

// Whether a connection that brought exactly `bytes` finishes within DELIVERY_MS.
bool arrives(const TestListener& listener, const std::string& bytes) {
  for (int waited_ms = 0; waited_ms < DELIVERY_MS; waited_ms += 10) {
    const std::vector<std::string> received = listener.connections();
    if (std::find(received.begin(), received.end(), bytes) != received.end()) return true;
    usleep(10'000);
  }
  return false;
}

class FallbackPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run listeners and shims as other users";
  }

  // The fallback path is shared by every test process on the machine:
  // claim it, and leave a real collector that is listening alone.
  bool claim(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return true;
    if (!S_ISSOCK(st.st_mode) || qvtest::send_bytes(path, "")) return false;
    unlink(path.c_str());
    return true;
  }

  // Runs the shim with no socket variables at all, as `uid` when given.
  RunResult run_shim_as(std::optional<uid_t> uid, const std::string& payload) {
    Launch launch;
    launch.program = qvtest::hook_path();
    launch.args = {"quorvane-hook"};
    launch.stdin_bytes = payload;
    launch.uid = uid;
    launch.cwd = "/";
    return qvtest::run_program(launch);
  }

  qvtest::ExclusiveLock lock{qvtest::FALLBACK_SOCKET_LOCK};
};

TEST_F(FallbackPath, LineGoesOnlyToASocketAndAListenerOfTheSameUserOrRoot) {
  // How the fallback path is made: the listener's own socket there, that
  // socket handed to another user, or a symlink there to a socket elsewhere.
  enum class AtPath { listener_socket, socket_chowned_to_nobody, symlink_to_socket };
  struct Case {
    const char* name;
    std::optional<uid_t> shim_uid;  // nullopt: the test's own (root)
    std::optional<uid_t> listener_uid;
    AtPath at_path;
    bool delivered;
  };
  const Case cases[] = {
      {"root shim, listener of another user", std::nullopt, NOBODY, AtPath::listener_socket, false},
      {"root shim, root listener", std::nullopt, std::nullopt, AtPath::listener_socket, true},
      {"user's shim, same user's listener", NOBODY, NOBODY, AtPath::listener_socket, true},
      {"user's shim, root listener", NOBODY, std::nullopt, AtPath::listener_socket, true},
      {"user's shim, listener of another user", NOBODY, DAEMON, AtPath::listener_socket, false},
      {"root shim, root listener, socket file of another user", std::nullopt, std::nullopt,
       AtPath::socket_chowned_to_nobody, false},
      {"user's shim, symlink to a root listener's socket", NOBODY, std::nullopt, AtPath::symlink_to_socket, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shim_uid && !qvtest::others_can_execute(qvtest::hook_path())) {
      GTEST_SKIP() << qvtest::hook_path() << " cannot be run by other users from where it was built";
    }
    const std::string path = fallback_path(c.shim_uid.value_or(getuid()));
    if (!claim(path)) GTEST_SKIP() << "something else lives at " << path;
    const std::string payload = "[\"" + std::string(c.name) + "\"]";
    qvtest::TempDir elsewhere;
    ASSERT_EQ(chmod(elsewhere.path().c_str(), 0755), 0);
    const std::string listener_path = c.at_path == AtPath::symlink_to_socket ? elsewhere.file("s.sock") : path;
    std::optional<TestListener> listener;
    listener.emplace(listener_path, Mode::read_all, c.listener_uid);
    // A root listener's socket must admit the shim's user too.
    if (!c.listener_uid) {
      ASSERT_EQ(chmod(listener_path.c_str(), 0777), 0);
    }
    if (c.at_path == AtPath::socket_chowned_to_nobody) {
      ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
    }
    if (c.at_path == AtPath::symlink_to_socket) {
      ASSERT_EQ(symlink(listener_path.c_str(), path.c_str()), 0);
    }

    expect_silent_success(run_shim_as(c.shim_uid, payload));

    // (Other tests' shims that run with no socket variables may connect
    // here too: only this payload counts.) The shim has ended, so a line it
    // did send is on its way by now.
    const std::string line = payload + "\n";
    if (c.delivered) {
      EXPECT_TRUE(arrives(*listener, line));
    } else {
      usleep(100'000);
    }
    const std::vector<std::string> received = listener->connections();
    EXPECT_EQ(std::count(received.begin(), received.end(), line), c.delivered ? 1 : 0);
    listener.reset();
    if (c.at_path == AtPath::symlink_to_socket) unlink(path.c_str());
  }
}

TEST_F(FallbackPath, ExplicitPathsAreNotChecked) {
  // A socket another user listens on, named on purpose, is the user's choice.
  qvtest::TempDir shared;
  ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);
  TestListener listener(shared.file("c.sock"), Mode::read_all, NOBODY);

  expect_silent_success(run_shim(listener.path(), "[\"chosen\"]"));

  EXPECT_EQ(listener.wait_for(1, DELIVERY_MS), std::vector<std::string>{"[\"chosen\"]\n"});
}

// ---- many at once -------------------------------------------------------------

#if defined(QV_UNDER_ASAN)
// Each sanitized process takes tens of MB; keep the machine usable.
constexpr int CONCURRENT_SHIMS = 100;
#else
constexpr int CONCURRENT_SHIMS = 500;
#endif

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST_F(Delivery, ManyShimsAtOnceEachDeliverOneWholeLine) {
  raise_descriptor_limit();
  const std::string output = dir.file("received");
  Launch listen;
  listen.program = qvtest::listen_path();
  listen.args = {"quorvane-listen", "--socket", socket_path(), "--output", output, "--count",
                 std::to_string(CONCURRENT_SHIMS)};
  listen.timeout_ms = 60'000;
  qvtest::RunningProgram listener(listen);
  ASSERT_TRUE(qvtest::wait_until_listening(socket_path(), DELIVERY_MS));

  // Every shim waits on its standard input until all have started, so that
  // they deliver at the same moment. Some lines are larger than what one
  // read takes, so that an interleaving collector would show.
  std::vector<std::unique_ptr<qvtest::RunningProgram>> shims;
  std::multiset<std::string> expected;
  std::vector<std::string> payloads;
  for (int i = 0; i < CONCURRENT_SHIMS; ++i) {
    const std::string filler(i % 10 == 0 ? 100'000 : 16, static_cast<char>('a' + i % 26));
    payloads.push_back("[" + std::to_string(i) + ",\"" + filler + "\"]");
    expected.insert(payloads.back() + "\n");
    Launch launch = shim_launch(socket_path(), "");
    launch.stdin_bytes.reset();
    launch.keep_stdin_open = true;
    shims.push_back(std::make_unique<qvtest::RunningProgram>(launch));
  }
  for (int i = 0; i < CONCURRENT_SHIMS; ++i) shims[i]->feed_stdin(payloads[i]);
  for (auto& shim : shims) expect_silent_success(shim->wait());

  const RunResult collected = listener.wait();
  EXPECT_EQ(collected.exit_status, 0) << collected.err;
  const std::string received = qvtest::read_file(output);
  std::multiset<std::string> lines;
  for (std::size_t start = 0; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    lines.insert(received.substr(start, end + 1 - start));
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_TRUE(lines == expected) << "lines were lost, cut or mixed";
}

}  // namespace
