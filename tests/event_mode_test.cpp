// The built shim in event mode and its stamping, against a real collector
// socket: what arrives, byte for byte, and that the run stays silent.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/test_listener.h"

namespace {

using qvtest::RunResult;
using qvtest::Launch;
using qvtest::TestListener;

// Spelled out here, not taken from the shim's headers, so a change to the shim's cap must be
// repeated here. LongWorkingDirectoryCappedOnCharacterBoundary works out its path lengths from it.
constexpr std::size_t FIELD_CAP_BYTES = 131'072;
// Linux refuses a single argument or environment string of this many bytes
// or more (terminating NUL included).
constexpr std::size_t LONGEST_EXEC_STRING_BYTES = 131'071;
// Upper bound on waiting for the collector after the shim has exited.
// StandardInputHeldOpenIsNeverWaitedFor also uses it as the run's own time limit.
constexpr int DELIVERY_WAIT_MS = 10'000;
const std::string TS = "\"_shim_ts_ms\":T";

// Wall-clock time rounded down to whole milliseconds: 5 s and 1,999,999 ns give 5001. It has to be
// CLOCK_REALTIME, because deliver() compares these readings with a stamp made in another process.
std::uint64_t realtime_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// The wire form of a string, for texts the tests build at run time.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where plain char is signed, 0xFF would compare as -1, fall below 0x20 and be escaped like a
    // control character.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      // Six characters and the terminating NUL need seven bytes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Joins the members in the order given and does not sort them, so callers must list them in the
// byte order of their keys, as the shim writes them: `_pid`, `_quorvane_source`, `_shim_ts_ms`,
// then the lowercase names.
std::string line_of(std::initializer_list<std::string> members) {
  std::string line = "{";
  for (const std::string& member : members) {
    // A size of 1 means there is still only the opening brace, so the first member gets no comma.
    if (line.size() > 1) line += ',';
    line += member;
  }
  return line + "}\n";
}

// The record carries the pid of the shim's parent, and that is this test process because it
// launches the shim itself.
std::string pid_member() { return "\"_pid\":" + std::to_string(getpid()); }
std::string cwd_member(std::string_view path) { return "\"cwd\":" + json_string(path); }
std::string event_member(std::string_view name) { return "\"event\":" + json_string(name); }

// The working directory the shim reports has its symbolic links resolved, so expected paths must
// be resolved too. On failure the test is marked failed and the path comes back unchanged, since
// ASSERT macros cannot be used in a function that returns a value.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    ADD_FAILURE() << "realpath " << path << ": " << std::strerror(errno);
    return path;
  }
  return resolved;
}

// Returns the test process to its working directory when it goes; children
// started meanwhile inherit the directory it was moved to.
class WorkingDirectoryGuard {
 public:
  // Must be constructed before the test changes directory. Holding a descriptor instead of a path
  // makes the way back independent of path names, and O_CLOEXEC keeps it out of the launched shim.
  WorkingDirectoryGuard() : home_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) { EXPECT_GE(home_, 0); }
  ~WorkingDirectoryGuard() {
    if (home_ < 0) return;
    EXPECT_EQ(fchdir(home_), 0);
    close(home_);
  }
  // A copy would change back and close the same descriptor a second time.
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

 private:
  int home_;
};

