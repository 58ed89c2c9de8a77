/*
 * Checks how an event record is built by calling cap_env_field and build_event_record inside the
 * test process and examining the resulting Document, before any line is encoded. Variables come
 * from FakeEnv, whose static state is shared by the tests, so it is reset before each test or case
 * that builds a record. The cap is tested alone first, then through the record's fields. Expected
 * cwd values are read from the process's real working directory, so tests that leave it must
 * return before the next one runs.
 */
#include "event_record.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_env.h"
#include "support/line_form.h"

namespace quorvane {
namespace {

using qvtest::FakeEnv;

// A missing member and one that is not a string both give nullopt. Use find() where the test must
// prove that the key is absent.
std::optional<std::string> string_member(const Document& record, std::string_view key) {
  const Node* node = record.find(key);
  if (node == nullptr || node->kind() != Kind::string) return std::nullopt;
  return qvtest::string_value(record, *node);
}

// Keeps the record's own order, so comparisons against it check the order of the keys as well as
// their presence.
std::vector<std::string> member_keys(const Document& record) {
  std::vector<std::string> keys;
  for (const Node& member : record.children(record.root())) keys.emplace_back(record.key(member));
  return keys;
}

std::string current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  // Cuts off the unused NUL bytes; std::string compares its full length, so leaving them would
  // make every comparison fail.
  buffer.resize(std::char_traits<char>::length(buffer.data()));
  return buffer;
}

// --- cap_env_field -----------------------------------------------------------

struct CapCase {
  const char* name;
  std::string text;
  // A size is enough, because the result must be a prefix of `text`.
  std::size_t expected_size;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

std::string ascii(std::size_t n) { return std::string(n, 'a'); }

class CapEnvFieldTest : public testing::TestWithParam<CapCase> {};

TEST_P(CapEnvFieldTest, CutsAtFirstBoundaryAtOrAfterTheLimit) {
  const CapCase& c = GetParam();
  const std::string capped = cap_env_field(c.text);
  // Fatal, so a wrong length is reported as two numbers and not as two very long strings.
  ASSERT_EQ(capped.size(), c.expected_size);
  EXPECT_EQ(capped, c.text.substr(0, c.expected_size));
  EXPECT_TRUE(is_valid_utf8(capped));
}

constexpr std::size_t CAP_BYTES = MAX_ENV_FIELD_BYTES;

// A character that starts before the limit is kept whole and one that starts at it is dropped. A
// two-byte character starting at CAP_BYTES - 1 therefore ends at CAP_BYTES + 1, and a four-byte
// one there gives the largest overshoot, three bytes.
INSTANTIATE_TEST_SUITE_P(
    Boundary, CapEnvFieldTest,
    testing::Values(CapCase{"empty", "", 0}, CapCase{"short_multibyte", "t\xC3\xA9st", 5},
                    CapCase{"exactly_the_limit", ascii(CAP_BYTES), CAP_BYTES},
                    CapCase{"exactly_the_limit_ending_in_four_byte", ascii(CAP_BYTES - 4) + "\xF0\x9F\x98\x80", CAP_BYTES},
                    CapCase{"one_ascii_byte_over", ascii(CAP_BYTES + 1), CAP_BYTES},
                    CapCase{"far_over", ascii(3 * CAP_BYTES), CAP_BYTES},
                    CapCase{"two_byte_straddles", ascii(CAP_BYTES - 1) + "\xC3\xA9" + "more", CAP_BYTES + 1},
                    CapCase{"three_byte_straddles", ascii(CAP_BYTES - 1) + "\xE2\x82\xAC" + "more", CAP_BYTES + 2},
                    CapCase{"three_byte_ends_one_past", ascii(CAP_BYTES - 2) + "\xE2\x82\xAC" + "more", CAP_BYTES + 1},
                    CapCase{"four_byte_straddles", ascii(CAP_BYTES - 1) + "\xF0\x9F\x98\x80" + "more", CAP_BYTES + 3},
                    CapCase{"four_byte_begins_three_before", ascii(CAP_BYTES - 3) + "\xF0\x9F\x98\x80" + "more", CAP_BYTES + 1},
                    CapCase{"character_begins_at_the_limit", ascii(CAP_BYTES) + "\xF0\x9F\x98\x80", CAP_BYTES},
                    CapCase{"multibyte_only", [] {
                              // Three-byte characters only: 131,072 is 3 × 43,690 + 2, so the
                              // 43,691st character crosses the limit and ends at CAP_BYTES + 1.
                              // The expected size depends on that remainder and would change with
                              // the cap.
                              std::string s;
                              while (s.size() < CAP_BYTES + 10) s += "\xE2\x82\xAC";
                              return s;
                            }(),
                            CAP_BYTES + 1}),
    [](const testing::TestParamInfo<CapCase>& p) { return std::string(p.param.name); });

// --- build_event_record ----------------------------------------------------------

class BuildEventRecordTest : public testing::Test {
 protected:
  // Clears both the values and the list of names asked for, which would otherwise carry over from
  // the previous test.
  void SetUp() override { FakeEnv::reset(); }
};

// The pid is that of the caller's parent, hence getppid() here, whereas the tests that launch the
// built shim expect their own pid.
TEST_F(BuildEventRecordTest, NothingSetGivesEventPidAndWorkingDirectory) {
  const Document record = build_event_record("PreToolUse", FakeEnv::lookup);
  EXPECT_EQ(member_keys(record), (std::vector<std::string>{"_pid", "cwd", "event"}));
  EXPECT_EQ(string_member(record, "event"), "PreToolUse");
  EXPECT_EQ(string_member(record, "cwd"), current_directory());
  const Node* pid = record.find("_pid");
  ASSERT_NE(pid, nullptr);
  ASSERT_EQ(pid->kind(), Kind::uint);
  EXPECT_EQ(pid->as_uint(), static_cast<std::uint64_t>(getppid()));
}

TEST_F(BuildEventRecordTest, EachVariableReadOnce) {
  (void)build_event_record("e", FakeEnv::lookup);
  // Sorted copy, so the order of lookups is left free, while a repeated or additional lookup still
  // fails the comparison.
  std::vector<std::string> asked = FakeEnv::asked;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"DEEPSEEK_TOOL_ARGS", "DEEPSEEK_TOOL_NAME", "DEEPSEEK_WORKSPACE"}));
}

