#include "json_encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane {
namespace {

// For each byte: 0 when it is written as it is, otherwise the character that
// follows the reverse solidus in its escape ('u' selects \u00XX).
constexpr std::array<char, 256> ESCAPES = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Most output a string's byte can become ("\u001f"), and the slack that
// block copies may write past the end of what they keep.
constexpr std::size_t MAX_ESCAPE_BYTES = 6;
constexpr std::size_t BLOCK_SLACK = 16;

class LineWriter {
 public:
  explicit LineWriter(std::size_t size_hint) : out_(size_hint) {}

  void value(const Document& doc, const Node& node);
  void string(std::string_view text);
  ByteBuffer finish() && {
    literal("\n");
    return std::move(out_);
  }

 private:
  char* room(std::size_t bytes) {
    out_.reserve_extra(bytes);
    return out_.data() + out_.size();
  }
  void commit(const char* end) { out_.set_size(static_cast<std::size_t>(end - out_.data())); }
  void literal(std::string_view text) { out_.append(text); }
  void byte(char c) { out_.push_back(c); }

  ByteBuffer out_;
};

// Copies the bytes that need no escape from `in` to `out`, up to the first
// that does or `end`. Both pointers are advanced past what was copied; `out`
// must have BLOCK_SLACK bytes of room beyond that, and `end` must be followed
// by Document::TEXT_SLACK readable bytes, as every text of a record is.
inline void copy_plain_run(const unsigned char*& in, const unsigned char* end, char*& out) {
#if defined(__SSE2__)
  static_assert(Document::TEXT_SLACK >= 16);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (in < end) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)), control);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const auto left = static_cast<std::size_t>(end - in);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (left < 16) mask |= 1u << left;  // the text ends inside this block
    if (mask != 0) {
      const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
      in += plain;
      out += plain;
      return;
    }
    in += 16;
    out += 16;
  }
#else
  while (in < end && ESCAPES[*in] == 0) *out++ = static_cast<char>(*in++);
#endif
}

void LineWriter::string(std::string_view text) {
  char* out = room(text.size() * MAX_ESCAPE_BYTES + 2 + BLOCK_SLACK);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = in + text.size();
  *out++ = '"';
  for (;;) {
    copy_plain_run(in, end, out);
    if (in == end) break;
    const unsigned char c = *in++;
    const char escape = ESCAPES[c];
    *out++ = '\\';
    *out++ = escape;
    if (escape == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = HEX_DIGITS[c >> 4];
      *out++ = HEX_DIGITS[c & 0xF];
    }
  }
  *out++ = '"';
  commit(out);
}

void LineWriter::value(const Document& doc, const Node& node) {
  switch (node.kind()) {
    case Kind::null:
      literal("null");
      return;
    case Kind::boolean:
      literal(node.as_bool() ? "true" : "false");
      return;
    case Kind::uint: {
      char* out = room(20);
      commit(std::to_chars(out, out + 20, node.as_uint()).ptr);
      return;
    }
    case Kind::negint: {
      char* out = room(20);
      *out++ = '-';
      // Unsigned negation: the least value's magnitude does not fit in int64.
      const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(node.as_negint());
      commit(std::to_chars(out, out + 19, magnitude).ptr);
      return;
    }
    case Kind::dbl:
      commit(write_double(room(32), node.as_double()));
      return;
    case Kind::string:
      string(doc.string(node));
      return;
    case Kind::array: {
      byte('[');
      bool first = true;
      for (const Node& element : doc.children(node)) {
        if (!first) byte(',');
        first = false;
        value(doc, element);
      }
      byte(']');
      return;
    }
    case Kind::object: {
      byte('{');
      bool first = true;
      for (const Node& member : doc.children(node)) {
        if (!first) byte(',');
        first = false;
        string(doc.key(member));
        byte(':');
        value(doc, member);
      }
      byte('}');
      return;
    }
  }
}

char* write_zeros(char* out, int count) {
  for (int i = 0; i < count; ++i) *out++ = '0';
  return out;
}

}  // namespace

char* write_double(char* out, double value) {
  if (std::signbit(value)) *out++ = '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // The standard's shortest round-trip digits, as d.ddde±XX; only the
  // digits and the exponent are kept, the layout is the wire's own.
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific).ptr;
  char digits[17];
  int n = 0;
  const char* p = sci;
  digits[n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p < sci_end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= -5 && exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    out = write_zeros(out, -exponent - 1);
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    return out + n;
  }
  if (exponent >= 0 && exponent <= 15) {
    if (exponent < n - 1) {
      const auto whole = static_cast<std::size_t>(exponent + 1);
      std::memcpy(out, digits, whole);
      out += whole;
      *out++ = '.';
      std::memcpy(out, digits + whole, static_cast<std::size_t>(n) - whole);
      return out + (static_cast<std::size_t>(n) - whole);
    }
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out = write_zeros(out + n, exponent + 1 - n);
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
    out += n - 1;
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  return std::to_chars(out, out + 3, exponent < 0 ? -exponent : exponent).ptr;
}

ByteBuffer encode_line(const Document& record) {
  LineWriter writer(record.size_hint());
  writer.value(record, record.root());
  return std::move(writer).finish();
}

}  // namespace quorvane
