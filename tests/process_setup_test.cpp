// The shim's start-up against the built binary: whichever of descriptors
// 0, 1 and 2 the host left closed is open on /dev/null before anything else
// takes a descriptor, so that the collector's socket can never stand in for
// standard output or error, and the event still arrives whole.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/process.h"

namespace {

constexpr int ACCEPT_WAIT_MS = 10'000;
constexpr int READ_WAIT_MS = 5'000;
// Written \u0001 each, these make a line several times the socket's send
// buffer: the shim is still in its write, descriptors and all, when the
// connection is accepted.
constexpr std::size_t CONTROL_NAME_BYTES = 100'000;

std::uint64_t realtime_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// A listening socket at `path`, or -1 (a test failure).
int listen_at(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    ADD_FAILURE() << "listen at " << path << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool readable_within(int fd, int timeout_ms) {
  pollfd wait{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

// Everything the connection brings until its end.
std::string read_to_end(int fd) {
  std::string bytes;
  char chunk[65536];
  while (readable_within(fd, READ_WAIT_MS)) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// What descriptor `fd` of process `pid` refers to ("" when it is closed).
std::string descriptor_target(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[256];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The access mode descriptor `fd` of process `pid` was opened with, or -1.
int access_mode(pid_t pid, int fd) {
  const std::string info = qvtest::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  const std::size_t at = info.find("flags:");
  if (at == std::string::npos) return -1;
  return static_cast<int>(std::stoul(info.substr(at + 6), nullptr, 8)) & O_ACCMODE;
}

struct ClosedAtStart {
  const char* name;
  bool closed[3];  // descriptors 0, 1, 2
};

void PrintTo(const ClosedAtStart& c, std::ostream* os) { *os << c.name; }

class ClosedStandardDescriptors : public ::testing::TestWithParam<ClosedAtStart> {};

TEST_P(ClosedStandardDescriptors, OpenOnDevNullAndTheLineArrivesWhole) {
  const ClosedAtStart& c = GetParam();
  const std::string path = qvtest::temp_dir() + "/c.sock";
  const int listener = listen_at(path);
  ASSERT_GE(listener, 0);

  const std::string name(CONTROL_NAME_BYTES, '\x01');
  qvtest::Launch launch;
  launch.program = qvtest::hook_path();
  launch.args = {"quorvane-hook", "--event=" + name};
  launch.env = {"QUORVANE_SOCKET=" + path, "DEEPSEEK_WORKSPACE=/w"};
  launch.close_stdin = c.closed[0];
  launch.close_stdout = c.closed[1];
  launch.close_stderr = c.closed[2];

  const std::uint64_t before = realtime_ms();
  qvtest::RunningProgram shim(launch);
  ASSERT_TRUE(readable_within(listener, ACCEPT_WAIT_MS)) << "the shim never connected";
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0) << std::strerror(errno);
  std::string targets[3];
  int modes[3];
  for (int fd = 0; fd < 3; ++fd) {
    targets[fd] = descriptor_target(shim.pid(), fd);
    modes[fd] = access_mode(shim.pid(), fd);
  }
  const std::string line = read_to_end(connection);
  close(connection);
  close(listener);
  const qvtest::RunResult result = shim.wait();
  const std::uint64_t after = realtime_ms();

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  for (int fd = 0; fd < 3; ++fd) {
    if (c.closed[fd]) {
      EXPECT_EQ(targets[fd], "/dev/null") << "descriptor " << fd;
      EXPECT_EQ(modes[fd], O_RDWR) << "descriptor " << fd;
    } else {
      EXPECT_EQ(targets[fd].rfind("socket:", 0), std::string::npos) << "descriptor " << fd << " is " << targets[fd];
    }
  }
  std::string escaped;
  for (std::size_t i = 0; i < name.size(); ++i) escaped += "\\u0001";
  EXPECT_EQ(qvtest::mask_timestamp(line, before, after),
            "{\"_pid\":" + std::to_string(getpid()) + ",\"_shim_ts_ms\":T,\"cwd\":\"/w\",\"event\":\"" + escaped + "\"}\n");
}

INSTANTIATE_TEST_SUITE_P(
    EveryCombination, ClosedStandardDescriptors,
    ::testing::Values(ClosedAtStart{"none", {false, false, false}}, ClosedAtStart{"stdin", {true, false, false}},
                      ClosedAtStart{"stdout", {false, true, false}}, ClosedAtStart{"stderr", {false, false, true}},
                      ClosedAtStart{"stdin_stdout", {true, true, false}},
                      ClosedAtStart{"stdin_stderr", {true, false, true}},
                      ClosedAtStart{"stdout_stderr", {false, true, true}}, ClosedAtStart{"all", {true, true, true}}),
    [](const ::testing::TestParamInfo<ClosedAtStart>& info) { return std::string(info.param.name); });

}  // namespace