// A chain of nested directories whose full path is longer than any single
// system call accepts, built and removed one level at a time.
class DeepDirectory {
 public:
  // Each level is created and opened relative to the descriptor of the one above, so no call ever
  // sees the full path. On an error the loop stops with `fd_` and `depth_` describing the deepest
  // level entered; complete() is then false and the destructor can still remove what was built.
  DeepDirectory(const std::string& base, std::vector<std::string> components) : names_(std::move(components)) {
    fd_ = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      ADD_FAILURE() << "open " << base << ": " << std::strerror(errno);
      return;
    }
    for (const std::string& name : names_) {
      if (mkdirat(fd_, name.c_str(), 0700) != 0) {
        ADD_FAILURE() << "mkdirat at depth " << depth_ << ": " << std::strerror(errno);
        return;
      }
      const int next = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) {
        ADD_FAILURE() << "openat at depth " << depth_ << ": " << std::strerror(errno);
        return;
      }
      // The parent is closed only once the child is open, so a failed openat leaves `fd_` on a
      // directory the destructor can climb from.
      close(fd_);
      fd_ = next;
      ++depth_;
    }
  }
  ~DeepDirectory() {
    // Climb back out, removing each level behind us.
    while (fd_ >= 0 && depth_ > 0) {
      // A directory is removed by name from its parent, so the parent is opened through ".."
      // before the current descriptor is given up.
      const int parent = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd_);
      fd_ = parent;
      // Without a parent descriptor nothing more can be removed; the remaining levels stay on
      // disk.
      if (fd_ < 0) break;
      // Lowered first so that it indexes the level just left: coming up from depth 3 it becomes 2,
      // and names_[2] is the third directory.
      --depth_;
      unlinkat(fd_, names_[depth_].c_str(), AT_REMOVEDIR);
    }
    if (fd_ >= 0) close(fd_);
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  // Tests must check this before using fd(), because the constructor can only record a failure,
  // not stop the test.
  bool complete() const { return fd_ >= 0 && depth_ == names_.size(); }
  // Still owned by this object, which closes it on destruction; callers must not close it.
  int fd() const { return fd_; }

 private:
  std::vector<std::string> names_;
  // Number of levels entered so far, which is also the index of the next name to create.
  std::size_t depth_ = 0;
  int fd_ = -1;
};

// Gives each test a fresh directory holding a collector socket and a separate `work` directory for
// the shim. A test describes a run with launch(), adjusts it if needed, and passes it to
// deliver(), whose result it compares with a complete expected line.
class EventModeTest : public testing::Test {
 protected:
  // The directory is resolved first because `work_` is built from it and later compared with the
  // reported cwd. The listener must exist before launch(), which reads its socket path.
  void SetUp() override {
    dir_ = real_path(qvtest::temp_dir());
    work_ = dir_ + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    listener_ = std::make_unique<TestListener>(dir_ + "/c.sock");
  }

  // `args` is the whole argument vector, element 0 included, while the executable is named
  // separately; that is what lets ProgramNameIsScannedToo put an option in element 0. Entries in
  // `env` are added after the socket variable.
  Launch launch(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    Launch run;
    run.program = qvtest::hook_path();
    run.args = std::move(args);
    run.env = {"QUORVANE_SOCKET=" + listener_->path()};
    run.env.insert(run.env.end(), env.begin(), env.end());
    run.cwd = work_;
    run.timeout_ms = 20'000;
    return run;
  }

  // These checks are not fatal, so one bad run reports everything that went wrong, and deliver()
  // still looks at what the collector got.
  static void expect_silent_success(const RunResult& result) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }

  // Runs the shim and returns the one line the collector got, its timestamp
  // (checked against the clock around the run) replaced by T.
  std::string deliver(const Launch& run) {
    // The two clock readings must sit directly around the run: they are the bounds the stamp is
    // checked against, and any work between them loosens the check.
    const std::uint64_t before = realtime_ms();
    const RunResult result = qvtest::run_program(run);
    const std::uint64_t after = realtime_ms();
    expect_silent_success(result);
    const std::vector<std::string> received = listener_->wait_for(1, DELIVERY_WAIT_MS);
    // The empty string returned here matches no expected line, since those end in a newline, so
    // the caller's comparison fails as well.
    if (received.size() != 1) {
      ADD_FAILURE() << "the collector got " << received.size() << " connections";
      return {};
    }
    return qvtest::mask_timestamp(received[0], before, after);
  }

  std::string dir_;
  std::string work_;
  std::unique_ptr<TestListener> listener_;
};

// --- the record from the environment -------------------------------------------------

struct EnvCase {
  // Becomes part of the gtest test name, so it must be unique within the table and use only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> members;  // after `_pid`, `_shim_ts_ms` and `cwd` from the working directory
  // Set to false when the case has a usable DEEPSEEK_WORKSPACE; `members` must then begin with its
  // own cwd entry.
  bool cwd_from_working_directory = true;
};

