// Where the shim sends: the rules on their own, through a fake environment
// and user id, and then through the environment of the real process.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "socket_path.h"
#include "support/fake_env.h"
#include "support/process.h"
#include "support/test_listener.h"

namespace {

using qvtest::FakeEnv;

// UidLookup is a plain function pointer, like the environment's, so the
// fake reads the case's user id from here and counts the reads.
struct FakeUid {
  // A plain static, so lookup() can reach it without a capture; a function pointer has no room for
  // one.
  static inline uid_t uid = 1000;
  static inline int reads = 0;
  static uid_t lookup() {
    ++reads;
    return uid;
  }
};

// The outcome a case expects. The test body derives the expected PathRule, the variables read, the
// user id reads and the shared_directory() answer from it, so a row states just one rule.
enum class Rule { explicit_path, runtime_dir, per_user };

// One row of the table. An empty string sets a variable to empty, which is not the same as unset,
// and the two variables differ there: an empty socket falls through to the next rule, while an
// empty runtime_dir is used and gives /quorvane.sock.
struct PathCase {
  const char* name;
  const char* socket;
  const char* runtime_dir;
  uid_t uid;
  std::string expected;
  Rule decided_by;
};

// gtest finds this overload by argument-dependent lookup, so a failure prints the case name rather
// than the bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class SocketPathRules : public ::testing::TestWithParam<PathCase> {};

TEST_P(SocketPathRules, ResolvesAndReadsOnlyWhatItNeeds) {
  const PathCase& c = GetParam();
  std::map<std::string, std::string> env;  // a nullptr in the case leaves the variable unset
  if (c.socket != nullptr) env["QUORVANE_SOCKET"] = c.socket;
  if (c.runtime_dir != nullptr) env["XDG_RUNTIME_DIR"] = c.runtime_dir;
  FakeEnv::reset(std::move(env));
  FakeUid::uid = c.uid;
  // The count outlives a case, so it must go back to 0 before the call; otherwise a second
  // per-user case in the same process would see 2 reads instead of 1.
  FakeUid::reads = 0;

  const quorvane::SocketPath path = quorvane::resolve_socket_path(FakeEnv::lookup, FakeUid::lookup);

  EXPECT_EQ(path.path, c.expected);
  EXPECT_EQ(path.shared_directory(), c.decided_by == Rule::per_user);
  const quorvane::PathRule expected_rule = c.decided_by == Rule::explicit_path ? quorvane::PathRule::explicit_socket
                                           : c.decided_by == Rule::runtime_dir ? quorvane::PathRule::runtime_dir
                                                                               : quorvane::PathRule::per_user_fallback;
  EXPECT_EQ(path.rule, expected_rule);
  // The reads are compared as an ordered list: XDG_RUNTIME_DIR may be asked for only after
  // QUORVANE_SOCKET has been ruled out. In ExplicitBeatsRuntimeDir both are set, yet the list must
  // hold one name.
  const std::vector<std::string> expected_reads =
      c.decided_by == Rule::explicit_path ? std::vector<std::string>{"QUORVANE_SOCKET"}
                                          : std::vector<std::string>{"QUORVANE_SOCKET", "XDG_RUNTIME_DIR"};
  EXPECT_EQ(FakeEnv::asked, expected_reads);
  // Only the per-user file name contains the user id, so the lookup must not run when a variable
  // decides.
  EXPECT_EQ(FakeUid::reads, c.decided_by == Rule::per_user ? 1 : 0);
}

const char* const RUN = "/run/user/1000";

// Blank explicit sockets count as absent, and blank includes U+00A0, U+0085, U+2028 and U+3000 but
// not U+200B or U+FEFF, which are taken as paths. Any other explicit value is kept byte for byte.
// XDG_RUNTIME_DIR gets no blank check or clean-up: a single space gives " /quorvane.sock" and a
// trailing slash ends up doubled. Either variable is ignored when it is not UTF-8, which covers
// the overlong C0 A0 and the encoded surrogate ED A0 80.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketPathRules,
    ::testing::Values(
        PathCase{"ExplicitBeatsRuntimeDir", "/srv/c.sock", RUN, 1000, "/srv/c.sock", Rule::explicit_path},
        PathCase{"ExplicitRelativeUnchanged", "c.sock", nullptr, 1000, "c.sock", Rule::explicit_path},
        PathCase{"LeadingSpaceStays", " /srv/c.sock", RUN, 1000, " /srv/c.sock", Rule::explicit_path},
        PathCase{"TrailingTabStays", "/srv/c.sock\t", RUN, 1000, "/srv/c.sock\t", Rule::explicit_path},
        PathCase{"ZeroWidthSpaceCounts", "\u200B", RUN, 1000, "\u200B", Rule::explicit_path},
        PathCase{"ByteOrderMarkCounts", "\uFEFF", RUN, 1000, "\uFEFF", Rule::explicit_path},
        PathCase{"EmptyExplicitIsAbsent", "", RUN, 1000, "/run/user/1000/quorvane.sock", Rule::runtime_dir},
        PathCase{"TwoSpacesAreAbsent", "  ", RUN, 1000, "/run/user/1000/quorvane.sock", Rule::runtime_dir},
        PathCase{"AsciiControlsAreAbsent", "\t\n\v\f\r", RUN, 1000, "/run/user/1000/quorvane.sock",
                 Rule::runtime_dir},
        PathCase{"NoBreakSpacesAreAbsent", "\u00A0\u00A0", nullptr, 1000, "/tmp/quorvane-1000.sock", Rule::per_user},
        PathCase{"IdeographicSpaceIsAbsent", "\u3000", nullptr, 1000, "/tmp/quorvane-1000.sock", Rule::per_user},
        PathCase{"NextLineIsAbsent", "\u0085\u2028", RUN, 1000, "/run/user/1000/quorvane.sock", Rule::runtime_dir},
        PathCase{"NonUtf8ExplicitIsIgnored", "/srv/\xFF.sock", RUN, 1000, "/run/user/1000/quorvane.sock",
                 Rule::runtime_dir},
        PathCase{"OverlongSpaceIsNotUtf8", "\xC0\xA0/srv/c.sock", RUN, 1000, "/run/user/1000/quorvane.sock",
                 Rule::runtime_dir},
        PathCase{"EmptyRuntimeDirGivesRoot", nullptr, "", 1000, "/quorvane.sock", Rule::runtime_dir},
        PathCase{"RuntimeDirNotNormalised", nullptr, "/run/user/1000/", 1000, "/run/user/1000//quorvane.sock",
                 Rule::runtime_dir},
        PathCase{"RuntimeDirOfSpacesUsed", nullptr, " ", 1000, " /quorvane.sock", Rule::runtime_dir},
        PathCase{"NonUtf8RuntimeDirIsIgnored", nullptr, "/run/\xED\xA0\x80", 1000, "/tmp/quorvane-1000.sock",
                 Rule::per_user},
        PathCase{"NeitherGivesPerUserPath", nullptr, nullptr, 1000, "/tmp/quorvane-1000.sock", Rule::per_user},
        PathCase{"RootUserId", nullptr, nullptr, 0, "/tmp/quorvane-0.sock", Rule::per_user},
        PathCase{"LargestUserId", nullptr, nullptr, 4294967295u, "/tmp/quorvane-4294967295.sock",
                 Rule::per_user}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The same rules as the built shim applies them to its own environment.
class SocketPathInProcess : public ::testing::Test {
 protected:
  // The payload is an array, which is not stamped, so the delivered line carries no timestamp and
  // can be compared whole.
  qvtest::RunResult run_shim(std::vector<std::string> env) {
    qvtest::Launch launch;
    launch.program = qvtest::hook_path();
    launch.args = {"quorvane-hook"};
    launch.env = std::move(env);
    launch.stdin_bytes = "[\"where\"]";
    return qvtest::run_program(launch);
  }

  // The shim is just as silent when nothing is delivered, so passing here proves no delivery; each
  // test also asks a listener.
  static void expect_silent_success(const qvtest::RunResult& run) {
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }

  // A connection that was made has ended by the time the shim has; give the
  // listener's thread a moment to have seen it.
  static constexpr int SETTLE_MS = 300;
  static constexpr int DELIVERY_MS = 5000;
  const std::string line = "[\"where\"]\n";
  qvtest::TempDir dir;
};

// Both sockets are listening, so the order of the rules decides and not a failed connection. The
// second must be called quorvane.sock, the name the runtime directory rule appends.
TEST_F(SocketPathInProcess, ExplicitSocketBeatsRuntimeDir) {
  qvtest::TestListener chosen(dir.file("chosen.sock"));
  qvtest::TestListener runtime(dir.file("quorvane.sock"));

  expect_silent_success(run_shim({"QUORVANE_SOCKET=" + chosen.path(), "XDG_RUNTIME_DIR=" + dir.path()}));

  EXPECT_EQ(chosen.wait_for(1, DELIVERY_MS), std::vector<std::string>{line});
  EXPECT_TRUE(runtime.wait_for(1, SETTLE_MS).empty());
}

TEST_F(SocketPathInProcess, RuntimeDirSocketWhenExplicitIsBlank) {
  qvtest::TestListener runtime(dir.file("quorvane.sock"));

  // A no-break space followed by a plain space: not empty, but blank, so the runtime directory
  // decides.
  expect_silent_success(run_shim({"QUORVANE_SOCKET=\u00A0 ", "XDG_RUNTIME_DIR=" + dir.path()}));

  EXPECT_EQ(runtime.wait_for(1, DELIVERY_MS), std::vector<std::string>{line});
}

TEST_F(SocketPathInProcess, RelativeExplicitSocketIsFoundFromTheWorkingDirectory) {
  qvtest::TestListener relative(dir.file("rel.sock"));
  qvtest::Launch launch;
  launch.program = qvtest::hook_path();
  launch.args = {"quorvane-hook"};
  launch.env = {"QUORVANE_SOCKET=rel.sock"};
  launch.stdin_bytes = "[\"where\"]";
  // The shim resolves rel.sock against its own working directory, so this must be the directory
  // the listener's socket is in.
  launch.cwd = dir.path();

  expect_silent_success(qvtest::run_program(launch));

  EXPECT_EQ(relative.wait_for(1, DELIVERY_MS), std::vector<std::string>{line});
}

}  // namespace
