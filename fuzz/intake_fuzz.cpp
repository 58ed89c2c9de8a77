// intake_fuzz: arbitrary bytes into the stdin-mode intake. Whatever it
// accepts must encode to an event line that a collector can split on line
// feeds, and that line must read back, under the same intake rules, as the
// same record encoding to the very same bytes; every object's keys come
// out strictly ascending.
//
// One allowance: the intake converts decimal numbers to doubles by scaling
// with a table of powers of ten, rounding twice, so the shortest digits the
// encoder writes for a double can read back as a neighbouring double (the
// digits 10E-84 parse as 9.999999999999999e-84, whose digits then parse as
// 1e-83). A reread double may therefore sit a few units in the last place
// off; the record must match exactly everywhere else, and wherever every
// double does read back exactly, the line must match byte for byte. The
// digits themselves are checked exactly, against the C library's correctly
// rounded conversions. Every UTF-8 checker the CPU runs must judge the
// input as the character-by-character rule does.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "byte_buffer.h"
#include "json_encode.h"
#include "json_parse.h"
#include "json_value.h"
#include "stdin_payload.h"
#include "text.h"

namespace {

using quorvane::Document;
using quorvane::Kind;
using quorvane::Node;

/// Two roundings in the intake's conversion, each within half a unit.
constexpr std::uint64_t MAX_REREAD_ULPS = 4;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

/// The input laid out as the shim's read loop hands it to the parser, with
/// the padding as uninitialised as in the real buffer.
quorvane::ByteBuffer intake_buffer(std::string_view bytes) {
  quorvane::ByteBuffer buffer(bytes.size() + quorvane::PARSE_PADDING_BYTES);
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  buffer.set_size(bytes.size());
  return buffer;
}

void check_line_bytes(std::string_view line) {
  require(line.size() >= 2);
  require(line.back() == '\n');
  for (std::size_t i = 0; i + 1 < line.size(); ++i) require(static_cast<unsigned char>(line[i]) >= 0x20);
  require(quorvane::is_valid_utf8(line));
}

// --- The wire form of a double, from the C library's exact conversions ------

/// mantissa × 10^exponent.
struct Decimal {
  std::uint64_t mantissa;
  int exponent;
};

bool reads_back(Decimal d, double magnitude) {
  const std::string text = std::to_string(d.mantissa) + "e" + std::to_string(d.exponent);
  return std::strtod(text.c_str(), nullptr) == magnitude;
}

/// The n-digit decimal nearest to |x| (finite, not zero), ties to even.
Decimal nearest_decimal(double magnitude, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", n - 1, magnitude);
  std::string digits;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  return {std::strtoull(digits.c_str(), nullptr, 10), std::atoi(p + 1) - (n - 1)};
}

/// The shortest decimal that reads back to |x|, nearest to it among those of
/// that length. Of each length the nearest is the one to read back, unless
/// |x| is a power of two, whose reading interval is narrower below than
/// above; then the next one up can read back where the nearest does not.
Decimal shortest_decimal(double magnitude) {
  for (int n = 1; n <= 17; ++n) {
    const Decimal nearest = nearest_decimal(magnitude, n);
    if (reads_back(nearest, magnitude)) return nearest;
    const Decimal above{nearest.mantissa + 1, nearest.exponent};
    if (reads_back(above, magnitude)) return above;
  }
  __builtin_trap();  // seventeen digits always suffice
}

/// Significant digits without trailing zeros, and the exponent of the first.
std::string shortest_digits(double magnitude, int& exponent) {
  Decimal d = shortest_decimal(magnitude);
  while (d.mantissa % 10 == 0) {
    d.mantissa /= 10;
    ++d.exponent;
  }
  std::string digits = std::to_string(d.mantissa);
  exponent = d.exponent + static_cast<int>(digits.size()) - 1;
  return digits;
}

std::string expected_double_text(double value) {
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";
  int e = 0;
  const std::string d = shortest_digits(magnitude, e);
  const int n = static_cast<int>(d.size());
  if (e < -5 || e > 15) {
    out += d.substr(0, 1);
    if (n > 1) out += "." + d.substr(1);
    return out + (e < 0 ? "e-" : "e+") + std::to_string(e < 0 ? -e : e);
  }
  if (e < 0) return out + "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + d;
  if (e < n - 1) {
    const auto point = static_cast<std::size_t>(e + 1);
    return out + d.substr(0, point) + "." + d.substr(point);
  }
  return out + d + std::string(static_cast<std::size_t>(e + 1 - n), '0') + ".0";
}

void check_double(double value) {
  char text[32];
  const char* end = quorvane::write_double(text, value);
  require(std::string_view(text, static_cast<std::size_t>(end - text)) == expected_double_text(value));
}

// --- Records -----------------------------------------------------------------

void check_doubles(const Document& record, const Node& node) {
  if (node.kind() == Kind::dbl) check_double(node.as_double());
  if (node.kind() == Kind::array || node.kind() == Kind::object) {
    for (const Node& child : record.children(node)) check_doubles(record, child);
  }
}

/// Every object's keys strictly ascending in byte order: sorted, and each
/// key once. The reread below cannot see a wrong order, as it sorts alike.
void check_key_order(const Document& record, const Node& node) {
  if (node.kind() != Kind::array && node.kind() != Kind::object) return;
  const auto children = record.children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (node.kind() == Kind::object && i > 0) require(record.key(children[i - 1]) < record.key(children[i]));
    check_key_order(record, children[i]);
  }
}

