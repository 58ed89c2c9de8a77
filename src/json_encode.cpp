#include "json_encode.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <dragonbox/dragonbox.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_escape.h"

namespace quorvane {
namespace {

// Bytes of a string whose room is ensured at once.
constexpr std::size_t STRING_PIECE_BYTES = 512;
// Bytes a verbatim text is copied by at a time.
constexpr std::size_t VERBATIM_BLOCK_BYTES = 32;
// Room ensured before each value: its longest fixed form (a double, or a
// verbatim text and the block copy's overshoot) and the punctuation around it.
constexpr std::size_t VALUE_ROOM_BYTES = Node::MAX_VERBATIM_BYTES + VERBATIM_BLOCK_BYTES + 8;
static_assert(VALUE_ROOM_BYTES >= 48);

// Room a piece of a string asks for: its worst case of escapes, both
// quotation marks, the block copies' slack and the value after it.
constexpr std::size_t string_room(std::size_t piece_bytes) {
  return piece_bytes * MAX_ESCAPE_BYTES + 2 + BLOCK_SLACK_BYTES + VALUE_ROOM_BYTES;
}

/// Where the line is being written: the cursor and the end of the room
/// ensured ahead of it. encode_line keeps it in locals and hands it from
/// step to step by value, so that it stays in registers: were it held in
/// memory, every byte written (through a char pointer, which may alias
/// anything) would make the compiler load it again.
struct Room {
  char* cursor;
  char* limit;
};

/// The line's buffer, which grows on demand.
///
/// The size hint is an estimate, mostly above the line (white space goes):
/// the buffer reserves it, and its pages up to the hint are made present a
/// step at a time ahead of the cursor, so that none is touched that the line
/// does not reach. Room asked for beyond the hint (the worst case of a
/// string's escapes, say) is reserved but left to fault in if it is used.
struct Output {
  /// Bytes made present at once: few calls, little past the line's end.
  static constexpr std::size_t POPULATE_STEP_BYTES = 64 * 1024;

  ByteBuffer buffer;
  std::size_t hint;
  std::size_t ready = 0;  // bytes from the start made present

