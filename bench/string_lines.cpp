// string_lines: strings drawn from a seed, each few parsed as one payload (an
// object whose keys and values are such strings) and written out as its
// event line ("REJECTED" where the intake refuses it), so that two builds of
// the intake and the encoder can be compared byte for byte over millions of
// strings (bench/line_differential.sh strings).
//
// The pieces: plain runs of every length up to past two blocks, each
// one-character escape, u escapes of every byte below 0x80 in both cases of
// hex digit, of characters of two and three bytes and of surrogate pairs,
// raw characters of every UTF-8 width and DEL, and now and then a piece the
// intake refuses (a lone surrogate, an unknown escape, a raw control byte).
//
// Usage: string_lines SEED PAYLOADS [STRINGS_PER_PAYLOAD]

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "line_output.h"

namespace {

constexpr const char* RAW_CHARACTERS[] = {"a", "Z", " ", "/", "\x7F", "\xC3\xA9", "\xDF\xBF", "\xE6\x97\xA5",
                                          "\xE2\x80\xA8", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
constexpr const char* OTHER_ESCAPES[] = {"\\u00e9", "\\u00E9", "\\u07FF", "\\u2028", "\\uFFFF", "\\ud83d\\ude00",
                                         "\\uDBFF\\uDFFF", "\\uD800\\uDC00"};
constexpr const char* REFUSED[] = {"\\ud83d", "\\ude00", "\\x", "\\u12", "\t", "\\uD83D\\u0041"};
constexpr char SHORT_ESCAPE_LETTERS[] = {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'};

class StringTexts {
 public:
  explicit StringTexts(unsigned long long seed) : random_(seed) {}

  std::string next() {
    std::string text = "\"";
    const auto pieces = random_() % 4 == 0 ? random_() % 200 : random_() % 12;
    for (std::size_t i = 0; i < pieces; ++i) text += piece();
    return text + "\"";
  }

 private:
  std::string piece() {
    switch (random_() % 7) {
      case 0: return std::string(random_() % 40, static_cast<char>('a' + random_() % 26));
      case 1: return std::string{'\\', SHORT_ESCAPE_LETTERS[random_() % sizeof SHORT_ESCAPE_LETTERS]};
      case 2: {
        char escape[8];
        const char* form = random_() % 2 ? "\\u%04x" : "\\u%04X";
        std::snprintf(escape, sizeof escape, form, static_cast<unsigned>(random_() % 0x80));
        return escape;
      }
      case 3: return OTHER_ESCAPES[random_() % (sizeof OTHER_ESCAPES / sizeof *OTHER_ESCAPES)];
      case 4:
      case 5: return RAW_CHARACTERS[random_() % (sizeof RAW_CHARACTERS / sizeof *RAW_CHARACTERS)];
      default:
        if (random_() % 400 == 0) return REFUSED[random_() % (sizeof REFUSED / sizeof *REFUSED)];
        return "\\n\\t\\t";
    }
  }

  std::mt19937_64 random_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<quorvane::bench::LineRun> run = quorvane::bench::line_run(argc, argv, "string_lines");
  if (!run) return 2;
  StringTexts texts(run->seed);
  for (long i = 0; i < run->payloads; ++i) {
    // Members in pairs, key and value, and an array of the rest.
    std::string payload = "{";
    for (long j = 0; j + 1 < run->per_payload; j += 2) payload += texts.next() + ":" + texts.next() + ",";
    payload += "\"rest\":[" + texts.next() + "]}";
    quorvane::bench::put_event_line(payload);
  }
  return 0;
}
