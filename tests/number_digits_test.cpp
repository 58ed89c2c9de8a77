// The wire form of numbers against the standard library's digits: doubles
// against its shortest round-trip digits, over millions of seeded doubles of
// the kinds payloads carry and the kinds that break digit generators (ties,
// powers of ten, subnormals, integers and their neighbours); integers of
// every length against its decimal conversion.
//
// QUORVANE_DOUBLE_SAMPLES sets how many doubles each family draws, for long
// runs by hand; the default keeps the test to about a second.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "json_encode.h"
#include "json_parse.h"
#include "support/sanitizer.h"

namespace quorvane {
namespace {

// The wire layout built from std::to_chars' scientific form with plain
// string operations, independently of write_double's own.
std::string reference_wire_form(double value) {
  std::string out = std::signbit(value) ? "-" : "";
  value = std::fabs(value);
  if (value == 0) return out + "0.0";
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const std::string text(sci, static_cast<std::size_t>(end - sci));
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, 1) + (e > 1 ? text.substr(2, e - 2) : "");
  const int exponent = std::stoi(text.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= -1) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  if (exponent >= 0 && exponent <= 15) {
    if (exponent < n - 1) {
      const auto whole = static_cast<std::size_t>(exponent + 1);
      return out + digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return out + digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0') + ".0";
  }
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  return out + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
}

std::string wire_form(double value) {
  char out[32];
  const char* end = write_double(out, value);
  return std::string(out, static_cast<std::size_t>(end - out));
}

std::uint64_t samples_per_family() {
  if (const char* text = std::getenv("QUORVANE_DOUBLE_SAMPLES")) return std::strtoull(text, nullptr, 10);
#if defined(QV_UNDER_ASAN)
  return 50'000;
#else
  return 600'000;
#endif
}

class DoubleDigits : public ::testing::Test {
 protected:
  // Checks one double and its sign flip; stops reporting after a few misses.
  void check(double value) {
    if (!std::isfinite(value)) return;
    for (const double x : {value, -value}) {
      ++checked_;
      const std::string got = wire_form(x), want = reference_wire_form(x);
      if (got != want && ++misses_ <= 10) {
        ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(x) << std::dec << ": wrote " << got
                      << ", shortest digits give " << want;
      }
    }
  }
  void TearDown() override { RecordProperty("doubles_checked", std::to_string(checked_)); }

  std::mt19937_64 random_{20240611};
  const std::uint64_t samples_ = samples_per_family();
  std::uint64_t checked_ = 0;
  int misses_ = 0;
};

TEST_F(DoubleDigits, RandomBitPatterns) {
  for (std::uint64_t i = 0; i < samples_; ++i) check(std::bit_cast<double>(random_()));
}

TEST_F(DoubleDigits, ShortDecimalsAndPayloadLikeValues) {
  std::uniform_int_distribution<int> exponent(-30, 30), digits(1, 17);
  for (std::uint64_t i = 0; i < samples_; ++i) {
    const int n = digits(random_);
    const std::uint64_t mantissa = random_() % static_cast<std::uint64_t>(std::pow(10.0, n));
    check(std::strtod((std::to_string(mantissa) + "e" + std::to_string(exponent(random_))).c_str(), nullptr));
  }
}

TEST_F(DoubleDigits, IntegersPowersOfTenAndTheirNeighbours) {
  for (std::uint64_t i = 0; i < samples_ / 4; ++i) {
    const double whole = static_cast<double>(random_() >> (random_() % 64));
    check(whole);
    check(std::nextafter(whole, 0.0));
    check(std::nextafter(whole, std::numeric_limits<double>::infinity()));
  }
  for (int e = -325; e <= 308; ++e) {
    const double power = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
    check(power);
    double below = power, above = power;
    for (int step = 0; step < 64; ++step) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, std::numeric_limits<double>::max());
      check(below);
      check(above);
    }
  }
}

// Between 2^47 and 2^53 a double's last binary places are halves, quarters
// and eighths, so many lie exactly halfway between two 17-digit candidates.
TEST_F(DoubleDigits, TiesBetweenSeventeenDigitCandidates) {
  for (std::uint64_t i = 0; i < samples_; ++i) {
    const int scale = 47 + static_cast<int>(random_() % 6);
    const double base = std::ldexp(1.0, scale);
    const auto quarters = static_cast<double>(random_() % (std::uint64_t{1} << 20));
    check(base + quarters / 4 + 0.25);
    check(std::ldexp(1.0, 50) + static_cast<double>(2 * (random_() % 1'000'000) + 1) / 4);
  }
}

// A power of two has a nearer neighbour below than above, and its digits
// take a path of their own in the digit search, trailing zeros and all:
// every one of them, from the least subnormal to 2^1023, with the doubles
// just beside it.
TEST_F(DoubleDigits, EveryPowerOfTwoAndItsNeighbours) {
  for (int e = -1074; e <= 1023; ++e) {
    const double power = std::ldexp(1.0, e);
    check(power);
    check(std::nextafter(power, 0.0));
    check(std::nextafter(power, std::numeric_limits<double>::infinity()));
  }
}

TEST_F(DoubleDigits, SubnormalsAndExtremes) {
  for (std::uint64_t i = 0; i < samples_ / 2; ++i) {
    check(std::bit_cast<double>(random_() % (std::uint64_t{1} << 52)));  // subnormal
    check(std::bit_cast<double>(0x7FE0000000000000 | (random_() >> 12)));  // the top binade
  }
  check(std::numeric_limits<double>::denorm_min());
  check(std::numeric_limits<double>::min());
  check(std::numeric_limits<double>::max());
}

// Every digit count of both integer kinds, at the edges of each count and
// in between, through the whole intake and encoder as a payload would go.
TEST(IntegerDigits, MatchStandardDecimalDigits) {
  std::mt19937_64 random(7);
  std::string payload = "[0,-9223372036854775808,18446744073709551615";
  std::string line = payload;
  for (int digits = 1; digits <= 20; ++digits) {
    const std::uint64_t low = digits == 1 ? 1 : static_cast<std::uint64_t>(std::pow(10.0, digits - 1));
    for (int i = 0; i < 200; ++i) {
      std::uint64_t value = i == 0 ? low : i == 1 ? (digits == 20 ? ~std::uint64_t{0} : low * 10 - 1) : low + random() % low;
      if (digits == 20 && value < low) value = low;
      const std::string text = std::to_string(value);
      payload += "," + text;
      line += "," + text;
      if (value <= (std::uint64_t{1} << 63)) {
        char negative[32];
        const char* end = std::to_chars(negative, negative + sizeof negative, -static_cast<std::int64_t>(value - 1) - 1).ptr;
        payload += "," + std::string(negative, static_cast<std::size_t>(end - negative));
        line += "," + std::string(negative, static_cast<std::size_t>(end - negative));
      }
    }
  }
  payload += "]";
  line += "]\n";
  const std::optional<Document> record = parse_json(payload);
  ASSERT_TRUE(record);
  EXPECT_EQ(encode_line(*record).view(), line);
}

}  // namespace
}  // namespace quorvane