// gtest finds this by argument type and prints the case name instead of the struct's raw bytes.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in testing::Test a second
// time beside the fixture's own.
class EventModeEnvTest : public EventModeTest, public testing::WithParamInterface<EnvCase> {};

// The line is put together by hand because line_of() takes an initializer list and the members
// here are in a vector. Putting cwd ahead of them keeps key order, as the cases that use it start
// with event.
TEST_P(EventModeEnvTest, BuildsRecordFromHostVariables) {
  const EnvCase& c = GetParam();
  std::string expected = "{" + pid_member() + "," + TS;
  if (c.cwd_from_working_directory) expected += "," + cwd_member(work_);
  for (const std::string& member : c.members) expected += "," + member;
  expected += "}\n";
  EXPECT_EQ(deliver(launch({"quorvane-hook", "--event", "PreToolUse"}, c.env)), expected);
}

// An empty value or one that is not UTF-8 counts as unset as a whole, so cwd falls back to the
// working directory and the tool members disappear. Values made only of spaces are kept untrimmed,
// and tool arguments that look like JSON stay an escaped string.
INSTANTIATE_TEST_SUITE_P(
    Variables, EventModeEnvTest,
    testing::Values(
        EnvCase{"unset", {}, {R"("event":"PreToolUse")"}},
        EnvCase{"empty",
                {"DEEPSEEK_WORKSPACE=", "DEEPSEEK_TOOL_NAME=", "DEEPSEEK_TOOL_ARGS="},
                {R"("event":"PreToolUse")"}},
        EnvCase{"spaces_only_kept",
                {"DEEPSEEK_WORKSPACE=  ", "DEEPSEEK_TOOL_NAME= ", "DEEPSEEK_TOOL_ARGS=   "},
                {R"("cwd":"  ")", R"("event":"PreToolUse")", R"("tool":" ")", R"("tool_args":"   ")"},
                false},
        EnvCase{"not_utf8_counts_as_unset",
                {"DEEPSEEK_WORKSPACE=/w\xFF", "DEEPSEEK_TOOL_NAME=B\xC0\xAF", "DEEPSEEK_TOOL_ARGS=a\xED\xA0\x80"},
                {R"("event":"PreToolUse")"}},
        EnvCase{"all_set",
                {"DEEPSEEK_WORKSPACE=/home/dev/project", "DEEPSEEK_TOOL_NAME=Bash", "DEEPSEEK_TOOL_ARGS=ls -l"},
                {R"("cwd":"/home/dev/project")", R"("event":"PreToolUse")", R"("tool":"Bash")",
                 R"("tool_args":"ls -l")"},
                false},
        EnvCase{"json_tool_args_stay_a_string",
                {"DEEPSEEK_TOOL_NAME=Edit", R"(DEEPSEEK_TOOL_ARGS={"path":"a\b.txt","n":[1,2]})"},
                {R"("event":"PreToolUse")", R"("tool":"Edit")", R"("tool_args":"{\"path\":\"a\\b.txt\",\"n\":[1,2]}")"}},
        EnvCase{"controls_escaped_on_one_line",
                {"DEEPSEEK_TOOL_ARGS=a\tb\nc\x1b"},
                {R"("event":"PreToolUse")", R"("tool_args":"a\tb\nc\u001b")"}},
        EnvCase{"multibyte_kept",
                {"DEEPSEEK_TOOL_NAME=\xE7\xBC\x96\xE8\xBE\x91", "DEEPSEEK_TOOL_ARGS=\xF0\x9F\x98\x80"},
                {R"("event":"PreToolUse")", "\"tool\":\"\xE7\xBC\x96\xE8\xBE\x91\"",
                 "\"tool_args\":\"\xF0\x9F\x98\x80\""}}),
    [](const testing::TestParamInfo<EnvCase>& p) { return std::string(p.param.name); });

// An event name is treated differently from the variables: a bad byte does not discard it but
// turns into U+FFFD, so "Stop\xFFped" keeps its text on both sides.
TEST_F(EventModeTest, JoinedFormAndNonUtf8EventName) {
  EXPECT_EQ(deliver(launch({"quorvane-hook", "--event=Stop\xFF" "ped"})),
            line_of({pid_member(), TS, cwd_member(work_), event_member("Stop\xEF\xBF\xBDped")}));
}

TEST_F(EventModeTest, ProgramNameIsScannedToo) {
  EXPECT_EQ(deliver(launch({"--event", "FromArgv0"})),
            line_of({pid_member(), TS, cwd_member(work_), event_member("FromArgv0")}));
}

// 131,067 letters and one four-byte character make 131,071 bytes, so losing even the last byte
// would break that character and show. Names beyond the cap are covered by EventNameNeverCapped in
// event_record_test.cpp.
TEST_F(EventModeTest, EventNameAtTheLongestArgumentArrivesWhole) {
  const std::string name =
      std::string(LONGEST_EXEC_STRING_BYTES - 4, 'e') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(deliver(launch({"quorvane-hook", "--event", name})),
            line_of({pid_member(), TS, cwd_member(work_), event_member(name)}));
}

TEST_F(EventModeTest, RemovedWorkingDirectoryLeavesCwdOut) {
  const std::string gone = dir_ + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  // Order matters: the guard records the original directory, then the process moves into the new
  // one, and only then is it removed. The shim inherits a directory that no longer has a path, so
  // cwd must be absent, not empty.
  WorkingDirectoryGuard guard;
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);

  Launch run = launch({"quorvane-hook", "--event", "e"});
  run.cwd.clear();  // inherit the removed directory
  EXPECT_EQ(deliver(run), line_of({pid_member(), TS, event_member("e")}));
}

// Same setup as the test above, but the workspace variable supplies cwd, so the failing directory
// lookup must not drop the member.
TEST_F(EventModeTest, RemovedWorkingDirectoryStillTakesWorkspace) {
  const std::string gone = dir_ + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  WorkingDirectoryGuard guard;
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);

  Launch run = launch({"quorvane-hook", "--event", "e"}, {"DEEPSEEK_WORKSPACE=/ws"});
  run.cwd.clear();
  EXPECT_EQ(deliver(run), line_of({pid_member(), TS, cwd_member("/ws"), event_member("e")}));
}