  Output(std::size_t size_hint, ByteBuffer room) : buffer(std::move(room)), hint(size_hint) {
    buffer.reserve(size_hint);
  }
  Room start() { return grow(Room{buffer.data(), buffer.data()}, 1); }
  /// Room for `bytes` more at the cursor, which a move of the buffer moves.
  [[gnu::noinline]] Room grow(Room room, std::size_t bytes) {
    const auto used = static_cast<std::size_t>(room.cursor - buffer.data());
    if (buffer.capacity() - used < bytes) {
      buffer.set_size(used);  // what a move must keep
      buffer.reserve_extra(bytes);
    }
    if (ready < hint) {
      const std::size_t want = ready + POPULATE_STEP_BYTES > used + bytes ? ready + POPULATE_STEP_BYTES : used + bytes;
      const std::size_t end = want < hint ? want : hint;
      buffer.populate(ready, end - ready);
      ready = end;
    }
    // Until the hint is reached, the limit stops at what is present, so
    // that the next step is taken in time.
    const std::size_t room_end = ready < hint ? (ready > used + bytes ? ready : used + bytes) : buffer.capacity();
    return Room{buffer.data() + used, buffer.data() + room_end};
  }
  ByteBuffer finish(const char* cursor) {
    buffer.set_size(static_cast<std::size_t>(cursor - buffer.data()));
    return std::move(buffer);
  }
};

inline Room ensure(Output& out, Room room, std::size_t bytes) {
  if (static_cast<std::size_t>(room.limit - room.cursor) < bytes) [[unlikely]] return out.grow(room, bytes);
  return room;
}

inline char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Writes `text` as a JSON string; ensures its own room, for the worst case
// of each piece's escapes a piece at a time: a long text's worst case at
// once would reserve (and for a small line, copy it to) several times what
// its line takes.
inline Room put_string(Output& out, Room room, std::string_view text) {
  std::string_view piece = text.substr(0, STRING_PIECE_BYTES);
  room = ensure(out, room, string_room(piece.size()));
  *room.cursor++ = '"';
  for (;;) {
    room.cursor = put_string_bytes(room.cursor, piece);
    text.remove_prefix(piece.size());
    if (text.empty()) break;
    piece = text.substr(0, STRING_PIECE_BYTES);
    room = ensure(out, room, string_room(piece.size()));
  }
  *room.cursor++ = '"';
  return room;
}

// Writes a string value, which the record holds in the line's form
// already: its text between the quotation marks, copied whole.
inline Room put_escaped_string(Output& out, Room room, std::string_view text) {
  room = ensure(out, room, text.size() + 2 + VALUE_ROOM_BYTES);
  *room.cursor++ = '"';
  room.cursor = put(room.cursor, text);
  *room.cursor++ = '"';
  return room;
}

// The exponent form's decimal exponents: from the least subnormal's to
// the greatest double's.
constexpr int LEAST_DECIMAL_EXPONENT = -324;
constexpr int GREATEST_DECIMAL_EXPONENT = 308;

// The tables the writing of numbers reads, side by side in one object: one
// base address serves them all, where each table of its own costs an
// instruction per number to address.
struct NumberTables {
  // For a value whose highest set bit is bit b, the digit count of 2^b
  // less one or, from 2^b on to the next power of ten, that count itself:
  // the count is this or one more.
  std::array<std::uint8_t, 64> digit_count_guesses;
  // 10^0 to 10^19.
  std::array<std::uint64_t, 20> powers_of_ten;
  // 10^(17 - n) for n from 0 to 17: what makes an n-digit significand one
  // of seventeen digits.
  std::array<std::uint64_t, 18> seventeen_digit_scales;
  // The exponent part for each decimal exponent of the exponent form:
  // "e-324" to "e+308" in the low bytes, its length in the top byte, so
  // that one load and one store write it whatever its length.
  std::array<std::uint64_t, GREATEST_DECIMAL_EXPONENT - LEAST_DECIMAL_EXPONENT + 1> exponent_parts;
  // Seventeen bytes of ones, then zeros: the sixteen bytes from 17 - k on
  // are the mask of a register's first k bytes, for k from 1 to 17.
  std::array<unsigned char, 48> leading_ones;
};

constexpr NumberTables NUMBER_TABLES = [] {
  NumberTables t{};
  for (std::size_t b = 0; b < 64; ++b) {
    t.digit_count_guesses[b] = static_cast<std::uint8_t>(((b + 1) * 1233) >> 12);  // 1233 / 4096 is just below log10(2)
  }
  for (std::size_t i = 0; i < 20; ++i) t.powers_of_ten[i] = POWERS_OF_TEN_U64[i];
  for (std::size_t n = 0; n <= 17; ++n) t.seventeen_digit_scales[n] = POWERS_OF_TEN_U64[17 - n];
  for (int e = LEAST_DECIMAL_EXPONENT; e <= GREATEST_DECIMAL_EXPONENT; ++e) {
    const int magnitude = e < 0 ? -e : e;
    const int digits = 1 + (magnitude >= 10 ? 1 : 0) + (magnitude >= 100 ? 1 : 0);
    std::uint64_t part = static_cast<std::uint64_t>('e') | static_cast<std::uint64_t>(e < 0 ? '-' : '+') << 8;
    for (int i = digits - 1, rest = magnitude; i >= 0; --i, rest /= 10) {
      part |= static_cast<std::uint64_t>('0' + rest % 10) << (8 * (2 + i));
    }
    t.exponent_parts[static_cast<std::size_t>(e - LEAST_DECIMAL_EXPONENT)] = part | static_cast<std::uint64_t>(2 + digits) << 56;
  }
  for (std::size_t i = 0; i < 17; ++i) t.leading_ones[i] = 0xFF;
  return t;
}();

// How many decimal digits `value` (not zero) has: from its highest bit,
// with one comparison to settle the power of ten in between; no loop.
std::size_t digit_count(std::uint64_t value) {
  const std::size_t guess = NUMBER_TABLES.digit_count_guesses[static_cast<unsigned>(__builtin_clzll(value) ^ 63)];
  return guess + (value >= NUMBER_TABLES.powers_of_ten[guess] ? 1 : 0);
}

// The eight decimal digits of `value` (below 10^8, with leading zeros) as
// ASCII, the first in the lowest byte: split into halves, the halves into
// pairs, the pairs into digits, each step in all lanes of one word at once.
std::uint64_t eight_digits(std::uint32_t value) {
  const std::uint64_t halves = (value / 10000) | (static_cast<std::uint64_t>(value % 10000) << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;  // / 100 in each 32-bit lane
  const std::uint64_t pairs = ((halves - hundreds * 100) << 16) | hundreds;
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;  // / 10 in each 16-bit lane
  std::uint64_t digits = ((pairs - tens * 10) << 8) | tens;
  if constexpr (std::endian::native == std::endian::big) digits = __builtin_bswap64(digits);
  return digits | 0x3030303030303030;
}

// Writes the last `count` (1 to 8) of the eight digits of `value` at `out`;
// the eight bytes from `out` on are all written.
char* put_last_digits(char* out, std::uint32_t value, int count) {
  std::uint64_t digits = eight_digits(value);
  const auto drop = static_cast<unsigned>(8 * (8 - count));
  digits = std::endian::native == std::endian::little ? digits >> drop : digits << drop;
  std::memcpy(out, &digits, 8);
  return out + count;
}

#if defined(__SSE2__) && defined(__x86_64__)
// A constant of 16-bit lanes that the compiler cannot see through: a
// multiplication by it stays one instruction, where the compiler would
// otherwise make shifts and additions of a known factor, several of them.
inline __m128i opaque_lanes16(short value) {
  __m128i lanes = _mm_set1_epi16(value);
  __asm__("" : "+x"(lanes));
  return lanes;
}

// The sixteen decimal digits of `first` and `second` (each below 10^8,
// with leading zeros) as ASCII, first's eight in the lower half: both
// values, their halves and their digits in the lanes of one register at
// once, where eight_digits takes a word for one value. Each step splits
// every lane in two by a multiplication by a reciprocal that is exact over
// its range (v / 10^4 for v below 10^8, then / 100 and / 10), the quotient
// staying in the lane's lower half and the remainder going to its upper.
__m128i sixteen_digits(std::uint32_t first, std::uint32_t second) {
  const __m128i values = _mm_set_epi64x(second, first);
  const __m128i high4 = _mm_srli_epi64(_mm_mul_epu32(values, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
  const __m128i low4 = _mm_sub_epi32(values, _mm_mul_epu32(high4, _mm_set1_epi32(10000)));
  const __m128i fours = _mm_or_si128(high4, _mm_slli_epi64(low4, 32));  // 32-bit lanes below 10^4
  const __m128i high2 = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);  // 5243 / 2^19 above 1/100
  const __m128i low2 = _mm_sub_epi16(fours, _mm_mullo_epi16(high2, opaque_lanes16(100)));
  const __m128i twos = _mm_or_si128(high2, _mm_slli_epi32(low2, 16));  // 16-bit lanes below 100
  const __m128i high1 = _mm_mulhi_epu16(twos, _mm_set1_epi16(6554));  // 6554 / 2^16 above 1/10
  // Tens in the lower byte, units (y - 10 t) in the upper: y * 256 - t * 2559.
  const __m128i ones = _mm_sub_epi16(_mm_slli_epi16(twos, 8), _mm_mullo_epi16(high1, opaque_lanes16(2559)));
  return _mm_add_epi8(ones, _mm_set1_epi8('0'));
}

// Writes the last `count` (9 to 16) of the sixteen digits of `high` and
// `low` (each below 10^8) at `out`, and no byte past them.
char* put_last_sixteen_digits(char* out, std::uint32_t high, std::uint32_t low, int count) {
  const __m128i digits = sixteen_digits(high, low);
  auto first = static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits));
  const auto second = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits)));
  first >>= static_cast<unsigned>(8 * (16 - count));
  std::memcpy(out, &first, 8);
  std::memcpy(out + count - 8, &second, 8);
  return out + count;
}
#endif