struct FieldCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;  // nullopt: the test process's working directory
  std::optional<std::string> tool;
  std::optional<std::string> tool_args;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class EventFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(EventFieldTest, TakesValidNonEmptyValuesUnchanged) {
  const FieldCase& c = GetParam();
  // This fixture has no SetUp of its own, so the reset that installs the case's variables also
  // clears the previous case.
  FakeEnv::reset(c.env);
  const Document record = build_event_record("e", FakeEnv::lookup);
  EXPECT_EQ(string_member(record, "cwd"), c.cwd ? *c.cwd : current_directory());
  EXPECT_EQ(string_member(record, "tool"), c.tool);
  EXPECT_EQ(string_member(record, "tool_args"), c.tool_args);
}

// For cwd this means the working directory is expected; for the tool fields it means the member
// must not be there.
const std::optional<std::string> absent;

// The lookup runs in process, so it can supply values longer than exec would accept. In
// `long_values_capped` the three fields end at the cap, at the cap, and three bytes past it, where
// a four-byte character straddles.
INSTANTIATE_TEST_SUITE_P(
    Environment, EventFieldTest,
    testing::Values(
        FieldCase{"all_set",
                  {{"DEEPSEEK_WORKSPACE", "/w/s"}, {"DEEPSEEK_TOOL_NAME", "Bash"}, {"DEEPSEEK_TOOL_ARGS", "ls -l"}},
                  "/w/s",
                  "Bash",
                  "ls -l"},
        FieldCase{"empty_values",
                  {{"DEEPSEEK_WORKSPACE", ""}, {"DEEPSEEK_TOOL_NAME", ""}, {"DEEPSEEK_TOOL_ARGS", ""}},
                  absent,
                  absent,
                  absent},
        FieldCase{"spaces_only_kept",
                  {{"DEEPSEEK_WORKSPACE", "  "}, {"DEEPSEEK_TOOL_NAME", " "}, {"DEEPSEEK_TOOL_ARGS", "\t "}},
                  "  ",
                  " ",
                  "\t "},
        FieldCase{"non_utf8_counts_as_unset",
                  {{"DEEPSEEK_WORKSPACE", "/w\xFF"}, {"DEEPSEEK_TOOL_NAME", "B\xC3"}, {"DEEPSEEK_TOOL_ARGS", "\xED\xA0\x80"}},
                  absent,
                  absent,
                  absent},
        FieldCase{"json_tool_args_stays_text",
                  {{"DEEPSEEK_TOOL_ARGS", R"({"command":"ls","n":1})"}},
                  absent,
                  absent,
                  R"({"command":"ls","n":1})"},
        FieldCase{"long_values_capped",
                  {{"DEEPSEEK_WORKSPACE", ascii(CAP_BYTES + 1)},
                   {"DEEPSEEK_TOOL_NAME", ascii(CAP_BYTES)},
                   {"DEEPSEEK_TOOL_ARGS", ascii(CAP_BYTES - 1) + "\xF0\x9F\x98\x80" + "more"}},
                  ascii(CAP_BYTES),
                  ascii(CAP_BYTES),
                  ascii(CAP_BYTES - 1) + "\xF0\x9F\x98\x80"}),
    [](const testing::TestParamInfo<FieldCase>& p) { return std::string(p.param.name); });

