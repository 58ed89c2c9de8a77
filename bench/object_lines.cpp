// object_lines: objects drawn from a seed, each parsed as one payload and
// written out as its event line ("REJECTED" where the intake refuses it),
// so that two builds of the intake and the encoder can be compared byte for
// byte over millions of objects (bench/line_differential.sh objects): the
// order of keys and which of equal keys stays are decided when an object
// closes, by steps that differ with its size.
//
// The keys come from a few stems, so that many share their first eight
// bytes or more, are prefixes of one another, repeat, or differ only past
// an escape; objects hold from none to past every small-object size, nest,
// and stand in arrays, with and without white space.
//
// Usage: object_lines SEED PAYLOADS [OBJECTS_PER_PAYLOAD]

#include <optional>
#include <random>
#include <string>

#include "line_output.h"

namespace {

constexpr const char* STEMS[] = {"",         "a",         "b",         "ab",        "abcdefg",  "abcdefgh",
                                 "abcdefgi", "abcdefghi", "created_",  "created_at", "tool",    "tool_name",
                                 "\\u0061",  "a\\u0000",  "\xC3\xA9",  "zz",         "Z",       "_"};
constexpr const char* TAILS[] = {"", "", "", "_a", "_b", "0", "1", "x", "\\n", "\xC3\xA9"};
constexpr const char* VALUES[] = {"0", "1", "-2", "0.5", "true", "false", "null", "\"v\"", "\"\\u00e9\"", "[]", "{}"};

class ObjectTexts {
 public:
  explicit ObjectTexts(unsigned long long seed) : random_(seed) {}

  std::string next(int depth = 0) {
    const std::size_t size = random_() % 16 == 0 ? random_() % 40 : random_() % 10;
    const bool spaced = random_() % 10 == 0;
    std::string text = "{";
    for (std::size_t i = 0; i < size; ++i) {
      if (i > 0) text += spaced ? " , " : ",";
      text += "\"" + key() + "\"" + (spaced ? " : " : ":") + value(depth);
    }
    return text + "}";
  }

 private:
  std::string key() {
    return std::string(STEMS[random_() % (sizeof STEMS / sizeof *STEMS)]) +
           TAILS[random_() % (sizeof TAILS / sizeof *TAILS)];
  }
  std::string value(int depth) {
    const auto pick = random_() % 32;
    if (depth < 4 && pick == 0) return next(depth + 1);
    if (depth < 4 && pick == 1) return "[1," + next(depth + 1) + "]";
    return VALUES[random_() % (sizeof VALUES / sizeof *VALUES)];
  }

  std::mt19937_64 random_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<quorvane::bench::LineRun> run = quorvane::bench::line_run(argc, argv, "object_lines");
  if (!run) return 2;
  ObjectTexts texts(run->seed);
  for (long i = 0; i < run->payloads; ++i) {
    std::string payload = "{\"objects\":[";
    for (long j = 0; j < run->per_payload; ++j) payload += (j > 0 ? "," : "") + texts.next();
    // The top level closes by its own steps: an object of its own too.
    payload += "]," + texts.next().substr(1);
    if (payload.ends_with(",}")) payload.erase(payload.size() - 2, 1);
    quorvane::bench::put_event_line(payload);
  }
  return 0;
}