// Writes the `n` digits of `value` (n = digit_count(value)) at `out`, eight
// at a time; may write up to eight bytes past the last digit.
// Inlined: a call per double cost a tenth of writing one.
__attribute__((always_inline)) inline void write_digits(char* out, std::uint64_t value, int n) {
  if (n <= 8) {
    put_last_digits(out, static_cast<std::uint32_t>(value), n);
    return;
  }
  const auto low = static_cast<std::uint32_t>(value % 100000000);
  const std::uint64_t high = value / 100000000;
#if defined(__SSE2__) && defined(__x86_64__)
  // Most doubles take 16 or 17 digits: the last sixteen at once.
  if (n > 16) out = put_last_digits(out, static_cast<std::uint32_t>(high / 100000000), n - 16);
  put_last_sixteen_digits(out, static_cast<std::uint32_t>(high % 100000000), low, n > 16 ? 16 : n);
#else
  if (n <= 16) {
    out = put_last_digits(out, static_cast<std::uint32_t>(high), n - 8);
  } else {
    out = put_last_digits(out, static_cast<std::uint32_t>(high / 100000000), n - 16);
    out = put_last_digits(out, static_cast<std::uint32_t>(high % 100000000), 8);
  }
  put_last_digits(out, low, 8);
#endif
}