// Each stray byte gets its own U+FFFD: 0xFF and 0xFE give two, and the 0xC3 left without its
// second byte gives a third. A workspace variable with such bytes would be ignored instead.
TEST_F(EventModeTest, NonUtf8WorkingDirectoryGetsReplacementCharacters) {
  const std::string odd = work_ + "/d\xFF\xFEx\xC3";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  Launch run = launch({"quorvane-hook", "--event", "e"});
  run.cwd = odd;
  EXPECT_EQ(deliver(run), line_of({pid_member(), TS,
                                   cwd_member(work_ + "/d\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD"),
                                   event_member("e")}));
}

TEST_F(EventModeTest, LongWorkingDirectoryCappedOnCharacterBoundary) {
  // Nest directories until a four-byte character straddles the cap, then go
  // a little deeper, so that the whole path runs past it.
  constexpr std::size_t straddle_at = FIELD_CAP_BYTES - 2;  // the character covers bytes 131,070..131,073
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::vector<std::string> names;
  std::size_t length = dir_.size();
  // Each pass adds a slash and 150 letters and runs only while more than 200 bytes remain, so 50
  // to 200 bytes are left for the next component to fill exactly.
  while (straddle_at - length > 200) {
    names.push_back(std::string(150, 'a'));
    length += 1 + 150;
  }
  // The extra 1 is the slash before this component. With 120 bytes left it starts with 119 b's,
  // which puts the emoji exactly at `straddle_at`. At most 199 + 4 + 20 = 223 bytes, it stays
  // under the 255-byte limit for a file name.
  names.push_back(std::string(straddle_at - length - 1, 'b') + emoji + std::string(20, 'c'));
  for (int i = 0; i < 3; ++i) names.push_back(std::string(200, 'd'));

  std::string full = dir_;
  for (const std::string& name : names) full += "/" + name;
  // Confirms the arithmetic above before the expected value is taken from it.
  ASSERT_EQ(full.compare(straddle_at, 4, emoji), 0);
  // The cut moves forward to the end of the straddling character, so 131,074 bytes are expected,
  // two more than the cap.
  const std::string capped = full.substr(0, straddle_at + emoji.size());

  // Declared before the guard so that it is destroyed after it: the process leaves the tree first,
  // then the tree is taken down.
  const DeepDirectory deep(dir_, names);
  ASSERT_TRUE(deep.complete());
  WorkingDirectoryGuard guard;
  ASSERT_EQ(fchdir(deep.fd()), 0);

  Launch run = launch({"quorvane-hook", "--event", "e"});
  // The path is too long to hand to chdir, so the shim has to inherit the directory entered
  // through the descriptor.
  run.cwd.clear();
  EXPECT_EQ(deliver(run), line_of({pid_member(), TS, cwd_member(capped), event_member("e")}));
}

