// The intake's acceptance rules and the line's exact bytes, as tables of
// payload -> line (or rejection). Going through both parse and encode keeps
// every case honest about number kinds, which only the wire shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json_encode.h"
#include "json_parse.h"
#include "text.h"
#include "support/line_form.h"

namespace quorvane {
namespace {

std::optional<std::string> line_of(std::string_view payload) {
  std::optional<Document> doc = parse_json(payload);
  if (!doc) return std::nullopt;
  return std::string(encode_line(*doc).view());
}

struct Case {
  const char* name;
  std::string payload;
  std::optional<std::string> line;  // nullopt: rejected
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineCase : public ::testing::TestWithParam<Case> {};

TEST_P(LineCase, GivesExactBytes) {
  const Case& c = GetParam();
  const std::optional<std::string> got = line_of(c.payload);
  if (c.line) {
    ASSERT_TRUE(got.has_value()) << "rejected: " << c.payload;
    EXPECT_EQ(*got, *c.line + "\n") << "payload: " << c.payload;
  } else {
    EXPECT_FALSE(got.has_value()) << "accepted as " << got.value_or("");
  }
}

// The line of `payload` with its objects' members ranked by `ranking`.
std::optional<std::string> line_ranked_by(MemberRanking ranking, std::string_view payload) {
  std::optional<Document> doc = parse_json_ranked_by(ranking, payload);
  if (!doc) return std::nullopt;
  return std::string(encode_line(*doc).view());
}

constexpr MemberRanking MEMBER_RANKINGS[] = {MemberRanking::steps, MemberRanking::avx2};

// parse_json ranks by the widest way the CPU runs; every other way must
// give the same bytes, or a CPU without it would write other lines.
TEST_P(LineCase, EveryMemberRankingGivesTheSameBytes) {
  const Case& c = GetParam();
  if (!c.line) return;
  for (const MemberRanking ranking : MEMBER_RANKINGS) {
    if (!member_ranking_runs(ranking)) continue;
    EXPECT_EQ(line_ranked_by(ranking, c.payload), *c.line + "\n")
        << "ranking " << static_cast<int>(ranking) << ", payload: " << c.payload;
  }
}

// A scalar gives the same bytes as an array element and as a member, where
// the line may copy its text from the payload instead of writing it anew.
TEST_P(LineCase, ScalarGivesSameBytesInsideContainers) {
  const Case& c = GetParam();
  if (!c.line || c.line->starts_with('{') || c.line->starts_with('[')) return;
  const struct {
    std::string payload, line;
  } wrapped[] = {
      {"[" + c.payload + "]", "[" + *c.line + "]"},
      {"[0," + c.payload + ",1]", "[0," + *c.line + ",1]"},
      {"{\"k\":" + c.payload + "}", "{\"k\":" + *c.line + "}"},
      {"{\"k\": " + c.payload + "}", "{\"k\":" + *c.line + "}"},
      {"{\"k\" : " + c.payload + ",\"\\u006b\":" + c.payload + "}", "{\"k\":" + *c.line + "}"},
  };
  for (const auto& w : wrapped) EXPECT_EQ(line_of(w.payload), w.line + "\n") << "payload: " << w.payload;
}

std::string name_of(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

const std::nullopt_t REJECTED = std::nullopt;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(WhitespaceAndLiterals, LineCase, ::testing::Values(
    Case{"EmptyObject", "{}", "{}"},
    Case{"AllFourSpacesAround", " \t\r\n{}\n\r\t ", "{}"},
    Case{"EmptyInput", "", REJECTED},
    Case{"WhitespaceAlone", " \t\r\n", REJECTED},
    Case{"ByteOrderMark", "\xEF\xBB\xBF{}", REJECTED},
    Case{"FormFeedAfter", "{}\f", REJECTED},
    Case{"VerticalTabBefore", "\v{}", REJECTED},
    Case{"NulAfter", std::string("{}\0", 3), REJECTED},
    Case{"NoBreakSpaceAfter", "{}\xC2\xA0", REJECTED},
    Case{"SecondValue", "{}{}", REJECTED},
    Case{"TrailingGarbage", "[1]x", REJECTED},
    Case{"Literals", "[null,true,false]", "[null,true,false]"},
    Case{"LiteralUpperCase", "True", REJECTED},
    Case{"LiteralCut", "nul", REJECTED},
    Case{"LiteralRunOn", "nullx", REJECTED},
    Case{"Comment", "[1/*x*/]", REJECTED},
    Case{"SingleQuotes", "'a'", REJECTED},
    Case{"NaNWord", "NaN", REJECTED},
    Case{"SpacesBetweenTokensDropped", "{ \"a\" : [ 1 , 2 ] , \"b\" : { } }", "{\"a\":[1,2],\"b\":{}}"}),
    name_of);

enum class Order { shuffled, sorted, reversed };

// An object of `count` members whose keys all begin with the same `shared`
// bytes (so that their first 8 or 16 bytes decide nothing), laid out in
// `order`, optionally with later duplicates of two keys, optionally nested
// inside an array inside an object. The line holds them in byte order.
Case many_members(const char* name, std::size_t shared, std::size_t count, Order order, bool duplicates, bool nested) {
  const std::string base = std::string("abcdefghijklmnopqrstuvwxyz").substr(0, shared);
  std::vector<std::pair<std::string, std::string>> members;
  for (std::size_t i = 0; i < count; ++i) {
    // Suffixes that sort apart from their places: "_b" before "_a" in the
    // payload, the bare base (a prefix of every other key), a NUL byte.
    std::string suffix = i == 0 ? "" : i == 1 ? "\\u0000" : std::string("_") + static_cast<char>('a' + i % 26) + std::to_string(i / 26);
    members.emplace_back(base + suffix, std::to_string(i));
  }
  std::vector<std::pair<std::string, std::string>> laid = members;
  if (order == Order::sorted) std::sort(laid.begin(), laid.end());
  if (order == Order::reversed) std::sort(laid.rbegin(), laid.rend());
  if (order == Order::shuffled) {
    for (std::size_t i = 0; i < laid.size(); ++i) std::swap(laid[i], laid[(i * 7 + 3) % laid.size()]);
  }
  if (duplicates) {
    laid.emplace_back(members[5].first, "\"fifth again\"");
    laid.insert(laid.begin(), {members[9].first, "\"ninth first\""});
  }
  std::map<std::string, std::string> expected;  // later members replace earlier ones
  std::string payload = "{";
  for (const auto& [key, value] : laid) {
    payload += (payload.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    expected[key] = value;
  }
  payload += "}";
  // std::map orders the escaped spellings; decoded, "\\u0000" sorts right
  // after the bare base, as it does here too, so the order stands.
  std::string line = "{";
  for (const auto& [key, value] : expected) line += (line.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
  line += "}";
  if (nested) {
    payload = "{\"z\":0,\"outer\":[1," + payload + "]}";
    line = "{\"outer\":[1," + line + "],\"z\":0}";
  }
  return Case{name, payload, line};
}

INSTANTIATE_TEST_SUITE_P(ObjectSizesAndKeyPrefixes, LineCase, ::testing::Values(
    many_members("Shared8Shuffled", 8, 30, Order::shuffled, false, false),
    many_members("Shared8Sorted", 8, 30, Order::sorted, false, false),
    many_members("Shared8Reversed", 8, 30, Order::reversed, false, false),
    many_members("Shared8Duplicates", 8, 30, Order::shuffled, true, false),
    many_members("Shared16ShuffledNested", 16, 40, Order::shuffled, false, true),
    many_members("Shared16SortedDuplicatesNested", 16, 40, Order::sorted, true, true),
    many_members("Shared16Reversed", 16, 26, Order::reversed, true, false),
    // The sizes on either side of the small-object paths.
    many_members("Shared8Sixteen", 8, 16, Order::shuffled, false, false),
    many_members("Shared8SixteenDuplicates", 8, 16, Order::reversed, true, true),
    many_members("Shared8Seventeen", 8, 17, Order::shuffled, true, false),
    many_members("Shared8TwentyFour", 8, 24, Order::reversed, false, true),
    many_members("Shared8TwentyFive", 8, 25, Order::shuffled, true, false),
    many_members("ShortKeysTen", 0, 10, Order::shuffled, true, false),
    many_members("ShortKeysThirty", 1, 30, Order::reversed, true, true)),
    name_of);

INSTANTIATE_TEST_SUITE_P(Structure, LineCase, ::testing::Values(
    Case{"TrailingCommaObject", "{\"a\":1,}", REJECTED},
    Case{"TrailingCommaArray", "[1,]", REJECTED},
    Case{"MissingComma", "[1 2]", REJECTED},
    Case{"MissingColon", "{\"a\" 1}", REJECTED},
    Case{"KeyNotString", "{a:1}", REJECTED},
    Case{"NumberKey", "{1:1}", REJECTED},
    Case{"LeadingComma", "[,1]", REJECTED},
    Case{"Unclosed", "[1", REJECTED},
    Case{"MismatchedClose", "[1}", REJECTED},
    Case{"EmptyKey", "{\"\":1}", "{\"\":1}"},
    Case{"DuplicateKeyLastWins", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
    Case{"DuplicateAmongOthers", "{\"b\":1,\"a\":[1],\"b\":{\"x\":0},\"a\":3,\"c\":4}", "{\"a\":3,\"b\":{\"x\":0},\"c\":4}"},
    Case{"ThreeDuplicates", "{\"k\":1,\"k\":2,\"k\":3}", "{\"k\":3}"},
    Case{"KeyByteOrder", "{\"a\":1,\"_x\":2,\"Z\":3,\"B\":4,\"\xC3\xA9\":5,\"tool_args\":6,\"tool\":7}",
         "{\"B\":4,\"Z\":3,\"_x\":2,\"a\":1,\"tool\":7,\"tool_args\":6,\"\xC3\xA9\":5}"},
    Case{"KeyOrderAtEveryLevel", "[{\"b\":{\"d\":1,\"c\":2},\"a\":[{\"z\":1,\"y\":2}]}]",
         "[{\"a\":[{\"y\":2,\"z\":1}],\"b\":{\"c\":2,\"d\":1}}]"},
    // Keys alike in their first eight bytes are told apart by the rest.
    Case{"SharedEightBytePrefixes",
         "{\"abcdefghij\":1,\"abcdefgh\":2,\"abcdefghi\":3,\"abcdefgh\\u0000\":4,\"abcdefgh\":5,\"abcdefgg\":6}",
         "{\"abcdefgg\":6,\"abcdefgh\":5,\"abcdefgh\\u0000\":4,\"abcdefghi\":3,\"abcdefghij\":1}"},
    // Bytes below the quotation mark after a key: a space, "!".
    Case{"KeysBeforeTheirLongerOnesWithLowBytes", "{\"abcdefg!\":1,\"abcdefg\":2,\"a \":3,\"a\":4,\"abcdefgh \":5,\"abcdefgh\":6}",
         "{\"a\":4,\"a \":3,\"abcdefg\":2,\"abcdefg!\":1,\"abcdefgh\":6,\"abcdefgh \":5}"},
    Case{"SharedShortPrefixes", "{\"ab\":1,\"a\":2,\"abc\":3,\"\":4,\"a\\u0000\":5}",
         "{\"\":4,\"a\":2,\"a\\u0000\":5,\"ab\":1,\"abc\":3}"},
    Case{"EscapedKeysCompareDecoded", "{\"\\u0062\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
    Case{"EscapedDuplicateKey", "{\"a\":1,\"\\u0061\":2}", "{\"a\":2}"},
    Case{"ScalarRoots", "\"s\"", "\"s\""},
    Case{"NumberRoot", " 7 ", "7"}),
    name_of);

// Objects past the small-object path, whose keys agree in their first 8
// or first 16 bytes, are prefixes of one another, or repeat (the later
// member wins), in several arrival orders. The expected line comes from a
// plain ordered map, not from the parser's own comparisons.
struct Member {
  std::string key;
  std::string value;
};

std::vector<Member> large_object_members() {
  std::vector<std::string> keys;
  for (const char c : std::string_view("zyxwvutsrqponm")) keys.emplace_back(1, c);
  for (const char* tail : {"", "_a", "_b", "_ab", "a", "Z", "_", "~", "\x7F"}) keys.push_back(std::string("abcdefgh") + tail);
  for (const char* tail : {"", "_a", "_b", "0", "_a_tail_beyond_twenty_four"}) {
    keys.push_back(std::string("abcdefghijklmnop") + tail);
  }
  for (const char* other : {"abcdefgg", "abcdefgi", "abcdefghijklmnoo", "abcdefghijklmnoq_z"}) keys.emplace_back(other);
  // Repeats: the later member's value must be the one that stays.
  for (const char* again : {"abcdefgh_a", "abcdefghijklmnop_b", "m", "abcdefgh"}) keys.emplace_back(again);
  std::vector<Member> members;
  for (std::string& key : keys) members.push_back(Member{std::move(key), ""});
  return members;
}

enum class Arrival { shuffled, sorted, reversed, sorted_by_first_eight_bytes_only };

std::string object_text(const std::vector<Member>& members) {
  std::string text = "{";
  for (const Member& m : members) text += (text.size() > 1 ? ",\"" : "\"") + m.key + "\":" + m.value;
  return text + "}";
}

// The object as it arrives, and the line expected for it.
std::pair<std::string, std::string> large_object(Arrival arrival) {
  std::vector<Member> members = large_object_members();
  const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  switch (arrival) {
    case Arrival::shuffled: {
      std::mt19937 rng(20261218);
      std::shuffle(members.begin(), members.end(), rng);
      break;
    }
    case Arrival::sorted: std::stable_sort(members.begin(), members.end(), by_key); break;
    case Arrival::reversed:
      std::stable_sort(members.begin(), members.end(), by_key);
      std::reverse(members.begin(), members.end());
      break;
    case Arrival::sorted_by_first_eight_bytes_only:
      // Ascending in the first eight bytes, so a glance at those finds no
      // disorder, but descending behind them.
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        const std::string_view pa = std::string_view(a.key).substr(0, 8), pb = std::string_view(b.key).substr(0, 8);
        return pa != pb ? pa < pb : a.key > b.key;
      });
      break;
  }
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i].value = std::to_string(i);
    expected[members[i].key] = members[i].value;
  }
  std::vector<Member> ordered;
  for (const auto& [key, value] : expected) ordered.push_back(Member{key, value});
  return {object_text(members), object_text(ordered)};
}

Case top_level(const char* name, Arrival arrival) {
  auto [payload, line] = large_object(arrival);
  return Case{name, payload, line};
}

Case nested(const char* name, Arrival arrival) {
  auto [payload, line] = large_object(arrival);
  return Case{name, "{\"x\":[" + payload + "],\"inner\":" + payload + "}", "{\"inner\":" + line + ",\"x\":[" + line + "]}"};
}

INSTANTIATE_TEST_SUITE_P(LargeObjects, LineCase, ::testing::Values(
    top_level("Shuffled", Arrival::shuffled),
    top_level("Sorted", Arrival::sorted),
    top_level("Reversed", Arrival::reversed),
    top_level("SortedByFirstEightBytesOnly", Arrival::sorted_by_first_eight_bytes_only),
    nested("NestedShuffled", Arrival::shuffled),
    nested("NestedSorted", Arrival::sorted),
    nested("NestedReversed", Arrival::reversed),
    nested("NestedSortedByFirstEightBytesOnly", Arrival::sorted_by_first_eight_bytes_only)),
    name_of);

INSTANTIATE_TEST_SUITE_P(Strings, LineCase, ::testing::Values(
    Case{"TwoByteEscape", "\"\\u00e9\"", "\"\xC3\xA9\""},
    // Around the longest text a line copies from the payload (127 bytes):
    // an element of 127 and 128 bytes, a member of 127 and 200.
    Case{"PlainOf125", "\"" + std::string(125, 'x') + "\"", "\"" + std::string(125, 'x') + "\""},
    Case{"PlainOf126", "\"" + std::string(126, 'x') + "\"", "\"" + std::string(126, 'x') + "\""},
    Case{"PlainOf121", "\"" + std::string(121, 'x') + "\"", "\"" + std::string(121, 'x') + "\""},
    Case{"PlainOf194", "\"" + std::string(194, 'x') + "\"", "\"" + std::string(194, 'x') + "\""},
    Case{"SurrogatePair", "\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
    Case{"UpperAndLowerHex", "\"\\u00E9\\u00e9\"", "\"\xC3\xA9\xC3\xA9\""},
    Case{"HighSurrogateAlone", "\"\\uD83D\"", REJECTED},
    Case{"LowSurrogateAlone", "\"\\uDE00\"", REJECTED},
    Case{"HighThenLetter", "\"\\uD83Dx\"", REJECTED},
    Case{"HighThenOtherEscape", "\"\\uD83D\\n\"", REJECTED},
    Case{"HighThenNonLowEscape", "\"\\uD83D\\u0041\"", REJECTED},
    Case{"HighThenHigh", "\"\\uD83D\\uD83D\"", REJECTED},
    Case{"EscapedNul", "\"\\u0000\"", "\"\\u0000\""},
    Case{"RawTab", "\"a\tb\"", REJECTED},
    Case{"RawLineFeed", "\"a\nb\"", REJECTED},
    Case{"RawNul", std::string("\"a\0b\"", 5), REJECTED},
    Case{"ShortEscapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
    Case{"UnknownEscape", "\"\\x41\"", REJECTED},
    Case{"TwoHexDigits", "\"\\u41\"", REJECTED},
    Case{"NonHexDigit", "\"\\u00g1\"", REJECTED},
    Case{"Unclosed", "\"abc", REJECTED},
    Case{"UnclosedAfterEscape", "\"abc\\", REJECTED},
    // Escapes in a run are decoded one after another: across a block's
    // end, up to the closing mark, and with a bad one in the run.
    Case{"EscapeRunAcrossBlockEnd", "\"x" + repeat("\\t", 20) + "\\u00e9y\"", "\"x" + repeat("\\t", 20) + "\xC3\xA9y\""},
    Case{"EscapeRunEndsString", "[\"a\\n\\t\",\"\\\\\\\"\"]", "[\"a\\n\\t\",\"\\\\\\\"\"]"},
    Case{"OneByteBetweenEscapes", "\"\\nx\\ty\\\\z\"", "\"\\nx\\ty\\\\z\""},
    Case{"UnknownEscapeInRun", "\"\\n\\t\\x\"", REJECTED},
    Case{"UnclosedAfterEscapeRun", "\"\\n\\t\\", REJECTED},
    Case{"ControlsEscapedLowerHex", "\"\\u0001\\u001f\\u001B\\u000b\"", "\"\\u0001\\u001f\\u001b\\u000b\""},
    Case{"DelAndSolidusRaw", "\"\x7F/\\/\"", "\"\x7F//\""},
    // A u escape of a byte the line escapes takes the line's form of it.
    Case{"UnicodeEscapesOfEscapedBytes", "\"\\u0009\\u0022\\u005C\\u005c\\u000A\\u007F\"",
         "\"\\t\\\"\\\\\\\\\\n\x7F\""},
    // Escapes the line keeps, after one that came out shorter or the same.
    Case{"KeptEscapesAfterAShorterForm", "\"\\/" + repeat("\\n\\t", 12) + "x\\\"" + std::string(20, 'a') + "\\u00e9\\\\\"",
         "\"/" + repeat("\\n\\t", 12) + "x\\\"" + std::string(20, 'a') + "\xC3\xA9\\\\\""},
    // Past a block's width of shortening, the rest moves as it is read.
    Case{"KeptEscapesOnceTheTextTrailsByABlock",
         "\"" + repeat("\\u00e9", 5) + "\\n" + std::string(40, 'a') + "\\\"\\/" + std::string(3, 'b') + "\\t\"",
         "\"" + repeat("\xC3\xA9", 5) + "\\n" + std::string(40, 'a') + "\\\"/" + std::string(3, 'b') + "\\t\""},
    Case{"KeptEscapesAfterASameLengthForm", "\"\\u001B" + repeat("\\r", 9) + "\\b\"", "\"\\u001b" + repeat("\\r", 9) + "\\b\""},
    Case{"LineSeparatorsRaw", "\"\\u2028\\u2029\"", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
    Case{"RawUtf8Kept", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
    // Raw text after an escape is moved down behind the decoded bytes: each
    // byte of it must arrive as it stood, in every width and across blocks.
    Case{"EscapeThenRawTwoByte", "\"\\n\xC3\xA9x\"", "\"\\n\xC3\xA9x\""},
    Case{"RawThenEscape", "\"\xC3\xA9\\n\"", "\"\xC3\xA9\\n\""},
    Case{"EscapesBetweenRawRuns", "\"\xE6\x97\xA5\\t\xF0\x9F\x98\x80\\u00e9\xC3\xA9\\/\xDF\xBF\"",
         "\"\xE6\x97\xA5\\t\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9/\xDF\xBF\""},
    Case{"UnicodeEscapeThenRawFourByte", "\"\\u0041\xF0\x9F\x98\x80z\"", "\"A\xF0\x9F\x98\x80z\""},
    Case{"PairEscapeThenRawThreeByte", "\"\\uD83D\\uDE00\xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80\xE2\x82\xAC\""},
    Case{"EscapeThenLongRawRun", "\"\\r" + repeat("\xE6\x97\xA5", 30) + "tail\\n" + repeat("\xC3\xA9", 17) + "\"",
         "\"\\r" + repeat("\xE6\x97\xA5", 30) + "tail\\n" + repeat("\xC3\xA9", 17) + "\""},
    Case{"EscapeThenRawAcrossBlockEnd", "\"\\b" + std::string(13, 'p') + "\xF0\x9F\x98\x80" + std::string(20, 'q') + "\"",
         "\"\\b" + std::string(13, 'p') + "\xF0\x9F\x98\x80" + std::string(20, 'q') + "\""},
    Case{"KeyEscapeThenRaw", "{\"\\t\xC3\xA9\":1,\"\xC3\xA9\\t\":2}", "{\"\\t\xC3\xA9\":1,\"\xC3\xA9\\t\":2}"},
    Case{"EscapeThenLongMultiByteRun", "\"a\\\"" + repeat("\xCE\xB1\xE6\x97\xA5", 20) + "\\/" + repeat("\xF0\x9F\x98\x80", 9) + "\"",
         "\"a\\\"" + repeat("\xCE\xB1\xE6\x97\xA5", 20) + "/" + repeat("\xF0\x9F\x98\x80", 9) + "\""},
    Case{"EscapesBetweenLongRuns",
         "\"" + std::string(40, 'a') + "\\n" + std::string(37, 'b') + "\\u00e9" + std::string(20, 'c') + "\\\"\"",
         "\"" + std::string(40, 'a') + "\\n" + std::string(37, 'b') + "\xC3\xA9" + std::string(20, 'c') + "\\\"\""}),
    name_of);

// A string value is read 64 bytes at a time, the escapes it keeps passing
// with the rest: each escape and each stop at every place of three such
// blocks, after an opening that moves nothing, one that keeps an escape,
// and ones that shorten (so that the rest moves behind the reading by a
// byte or by more than a block's 16). Runs of reverse solidi of every
// length reach over the blocks' edges, where only their count says which
// of them escape. Each reader the CPU runs gives the same lines.
TEST(StringBlocks, EveryEscapeAndStopAtEveryPlaceOfThreeBlocks) {
  struct Piece {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  };
  std::vector<Piece> pieces = {
      {"", ""},
      {"\\n", "\\n"},
      {"\\/", "/"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\u0041", "A"},
      {"\\u001B", "\\u001b"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\t\\/\\\"", "\\t/\\\""},
      {"\xE6\x97\xA5\\r", "\xE6\x97\xA5\\r"},
      {"\\x", std::nullopt},
      {"\\u12", std::nullopt},
      {"\x01", std::nullopt},
      {"\\\x01", std::nullopt},
      {"\\", std::nullopt},  // its escape takes the closing mark
  };
  for (int solidi = 1; solidi <= 5; ++solidi) {
    const std::string run = repeat("\\\\", solidi);
    pieces.push_back({run, run});                           // the mark after it closes the string
    pieces.push_back({run + "\\\"z", run + "\\\"z"});        // an escaped mark after it does not
    pieces.push_back({run + "\\/", run + "/"});
    pieces.push_back({run + "\\q", std::nullopt});
  }
  const std::string openings[][2] = {
      {"", ""}, {"\\b", "\\b"}, {"\\/", "/"}, {repeat("\\u00e9", 5), repeat("\xC3\xA9", 5)}};
  for (const StringReader reader : {StringReader::narrow, StringReader::wide}) {
    if (!string_reader_runs(reader)) continue;
    const auto line_by = [reader](const std::string& payload) -> std::optional<std::string> {
      std::optional<Document> doc = parse_json_by(reader, payload);
      if (!doc) return std::nullopt;
      return std::string(encode_line(*doc).view());
    };
    for (const Piece& piece : pieces) {
      for (const auto& [opening_in, opening_out] : openings) {
        for (std::size_t before = 0; before <= 3 * 64; ++before) {
          const std::string pad(before, 'p');
          const std::string payload = "{\"a\":\"" + opening_in + pad + piece.in + "\",\"b\":\"" + pad + "\"}";
          const std::optional<std::string> got = line_by(payload);
          if (piece.out) {
            ASSERT_EQ(got, "{\"a\":\"" + opening_out + pad + *piece.out + "\",\"b\":\"" + pad + "\"}\n")
                << "reader " << static_cast<int>(reader) << ", payload: " << payload;
          } else {
            ASSERT_FALSE(got.has_value()) << "reader " << static_cast<int>(reader) << ", payload: " << payload
                                          << "\naccepted as " << got.value_or("");
          }
        }
      }
    }
  }
}

// Bytes outside any string are never text; a sequence cut by the end of
// the input is also an unclosed string. The forms themselves are judged in
// the Utf8Forms table below.
INSTANTIATE_TEST_SUITE_P(Utf8Placement, LineCase, ::testing::Values(
    Case{"OverlongFourByteAfterEscape", "\"\\n\xF0\x80\x80\xAF\"", REJECTED},
    Case{"OverlongFourByteInKey", "{\"\xF0\x8F\xBF\xBF\":1}", REJECTED},
    Case{"CutFourByteAfterLongRun", "\"" + std::string(40, 'a') + "\xF0\x9F\x98\"", REJECTED},
    Case{"OutsideString", "[1]\xC3\xA9", REJECTED},
    Case{"CutAtEnd", "\"\xE6\x97", REJECTED}),
    name_of);

INSTANTIATE_TEST_SUITE_P(NumberKinds, LineCase, ::testing::Values(
    Case{"Zero", "0", "0"},
    Case{"UnsignedMax", "18446744073709551615", "18446744073709551615"},
    Case{"UnsignedMaxPlusOne", "18446744073709551616", "1.8446744073709552e+19"},
    Case{"NegativeMin", "-9223372036854775808", "-9223372036854775808"},
    Case{"NegativeMinMinusOne", "-9223372036854775809", "-9.223372036854776e+18"},
    Case{"MinusOne", "-1", "-1"},
    Case{"MinusZero", "-0", "-0.0"},
    Case{"MinusZeroFraction", "-0.0", "-0.0"},
    Case{"MinusZeroExponent", "-0e5", "-0.0"},
    Case{"ZeroFraction", "0.0", "0.0"},
    Case{"WholeDoubles", "[1.0,1e2,1.50,100]", "[1.0,100.0,1.5,100]"},
    Case{"Exponents", "[1E2,1e+2,1e-2,2.5E-7]", "[100.0,100.0,0.01,2.5e-7]"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(NumberGrammar, LineCase, ::testing::Values(
    Case{"LeadingZero", "01", REJECTED},
    Case{"NegativeLeadingZero", "-01", REJECTED},
    Case{"LeadingPlus", "+1", REJECTED},
    Case{"NoDigitBeforePoint", ".5", REJECTED},
    Case{"NoDigitAfterPoint", "1.", REJECTED},
    Case{"NoDigitAfterPointThenExponent", "1.e5", REJECTED},
    Case{"ExponentWithoutDigits", "1e", REJECTED},
    Case{"SignedExponentWithoutDigits", "1e+", REJECTED},
    Case{"LoneMinus", "-", REJECTED},
    Case{"MinusSpace", "- 1", REJECTED},
    Case{"Hex", "0x10", REJECTED},
    Case{"Infinity", "-Infinity", REJECTED},
    Case{"ZeroFollowedByDigitInArray", "[00]", REJECTED},
    // A lone digit before the full stop is read on its own: the bytes next
    // to '0' and '9' in the code table stand where it would, with and
    // without a minus sign, and are no digit.
    Case{"SlashBeforePoint", "[/.5]", REJECTED},
    Case{"ColonBeforePoint", "[:.5]", REJECTED},
    Case{"MinusSlashBeforePoint", "[-/.5]", REJECTED},
    Case{"MinusColonBeforePoint", "{\"a\":-:.5}", REJECTED},
    Case{"LoneDigitsBeforePoint", "[0.5,9.5,-0.5,-9.25,0.0e1,9.9E-1]", "[0.5,9.5,-0.5,-9.25,0.0,0.99]"},
    Case{"LoneDigitPointThenNoDigit", "[7.]", REJECTED}),
    name_of);

// The double comes from a 64-bit digit accumulator and one power of ten,
// step by step; long digit strings land where those steps put them.
INSTANTIATE_TEST_SUITE_P(NumberConversion, LineCase, ::testing::Values(
    Case{"LargestPower", "1e308", "1e+308"},
    Case{"PastLargestPower", "1e309", REJECTED},
    Case{"ProductOverflows", "2e308", REJECTED},
    Case{"TinyBecomesZero", "1e-400", "0.0"},
    Case{"NegativeTinyBecomesMinusZero", "-1e-400", "-0.0"},
    Case{"ZeroWithHugeExponent", "0e999", "0.0"},
    Case{"ExponentPastInt32", "1e99999999999", REJECTED},
    Case{"NegativeExponentPastInt32", "1e-99999999999", "0.0"},
    Case{"ZeroExponentPastInt32", "0e99999999999", "0.0"},
    Case{"MinusOneExponentPastInt32", "-1e-99999999999", "-0.0"},
    Case{"ExponentAtInt32Max", "0e2147483647", "0.0"},
    Case{"ExponentAtInt32MaxNonZero", "1e2147483647", REJECTED},
    Case{"MultiStepDivision", "1e-600", "0.0"},
    Case{"DivisionInTwoSteps", "123456789e-320", "1.23456789e-312"},
    Case{"Subnormal", "5e-324", "5e-324"},
    Case{"LongIntegerDigitsRaiseExponent", "123456789012345678901234567890", "1.2345678901234568e+29"},
    // 2^64 + 1 digits: the accumulator stops at 1844674407370955161, so the
    // result is that times ten, not the nearest double to the decimal.
    Case{"TwentyDigitsNearLimit", "18446744073709551617", "1.8446744073709552e+19"},
    // Where the steps and correct rounding part: 90071992547409930 becomes
    // the double ...936 first, and dividing by ten lands on ...994, while the
    // decimal itself lies halfway and rounds to the even ...992.
    Case{"SeventeenDigits", "9007199254740993", "9007199254740993"},
    Case{"SeventeenDigitsAsDouble", "9007199254740993.0", "9007199254740994.0"},
    // Fraction digits past the accumulator's limit are dropped, not rounded:
    // m = 1844674407370955161 over 10^19 gives ...553, correct rounding ...552.
    Case{"LongFraction", "0.1844674407370955161999999999999999999999", "0.18446744073709553"},
    // 16 nines make the double 10^16 before the division, so a value just
    // below 10^-5 lands on it.
    Case{"SixteenNinesRoundUpFirst", "9.999999999999999e-6", "0.00001"},
    Case{"LongFractionAndExponent", "1.2345678901234567890123456789012345678901e-20", "1.2345678901234569e-20"},
    // Leading zeros of a fraction do not fill the accumulator.
    Case{"LeadingFractionZerosPastNineteenDigits", "0.0000000000000000000012345678", "1.2345678000000001e-21"},
    Case{"ManyFractionDigitsAfterZeros", "0.00000000000000000000123456789012345678901234", "1.2345678901234566e-21"},
    Case{"IntegerOverflowThenFraction", "18446744073709551616.5", "1.8446744073709552e+19"},
    // Exponents of one to eight digits, around the half word that holds the
    // common ones and the word past it.
    Case{"ExponentDigitsOfEveryLength", "[1e1,1e-02,2e003,5e-0004,1e00005,1.5e+000006,3e-0000007,4E00000008]",
         "[10.0,0.01,2000.0,0.0005,100000.0,1500000.0,3e-7,400000000.0]"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(DoubleLayout, LineCase, ::testing::Values(
    Case{"OneHundred", "100.0", "100.0"},
    Case{"TenToFifteen", "1e15", "1000000000000000.0"},
    Case{"LargestBelowTenToSixteen", "9999999999999998.0", "9999999999999998.0"},
    Case{"TenToSixteen", "1e16", "1e+16"},
    Case{"OnePointFiveE16", "1.5e16", "1.5e+16"},
    Case{"TenToMinusFive", "1e-5", "0.00001"},
    Case{"TenToMinusSix", "1e-6", "1e-6"},
    Case{"TenToMinusSeven", "1e-7", "1e-7"},
    Case{"TenToHundred", "1e100", "1e+100"},
    Case{"OneTenth", "0.1", "0.1"},
    Case{"OneThird", "0.3333333333333333", "0.3333333333333333"},
    Case{"Half", "0.5", "0.5"},
    Case{"SmallPlain", "0.000012345", "0.000012345"},
    Case{"Mixed", "123.456", "123.456"},
    Case{"OneAndHalf", "1.5", "1.5"},
    Case{"GreatestFinite", "1.7976931348623157e308", "1.7976931348623157e+308"},
    Case{"NegativeDouble", "-2.5", "-2.5"},
    Case{"NegativeExponentForm", "-1e-7", "-1e-7"},
    // A line four times its payload: the buffer grows well past its estimate.
    Case{"ManyLongerThanWritten", "[" + repeat("1e15,", 30000) + "-0]",
         "[" + repeat("1000000000000000.0,", 30000) + "-0.0]"}),
    name_of);

// Runs of digits of every length around the word's and the block's steps
// (8, 16) and past them, each followed by a byte next to '0' or '9' in the
// code table: '/' and ':' end the number, so the text is refused however
// the run falls into words and blocks. Without them, every digit is kept.
TEST(NumberGrammar, BytesBesideTheDigitsEndEveryRun) {
  const std::string pattern = "9876543210123456789012345";
  for (std::size_t n = 1; n <= 24; ++n) {
    const std::string run = pattern.substr(0, n);
    SCOPED_TRACE(testing::Message() << n << " digits");
    for (const char beside : {'/', ':'}) {
      for (const std::string& payload :
           {"[" + run + beside + "5]", "{\"a\":" + run + beside + "5}", "[" + run + beside + "]",
            "[1." + run + beside + "5]", "[0." + run + beside + "]", "[-" + run + beside + "5]",
            "[1e" + run + beside + "]", "[" + run + ".5" + beside + "]"}) {
        EXPECT_FALSE(line_of(payload).has_value()) << "accepted: " << payload;
      }
    }
    if (n <= 19) {
      EXPECT_EQ(line_of("{\"a\":" + run + "}"), "{\"a\":" + run + "}\n");
    }
    if (n <= 18) {
      EXPECT_EQ(line_of("[" + run + "," + run + "0]"), "[" + run + "," + run + "0]\n");
    }
  }
}

// Layouts of doubles that no short payload produces, straight from bits.
TEST(WriteDouble, TiesAndHalfwayCases) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1125899906842624.25, "1125899906842624.2"},  // 2^50 + 1/4: a tie between ...2 and ...3
      {1125899906842624.75, "1125899906842624.8"},  // 2^50 + 3/4
      {5.1712e24, "5.1712e+24"},                    // the even one of two doubles around a halfway decimal
      {std::nextafter(5.1712e24, 1e300), "5.171200000000001e+24"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nextafter(1e16, 0), "9999999999999998.0"},
      {std::nextafter(1e-5, 0), "9.999999999999999e-6"},  // the double below the plain form's range
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
  };
  for (const auto& c : cases) {
    char out[32];
    char* end = write_double(out, c.value);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(end - out)), c.text) << c.text;
  }
}

// The number steps told digit by digit, as plainly as they can be: digits
// go into a 64-bit accumulator while they fit; integer digits past that
// raise the exponent, fraction digits past it are dropped; the double is
// the accumulator scaled by the nearest double to a power of ten.
struct ModelNumber {
  Kind kind;
  std::uint64_t bits;  // the value as the node holds it
};

std::optional<ModelNumber> model_number(const std::string& text) {
  std::size_t i = 0;
  const bool negative = text[i] == '-';
  i += negative ? 1 : 0;
  std::uint64_t m = 0;
  long long k = 0;
  bool overflowed = false, is_double = false;
  const auto take = [&](char c, bool fraction) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (!overflowed && m <= (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      m = m * 10 + d;
      k -= fraction ? 1 : 0;
    } else {
      overflowed = true;
      k += fraction ? 0 : 1;
    }
  };
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) take(text[i], false);
  const bool integer_overflowed = overflowed;
  if (i < text.size() && text[i] == '.') {
    is_double = true;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) take(text[i], true);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    is_double = true;
    k += std::stoll(text.substr(i + 1));  // the generator keeps exponents short
  }
  if (!is_double && !integer_overflowed) {
    if (!negative) return ModelNumber{Kind::uint, m};
    if (m != 0 && m <= (std::uint64_t{1} << 63)) return ModelNumber{Kind::negint, 0 - m};
  }
  const auto power = [](long long e) { return std::strtod(("1e" + std::to_string(e)).c_str(), nullptr); };
  double x = static_cast<double>(m);
  if (k > 308) {
    if (m != 0) return std::nullopt;
    x = 0;
  } else if (k >= 0) {
    x *= power(k);
  } else {
    for (; -k > 308 && x != 0; k += 308) x /= power(308);
    if (-k <= 308) x /= power(-k);
  }
  if (std::isinf(x)) return std::nullopt;
  return ModelNumber{Kind::dbl, std::bit_cast<std::uint64_t>(negative ? -x : x)};
}

// How many numbers the model comparison draws: QUORVANE_NUMBER_SAMPLES
// for long runs by hand (tens of millions); the default keeps it short.
long number_samples() {
  if (const char* text = std::getenv("QUORVANE_NUMBER_SAMPLES")) return std::strtol(text, nullptr, 10);
  return 200'000;
}

// Digit runs of every length around the accumulator's word and block steps
// (8, 16) and its limit (19, 20), with and without fractions and exponents,
// each number inside an array as the payloads have them.
TEST(NumberConversion, MatchesDigitByDigitModel) {
  std::mt19937_64 random(20261218);
  const auto digits = [&](int n, bool first_nonzero) {
    std::string s;
    for (int j = 0; j < n; ++j) {
      s += static_cast<char>('0' + (j == 0 && first_nonzero ? 1 + random() % 9 : random() % 10));
    }
    return s;
  };
  const long rounds = number_samples();
  for (long round = 0; round < rounds; ++round) {
    std::string text = random() % 4 == 0 ? "-" : "";
    const int whole = 1 + static_cast<int>(random() % 22);
    text += whole == 1 ? digits(1, false) : digits(whole, true);
    const int fraction = static_cast<int>(random() % 26) - 4;
    if (fraction > 0) text += "." + (random() % 5 == 0 ? std::string(random() % 22, '0') : "") + digits(fraction, false);
    if (random() % 2 == 0) {
      text += random() % 2 ? "e" : "E";
      text += random() % 2 ? "-" : (random() % 2 ? "+" : "");
      text += std::to_string(random() % 330);
    }
    const std::optional<ModelNumber> want = model_number(text);
    const std::optional<Document> doc = parse_json("[" + text + ", 0]");
    ASSERT_EQ(doc.has_value(), want.has_value()) << text;
    if (!want) continue;
    const Node& node = doc->children(doc->root())[0];
    ASSERT_EQ(node.kind(), want->kind) << text;
    ASSERT_EQ(node.as_uint(), want->bits) << text;
  }
}

// Numbers the line may copy as the payload wrote them: plain decimals of
// every length around the 15 digits that a double always keeps, with and
// without leading, trailing and fraction zeros. Whether copied or written
// anew, a number's bytes must be what the double's own writer gives.
TEST(NumberConversion, CopiedNumbersAreWrittenAsTheDoubleIs) {
  std::mt19937_64 random(20261219);
  int copied = 0;
  const int rounds = 300000;
  for (int round = 0; round < rounds; ++round) {
    std::string text = random() % 4 == 0 ? "-" : "";
    const int whole = static_cast<int>(random() % 18);
    const int zeros = static_cast<int>(random() % 7);
    const int fraction = 1 + static_cast<int>(random() % 17);
    std::string digits;
    for (int j = 0; j < whole + fraction; ++j) digits += static_cast<char>('0' + random() % 10);
    if (whole > 0 && digits[0] == '0') digits[0] = '1';
    if (random() % 5 == 0) digits.back() = '0';
    text += whole == 0 ? "0." + std::string(static_cast<std::size_t>(zeros), '0') + digits
                       : digits.substr(0, static_cast<std::size_t>(whole)) + "." + digits.substr(static_cast<std::size_t>(whole));
    const std::optional<Document> doc = parse_json("[" + text + "]");
    ASSERT_TRUE(doc) << text;
    const Node& node = doc->children(doc->root())[0];
    ASSERT_EQ(node.kind(), Kind::dbl) << text;
    char written[32];
    const std::string anew(written, write_double(written, node.as_double()));
    ASSERT_EQ(std::string(encode_line(*doc).view()), "[" + anew + "]\n") << text;
    if (node.verbatim_length() != 0) {
      ASSERT_EQ(anew, text);
      ++copied;
    }
  }
  EXPECT_GT(copied, rounds / 4);  // the copy is taken, not only allowed
}

TEST(Keys, LongestKeyHeldAndLongerRefused) {
  const std::string longest(Node::MAX_KEY_BYTES, 'k');
  const std::optional<Document> doc = parse_json("{\"" + longest + "\":1}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->key(doc->children(doc->root())[0]), longest);
  EXPECT_FALSE(parse_json("{\"" + longest + "k\":1}"));
}

std::string nested(int depth, char open, char close, const char* inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : "[";
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Nesting, AllowsOneHundredTwentySevenOpenContainers) {
  for (const char* pair : {"[]", "{}"}) {
    EXPECT_TRUE(parse_json(nested(127, pair[0], pair[1], "1"))) << pair;
    EXPECT_FALSE(parse_json(nested(128, pair[0], pair[1], "1"))) << pair;
  }
  std::string mixed;
  for (int i = 0; i < 127; ++i) mixed += i % 2 ? "{\"a\":" : "[";
  std::string closing;
  for (int i = 126; i >= 0; --i) closing += i % 2 ? "}" : "]";
  EXPECT_TRUE(parse_json(mixed + "0" + closing));
  EXPECT_FALSE(parse_json(mixed + "[0]" + closing));
  // The budget is given back on close: siblings at the limit are fine.
  EXPECT_TRUE(parse_json("[" + nested(126, '[', ']', "1") + "," + nested(126, '[', ']', "2") + "]"));
}

// A small text's node runs start at a fraction of the most values it can
// hold and grow by copies: texts dense with values, around the sizes where
// a run moves to a mapping of its own, keep every value in place.
TEST(DenseTexts, KeepEveryValueAsTheRunsGrow) {
  const auto repeated = [](const std::string& open, const std::string& item, const std::string& close,
                           std::size_t bytes) {
    std::string text = open;
    for (int i = 0; text.size() < bytes; ++i) {
      if (i > 0) text += ",";
      text += item;
    }
    return text + close;
  };
  const auto sorted_members = [](std::size_t bytes) {
    std::string text = "{";
    for (int i = 0; text.size() < bytes; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "\"%06d\":%d", i, i % 10);
      text += (i > 0 ? "," : "") + std::string(key);
    }
    return text + "}";
  };
  for (const std::size_t bytes : {100, 1'000, 2'047, 2'048, 4'095, 4'096, 10'000, 70'000}) {
    SCOPED_TRACE(testing::Message() << bytes << " bytes");
    // Each is the line's own form, so the line is the text.
    for (const std::string& text : {repeated("[", "0", "]", bytes), repeated("[", "[]", "]", bytes),
                                    repeated("[", "[0,{}]", "]", bytes), sorted_members(bytes),
                                    repeated("[", "{\"a\":[1,2],\"b\":{}}", "]", bytes)}) {
      EXPECT_EQ(line_of(text), text + "\n") << text.substr(0, 40);
    }
  }
}

// Objects of every size up to past the small-object paths, with keys from
// a few stems (alike in their first eight bytes and more, prefixes of one
// another, repeated, beyond ASCII), against an ordered map that keeps each
// key's last value: under every member ranking the CPU runs.
TEST(ObjectModel, RandomObjectsHoldTheirKeysInOrderAndTheLastOfEqualKeys) {
  static constexpr const char* STEMS[] = {"", "a", "ab", "b", "abcdefg", "abcdefgh", "abcdefgi", "abcdefghi",
                                          "created_", "created_at", "created_by", "\xC3\xA9", "Z", "_"};
  // A space and "!" sort before the quotation mark that follows a key in
  // the text: a prefix that took a byte past its key would misplace them.
  static constexpr const char* TAILS[] = {"", "", "_a", "_b", "0", "x", " ", "!", "\xC3\xA9"};
  std::mt19937 rng(20261219);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t count = round < 40 ? static_cast<std::size_t>(round) : rng() % 30;
    std::map<std::string, std::string> model;  // later members replace earlier ones
    std::string payload = "{";
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = std::string(STEMS[rng() % std::size(STEMS)]) + TAILS[rng() % std::size(TAILS)];
      const std::string value = std::to_string(i);
      payload += (i > 0 ? ",\"" : "\"") + key + "\":" + value;
      model[key] = value;
    }
    payload += "}";
    std::string line = "{";
    for (const auto& [key, value] : model) line += (line.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
    line += "}\n";
    // Nested too: inner objects close into the node store, the top level
    // apart, and the deep ones keep their keys' prefixes elsewhere.
    const std::string inner_line = line.substr(0, line.size() - 1);
    std::string nested_payload = "[" + payload + ",{\"o\":" + payload + "}]";
    std::string nested_line = "[" + inner_line + ",{\"o\":" + inner_line + "}]";
    for (int depth = 0; depth < 12; ++depth) {
      nested_payload = "{\"z\":" + payload + ",\"d\":" + nested_payload + ",\"a\":" + payload + "}";
      nested_line = "{\"a\":" + inner_line + ",\"d\":" + nested_line + ",\"z\":" + inner_line + "}";
    }
    nested_line += "\n";
    for (const MemberRanking ranking : MEMBER_RANKINGS) {
      if (!member_ranking_runs(ranking)) continue;
      ASSERT_EQ(line_ranked_by(ranking, payload), line) << "ranking " << static_cast<int>(ranking);
      ASSERT_EQ(line_ranked_by(ranking, nested_payload), nested_line) << "ranking " << static_cast<int>(ranking);
    }
    ASSERT_EQ(line_of(payload), line);
  }
}

TEST(LargeObjects, SortsManyUnorderedMembersAndKeepsLastDuplicate) {
  std::string payload = "{";
  const int n = 5000;
  for (int i = n - 1; i >= 0; --i) payload += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  payload += "\"k17\":\"last\"}";
  std::optional<Document> doc = parse_json(payload);
  ASSERT_TRUE(doc);
  const auto members = doc->children(doc->root());
  ASSERT_EQ(members.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 1; i < members.size(); ++i) {
    EXPECT_TRUE(key_less(doc->key(members[i - 1]), doc->key(members[i])));
  }
  const Node* k17 = doc->find("k17");
  ASSERT_NE(k17, nullptr);
  EXPECT_EQ(qvtest::string_value(*doc, *k17), "last");
}

TEST(Encoding, EveryControlByteEscapedAndOnlyFinalLineFeedRaw) {
  std::string payload = "\"";
  for (int c = 0; c < 0x20; ++c) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\u%04x", c);
    payload += esc;
  }
  payload += "\"";
  const std::optional<std::string> line = line_of(payload);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"\n");
}

// Escapes at every place of the line's 16-byte blocks, in texts that end
// inside a block and on its edge, against the plainest escaper.
std::string unicode_escape(char byte) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(byte));
  return escape;
}

std::string line_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += static_cast<unsigned char>(ch) < 0x20 ? unicode_escape(ch) : std::string(1, ch);
    }
  }
  return out + "\"";
}

// The payload spells every byte that needs it as \u00XX.
std::string payload_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    out += ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20 ? unicode_escape(ch) : std::string(1, ch);
  }
  return out + "\"";
}

