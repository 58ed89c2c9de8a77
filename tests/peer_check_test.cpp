// The listener check on the shared /tmp path on its own: a socket file that
// passes the owner check, with a listening process of another user behind
// it. The shim must hand that listener no byte, and `quorvane-listen
// --check` must say no. Both are the built programs, run as root or as the
// user whose path it is.

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_listener.h"

namespace {

constexpr uid_t ROOT = 0;
constexpr uid_t DAEMON = 1;
constexpr uid_t NOBODY = 65534;

// A connection still open this long after its client has ended is not the client's.
constexpr int READ_TO_END_MS = 2000;

/// Who does what to the socket at the fallback path of `path_user`.
struct PeerScene {
  const char* name;
  uid_t path_user;   // whose /tmp path it is: runs the shim and the check
  uid_t binds_as;    // bind() runs as this user, so the socket file is first theirs
  uid_t listens_as;  // listen() runs as this user: the one the kernel names to a peer
  uid_t file_owner;  // the socket file is handed to this user afterwards
};

void PrintTo(const PeerScene& scene, std::ostream* out) { *out << scene.name; }

// Each file owner passes the owner check (the path's user, or root); only
// the listening process's user can refuse the line.
const PeerScene SCENES[] = {
    {"NobodysListenerWithItsFileHandedToRoot", ROOT, NOBODY, NOBODY, ROOT},
    {"BoundByRootListenedOnByNobody", ROOT, ROOT, NOBODY, ROOT},
    {"UsersOwnFileListenedOnByAnotherUser", NOBODY, NOBODY, DAEMON, NOBODY},
};

std::string fallback_path(uid_t uid) { return "/tmp/quorvane-" + std::to_string(uid) + ".sock"; }

/// Runs `step` as `uid`: in a forked child that has become that user when
/// it is not us. bind() and listen() record their caller on the socket,
/// which the child shares with us. Whether the step succeeded.
template <class Step>
bool as_user(uid_t uid, const Step& step) {
  if (uid == geteuid()) return step();
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls here: other test threads may hold locks.
    const bool done = setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 && step();
    _exit(done ? 0 : 1);
  }
  if (child < 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A listening socket at `path` set up as `scene` says. The test process
/// keeps the socket and accepts on it itself: the listening process the
/// kernel names is still the one that called listen().
class SceneListener {
 public:
  SceneListener(const PeerScene& scene, std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    const auto bind_socket = [&] {
      return bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    const auto listen_on_it = [&] { return listen(fd_, SOMAXCONN) == 0; };
    const bool listening = scene.binds_as == scene.listens_as
                               ? as_user(scene.binds_as, [&] { return bind_socket() && listen_on_it(); })
                               : as_user(scene.binds_as, bind_socket) && as_user(scene.listens_as, listen_on_it);
    // Mode 0777, so that the path's user may connect whoever owns the file.
    ready_ = fd_ >= 0 && listening && chown(path_.c_str(), scene.file_owner, scene.file_owner) == 0 &&
             chmod(path_.c_str(), 0777) == 0;
  }
  ~SceneListener() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  SceneListener(const SceneListener&) = delete;
  SceneListener& operator=(const SceneListener&) = delete;

  bool ready() const { return ready_; }

  /// The bytes each connection made so far brought, read to its end: call
  /// it once the clients have ended.
  std::vector<std::string> take_connections() const {
    std::vector<std::string> connections;
    for (;;) {
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      connections.push_back(read_to_end(fd));
      close(fd);
    }
    return connections;
  }

 private:
  static std::string read_to_end(int fd) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        bytes.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, READ_TO_END_MS) == 0) break;
      } else {
        break;
      }
    }
    return bytes;
  }

  std::string path_;
  int fd_ = -1;
  bool ready_ = false;
};

class PeerCheck : public ::testing::TestWithParam<PeerScene> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set up listeners and socket files of other users";
    const PeerScene& scene = GetParam();
    if (scene.path_user != ROOT &&
        !(qvtest::others_can_execute(qvtest::hook_path()) && qvtest::others_can_execute(qvtest::listen_path()))) {
      GTEST_SKIP() << "the built programs cannot be run by uid " << scene.path_user << " from where they were built";
    }
    lock_.emplace(qvtest::FALLBACK_SOCKET_LOCK);
    if (!claim(path())) GTEST_SKIP() << "something else lives at " << path();
    listener_.emplace(scene, path());
    ASSERT_TRUE(listener_->ready()) << "cannot set up " << scene.name << " at " << path();
  }
  void TearDown() override {
    listener_.reset();
    lock_.reset();
  }

  std::string path() const { return fallback_path(GetParam().path_user); }

  // The path is shared by every test process on the machine: take it only
  // when it is free or a socket that nobody answers.
  static bool claim(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return true;
    if (!S_ISSOCK(st.st_mode) || qvtest::send_bytes(path, "")) return false;
    unlink(path.c_str());
    return true;
  }

  // No socket variables at all, so that the fallback path decides.
  qvtest::RunResult run_as_path_user(const std::string& program, std::vector<std::string> args,
                                     std::optional<std::string> input) {
    qvtest::Launch launch;
    launch.program = program;
    launch.args = std::move(args);
    launch.stdin_bytes = std::move(input);
    if (GetParam().path_user != geteuid()) launch.uid = GetParam().path_user;
    launch.cwd = "/";
    return qvtest::run_program(launch);
  }

  std::optional<qvtest::ExclusiveLock> lock_;
  std::optional<SceneListener> listener_;
};

TEST_P(PeerCheck, ShimHandsTheListenerNoByte) {
  const qvtest::RunResult run = run_as_path_user(qvtest::hook_path(), {"quorvane-hook"}, "[\"peer\"]");

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.term_signal, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // The shim has ended, so whatever it sent is here now. (Other tests'
  // shims that run with no socket variables may connect here too.)
  const std::vector<std::string> connections = listener_->take_connections();
  EXPECT_FALSE(connections.empty()) << "the shim never connected, so the file check refused and the listener's "
                                       "user was never asked";
  for (const std::string& bytes : connections) EXPECT_EQ(bytes, "");
}

TEST_P(PeerCheck, CheckSaysNo) {
  const PeerScene& scene = GetParam();

  const qvtest::RunResult run = run_as_path_user(qvtest::listen_path(), {"quorvane-listen", "--check"}, {});

  EXPECT_EQ(run.term_signal, 0);
  EXPECT_NE(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  // The file passes, so it is the listener the answer is about.
  EXPECT_NE(run.out.find("file: a socket owned by uid " + std::to_string(scene.file_owner)), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("listener: accepts connections; "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("uid " + std::to_string(scene.listens_as) + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("delivery: no, "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("delivery: yes"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Scenes, PeerCheck, ::testing::ValuesIn(SCENES),
                         [](const ::testing::TestParamInfo<PeerScene>& info) { return std::string(info.param.name); });

}  // namespace
