// number_lines: numbers drawn from a seed, each few parsed as one payload and
// written out as its event line ("REJECTED" where the intake refuses it), so
// that two builds of the intake and the encoder can be compared byte for
// byte over millions of numbers (bench/line_differential.sh numbers).
//
// The texts: digit runs of every length from 1 to 24 in the integer part
// and the fraction, fraction zeros leading and trailing, exponents up to the
// edges of the double range (of up to ten digits, with leading zeros), and a
// share of fixed numbers at the edges of the kinds and of rounding (2^64 and
// its neighbours, -2^63, subnormals, ties between two doubles and between
// two 17-digit candidates).
//
// Usage: number_lines SEED PAYLOADS [NUMBERS_PER_PAYLOAD]

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "line_output.h"

namespace {

constexpr const char* EDGES[] = {
    "18446744073709551615", "18446744073709551616", "18446744073709551614", "-9223372036854775808",
    "-9223372036854775809", "1e308", "1e309", "1e-400", "0e999", "1.7976931348623157e308", "4.9e-324",
    "2.2250738585072014e-308", "9007199254740993", "9007199254740992.5", "5.1712e24", "5.171200000000001e24",
    "1125899906842624.25", "1125899906842624.75", "0.1", "1e23", "8.5e-5", "0.00001", "9.999999999999999e-6",
    "99999999999999999999", "1234567890123456.5", "0.30000000000000004", "-0", "-0.0", "1E+2", "123456789012345678"};

class NumberTexts {
 public:
  explicit NumberTexts(unsigned long long seed) : random_(seed) {}

  std::string next() {
    if (random_() % 50 == 0) return EDGES[random_() % (sizeof EDGES / sizeof *EDGES)];
    std::string text = random_() % 3 == 0 ? "-" : "";
    const int whole = 1 + static_cast<int>(random_() % 24);
    text += digits(whole, whole > 1);
    if (random_() % 4 != 0) {
      text += '.';
      if (random_() % 4 == 0) text.append(random_() % 20, '0');
      text += digits(1 + static_cast<int>(random_() % 24), false);
      if (random_() % 6 == 0) text.append(1 + random_() % 8, '0');
    }
    if (random_() % 3 == 0) {
      text += random_() % 2 ? 'e' : 'E';
      const auto sign = random_() % 3;
      text += sign == 1 ? "-" : (sign == 2 ? "+" : "");
      // Now and then leading zeros: exponents of every length up to ten digits.
      if (random_() % 6 == 0) text.append(random_() % 8, '0');
      text += std::to_string(random_() % 2 ? random_() % 30 : random_() % 400);
    }
    return text;
  }

 private:
  std::string digits(int count, bool first_not_zero) {
    std::string run;
    for (int i = 0; i < count; ++i) {
      run += static_cast<char>('0' + (i == 0 && first_not_zero ? 1 + random_() % 9 : random_() % 10));
    }
    return run;
  }

  std::mt19937_64 random_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<quorvane::bench::LineRun> run = quorvane::bench::line_run(argc, argv, "number_lines");
  if (!run) return 2;
  NumberTexts texts(run->seed);
  for (long i = 0; i < run->payloads; ++i) {
    std::string payload = "[";
    for (long j = 0; j < run->per_payload; ++j) {
      if (j > 0) payload += ',';
      payload += texts.next();
    }
    payload += "]";
    quorvane::bench::put_event_line(payload);
  }
  return 0;
}