// An unsigned integer's decimal digits; zero is the single digit 0.
char* write_unsigned(char* out, std::uint64_t value) {
  const int n = value == 0 ? 1 : static_cast<int>(digit_count(value));
  write_digits(out, value, n);
  return out + n;
}

// Copies a verbatim text, whole blocks at a time: most are one block, so
// the loop's end is foreseen. The blocks read into the slack behind the
// text and write into the room ensured for the value.
inline char* put_verbatim(char* out, std::string_view text) {
  static_assert(Document::TEXT_SLACK_BYTES >= VERBATIM_BLOCK_BYTES);
  std::size_t i = 0;
  do {
    std::memcpy(out + i, text.data() + i, VERBATIM_BLOCK_BYTES);
    i += VERBATIM_BLOCK_BYTES;
  } while (i < text.size());
  return out + text.size();
}

// Writes a scalar other than a string; the room is ensured.
inline char* put_scalar(char* o, const Node& node) {
  switch (node.kind()) {
    case Kind::null: o = put(o, "null"); break;
    case Kind::boolean: o = node.as_bool() ? put(o, "true") : put(o, "false"); break;
    case Kind::uint: o = write_unsigned(o, node.as_uint()); break;
    case Kind::negint:
      *o++ = '-';
      // Unsigned negation: the least value's magnitude does not fit in int64.
      o = write_unsigned(o, 0 - static_cast<std::uint64_t>(node.as_negint()));
      break;
    case Kind::dbl: o = write_double(o, node.as_double()); break;
    case Kind::string:
    case Kind::array:
    case Kind::object: break;  // written by encode_line
  }
  return o;
}

}  // namespace

namespace {

#if defined(__SSE2__) && defined(__x86_64__)

// A double's digits, all seventeen places of them: d1 as ASCII followed
// by a full stop (two bytes, d1 in the lower), d2 to d17 as ASCII in the
// lanes of one register (the places past the digits as zeros), and the
// length of "d1.d2...dn" ("d1" alone when n is 1), dn the last not zero.
struct DoubleDigits {
  std::uint16_t first_and_stop;
  __m128i rest;
  std::size_t length;

  /// n, the count of significant digits.
  std::size_t count() const { return length > 1 ? length - 1 : 1; }
};

// The digits of `digits` (10^16 to 10^17 - 1, so its first place is not
// zero): the first place and the other sixteen in two steps by a
// multiplication each (no chain of divisions), those sixteen in lanes,
// and the length from where the last of them that is not '0' sits.
inline DoubleDigits seventeen_digits(std::uint64_t digits) {
  const std::uint64_t head = digits / 100000000;  // d1 to d9
  const auto low = static_cast<std::uint32_t>(digits - head * 100000000);
  const auto first = static_cast<std::uint32_t>(head) / 100000000;
  const auto high = static_cast<std::uint32_t>(head) - first * 100000000;
  const __m128i rest = sixteen_digits(high, low);
  const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(rest, _mm_set1_epi8('0'))));
  // Bit i + 2 for each d(i+2) that is not '0', bit 0 for d1: the highest
  // set bit is that of dn, which "d1.d2...dn" ends one byte after; with
  // d2 to d17 all '0' it is bit 0, and "d1" is one byte long.
  const std::size_t length = static_cast<unsigned>(__builtin_clz(((zeros ^ 0xFFFFu) << 2) | 1) ^ 31) + 1;
  return DoubleDigits{static_cast<std::uint16_t>(first + ('0' | '.' << 8)), rest, length};
}

inline __m128i first_bytes_mask(int k) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(NUMBER_TABLES.leading_ones.data() + 17 - k));
}

inline void store16(char* out, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes); }

