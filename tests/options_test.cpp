/*
 * Pins down how an option's value is found in an argument list and how that list is built from a
 * raw argv. The table-driven suite hands each list straight to flag_value, so its rules for
 * matching, order and empty values are tested apart from argv. The collect_arguments tests cover
 * byte repair and where reading stops, and two of them pass the result on to flag_value, the path
 * a real command line takes.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// One row of the scan table: args holds the whole list, program name included, and expected is
// empty when the scan must yield no value.
struct ScanCase {
  const char* name;
  ArgList args;
  const char* option;
  std::optional<std::string> expected;
};

// GoogleTest finds this through argument-dependent lookup, so a failing case prints its name
// rather than the struct's raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class FlagValueTest : public testing::TestWithParam<ScanCase> {};

TEST_P(FlagValueTest, FindsTheValueOfTheFirstMatch) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(flag_value(c.args, c.option), c.expected);
}

const std::optional<std::string> none;

// The first match decides even when its value is empty: in {"hook", "--event", "", "--event=late"}
// the exact form takes "", which counts as no value, and "late" is never considered. Names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scan, FlagValueTest,
    testing::Values(
        ScanCase{"empty_list", {}, "--event", none},
        ScanCase{"no_option", {"hook", "event", "-e", "x"}, "--event", none},
        ScanCase{"exact_form", {"hook", "--event", "PreToolUse"}, "--event", "PreToolUse"},
        ScanCase{"joined_form", {"hook", "--event=PreToolUse"}, "--event", "PreToolUse"},
        ScanCase{"exact_form_last", {"hook", "--event"}, "--event", none},
        ScanCase{"empty_next_element_decides", {"hook", "--event", "", "--event=late"}, "--event", none},
        ScanCase{"empty_joined_value_decides", {"hook", "--event=", "--event", "late"}, "--event", none},
        ScanCase{"empty_joined_value_alone", {"hook", "--event="}, "--event", none},
        ScanCase{"next_element_taken_even_if_option", {"hook", "--event", "--source", "x"}, "--event", "--source"},
        ScanCase{"value_of_one_scan_is_option_of_other", {"hook", "--event", "--source", "x"}, "--source", "x"},
        ScanCase{"value_element_taken_when_double_hyphen", {"hook", "--event", "--"}, "--event", "--"},
        ScanCase{"lone_double_hyphen_is_passed", {"hook", "--", "--event", "e"}, "--event", "e"},
        ScanCase{"other_letter_case", {"hook", "--Event", "e", "--EVENT=f"}, "--event", none},
        ScanCase{"other_byte_after_name", {"hook", "--events", "e", "--event:f", "--event e"}, "--event", none},
        ScanCase{"single_hyphen", {"hook", "-event", "e"}, "--event", none},
        ScanCase{"prefix_of_name", {"hook", "--even", "e", "--even=f"}, "--event", none},
        ScanCase{"program_name_exact_form", {"--event", "e"}, "--event", "e"},
        ScanCase{"program_name_joined_form", {"--source=lab", "--source", "other"}, "--source", "lab"},
        ScanCase{"repeated_first_wins", {"hook", "--source", "a", "--source=b", "--source", "c"}, "--source", "a"},
        ScanCase{"joined_then_exact", {"hook", "--source=b", "--source", "a"}, "--source", "b"},
        ScanCase{"equals_inside_joined_value", {"hook", "--source=a=b="}, "--source", "a=b="},
        ScanCase{"equals_alone_as_value", {"hook", "--source=="}, "--source", "="},
        ScanCase{"spaces_kept_exact", {"hook", "--source", "  lab "}, "--source", "  lab "},
        ScanCase{"spaces_kept_joined", {"hook", "--source= "}, "--source", " "},
        ScanCase{"other_option_ignored", {"hook", "--event", "e"}, "--source", none}),
    [](const testing::TestParamInfo<ScanCase>& p) { return std::string(p.param.name); });

TEST(CollectArgumentsTest, KeepsValidBytesAndReplacesIllFormedOnes) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
  // "b" is one.
  const char* argv[] = {"quorvane-hook", "--event=a\xFF" "b", "\xE2\x82", "caf\xC3\xA9", " ", ""};
  const ArgList args = collect_arguments(6, argv);
  const ArgList expected = {"quorvane-hook", "--event=a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD", "caf\xC3\xA9", " ", ""};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(flag_value(args, "--event"), "a\xEF\xBF\xBD" "b");
}

TEST(CollectArgumentsTest, OneReplacementPerMaximalSubpart) {
  // E0 80 is no prefix of any character: two subparts. F0 9F 98 is a
  // truncated four-byte character: one.
  const char* argv[] = {"\xE0\x80", "\xF0\x9F\x98", "\xED\xA0\x80"};
  const ArgList args = collect_arguments(3, argv);
  // ED may be followed only by 80 to 9F, so ED A0 80, an encoded surrogate, breaks into three
  // subparts and gives three replacements.
  const ArgList expected = {"\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD",
                            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"};
  EXPECT_EQ(args, expected);
}

TEST(CollectArgumentsTest, StopsAtNullEntryBeforeCount) {
  // The null at index 2 ends the list although the count is 4, which leaves "--event" last and
  // without a value.
  const char* argv[] = {"hook", "--event", nullptr, "--event=late"};
  const ArgList args = collect_arguments(4, argv);
  EXPECT_EQ(args, (ArgList{"hook", "--event"}));
  EXPECT_EQ(flag_value(args, "--event"), none);
}

TEST(CollectArgumentsTest, EmptyVectorGivesEmptyList) {
  const char* argv[] = {nullptr};
  EXPECT_TRUE(collect_arguments(0, argv).empty());
  // With a count of zero the array must not be touched, so even a null pointer is accepted.
  EXPECT_TRUE(collect_arguments(0, nullptr).empty());
}

TEST(CollectArgumentsTest, ReadsNoFurtherThanCount) {
  // No null entry ends this array: the count alone keeps "lab" out.
  const char* argv[] = {"hook", "--source", "lab"};
  EXPECT_EQ(collect_arguments(2, argv), (ArgList{"hook", "--source"}));
}

}  // namespace
}  // namespace quorvane
