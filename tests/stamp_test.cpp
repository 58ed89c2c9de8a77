// Stamping: the label's sources and their order, the millisecond timestamp
// from the clock, and the rule that only a top-level object is touched.

#include "stamp.h"

#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "event_record.h"
#include "json_encode.h"
#include "json_parse.h"
#include "support/fake_env.h"
#include "support/line_form.h"

namespace quorvane {
namespace {

using qvtest::FakeEnv;

// The clock seam takes a plain function pointer, so the fake keeps its
// state in statics that each test resets.
struct FakeClock {
  static inline timespec now{};
  // Lets a test tell one read from several, which the fixed time in now cannot show.
  static inline int reads = 0;

  static timespec read() {
    ++reads;
    return now;
  }
  // Sets the time and clears the count together, so reads left from an earlier case cannot upset
  // the check for exactly one.
  static void reset(timespec at) {
    now = at;
    reads = 0;
  }
};

// A missing member and a member of another kind both give nullopt, so comparing the result with a
// plain string fails in either case instead of reading a value of the wrong kind.
std::optional<std::string> string_member(const Document& record, std::string_view key) {
  const Node* node = record.find(key);
  if (node == nullptr || node->kind() != Kind::string) return std::nullopt;
  return qvtest::string_value(record, *node);
}

std::string ascii(std::size_t n) { return std::string(n, 'a'); }

// --- timestamp_ms -------------------------------------------------------------

struct StampTimeCase {
  const char* name;
  timespec now;
  std::uint64_t expected;
};

void PrintTo(const StampTimeCase& c, std::ostream* os) { *os << c.name; }

class TimestampMsTest : public testing::TestWithParam<StampTimeCase> {};

TEST_P(TimestampMsTest, WholeMillisecondsSinceTheEpoch) {
  EXPECT_EQ(timestamp_ms(GetParam().now), GetParam().expected);
}

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The largest second count whose millisecond value still fits in 64 bits.
constexpr time_t LAST_SECOND = 18'446'744'073'709'551;

// Fractions of a millisecond are dropped, times before the epoch give 0, and times too large give
// U64_MAX instead of wrapping. LAST_SECOND alone makes 18446744073709551000 ms, which leaves room
// for 615 more: 614'999'999 ns counts as 614 and lands one below the maximum, 615'000'000 reaches
// it exactly, and 616'000'000 would pass it by one and is capped.
INSTANTIATE_TEST_SUITE_P(
    Clock, TimestampMsTest,
    testing::Values(StampTimeCase{"epoch", {0, 0}, 0},
                    StampTimeCase{"just_before_epoch", {-1, 999'999'999}, 0},
                    StampTimeCase{"long_before_epoch", {std::numeric_limits<time_t>::min(), 0}, 0},
                    StampTimeCase{"below_one_millisecond", {0, 999'999}, 0},
                    StampTimeCase{"one_millisecond", {0, 1'000'000}, 1},
                    StampTimeCase{"sub_millisecond_dropped", {1234, 567'890'123}, 1'234'567},
                    StampTimeCase{"last_nanosecond_of_second", {1, 999'999'999}, 1'999},
                    StampTimeCase{"present_day", {1'700'000'000, 123'456'789}, 1'700'000'000'123},
                    StampTimeCase{"one_below_max", {LAST_SECOND, 614'999'999}, U64_MAX - 1},
                    StampTimeCase{"exactly_max", {LAST_SECOND, 615'000'000}, U64_MAX},
                    StampTimeCase{"milliseconds_push_over", {LAST_SECOND, 616'000'000}, U64_MAX},
                    StampTimeCase{"seconds_push_over", {LAST_SECOND + 1, 0}, U64_MAX},
                    StampTimeCase{"largest_clock", {std::numeric_limits<time_t>::max(), 999'999'999}, U64_MAX}),
    [](const testing::TestParamInfo<StampTimeCase>& p) { return std::string(p.param.name); });

// The reading must lie between two direct readings of the same clock, all converted by
// timestamp_ms. The bounds are inclusive because all three can fall within one millisecond. A
// clock set back during the test would break the order.
TEST(ReadRealtimeClockTest, ReadsTheRealTimeClock) {
  timespec before{};
  timespec after{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
  const std::uint64_t read = timestamp_ms(read_realtime_clock());
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
  EXPECT_GE(read, timestamp_ms(before));
  EXPECT_LE(read, timestamp_ms(after));
}

// --- stamp_record ---------------------------------------------------------------

struct StampCase {
  const char* name;
  std::string payload;
  ArgList args;
  std::map<std::string, std::string> env;
  // The whole encoded line, with its closing newline and its members in sorted order, not in the
  // order of the payload.
  std::string expected_line;
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

// 1234 s and 567'890'123 ns make 1'234'567 ms, the stamp in the expected lines for objects; the
// remaining 890'123 ns are dropped.
constexpr timespec STAMP_TIME{1234, 567'890'123};

class StampRecordTest : public testing::TestWithParam<StampCase> {};

TEST_P(StampRecordTest, StampsTopLevelObjectOnly) {
  const StampCase& c = GetParam();
  FakeEnv::reset(c.env);
  FakeClock::reset(STAMP_TIME);
  std::optional<Document> record = parse_json(std::string_view(c.payload));
  // Stops the test on a payload that does not parse, since the lines below dereference the
  // optional.
  ASSERT_TRUE(record.has_value()) << c.payload;
  // Taken before stamping, so the expected reads follow from the payload itself and not from what
  // stamp_record made of it.
  const bool object = record->is_object();

  stamp_record(*record, c.args, FakeEnv::lookup, FakeClock::read);

  // Comparing the full line also catches a changed nested member, an incoming label left behind or
  // a member written twice.
  EXPECT_EQ(encode_line(*record).view(), c.expected_line);
  if (object) {
    // Holds with or without a label: the timestamp is written to every object, from a single
    // reading.
    EXPECT_EQ(FakeClock::reads, 1);
  } else {
    // For any other kind neither the clock nor the environment may be consulted, even if the
    // result would go unused.
    EXPECT_EQ(FakeClock::reads, 0);
    EXPECT_TRUE(FakeEnv::asked.empty());
  }
}

// Not even a program name, so the search for the option has to cope with an empty list.
const ArgList NO_ARGS;
const ArgList HOOK_ONLY{"quorvane-hook"};
const std::map<std::string, std::string> ENV_LABEL{{"QUORVANE_SOURCE", "envlab"}};
const ArgList FULL_LABEL_ARGS{"quorvane-hook", "--source", "lab"};

// An incoming _quorvane_source is dropped whatever its type, even when no label replaces it, while
// nested ones stay. An empty or non-UTF-8 QUORVANE_SOURCE is no label, but spaces in one are kept.
// The first --source settles the option: "--source=" followed by "--source late" gives envlab, not
// late. The option also counts as the very first argument, as in stamps_sort_among_members.
// Members sort by byte value, so A comes before the underscore names and z after them, and
// _quorvane_source falls between _pid and _r.
INSTANTIATE_TEST_SUITE_P(
    Objects, StampRecordTest,
    testing::Values(
        StampCase{"replaces_label_and_stamp_keeps_nested",
                  R"({"_quorvane_source":"x","a":{"_quorvane_source":"y"},"_shim_ts_ms":"s"})",
                  {"quorvane-hook", "--source", "lab"},
                  {},
                  "{\"_quorvane_source\":\"lab\",\"_shim_ts_ms\":1234567,\"a\":{\"_quorvane_source\":\"y\"}}\n"},
        StampCase{"no_label_anywhere", R"({"b":1})", HOOK_ONLY, {}, "{\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"no_label_drops_incoming", R"({"_quorvane_source":{"k":1},"b":1})", HOOK_ONLY, {},
                  "{\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"empty_object", "{}", NO_ARGS, {}, "{\"_shim_ts_ms\":1234567}\n"},
        StampCase{"env_label_with_empty_args", R"({"b":1})", NO_ARGS, ENV_LABEL,
                  "{\"_quorvane_source\":\"envlab\",\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"empty_env_label_writes_nothing", R"({"_quorvane_source":"x","b":1})", HOOK_ONLY,
                  {{"QUORVANE_SOURCE", ""}}, "{\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"non_utf8_env_label_is_none", R"({"_quorvane_source":"x","b":1})", HOOK_ONLY,
                  {{"QUORVANE_SOURCE", "lab\xFF"}}, "{\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"env_label_kept_untrimmed", R"({"b":1})", HOOK_ONLY, {{"QUORVANE_SOURCE", " lab "}},
                  "{\"_quorvane_source\":\" lab \",\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"option_beats_env", R"({"b":1})", {"quorvane-hook", "--source=cli"}, ENV_LABEL,
                  "{\"_quorvane_source\":\"cli\",\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"empty_joined_option_falls_back", R"({"b":1})", {"quorvane-hook", "--source=", "--source", "late"},
                  ENV_LABEL, "{\"_quorvane_source\":\"envlab\",\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"option_without_value_falls_back", R"({"b":1})", {"quorvane-hook", "--source"}, ENV_LABEL,
                  "{\"_quorvane_source\":\"envlab\",\"_shim_ts_ms\":1234567,\"b\":1}\n"},
        StampCase{"stamps_sort_among_members", R"({"z":2,"_pid":1,"_r":0,"A":3})", {"--source", "lab"}, {},
                  "{\"A\":3,\"_pid\":1,\"_quorvane_source\":\"lab\",\"_r\":0,\"_shim_ts_ms\":1234567,\"z\":2}\n"},
        StampCase{"label_is_escaped_not_changed", R"({"b":1})", {"x", "--source", "a\"b\\c\xC3\xA9"}, {},
                  "{\"_quorvane_source\":\"a\\\"b\\\\c\xC3\xA9\",\"_shim_ts_ms\":1234567,\"b\":1}\n"}),
    [](const testing::TestParamInfo<StampCase>& p) { return std::string(p.param.name); });

// With --source the environment would not be read even for an object, so
// most cases leave the label to QUORVANE_SOURCE to show that it stays unread.
INSTANTIATE_TEST_SUITE_P(
    NonObjects, StampRecordTest,
    testing::Values(StampCase{"array_holding_object", R"([{"_quorvane_source":"x"},1])", HOOK_ONLY, ENV_LABEL,
                              "[{\"_quorvane_source\":\"x\"},1]\n"},
                    StampCase{"array_with_option", R"([{"_shim_ts_ms":1}])", FULL_LABEL_ARGS, ENV_LABEL,
                              "[{\"_shim_ts_ms\":1}]\n"},
                    StampCase{"empty_array", "[]", NO_ARGS, ENV_LABEL, "[]\n"},
                    StampCase{"string", R"("{\"a\":1}")", HOOK_ONLY, ENV_LABEL, "\"{\\\"a\\\":1}\"\n"},
                    StampCase{"unsigned", "42", HOOK_ONLY, ENV_LABEL, "42\n"},
                    StampCase{"negative", "-7", FULL_LABEL_ARGS, ENV_LABEL, "-7\n"},
                    StampCase{"double", "1.5", HOOK_ONLY, ENV_LABEL, "1.5\n"},
                    StampCase{"boolean", "false", HOOK_ONLY, ENV_LABEL, "false\n"},
                    StampCase{"null", "null", HOOK_ONLY, ENV_LABEL, "null\n"}),
    [](const testing::TestParamInfo<StampCase>& p) { return std::string(p.param.name); });

// The environment holds a label too, so the comparison shows that the option wins, and the check
// on asked catches a lookup whose result was merely thrown away.
TEST(StampRecordSourceTest, OptionLabelLeavesEnvironmentUnread) {
  FakeEnv::reset(ENV_LABEL);
  FakeClock::reset(STAMP_TIME);
  Document record = Document::object();
  stamp_record(record, FULL_LABEL_ARGS, FakeEnv::lookup, FakeClock::read);
  EXPECT_TRUE(FakeEnv::asked.empty());
  EXPECT_EQ(string_member(record, "_quorvane_source"), "lab");
}

TEST(StampRecordSourceTest, LongLabelWrittenWhole) {
  // The four-byte character starts right after MAX_ENV_FIELD_BYTES bytes and 1000 more bytes
  // follow, so a label cut at that limit, or anywhere near it, would not compare equal.
  const std::string label = ascii(MAX_ENV_FIELD_BYTES) + "\xF0\x9F\x98\x80" + ascii(1000);
  FakeEnv::reset({{"QUORVANE_SOURCE", label}});
  FakeClock::reset(STAMP_TIME);
  Document record = Document::object();
  stamp_record(record, HOOK_ONLY, FakeEnv::lookup, FakeClock::read);
  EXPECT_EQ(string_member(record, "_quorvane_source"), label);
}

TEST(StampRecordSourceTest, ClockBeforeEpochStampsZero) {
  FakeEnv::reset();
  // 86'400 seconds is one day, so this time is negative despite the 5 ns; converted to unsigned
  // without a check it would become a huge number.
  FakeClock::reset(timespec{-86'400, 5});
  Document record = Document::object();
  stamp_record(record, HOOK_ONLY, FakeEnv::lookup, FakeClock::read);
  const Node* stamp = record.find("_shim_ts_ms");
  // These two asserts end the test before a null node is dereferenced or a node of another kind is
  // read as an unsigned number.
  ASSERT_NE(stamp, nullptr);
  ASSERT_EQ(stamp->kind(), Kind::uint);
  EXPECT_EQ(stamp->as_uint(), 0u);
}

}  // namespace
}  // namespace quorvane