// The plain form of digits whose exponent is 0 to 15: d1 to d(E+1), a full
// stop, the rest. The seventeen places are written whole (the zeros past
// the digits are the whole part's zeros and the fraction's "0" alike), the
// full stop put in between by masks rather than by moving bytes.
inline char* put_plain_form(char* out, const DoubleDigits& d, int exponent) {
  // d1 to d16, and the same one place further on.
  const __m128i whole = _mm_or_si128(_mm_slli_si128(d.rest, 1), _mm_cvtsi32_si128(d.first_and_stop & 0xFF));
  const __m128i moved = _mm_slli_si128(whole, 1);
  const __m128i before = first_bytes_mask(exponent + 1);
  const __m128i through = first_bytes_mask(exponent + 2);
  const __m128i stop = _mm_and_si128(_mm_andnot_si128(before, through), _mm_set1_epi8('.'));
  store16(out, _mm_or_si128(_mm_or_si128(_mm_and_si128(whole, before), _mm_andnot_si128(through, moved)), stop));
  // Places 16 and 17: d16 (or the full stop, after sixteen whole digits) and d17.
  auto tail = static_cast<std::uint16_t>(_mm_extract_epi16(d.rest, 7));
  if (exponent == 15) tail = static_cast<std::uint16_t>((tail & 0xFF00) | '.');
  std::memcpy(out + 16, &tail, 2);
  // Past the last digit, or else past the "0" that follows the full stop.
  const auto past_stop = static_cast<std::size_t>(exponent + 3);
  return out + (d.length > past_stop ? d.length : past_stop);
}

#else

// The decimal digits of each exponent a double's layout can have (to 324,
// for the least subnormal), four bytes apiece: copied whole, they cost a
// fraction of converting one to three digits.
constexpr int MAX_DECIMAL_EXPONENT = 324;
constexpr std::array<std::array<char, 4>, MAX_DECIMAL_EXPONENT + 1> EXPONENT_TEXTS = [] {
  std::array<std::array<char, 4>, MAX_DECIMAL_EXPONENT + 1> texts{};
  for (int e = 0; e <= MAX_DECIMAL_EXPONENT; ++e) {
    std::array<char, 4>& text = texts[static_cast<std::size_t>(e)];
    const int digits = 1 + (e >= 10 ? 1 : 0) + (e >= 100 ? 1 : 0);
    for (int i = digits - 1, rest = e; i >= 0; --i, rest /= 10) text[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
  }
  return texts;
}();
#endif

}  // namespace

char* write_double(char* out, double value) {
  // The sign written, then kept or not: signs vary from one double to the
  // next. Sign and zero are read from the bits, which the digit search
  // takes too, rather than by comparisons of the double.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  *out = '-';
  out += bits >> 63;
  if (bits << 1 == 0) {  // zero of either sign
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
#if defined(__SSE2__) && defined(__x86_64__)
  // Shortest digits that read back, the nearer (then the even) of equally
  // short ones. Their trailing zeros stay: counting the significant digits
  // from the written ones costs less than Dragonbox's removal of them.
  const auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore,
                                                  jkj::dragonbox::policy::trailing_zero::ignore);
  const std::size_t n = digit_count(decimal.significand);
  const int exponent = decimal.exponent + static_cast<int>(n) - 1;  // of d1.d2...dn
  const DoubleDigits d = seventeen_digits(decimal.significand * NUMBER_TABLES.seventeen_digit_scales[n]);

  if (static_cast<unsigned>(exponent + 5) > 20) {
    // d1, a full stop (kept when more digits follow), d2 to dn, then the
    // exponent part over whatever of the places lies past dn.
    std::memcpy(out, &d.first_and_stop, 2);
    store16(out + 2, d.rest);
    out += d.length;
    const std::uint64_t part = NUMBER_TABLES.exponent_parts[static_cast<std::size_t>(exponent - LEAST_DECIMAL_EXPONENT)];
    std::memcpy(out, &part, 8);
    return out + (part >> 56);
  }
  if (exponent < 0) {
    // "0." and the zeros, written whole; the digits then cover the excess.
    std::memcpy(out, "0.00000", 8);
    out += 1 - exponent;
    *out = static_cast<char>(d.first_and_stop & 0xFF);
    store16(out + 1, d.rest);
    return out + d.count();
  }
  return put_plain_form(out, d, exponent);
#else
  // Shortest digits that read back, the nearer (then the even) of equally
  // short ones; trailing zeros removed, so D has no zero at either end.
  const auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore);
  const std::uint64_t significand = decimal.significand;
  const int n = static_cast<int>(digit_count(significand));
  const int exponent = decimal.exponent + n - 1;  // of d1.d2...dn

  if (exponent >= -5 && exponent < 0) {
    // "0." and the zeros, written whole; the digits then cover the excess.
    std::memcpy(out, "0.00000", 8);
    out += 1 - exponent;
    write_digits(out, significand, n);
    return out + n;
  }
  if (exponent >= 0 && exponent <= 15) {
    if (exponent < n - 1) {
      // The digits one place to the right, then the first E+1 moved back
      // over the gap, which takes the full stop.
      write_digits(out + 1, significand, n);
      std::memmove(out, out + 1, static_cast<std::size_t>(exponent + 1));
      out[exponent + 1] = '.';
      return out + n + 1;
    }
    write_digits(out, significand, n);
    out += n;
    const auto zeros = static_cast<std::size_t>(exponent + 1 - n);
    std::memset(out, '0', zeros);
    out += zeros;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  // d1, then (when there are more) a full stop and the rest: the digits are
  // written one place to the right and d1 brought back in front.
  write_digits(out + 1, significand, n);
  out[0] = out[1];
  if (n > 1) {
    out[1] = '.';
    out += n + 1;
  } else {
    out += 1;
  }
  *out++ = 'e';
  static_assert('-' == '+' + 2);
  *out++ = static_cast<char>('+' + 2 * (exponent < 0 ? 1 : 0));
  const int magnitude = exponent < 0 ? -exponent : exponent;
  const int exponent_digits = 1 + (magnitude >= 10 ? 1 : 0) + (magnitude >= 100 ? 1 : 0);
  std::memcpy(out, EXPONENT_TEXTS[static_cast<std::size_t>(magnitude)].data(), 4);
  return out + exponent_digits;
#endif
}