// Standard input never reaches its end here, so a shim that read it would hang until the time
// limit and fail the timed_out check.
TEST_F(EventModeTest, StandardInputHeldOpenIsNeverWaitedFor) {
  Launch run = launch({"quorvane-hook", "--event", "e"});
  run.keep_stdin_open = true;
  run.timeout_ms = DELIVERY_WAIT_MS;
  EXPECT_EQ(deliver(run), line_of({pid_member(), TS, cwd_member(work_), event_member("e")}));
}

// The payload's `a` and its `_pid` of 0 must both be missing from the line; either one would show
// that standard input was read.
TEST_F(EventModeTest, PayloadOnStandardInputIsIgnored) {
  Launch run = launch({"quorvane-hook", "--event", "e"});
  run.stdin_bytes = R"({"a":1,"_pid":0})";
  EXPECT_EQ(deliver(run), line_of({pid_member(), TS, cwd_member(work_), event_member("e")}));
}

// With both label sources set, the option wins over the variable.
TEST_F(EventModeTest, EventRecordIsStamped) {
  EXPECT_EQ(deliver(launch({"quorvane-hook", "--event", "e", "--source", "cli"}, {"QUORVANE_SOURCE=env"})),
            line_of({pid_member(), "\"_quorvane_source\":\"cli\"", TS, cwd_member(work_), event_member("e")}));
}

TEST_F(EventModeTest, EventValueMayBeTheSourceOption) {
  // The event name is "--source", and the source scan takes that same
  // element as its option and "x" as the label.
  EXPECT_EQ(deliver(launch({"quorvane-hook", "--event", "--source", "x"})),
            line_of({pid_member(), "\"_quorvane_source\":\"x\"", TS, cwd_member(work_), event_member("--source")}));
}

// --- stamping payloads from standard input --------------------------------------------

struct StdinCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string payload;
  std::string expected;  // the line, timestamp as T
};

void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class StdinStampTest : public EventModeTest, public testing::WithParamInterface<StdinCase> {};

// None of these cases has a non-empty event name, so the shim takes its record from standard
// input. Expected lines with no stamp are compared exactly as they arrive.
TEST_P(StdinStampTest, DeliversPayloadStampedOnlyWhenObject) {
  const StdinCase& c = GetParam();
  Launch run = launch(c.args, c.env);
  run.stdin_bytes = c.payload;
  EXPECT_EQ(deliver(run), c.expected);
}

// Holds both stamped keys at the top level and again one level down, with values the shim would
// not write itself, so a carried value that survives is easy to spot.
const std::string CARRIED = R"({"_quorvane_source":"x","_shim_ts_ms":"s","a":{"_quorvane_source":"y","_shim_ts_ms":"n"}})";
// The nested object must come through untouched, because stamping applies to top-level members
// only.
const std::string NESTED = R"("a":{"_quorvane_source":"y","_shim_ts_ms":"n"})";