TEST(Encoding, EscapesAtEveryPlaceOfABlock) {
  const std::string specials("\"\\\n\x01\x1f\t\0", 7);
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      text[at] = specials[(length + at) % specials.size()];
      text[length - 1] = specials[at % specials.size()];
      if (length > 2) text[length / 2] = '\x7f';  // as it is, like every byte from 0x20 up
      // As a value and as a key, which sorts before "k".
      const std::string payload = "{\"k\":" + payload_string(text) + "," + payload_string(text) + ":0}";
      ASSERT_EQ(line_of(payload), "{" + line_string(text) + ":0,\"k\":" + line_string(text) + "}\n")
          << "length " << length << ", escape at " << at;
    }
  }
}

TEST(Document, MembersSetAndRemovedKeepKeyOrder) {
  std::optional<Document> doc = parse_json("{\"m\":1,\"_quorvane_source\":\"old\",\"a\":{\"_quorvane_source\":2}}");
  ASSERT_TRUE(doc);
  doc->remove("_quorvane_source");
  doc->set_uint("_shim_ts_ms", 42);
  doc->set_string("_quorvane_source", "new\n");
  doc->set_uint("m", 7);
  EXPECT_EQ(encode_line(*doc).view(),
            "{\"_quorvane_source\":\"new\\n\",\"_shim_ts_ms\":42,\"a\":{\"_quorvane_source\":2},\"m\":7}\n");
}