std::uint64_t ulps_apart(double a, double b) {
  const auto x = std::bit_cast<std::uint64_t>(a);
  const auto y = std::bit_cast<std::uint64_t>(b);
  return x > y ? x - y : y - x;
}

/// Whether two records hold the same values; doubles may be a few units in
/// the last place apart (same sign), and `exact` says whether all were equal.
bool same_record(const Document& a, const Node& x, const Document& b, const Node& y, bool& exact) {
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Kind::null: return true;
    case Kind::boolean: return x.as_bool() == y.as_bool();
    case Kind::uint: return x.as_uint() == y.as_uint();
    case Kind::negint: return x.as_negint() == y.as_negint();
    case Kind::dbl: {
      if (std::signbit(x.as_double()) != std::signbit(y.as_double())) return false;
      const std::uint64_t apart = ulps_apart(x.as_double(), y.as_double());
      exact = exact && apart == 0;
      return apart <= MAX_REREAD_ULPS;
    }
    case Kind::string: return a.escaped_string(x) == b.escaped_string(y);  // the line form is one per text
    case Kind::array:
    case Kind::object: {
      const auto xs = a.children(x);
      const auto ys = b.children(y);
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        if (x.kind() == Kind::object && a.key(xs[i]) != b.key(ys[i])) return false;
        if (!same_record(a, xs[i], b, ys[i], exact)) return false;
      }
      return true;
    }
  }
  return false;
}

void check_reread(const Document& record, std::string_view line, const std::optional<Document>& again) {
  require(again.has_value());
  bool exact = true;
  require(same_record(record, record.root(), *again, again->root(), exact));
  if (exact) require(quorvane::encode_line(*again).view() == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The shim never sees more than its cap; longer inputs say nothing new.
  if (size > quorvane::MAX_STDIN_BYTES) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Every UTF-8 checker this CPU runs judges the bytes as the steps do.
  const bool valid = quorvane::is_valid_utf8_by(quorvane::Utf8Checker::steps, input);
  for (const quorvane::Utf8Checker checker : {quorvane::Utf8Checker::ssse3, quorvane::Utf8Checker::avx2}) {
    if (quorvane::utf8_checker_runs(checker)) require(quorvane::is_valid_utf8_by(checker, input) == valid);
  }

  // Both entry points follow the same rules: the in-place one the shim runs
  // and the copying one its tools use.
  const std::optional<Document> record = quorvane::parse_json(intake_buffer(input));
  const std::optional<Document> copied = quorvane::parse_json(input);
  require(record.has_value() == copied.has_value());
  // Every string reader this CPU runs takes the text as the others do.
  std::optional<Document> by_reader[2];
  for (const quorvane::StringReader reader : {quorvane::StringReader::narrow, quorvane::StringReader::wide}) {
    if (!quorvane::string_reader_runs(reader)) continue;
    std::optional<Document>& read = by_reader[static_cast<int>(reader)];
    read = quorvane::parse_json_by(reader, input);
    require(read.has_value() == record.has_value());
  }
  if (!record) return 0;
  require(quorvane::is_valid_utf8(input));

  const quorvane::ByteBuffer line = quorvane::encode_line(*record);
  check_line_bytes(line.view());
  require(quorvane::encode_line(*copied).view() == line.view());
  for (const std::optional<Document>& read : by_reader) {
    if (read) require(quorvane::encode_line(*read).view() == line.view());
  }
  check_doubles(*record, record->root());
  check_key_order(*record, record->root());

  // The line with its final line feed (trailing whitespace) and without it.
  check_reread(*record, line.view(), quorvane::parse_json(intake_buffer(line.view())));
  check_reread(*record, line.view(), quorvane::parse_json(line.view().substr(0, line.size() - 1)));
  return 0;
}
