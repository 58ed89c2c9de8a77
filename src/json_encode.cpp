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
constexpr std::size_t BLOCK_SLACK_BYTES = 16;
// Room ensured before each value: its longest fixed form (a double) and
// the punctuation around it.
constexpr std::size_t VALUE_ROOM_BYTES = 48;

// Copies the bytes that need no escape from `in` to `out`, up to the first
// that does or `end`. Both pointers are advanced past what was copied; `out`
// must have BLOCK_SLACK_BYTES of room beyond that, and `end` must be followed
// by Document::TEXT_SLACK_BYTES that can be read, as every text of a record is.
inline void copy_plain_run(const unsigned char*& in, const unsigned char* end, char*& out) {
#if defined(__SSE2__)
  static_assert(Document::TEXT_SLACK_BYTES >= 16);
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

/// The line being written: a cursor into a buffer that grows on demand.
/// Kept in locals of encode_line, so the cursor lives in a register.
struct Output {
  ByteBuffer buffer;
  char* cursor;
  char* limit;

  explicit Output(std::size_t size_hint) : buffer(size_hint), cursor(buffer.data()), limit(cursor + size_hint) {}
  void ensure(std::size_t bytes) {
    if (static_cast<std::size_t>(limit - cursor) < bytes) grow(bytes);
  }
  [[gnu::noinline]] void grow(std::size_t bytes) {
    const auto used = static_cast<std::size_t>(cursor - buffer.data());
    buffer.set_size(used);
    buffer.reserve_extra(bytes);
    cursor = buffer.data() + used;
    limit = buffer.data() + buffer.capacity();
  }
};

inline char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Writes `text` as a JSON string; ensures its own room.
inline void put_string(Output& out, std::string_view text) {
  out.ensure(text.size() * MAX_ESCAPE_BYTES + 2 + BLOCK_SLACK_BYTES + VALUE_ROOM_BYTES);
  char* o = out.cursor;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = in + text.size();
  *o++ = '"';
  for (;;) {
    copy_plain_run(in, end, o);
    if (in == end) break;
    const unsigned char c = *in++;
    const char escape = ESCAPES[c];
    *o++ = '\\';
    *o++ = escape;
    if (escape == 'u') {
      *o++ = '0';
      *o++ = '0';
      *o++ = HEX_DIGITS[c >> 4];
      *o++ = HEX_DIGITS[c & 0xF];
    }
  }
  *o++ = '"';
  out.cursor = o;
}

// Writes a scalar (anything but a container); the room is ensured.
inline void put_scalar(Output& out, const Document& doc, const Node& node) {
  char* o = out.cursor;
  switch (node.kind()) {
    case Kind::null: o = put(o, "null"); break;
    case Kind::boolean: o = node.as_bool() ? put(o, "true") : put(o, "false"); break;
    case Kind::uint: o = std::to_chars(o, o + 20, node.as_uint()).ptr; break;
    case Kind::negint:
      *o++ = '-';
      // Unsigned negation: the least value's magnitude does not fit in int64.
      o = std::to_chars(o, o + 19, 0 - static_cast<std::uint64_t>(node.as_negint())).ptr;
      break;
    case Kind::dbl: o = write_double(o, node.as_double()); break;
    case Kind::string: put_string(out, doc.string(node)); return;
    case Kind::array:
    case Kind::object: break;  // written by encode_line
  }
  out.cursor = o;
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

// One pass over the record without recursion: a stack of the containers
// being written, each with the rest of its children.
ByteBuffer encode_line(const Document& record) {
  struct Open {
    const Node* next;
    const Node* end;
    bool object;
  };
  Open open[MAX_OPEN_CONTAINERS];
  int depth = 0;
  Output out(record.size_hint());
  const Node* node = &record.root();
  for (;;) {
    out.ensure(VALUE_ROOM_BYTES);
    const Kind kind = node->kind();
    if (kind == Kind::array || kind == Kind::object) {
      const bool object = kind == Kind::object;
      const std::span<const Node> children = record.children(*node);
      *out.cursor++ = object ? '{' : '[';
      if (!children.empty()) {
        open[depth++] = Open{children.data() + 1, children.data() + children.size(), object};
        node = children.data();
        if (object) {
          put_string(out, record.key(*node));
          *out.cursor++ = ':';
        }
        continue;
      }
      *out.cursor++ = object ? '}' : ']';
    } else {
      put_scalar(out, record, *node);
    }
    // The value is written: on to its next sibling, closing what is done.
    while (depth > 0 && open[depth - 1].next == open[depth - 1].end) {
      out.ensure(1);
      *out.cursor++ = open[--depth].object ? '}' : ']';
    }
    if (depth == 0) break;
    Open& parent = open[depth - 1];
    node = parent.next++;
    out.ensure(1);
    *out.cursor++ = ',';
    if (parent.object) {
      put_string(out, record.key(*node));
      *out.cursor++ = ':';
    }
  }
  out.ensure(1);
  *out.cursor++ = '\n';
  out.buffer.set_size(static_cast<std::size_t>(out.cursor - out.buffer.data()));
  return std::move(out.buffer);
}

}  // namespace quorvane