// --- Code points at the UTF-8 boundaries ---------------------------------------
// Each code point where its UTF-8 form changes length, and each edge of the
// surrogate ranges alone and in pairs, spelt with \u escapes: in values and
// keys, at every place of two blocks and past the line's copy lengths,
// after an escape the line keeps, after one it shortens, once the line's
// text trails the reading by a block, and twice in a row. A valid one
// written raw gives the same line.

struct CodePoint {
  const char* name;
  std::string escaped;               // the payload's \u spelling
  std::optional<std::string> bytes;  // its UTF-8 bytes; nullopt: refused
};

void PrintTo(const CodePoint& c, std::ostream* os) { *os << c.name; }

class CodePointEdges : public ::testing::TestWithParam<CodePoint> {};

TEST_P(CodePointEdges, GivesItsBytesOrIsRefusedWhereverItStands) {
  const CodePoint& c = GetParam();
  // Raw, where the code point has bytes of its own, then escaped.
  std::vector<std::pair<std::string, std::string>> spellings = {{c.escaped, c.bytes.value_or("")}};
  if (c.bytes) spellings.emplace_back(*c.bytes, *c.bytes);
  // Every place of two of the intake's 16-byte blocks, and around the
  // longest text the line copies whole (127 bytes) and the encoder's
  // 512-byte pieces.
  std::vector<std::size_t> pads;
  for (std::size_t before = 0; before <= 33; ++before) pads.push_back(before);
  for (std::size_t before = 120; before <= 130; ++before) pads.push_back(before);
  for (std::size_t before = 505; before <= 515; ++before) pads.push_back(before);
  for (const auto& [in, out] : spellings) {
    for (const std::size_t before : pads) {
      const std::string pad(before, 'p');
      const std::string shortened = repeat("\\u00e9", 5);  // 30 bytes read, 10 written
      const std::string places[][2] = {
          {"\"" + pad + in + "z\"", "\"" + pad + out + "z\""},
          {"\"\\n" + pad + in + "\\t\"", "\"\\n" + pad + out + "\\t\""},
          {"\"\\/" + pad + in + "\xC3\xA9\"", "\"/" + pad + out + "\xC3\xA9\""},
          {"\"" + shortened + pad + in + "\"", "\"" + repeat("\xC3\xA9", 5) + pad + out + "\""},
          {"\"" + pad + in + in + "\"", "\"" + pad + out + out + "\""},
          {"\"" + in + pad + in + "\\\\\"", "\"" + out + pad + out + "\\\\\""},
      };
      for (const auto& [string_in, string_out] : places) {
        const std::string payloads[][2] = {
            {"{\"k\":" + string_in + "}", "{\"k\":" + string_out + "}"},
            {"{" + string_in + ":0}", "{" + string_out + ":0}"},
        };
        for (const auto& [payload, line] : payloads) {
          const std::optional<std::string> got = line_of(payload);
          if (c.bytes) {
            ASSERT_EQ(got, line + "\n") << "payload: " << payload;
          } else {
            ASSERT_FALSE(got.has_value()) << "payload: " << payload << "\naccepted as " << got.value_or("");
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, CodePointEdges, ::testing::Values(
    CodePoint{"U007F", "\\u007F", "\x7F"},
    CodePoint{"U0080", "\\u0080", "\xC2\x80"},
    CodePoint{"U07FF", "\\u07ff", "\xDF\xBF"},
    CodePoint{"U0800", "\\u0800", "\xE0\xA0\x80"},
    CodePoint{"UD7FFBelowTheSurrogates", "\\uD7FF", "\xED\x9F\xBF"},
    CodePoint{"UE000AboveTheSurrogates", "\\uE000", "\xEE\x80\x80"},
    CodePoint{"UFFFF", "\\uFFFF", "\xEF\xBF\xBF"},
    CodePoint{"U10000FirstPair", "\\uD800\\uDC00", "\xF0\x90\x80\x80"},
    CodePoint{"U103FFFirstHighLastLow", "\\uD800\\uDFFF", "\xF0\x90\x8F\xBF"},
    CodePoint{"U10FC00LastHighFirstLow", "\\uDBFF\\uDC00", "\xF4\x8F\xB0\x80"},
    CodePoint{"U10FFFFLastPair", "\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
    CodePoint{"U10FFFFLowerHex", "\\udbff\\udfff", "\xF4\x8F\xBF\xBF"},
    CodePoint{"FirstHighAlone", "\\uD800", std::nullopt},
    CodePoint{"LastHighAlone", "\\uDBFF", std::nullopt},
    CodePoint{"FirstLowAlone", "\\uDC00", std::nullopt},
    CodePoint{"LastLowAlone", "\\uDFFF", std::nullopt},
    CodePoint{"HighThenBelowLows", "\\uD800\\uDBFF", std::nullopt},
    CodePoint{"HighThenAboveLows", "\\uDBFF\\uE000", std::nullopt},
    CodePoint{"HighThenBelowSurrogates", "\\uDBFF\\uD7FF", std::nullopt},
    CodePoint{"LowThenHigh", "\\uDC00\\uD800", std::nullopt},
    CodePoint{"LastLowThenLastHigh", "\\uDFFF\\uDBFF", std::nullopt},
    CodePoint{"HighThenCutLow", "\\uDBFF\\uDC0", std::nullopt}),
    [](const ::testing::TestParamInfo<CodePoint>& info) { return std::string(info.param.name); });

// --- UTF-8 forms ------------------------------------------------------------
// One table of forms at every lead-byte boundary, judged alike by the intake
// (inside strings and keys, alone, after an escape, across a block edge and
// after plain ASCII) and by the environment check.

struct Utf8Form {
  const char* name;
  std::string bytes;
  bool valid;
};

void PrintTo(const Utf8Form& f, std::ostream* os) { *os << f.name; }

class Utf8Forms : public ::testing::TestWithParam<Utf8Form> {};

TEST_P(Utf8Forms, IntakeJudgesTheFormWhereverItStands) {
  const Utf8Form& f = GetParam();
  const std::string b = f.bytes;
  const std::string plain(15, 'p');
  const std::string places[][2] = {
      {"\"" + b + "\"", "\"" + b + "\""},
      {"\"\\n" + b + "\"", "\"\\n" + b + "\""},
      {"\"" + plain + b + "z\"", "\"" + plain + b + "z\""},
      {"\"" + std::string(40, 'a') + "\\t" + plain + b + b + "\"", "\"" + std::string(40, 'a') + "\\t" + plain + b + b + "\""},
      {"{\"" + b + "\":1}", "{\"" + b + "\":1}"},
  };
  for (const auto& [payload, line] : places) {
    const std::optional<std::string> got = line_of(payload);
    if (f.valid) {
      EXPECT_EQ(got, line + "\n") << "payload: " << payload;
    } else {
      EXPECT_FALSE(got.has_value()) << "accepted: " << payload;
    }
  }
}

const char* form_under_test = nullptr;
const char* lookup_form(const char*) { return form_under_test; }

TEST_P(Utf8Forms, EnvironmentCheckJudgesItAlike) {
  const Utf8Form& f = GetParam();
  EXPECT_EQ(is_valid_utf8(f.bytes), f.valid);
  // Past the eight-byte ASCII skip, and with a character before it.
  EXPECT_EQ(is_valid_utf8(std::string(21, 'e') + f.bytes), f.valid);
  EXPECT_EQ(is_valid_utf8("\xC3\xA9" + f.bytes + "tail"), f.valid);
  const std::string value = "/w/" + f.bytes;
  form_under_test = value.c_str();
  const std::optional<std::string_view> text = env_text("ANY", lookup_form);
  form_under_test = nullptr;
  if (f.valid) {
    EXPECT_EQ(text, std::optional<std::string_view>(value));
  } else {
    EXPECT_FALSE(text.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(LeadByteBoundaries, Utf8Forms, ::testing::Values(
    Utf8Form{"Del", "\x7F", true},
    Utf8Form{"LoneContinuation80", "\x80", false},
    Utf8Form{"LoneContinuationBF", "\xBF", false},
    Utf8Form{"OverlongTwoByteC0", "\xC0\x80", false},
    Utf8Form{"OverlongTwoByteC1", "\xC1\xBF", false},
    Utf8Form{"LowestTwoByteC2", "\xC2\x80", true},
    Utf8Form{"HighestTwoByteDF", "\xDF\xBF", true},
    Utf8Form{"TwoByteSecondNotContinuation", "\xC2\x7F", false},
    Utf8Form{"TwoByteSecondTooHigh", "\xDF\xC0", false},
    Utf8Form{"TwoByteCut", "\xC2", false},
    Utf8Form{"TwoByteExtraContinuation", "\xC2\x80\x80", false},
    Utf8Form{"OverlongThreeByteE080", "\xE0\x80\x80", false},
    Utf8Form{"OverlongThreeByteE09F", "\xE0\x9F\xBF", false},
    Utf8Form{"LowestThreeByteE0A0", "\xE0\xA0\x80", true},
    Utf8Form{"ThreeByteE1", "\xE1\x80\x80", true},
    Utf8Form{"BelowSurrogatesED9F", "\xED\x9F\xBF", true},
    Utf8Form{"FirstSurrogateEDA0", "\xED\xA0\x80", false},
    Utf8Form{"LastSurrogateEDBF", "\xED\xBF\xBF", false},
    Utf8Form{"AboveSurrogatesEE", "\xEE\x80\x80", true},
    Utf8Form{"HighestThreeByteEF", "\xEF\xBF\xBF", true},
    Utf8Form{"ThreeByteThirdNotContinuation", "\xE1\x80\x7F", false},
    Utf8Form{"ThreeByteCutAfterTwo", "\xE1\x80", false},
    Utf8Form{"ThreeByteCutAfterOne", "\xEF", false},
    Utf8Form{"OverlongFourByteF080", "\xF0\x80\x80\x80", false},
    Utf8Form{"OverlongFourByteF08F", "\xF0\x8F\xBF\xBF", false},
    Utf8Form{"LowestFourByteF090", "\xF0\x90\x80\x80", true},
    Utf8Form{"FourByteF1", "\xF1\x80\x80\x80", true},
    Utf8Form{"FourByteF3", "\xF3\xBF\xBF\xBF", true},
    Utf8Form{"HighestFourByteF48F", "\xF4\x8F\xBF\xBF", true},
    Utf8Form{"AboveMaximumF490", "\xF4\x90\x80\x80", false},
    Utf8Form{"AboveMaximumF4BF", "\xF4\xBF\xBF\xBF", false},
    Utf8Form{"LeadF5", "\xF5\x80\x80\x80", false},
    Utf8Form{"LeadF7", "\xF7\xBF\xBF\xBF", false},
    Utf8Form{"LeadF8FiveBytes", "\xF8\x88\x80\x80\x80", false},
    Utf8Form{"LeadFC", "\xFC\x84\x80\x80\x80\x80", false},
    Utf8Form{"LeadFE", "\xFE", false},
    Utf8Form{"LeadFF", "\xFF", false},
    Utf8Form{"FourByteThirdNotContinuation", "\xF1\x80\xC0\x80", false},
    Utf8Form{"FourByteFourthNotContinuation", "\xF1\x80\x80\x7F", false},
    Utf8Form{"FourByteCutAfterThree", "\xF0\x90\x80", false},
    Utf8Form{"FourByteCutAfterTwo", "\xF4\x8F", false}),
    [](const ::testing::TestParamInfo<Utf8Form>& info) { return std::string(info.param.name); });

// The character-by-character rule, as the reference for the whole-text check.
bool valid_by_steps(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(p + i, text.size() - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

using Utf8Validator = bool (*)(std::string_view);

// Whether `valid` judges `text` with `bytes` written at `at` as the step
// rule does; the text is left as it came.
bool agrees_with_steps(Utf8Validator valid, std::string& text, std::size_t at, std::initializer_list<int> bytes) {
  std::size_t i = at;
  for (const int byte : bytes) text[i++] = static_cast<char>(byte);
  const bool agree = valid(text) == valid_by_steps(text);
  for (i = at; i < at + bytes.size(); ++i) text[i] = 'e';
  return agree;
}

// Holds `valid` to the step rule: every sequence of three bytes at 14 in a
// text of 21 bytes and at a text's end; every first byte with the edges of
// the ranges after it at each of `long_at` in a text of 140 (the checker's
// 64-byte steps); four-byte sequences at `four_at` in the text of 21; and
// random mixes, which the checker sees at every alignment.
void expect_agrees_with_steps(Utf8Validator valid, std::initializer_list<std::size_t> long_at, std::size_t four_at) {
  std::string short_text(21, 'e'), at_end(8, 'e'), long_text(140, 'e');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        ASSERT_TRUE(agrees_with_steps(valid, short_text, 14, {a, b, c})) << std::hex << a << " " << b << " " << c;
        ASSERT_TRUE(agrees_with_steps(valid, at_end, 5, {a, b, c})) << std::hex << a << " " << b << " " << c;
      }
    }
  }
  const int edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  for (int a = 0; a < 256; ++a) {
    for (int b : edges) {
      for (int c : edges) {
        for (const std::size_t at : long_at) {
          ASSERT_TRUE(agrees_with_steps(valid, long_text, at, {a, b, c})) << at << std::hex << " " << a << " " << b << " " << c;
        }
        if (a >= 0xF0) {
          for (int d : edges) {
            ASSERT_TRUE(agrees_with_steps(valid, short_text, four_at, {a, b, c, d}))
                << std::hex << a << " " << b << " " << c << " " << d;
          }
        }
      }
    }
  }
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80",
                                "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  std::mt19937 random(7);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const std::size_t count = random() % 40;
    const bool broken = random() % 4 == 0;
    for (std::size_t i = 0; i < count; ++i) text += pieces[broken ? random() % 9 : random() % 4];
    ASSERT_EQ(valid(text), valid_by_steps(text)) << testing::PrintToString(text);
  }
}

// The whole-text check as it runs: across a 16-byte edge and at a text's
// end; inside a 64-byte step, at its end before ASCII and at the last
// one's end.
TEST(Utf8Check, WholeTextCheckAgreesWithTheStepRule) {
  expect_agrees_with_steps(is_valid_utf8, {30, 61, 126}, 2);
  if (HasFatalFailure()) return;
  // A text large enough for the wide checker where the CPU runs it, its
  // faults at the end of a 64-byte step, across each 16-byte edge and in
  // the tail.
  std::string large(300 * 1024 + 21, 'e');
  const std::size_t step = 150 * 1024;  // a multiple of 64
  for (const std::size_t at : {step + 61, step + 14, step + 30, step + 46, large.size() - 2}) {
    ASSERT_TRUE(agrees_with_steps(is_valid_utf8, large, at, {0xE2, 0x82})) << at;
    ASSERT_TRUE(agrees_with_steps(is_valid_utf8, large, at, {0xED, 0xA0})) << at;
    ASSERT_TRUE(agrees_with_steps(is_valid_utf8, large, at, {0xC3, 0xA9})) << at;
  }
}

// The wide checker, which is_valid_utf8 takes for large texts where the CPU
// runs AVX2, with the edges a 32-byte block adds: between its halves (where
// the bytes before each byte are taken across by a permute) and between
// blocks, and in the tail's block after the 32-byte one.
TEST(Utf8Check, WideCheckerAgreesWithTheStepRule) {
  if (!utf8_checker_runs(Utf8Checker::avx2)) GTEST_SKIP() << "this CPU does not run AVX2";
  expect_agrees_with_steps([](std::string_view text) { return is_valid_utf8_by(Utf8Checker::avx2, text); },
                           {14, 30, 46, 61, 94, 110, 126}, 14);
}

}  // namespace
}  // namespace quorvane
