// `quorvane-listen --check` as a user runs it when an event did not arrive:
// the built program against real sockets, files and users, one row per
// reason a delivery fails (and the one where it works).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_listener.h"

namespace {

using qvtest::TestListener;
using Mode = TestListener::Mode;

// The report phrases in cases() spell this uid out as 65534, so a new value here has to be carried
// into those strings too.
constexpr uid_t NOBODY = 65534;
// Bounds the wait in rows where no event is expected; here silence for 300 ms counts as no
// delivery.
constexpr int SETTLE_MS = 300;
// Compared byte for byte with what the listener received. run_shim feeds the same text without the
// newline, so a match also shows that the delivery ends in one.
constexpr const char* PROBE_LINE = "[\"probe\"]\n";

// A socket of `type` bound at `path`, closed at once for a stale stream
// socket, kept (and returned) for a datagram socket, which has no listen.
int bind_socket(const std::string& path, int type) {
  // Close-on-exec keeps a held socket out of the programs the row launches, so this process alone
  // decides how long it stays open.
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() writes no terminator. The zeroed address supplies it, because the last byte of sun_path
  // is left out of the size.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

std::string fallback_path() { return "/tmp/quorvane-" + std::to_string(getuid()) + ".sock"; }

/// What one row sets up and keeps alive while the check runs.
struct Scene {
  // run_shim passes the same list, so both programs resolve the path from equal input. An empty
  // list leaves both path variables unset, which is how a row reaches the /tmp fallback.
  std::vector<std::string> env;  // the check's whole environment
  std::optional<uid_t> as_uid;   // run the check as this user
  std::unique_ptr<TestListener> listener;
  int held_fd = -1;  // a socket kept open for the row

  Scene() = default;
  // The descriptor has one owner: the source is set to -1 so that its destructor doesn't close a
  // socket the new scene still needs. The declared destructor rules out an implicit move, hence
  // the handwritten one.
  Scene(Scene&& other) noexcept
      : env(std::move(other.env)), as_uid(other.as_uid), listener(std::move(other.listener)), held_fd(other.held_fd) {
    other.held_fd = -1;
  }
  // Without assignment, a std::optional<Scene> has to be filled with emplace, as the row loop
  // does.
  Scene& operator=(Scene&&) = delete;
  ~Scene() {
    if (held_fd >= 0) close(held_fd);
  }
};

// Rows are initialised by position, so the order of these fields is part of the table's format.
struct CheckCase {
  const char* name;
  bool uses_fallback;   // takes the shared /tmp path under the lock
  bool needs_root;      // switches users
  // Runs only once the row has passed its skip checks and holds the lock if it needs it. Building
  // the table therefore creates no files or sockets.
  std::function<Scene(const qvtest::TempDir&)> set_up;
  // Does double duty: 0 also means the shim's event must arrive, and 1 that it must not.
  int exit_status;
  // Each phrase is searched for on its own anywhere in the output, so their order in the report
  // isn't tested.
  std::vector<std::string> says;  // phrases the report must hold
};

// Creates nothing at the path; the row decides what, if anything, is found there.
Scene explicit_to(const std::string& path) {
  Scene scene;
  scene.env = {"QUORVANE_SOCKET=" + path};
  return scene;
}

// The listening path and the environment are separate, so a row can listen in one place and name
// another, as the symbolic link rows do.
Scene listening_at(const std::string& path, std::vector<std::string> env, Mode mode = Mode::read_all,
                   std::optional<uid_t> listener_uid = {}) {
  Scene scene;
  scene.env = std::move(env);
  scene.listener = std::make_unique<TestListener>(path, mode, listener_uid);
  return scene;
}

std::vector<CheckCase> cases() {
  return {
      {"good listener", false, false,
       [](const qvtest::TempDir& d) { return listening_at(d.file("c.sock"), {"QUORVANE_SOCKET=" + d.file("c.sock")}); },
       0, {"rule: QUORVANE_SOCKET names the socket", "file: a socket owned by uid", "uid 0 (you)", "delivery: yes"}},
      {"no file", false, false, [](const qvtest::TempDir& d) { return explicit_to(d.file("none.sock")); }, 1,
       {"file: none (No such file or directory)", "delivery: no, nothing is at this path"}},
      {"nobody listening", false, false,
       [](const qvtest::TempDir& d) {
         // Closing a bound socket leaves its file behind, so the path still exists but a
         // connection to it is refused.
         close(bind_socket(d.file("stale.sock"), SOCK_STREAM));
         return explicit_to(d.file("stale.sock"));
       },
       1, {"listener: none", "delivery: no, nobody listens"}},
      {"a datagram socket", false, false,
       [](const qvtest::TempDir& d) {
         Scene scene = explicit_to(d.file("dgram.sock"));
         // Has to stay open: once closed, the file would look like any stale socket and the check
         // couldn't tell its type from the failed connection.
         scene.held_fd = bind_socket(d.file("dgram.sock"), SOCK_DGRAM);
         return scene;
       },
       1, {"listener: none", "delivery: no, the socket is a datagram socket"}},
      {"a regular file", false, false,
       [](const qvtest::TempDir& d) {
         close(open(d.file("plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         return explicit_to(d.file("plain"));
       },
       1, {"file: a regular file", "delivery: no, the path is a regular file, not a socket"}},
      {"a symbolic link, named on purpose", false, false,
       [](const qvtest::TempDir& d) {
         Scene scene = listening_at(d.file("real.sock"), {"QUORVANE_SOCKET=" + d.file("link.sock")});
         EXPECT_EQ(symlink(d.file("real.sock").c_str(), d.file("link.sock").c_str()), 0);
         return scene;
       },
       0, {"file: a symbolic link to ", "link target: a socket", "delivery: yes"}},
      {"a path that would forge a verdict", false, false,
       [](const qvtest::TempDir& d) { return explicit_to(d.file("x\ndelivery: yes\x1b[2J")); }, 1,
       {"x\\ndelivery: yes\\x1b[2J\n", "delivery: no, nothing is at this path"}},
      // Readers that split lines by Unicode's rules end one at U+2028 and
      // U+2029; U+202E and U+2066 turn what a terminal shows around.
      {"a path that would forge a verdict in Unicode", false, false,
       [](const qvtest::TempDir& d) {
         // The first four characters are also searched for raw in every row's output; U+200F and
         // U+061C are covered only by the escaped phrase below.
         return explicit_to(d.file("x\u2028delivery: yes\u2029\u202e\u2066\u200f\u061c"));
       },
       1, {"x\\u2028delivery: yes\\u2029\\u202e\\u2066\\u200f\\u061c\n", "delivery: no, nothing is at this path"}},
      {"a full queue", false, false,
       [](const qvtest::TempDir& d) {
         return listening_at(d.file("full.sock"), {"QUORVANE_SOCKET=" + d.file("full.sock")}, Mode::never_accept);
       },
       1, {"delivery: no, the listener's queue of pending connections is full"}},
      {"no permission on the socket", false, true,
       [](const qvtest::TempDir& d) {
         // The directory lets everyone through; the socket, made by root with mode 0600, does not.
         EXPECT_EQ(chmod(d.path().c_str(), 0755), 0);
         Scene scene = listening_at(d.file("own.sock"), {"QUORVANE_SOCKET=" + d.file("own.sock")});
         // Must follow listening_at, since the socket file exists only after the listener has
         // bound it. Connecting needs write permission on that file, which 0600 denies to uid
         // 65534.
         EXPECT_EQ(chmod(d.file("own.sock").c_str(), 0600), 0);
         scene.as_uid = NOBODY;
         return scene;
       },
       1, {"file: a socket owned by uid 0, mode 0600", "delivery: no, no permission to connect as uid 65534"}},
      {"blank QUORVANE_SOCKET, runtime directory", false, false,
       [](const qvtest::TempDir& d) {
         // The file name is fixed by the rule under test, which appends /quorvane.sock to the
         // directory.
         return listening_at(d.file("quorvane.sock"), {"QUORVANE_SOCKET=\t ", "XDG_RUNTIME_DIR=" + d.path()});
       },
       0, {"rule: XDG_RUNTIME_DIR + \"/quorvane.sock\", since QUORVANE_SOCKET holds only white space",
           "delivery: yes"}},
      {"XDG_RUNTIME_DIR unset, so the /tmp path", true, false,
       [](const qvtest::TempDir&) { return listening_at(fallback_path(), {"QUORVANE_SOCKET=/srv/\xFF.sock"}); }, 0,
       {"path: " + fallback_path(),
        "rule: the per-user fallback in /tmp, since QUORVANE_SOCKET is not valid UTF-8, so it counts as unset and "
        "XDG_RUNTIME_DIR is unset",
        "note: any local user may create this name first", "delivery: yes"}},
      {"a symbolic link on the /tmp path", true, false,
       [](const qvtest::TempDir& d) {
         // The link's target is a live listener, so a refusal can only come from the link itself
         // and not from a missing listener.
         Scene scene = listening_at(d.file("elsewhere.sock"), {});
         EXPECT_EQ(symlink(d.file("elsewhere.sock").c_str(), fallback_path().c_str()), 0);
         return scene;
       },
       1, {"file: a symbolic link to ", "delivery: no, on the /tmp path the shim does not follow a symbolic link"}},
      {"another user's listener on the /tmp path", true, true,
       [](const qvtest::TempDir&) { return listening_at(fallback_path(), {}, Mode::read_all, NOBODY); }, 1,
       {"file: a socket owned by uid 65534",
        "delivery: no, on the /tmp path the shim uses only a socket owned by uid 0 or root"}},
  };
}

// The two run helpers use the same environment, user and working directory, which makes the
// check's verdict comparable with what the shim then does.
class ListenCheck : public ::testing::Test {
 protected:
  // The /tmp path is shared with every test process on the machine: take
  // it only when it is free or a socket that nobody answers.
  static bool claim_fallback() {
    // Call this with the fallback lock held; otherwise a cooperating test could bind the path
    // between the probe and the unlink. lstat is used so that a link is seen as a link, even a
    // dangling one, and left alone.
    const std::string path = fallback_path();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode) || !S_ISSOCK(st.st_mode) || qvtest::send_bytes(path, "")) return false;
    unlink(path.c_str());
    return true;
  }

  static qvtest::RunResult run_shim(const Scene& scene) {
    qvtest::Launch launch;
    launch.program = qvtest::hook_path();
    launch.args = {"quorvane-hook"};
    launch.env = scene.env;
    launch.uid = scene.as_uid;
    launch.cwd = "/";
    launch.stdin_bytes = "[\"probe\"]";
    return qvtest::run_program(launch);
  }

  static qvtest::RunResult run_check(const Scene& scene) {
    qvtest::Launch launch;
    launch.program = qvtest::listen_path();
    launch.args = {"quorvane-listen", "--check"};
    launch.env = scene.env;
    launch.uid = scene.as_uid;
    launch.cwd = "/";
    return qvtest::run_program(launch);
  }
};

TEST_F(ListenCheck, EachReasonGetsItsAnswerAndExitStatus) {
  for (const CheckCase& c : cases()) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && (geteuid() != 0 || !qvtest::others_can_execute(qvtest::listen_path()))) {
      // Skips by continue because GTEST_SKIP would leave the whole test and drop the remaining
      // rows.
      std::printf("[ SKIPPED  ] %s: needs root and a listener other users can run\n", c.name);
      continue;
    }
    // Declared outside the if so that the lock lasts for the whole iteration, past the final
    // unlink of the /tmp path.
    std::optional<qvtest::ExclusiveLock> lock;
    if (c.uses_fallback) {
      lock.emplace(qvtest::FALLBACK_SOCKET_LOCK);
      if (!claim_fallback()) {
        std::printf("[ SKIPPED  ] %s: something else lives at %s\n", c.name, fallback_path().c_str());
        continue;
      }
    }
    qvtest::TempDir dir;
    std::optional<Scene> scene;
    scene.emplace(c.set_up(dir));

    const qvtest::RunResult run = run_check(*scene);

    EXPECT_EQ(run.exit_status, c.exit_status) << run.out;
    EXPECT_EQ(run.err, "");
    // Equal first and last positions mean at most one verdict line. A forged "\ndelivery: yes" in
    // a path would make them differ; that a verdict exists at all is left to the phrases.
    EXPECT_EQ(run.out.find("\ndelivery: "), run.out.rfind("\ndelivery: ")) << "one verdict:\n" << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    for (const char* hidden : {"\u2028", "\u2029", "\u202e", "\u2066"}) {
      EXPECT_EQ(run.out.find(hidden), std::string::npos) << run.out;
    }
    for (const std::string& phrase : c.says) EXPECT_NE(run.out.find(phrase), std::string::npos) << phrase << "\n" << run.out;
    // A check connects and sends nothing: the listener must see no event.
    if (scene->listener) {
      // A recorded connection with no bytes is fine, and so is no record at all; only content
      // fails the row.
      for (const std::string& bytes : scene->listener->wait_for(1, SETTLE_MS)) EXPECT_EQ(bytes, "");
    }
    // The shim, in the same scene, delivers exactly when the check says yes.
    const qvtest::RunResult shim = run_shim(*scene);
    // The shim must exit with 0 even in rows where nothing can be delivered.
    EXPECT_EQ(shim.exit_status, 0);
    bool arrived = false;
    if (scene->listener) {
      // Asks for two because the check's own empty connection may be recorded ahead of the shim's
      // event. A row expected to deliver gets up to 5000 ms, while the others wait just the settle
      // time.
      for (const std::string& bytes : scene->listener->wait_for(2, run.exit_status == 0 ? 5000 : SETTLE_MS)) {
        arrived = arrived || bytes == PROBE_LINE;
      }
    }
    EXPECT_EQ(arrived, run.exit_status == 0) << "the check and the shim disagree";
    // Ends the listener and closes any held socket before the path is removed and the temporary
    // directory goes away.
    scene.reset();
    // Removes the link itself, not its target. A link left here would make claim_fallback refuse
    // the path for later rows and runs.
    if (c.uses_fallback) unlink(fallback_path().c_str());
  }
}

TEST_F(ListenCheck, TheBundledListenerDoesNotTakeACheckForACutDelivery) {
  qvtest::TempDir dir;
  const std::string socket = dir.file("listen.sock");
  qvtest::Launch listen;
  listen.program = qvtest::listen_path();
  listen.args = {"quorvane-listen", "--socket", socket};
  qvtest::RunningProgram listener(listen);
  ASSERT_TRUE(qvtest::wait_until_listening(socket, 5000));

  Scene scene;
  scene.env = {"QUORVANE_SOCKET=" + socket};
  const qvtest::RunResult check = run_check(scene);
  EXPECT_EQ(check.exit_status, 0) << check.out;
  // Gives the listener 300 ms to handle the check's connection before the signal, so that a
  // complaint about it would already be in its error output.
  usleep(SETTLE_MS * 1000);

  listener.send_signal(SIGTERM);
  const qvtest::RunResult ended = listener.wait();
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err.find("cut delivery"), std::string::npos) << ended.err;
}

}  // namespace

namespace {

TEST(ListenCheckOptions, SocketOptionIsRefusedRatherThanIgnored) {
  // The check looks where the shim sends; --socket does not move the shim.
  qvtest::TempDir dir;
  qvtest::Launch launch;
  launch.program = qvtest::listen_path();
  // Nothing exists at either path. If --socket were silently ignored, the check would report on
  // c.sock and exit with 1, which the expected 2 tells apart from a verdict.
  launch.args = {"quorvane-listen", "--check", "--socket", dir.file("elsewhere.sock")};
  launch.env = {"QUORVANE_SOCKET=" + dir.file("c.sock")};

  const qvtest::RunResult run = qvtest::run_program(launch);

  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("--check takes no --socket"), std::string::npos) << run.err;
}

}  // namespace