// The name is 262,146 bytes with a two-byte character right at the cap, so a cut there would be
// noticed.
TEST_F(BuildEventRecordTest, EventNameNeverCapped) {
  const std::string name = ascii(CAP_BYTES) + "\xC3\xA9" + ascii(CAP_BYTES);
  const Document record = build_event_record(name, FakeEnv::lookup);
  EXPECT_EQ(string_member(record, "event"), name);
}

// Runs the test in a directory that it then removes, and returns to where it was.
class RemovedDirectoryTest : public BuildEventRecordTest {
 protected:
  // The original directory is opened before leaving it, and the new one is entered before it is
  // removed, so the process ends up in a directory without a path.
  void SetUp() override {
    BuildEventRecordTest::SetUp();
    home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    // A writable array, because mkdtemp replaces the X's in place; chdir and rmdir then use the
    // finished name.
    char pattern[] = "/tmp/quorvane-removed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_EQ(chdir(pattern), 0);
    ASSERT_EQ(rmdir(pattern), 0);
  }
  void TearDown() override {
    // gtest also calls TearDown after a fatal failure in SetUp, when the descriptor may never have
    // been opened.
    if (home_ >= 0) {
      EXPECT_EQ(fchdir(home_), 0);
      close(home_);
    }
  }
  int home_ = -1;
};

// find() proves that the key itself is missing, not merely empty or of another kind.
TEST_F(RemovedDirectoryTest, NoWorkingDirectoryGivesNoCwd) {
  const Document record = build_event_record("e", FakeEnv::lookup);
  EXPECT_EQ(record.find("cwd"), nullptr);
  EXPECT_EQ(member_keys(record), (std::vector<std::string>{"_pid", "event"}));
}

// The workspace variable is enough by itself, even though the working directory cannot be found.
TEST_F(RemovedDirectoryTest, WorkspaceStillUsed) {
  FakeEnv::reset({{"DEEPSEEK_WORKSPACE", "/w"}});
  const Document record = build_event_record("e", FakeEnv::lookup);
  EXPECT_EQ(string_member(record, "cwd"), "/w");
}

}  // namespace
}  // namespace quorvane