// One pass over the record without recursion: a stack of the containers
// being written, each with the rest of its children. The innermost is kept
// apart from the stack, in locals, like the room.
ByteBuffer encode_line(const Document& record, ByteBuffer room_given) {
  struct Open {
    const Node* next;
    const Node* end;
    bool object;
  };
  Open outer[MAX_OPEN_CONTAINERS];  // the containers around `parent`
  Open parent{};
  int depth = 0;  // open containers, `parent` included
  // The most room one step asks for, past the line's likely end: the line
  // then ends without growing its buffer (a copy, for a small one).
  Output out(record.size_hint() + string_room(STRING_PIECE_BYTES), std::move(room_given));
  Room room = out.start();
  const Node* node = &record.root();
  bool member = false;  // whether `node` is an object's member, its key still to write
  for (;;) {
    room = ensure(out, room, VALUE_ROOM_BYTES);
    if (node->verbatim_length() != 0) {
      room.cursor = put_verbatim(room.cursor, record.verbatim(*node, member));
    } else {
      if (member) {
        room = put_string(out, room, record.key(*node));
        *room.cursor++ = ':';
      }
      const Kind kind = node->kind();
      if (kind == Kind::array || kind == Kind::object) {
        const bool object = kind == Kind::object;
        const std::span<const Node> children = record.children(*node);
        *room.cursor++ = object ? '{' : '[';
        if (!children.empty()) {
          if (depth > 0) outer[depth - 1] = parent;
          ++depth;
          parent = Open{children.data() + 1, children.data() + children.size(), object};
          node = children.data();
          member = object;
          continue;
        }
        *room.cursor++ = object ? '}' : ']';
      } else if (kind == Kind::string) {
        room = put_escaped_string(out, room, record.escaped_string(*node));
      } else {
        room.cursor = put_scalar(room.cursor, *node);
      }
    }
    // The value is written: on to its next sibling, closing what is done.
    while (depth > 0 && parent.next == parent.end) {
      room = ensure(out, room, 1);
      *room.cursor++ = parent.object ? '}' : ']';
      if (--depth > 0) parent = outer[depth - 1];
    }
    if (depth == 0) break;
    node = parent.next++;
    member = parent.object;
    room = ensure(out, room, 1);
    *room.cursor++ = ',';
  }
  room = ensure(out, room, 1);
  *room.cursor++ = '\n';
  return out.finish(room.cursor);
}

}  // namespace quorvane