// The label comes from a non-empty option, then from the variable; if neither is usable, the
// carried label is still removed. The first --event decides even when its value is empty, so the
// later "--event=late" is not used. Members come out in byte order of their keys, which places
// `_shim_ts_ms` between `_a` and `a`.
INSTANTIATE_TEST_SUITE_P(
    Objects, StdinStampTest,
    testing::Values(
        StdinCase{"label_replaces_carried", {"quorvane-hook", "--source", "lab"}, {}, CARRIED,
                  line_of({"\"_quorvane_source\":\"lab\"", TS, NESTED})},
        StdinCase{"no_label_drops_carried", {"quorvane-hook"}, {}, CARRIED, line_of({TS, NESTED})},
        StdinCase{"env_label", {"quorvane-hook"}, {"QUORVANE_SOURCE=envlab"}, CARRIED,
                  line_of({"\"_quorvane_source\":\"envlab\"", TS, NESTED})},
        StdinCase{"option_beats_env", {"quorvane-hook", "--source=cli"}, {"QUORVANE_SOURCE=envlab"}, CARRIED,
                  line_of({"\"_quorvane_source\":\"cli\"", TS, NESTED})},
        StdinCase{"empty_option_falls_back_to_env", {"quorvane-hook", "--source="}, {"QUORVANE_SOURCE=envlab"},
                  CARRIED, line_of({"\"_quorvane_source\":\"envlab\"", TS, NESTED})},
        StdinCase{"empty_env_label_writes_nothing", {"quorvane-hook"}, {"QUORVANE_SOURCE="}, CARRIED,
                  line_of({TS, NESTED})},
        StdinCase{"non_utf8_env_label_is_none", {"quorvane-hook"}, {"QUORVANE_SOURCE=lab\xFF"}, CARRIED,
                  line_of({TS, NESTED})},
        StdinCase{"empty_joined_event_means_stdin_mode", {"quorvane-hook", "--event=", "--source", "lab"}, {},
                  R"({"hook_event_name":"Stop"})",
                  line_of({"\"_quorvane_source\":\"lab\"", TS, R"("hook_event_name":"Stop")"})},
        StdinCase{"empty_event_value_means_stdin_mode", {"quorvane-hook", "--event", "", "--event=late"}, {},
                  R"({"b":true})", line_of({TS, R"("b":true)"})},
        StdinCase{"members_resorted", {"quorvane-hook"}, {}, "{ \"z\" : 1 , \"_a\" : [ ] , \"a\" : null }",
                  line_of({R"("_a":[])", TS, R"("a":null)", R"("z":1)"})}),
    [](const testing::TestParamInfo<StdinCase>& p) { return std::string(p.param.name); });

// Both label sources are set for the non-object cases, so any stamping there would have a label to
// write and would show.
const std::vector<std::string> LABEL_ARGS = {"quorvane-hook", "--source", "lab"};
const std::vector<std::string> LABEL_ENV = {"QUORVANE_SOURCE=envlab"};

// Each value comes back with only a newline added. 18446744073709551615 is the largest 64-bit
// unsigned integer; passing through a double would change its last digits.
INSTANTIATE_TEST_SUITE_P(
    NonObjects, StdinStampTest,
    testing::Values(StdinCase{"array_of_objects", LABEL_ARGS, LABEL_ENV, R"([{"_quorvane_source":"x"},{}])",
                              "[{\"_quorvane_source\":\"x\"},{}]\n"},
                    StdinCase{"string", LABEL_ARGS, LABEL_ENV, R"("text")", "\"text\"\n"},
                    StdinCase{"unsigned", LABEL_ARGS, LABEL_ENV, "18446744073709551615", "18446744073709551615\n"},
                    StdinCase{"negative", LABEL_ARGS, LABEL_ENV, "-12", "-12\n"},
                    StdinCase{"double", LABEL_ARGS, LABEL_ENV, "2.5", "2.5\n"},
                    StdinCase{"boolean", LABEL_ARGS, LABEL_ENV, "true", "true\n"},
                    StdinCase{"null", LABEL_ARGS, LABEL_ENV, "null", "null\n"}),
    [](const testing::TestParamInfo<StdinCase>& p) { return std::string(p.param.name); });

}  // namespace
