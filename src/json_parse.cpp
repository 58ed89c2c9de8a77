#include "json_parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wide string reader and ranking are compiled for AVX2 and taken where
// the CPU has it.
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#define QUORVANE_WIDE_VECTORS 1
#endif

#include "cpu_features.h"
#include "json_escape.h"
#include "text.h"

namespace quorvane {
namespace {

// The double nearest to each power of ten a number's exponent can reach;
// literals, so the compiler rounds each correctly.
constexpr double POWERS_OF_TEN[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};
constexpr int MAX_POWER = 308;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t NEGINT_MAX_MAGNITUDE = std::uint64_t{1} << 63;

bool is_digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }
// JSON's four white-space bytes; other blanks (form feed, no-break space)
// are not white space between tokens.
bool is_json_white_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether m * 10 + digit stays within an unsigned 64-bit value.
bool fits_one_more_digit(std::uint64_t m, unsigned digit) {
  return m < U64_MAX / 10 || (m == U64_MAX / 10 && digit <= U64_MAX % 10);
}

// Any 19 digits fit an unsigned 64-bit value; only past that must each
// digit be checked.
constexpr int SAFE_DIGITS = 19;

// Eight bytes at `p`, the first in the lowest byte.
std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// How many of the word's bytes, from the first, are digits (0 to 8). A byte
// from 0xFA up carries into the next in the addition, but it is itself no
// digit, so the count before it stays right.
int leading_digits(std::uint64_t word) {
  const std::uint64_t high = 0xF0F0F0F0F0F0F0F0, threes = 0x3030303030303030;
  const std::uint64_t not_digit = ((word & high) ^ threes) | (((word + 0x0606060606060606) & high) ^ threes);
  // A word of digits only counts 8, without a branch: the top bit stands in
  // for the ninth byte, and the comparison adds the last step.
  const std::uint64_t none = ((not_digit - 1) & ~not_digit) >> 63;  // 1 exactly when not_digit is 0
  return (__builtin_ctzll(not_digit | (std::uint64_t{1} << 63)) + static_cast<int>(none)) / 8;
}

// The value of the first `count` (0 to 8) digits of the word, combined
// pairwise in one word after moving them to its end behind zeros. How many
// digits there are decides no branch: with none, the shifts (taken modulo
// the word's width, as the CPU takes them) combine whatever the word
// holds, and that value is dropped.
std::uint64_t digits_value(std::uint64_t word, int count) {
  const auto shift = static_cast<unsigned>(8 * (8 - count));  // 0 to 64
  const std::uint64_t zeros = 0x3030303030303030;
  word = (word << (shift & 63)) | (zeros >> ((64 - shift) & 63));
  word -= zeros;
  word = (word * 10) + (word >> 8);
  const std::uint64_t value = (((word & 0x000000FF000000FF) * 0x000F424000000064) +
                               (((word >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >> 32;
  return value & (0 - static_cast<std::uint64_t>(count != 0));
}

// Takes digits at `p` into `m` while they surely fit (`taken` are in m
// already); returns how many it took.
__attribute__((always_inline)) inline int take_safe_digits(const unsigned char*& p, std::uint64_t& m, int taken) {
  int n = 0;
  for (;;) {
    const int room = SAFE_DIGITS - taken - n;
    if (room <= 0) return n;
    const std::uint64_t word = load_word(p);
    const int digits = leading_digits(word);
    const int run = digits < room ? digits : room;
    if (run == 0) return n;
    m = m * POWERS_OF_TEN_U64[run] + digits_value(word, run);
    p += run;
    n += run;
    if (run < 8) return n;
  }
}

// Takes the digits at `p` into `m` while they surely fit (`taken` are in
// m already, at most three), from three words at once: how many there are
// decides no branch, as it differs from one number to the next. Returns
// how many it took.
__attribute__((always_inline)) inline int take_digits_at_once(const unsigned char*& p, std::uint64_t& m, int taken) {
  const std::uint64_t first = load_word(p), second = load_word(p + 8), third = load_word(p + 16);
  const int a = leading_digits(first);
  // Masks rather than conditions, which the compiler would turn into branches.
  const int b = leading_digits(second) & -(a >> 3);  // only after eight digits
  const int room = SAFE_DIGITS - taken - 16;        // for the third word: 0 to 3
  const int c_all = leading_digits(third);
  const int c = (c_all < room ? c_all : room) & -((a + b) >> 4);  // only after sixteen
  const std::uint64_t v1 = digits_value(first, a), v2 = digits_value(second, b),
                      v3 = digits_value(third, c);
  m = m * POWERS_OF_TEN_U64[a + b + c] + v1 * POWERS_OF_TEN_U64[b + c] + v2 * POWERS_OF_TEN_U64[c] + v3;
  p += a + b + c;
  return a + b + c;
}

#if defined(__SSE2__)
// The inverse of 5^s modulo 2^64, for s from 0 to 16: a multiple of 10^s,
// shifted right by s, times this is the quotient exactly.
constexpr std::array<std::uint64_t, 17> INVERSE_POWERS_OF_FIVE = [] {
  std::array<std::uint64_t, 17> inverses{};
  std::uint64_t power = 1;
  for (std::size_t s = 0; s < inverses.size(); ++s) {
    // Newton's steps double the bits of an inverse that are right; an odd
    // number is its own inverse in the lowest three.
    std::uint64_t inverse = power;
    for (int step = 0; step < 5; ++step) inverse *= 2 - power * inverse;
    inverses[s] = inverse;
    power *= 5;
  }
  return inverses;
}();
static_assert(INVERSE_POWERS_OF_FIVE[8] * 390625 == 1);
static_assert(INVERSE_POWERS_OF_FIVE[16] * 152587890625 == 1);

// Takes the digits at `p`, up to sixteen at first, from one block: the
// block's digits are combined pairwise in all lanes at once, those past the
// run as zeros, which multiplies the value by a power of ten that an exact
// division then takes off. How many there are decides no branch. `taken`
// are in m already, at most three, so sixteen more fit; past sixteen the
// word loop takes what room is left. Returns how many it took.
__attribute__((always_inline)) inline int take_block_digits(const unsigned char*& p, std::uint64_t& m, int taken) {
  const __m128i digits = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digits, _mm_set1_epi8(9)), digits);
  const auto not_digit = ~static_cast<unsigned>(_mm_movemask_epi8(is_digit));
  const int run = __builtin_ctz(not_digit | 0x10000u);  // 8 to 16
  const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i kept = _mm_and_si128(digits, _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(run))));
  // Lane pairs (the earlier digit in the low byte), then quads, then eights.
  const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(kept, _mm_set1_epi16(0x00FF)), _mm_set1_epi16(10)),
                                      _mm_srli_epi16(kept, 8));
  const __m128i quads = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(quads, quads),
                                        _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  const std::uint64_t sixteen = (both & 0xFFFFFFFF) * 100000000 + (both >> 32);  // the run times 10^(16 - run)
  const int zeros = 16 - run;
  m = m * POWERS_OF_TEN_U64[run] + (sixteen >> zeros) * INVERSE_POWERS_OF_FIVE[static_cast<std::size_t>(zeros)];
  p += run;
  if (run < 16) return run;
  return run + take_safe_digits(p, m, taken + run);
}
#endif

// take_safe_digits, in one step where the digits already taken are few.
// With SSE2 every run starts with a block, however short: how long the
// runs are differs from one number to the next, and a choice of step by
// it was mispredicted time and again, for no fewer instructions. Without
// it, a run shorter than a word (small integers, short fractions) is done
// from the first word alone.
__attribute__((always_inline)) inline int take_digits(const unsigned char*& p, std::uint64_t& m, int taken) {
  if (taken > SAFE_DIGITS - 16) [[unlikely]] return take_safe_digits(p, m, taken);
#if defined(__SSE2__)
  return take_block_digits(p, m, taken);
#else
  const std::uint64_t first = load_word(p);
  const int a = leading_digits(first);
  if (a < 8) {
    m = m * POWERS_OF_TEN_U64[a] + digits_value(first, a);
    p += a;
    return a;
  }
  return take_digits_at_once(p, m, taken);
#endif
}

// Skips the digits at `p`; returns how many there were.
std::size_t skip_digits(const unsigned char*& p) {
  std::size_t n = 0;
  for (;;) {
    const int run = leading_digits(load_word(p));
    p += run;
    n += static_cast<std::size_t>(run);
    if (run < 8) return n;
  }
}

// Value of one hexadecimal digit, or -1.
constexpr std::array<std::int8_t, 256> HEX_VALUES = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = 0; c < 10; ++c) table[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
    table[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
  }
  return table;
}();

// The four hexadecimal digits at `p` as a code unit, or -1.
int hex4(const unsigned char* p) {
  const int a = HEX_VALUES[p[0]], b = HEX_VALUES[p[1]], c = HEX_VALUES[p[2]], d = HEX_VALUES[p[3]];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

unsigned char* put_utf8(unsigned char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  return out;
}

#if defined(__SSE2__)
using Block = __m128i;
constexpr std::size_t BLOCK_BYTES = 16;

Block load_block(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store_block(unsigned char* p, Block block) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), block); }

// The first `count` bytes of `block`, the rest from `old`.
Block blend_prefix(Block block, Block old, std::size_t count) {
  const Block index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const Block take = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(count)));
  return _mm_or_si128(_mm_and_si128(take, block), _mm_andnot_si128(take, old));
}

// One bit per byte that ends a plain run inside a string: a quotation mark,
// a reverse solidus or a control byte. Multi-byte characters are plain, as
// the whole text was checked for UTF-8 before parsing.
unsigned run_enders(Block block) {
  const Block control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
  const Block special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
                                     control);
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// Moves the plain run at `p` to `out` (when an escape has been met, else
// leaves it where it is); returns its end. A whole block may be stored even
// over bytes not yet read, as they lie in the block itself, already loaded.
// Of a partial block only the run is stored: the bytes behind it keep what
// they held.
__attribute__((always_inline)) inline const unsigned char* pass_plain_run(const unsigned char* p, unsigned char*& out) {
  for (;;) {
    const Block block = load_block(p);
    const unsigned enders = run_enders(block);
    if (enders == 0) {
      if (out != nullptr) {
        store_block(out, block);
        out += BLOCK_BYTES;
      }
      p += BLOCK_BYTES;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctz(enders));
    if (out != nullptr) {
      // Once the decoded text trails by a block's width or more, the whole
      // block lands on bytes already read; before that, the bytes behind
      // the run are kept by a blend. The blend reads what the last store
      // just wrote, which the CPU cannot forward and waits for: in a long
      // string with many escapes, only its first escapes pay for it.
      if (out + BLOCK_BYTES <= p + plain) {
        store_block(out, block);
      } else {
        store_block(out, blend_prefix(block, load_block(out), plain));
      }
      out += plain;
    }
    return p + plain;
  }
}
#else
__attribute__((always_inline)) inline const unsigned char* pass_plain_run(const unsigned char* p, unsigned char*& out) {
  const auto ends_run = [](unsigned char b) { return b == '"' || b == '\\' || b < 0x20; };
  for (; !ends_run(*p); ++p) {
    if (out != nullptr) *out++ = *p;
  }
  return p;
}
#endif

// The byte each one-character escape stands for, by the character after
// the reverse solidus; 0 where there is no such escape (\u included).
constexpr std::array<unsigned char, 256> SHORT_ESCAPE_BYTES = [] {
  std::array<unsigned char, 256> table{};
  for (const ShortEscape escape : SHORT_ESCAPES) {
    table[static_cast<unsigned char>(escape.letter)] = static_cast<unsigned char>(escape.byte);
  }
  return table;
}();

// Decodes a \u escape at `p`, whose code unit is `unit` (-1 for a bad
// one), with the low half of a surrogate pair after it, to `out`; returns
// the byte after it, or nullptr when it is not a permitted escape.
const unsigned char* decode_unicode_escape(const unsigned char* p, int unit, unsigned char*& out) {
  if (unit < 0) return nullptr;
  auto cp = static_cast<std::uint32_t>(unit);
  p += 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;  // a low surrogate with no high one before it
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p[0] != '\\' || p[1] != 'u') return nullptr;
    const int low = hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    p += 6;
  }
  out = put_utf8(out, cp);
  return p;
}

// Decodes the escape at `p` (a reverse solidus) to `out`; returns the byte
// after it, or nullptr when it is not a permitted escape. The one-character
// escapes come from a table: which of them follows is anybody's guess, and
// a jump chosen by it would be mispredicted time and again.
__attribute__((always_inline)) inline const unsigned char* decode_escape(const unsigned char* p,
                                                                         unsigned char*& out) {
  const unsigned char decoded = SHORT_ESCAPE_BYTES[p[1]];
  if (decoded != 0) [[likely]] {
    *out++ = decoded;
    return p + 2;
  }
  if (p[1] != 'u') return nullptr;
  return decode_unicode_escape(p, hex4(p + 2), out);
}

// The line form's reading takes a string 64 bytes at a time, a bit per
// byte for each kind of byte it must heed, so that the escapes the line
// keeps (a file's line feeds, tabs, quotation marks) cost no step of their
// own: only a closing mark, a control byte and an escape the line writes
// otherwise stop it. Taken one escape at a time, every escape and every
// run between them was a branch, and which way it went was anybody's guess.
constexpr std::size_t STRING_READ_BYTES = 64;
static_assert(PARSE_PADDING_BYTES >= STRING_READ_BYTES);

/// Whether a reverse solidus before `letter` is the line's own form of its
/// byte: that of the quotation mark, the reverse solidus and the five
/// control characters with a letter. Only the solidus's is not.
constexpr bool is_kept_escape_letter(unsigned char letter) {
  for (const ShortEscape escape : SHORT_ESCAPES) {
    if (static_cast<unsigned char>(escape.letter) == letter) return escape.byte != '/';
  }
  return false;
}

/// What the reading heeds in a string's next 64 bytes, a bit per byte (the
/// first in the lowest bit).
struct StringMasks {
  std::uint64_t backslashes;   // reverse solidi
  std::uint64_t enders;        // quotation marks and control bytes
  std::uint64_t kept_letters;  // letters whose escape the line keeps: the two marks, b, f, n, r and t
};

// Each reader takes 64 bytes with their masks, and stores them (or their
// first `count`, fewer than 64) at `out`, which lies at most as far on as
// they were read from; bytes after a prefix keep what they held, unread
// text among them.
#if defined(__SSE2__)
/// Sixteen bytes at a time, by SSE2 alone.
struct NarrowStrings {
  struct Block64 {
    Block chunks[STRING_READ_BYTES / BLOCK_BYTES];
    StringMasks masks;
  };

  // The letters the masks keep, by comparison, are those the line keeps.
  static_assert([] {
    for (int c = 0; c < 256; ++c) {
      const bool masked = c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
      if (masked != is_kept_escape_letter(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }());

  static Block64 read(const unsigned char* p) {
    Block64 block;
    block.masks = {0, 0, 0};
    for (std::size_t i = 0; i < STRING_READ_BYTES / BLOCK_BYTES; ++i) {
      const Block bytes = load_block(p + i * BLOCK_BYTES);
      block.chunks[i] = bytes;
      const Block quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
      const Block backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
      const Block control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
      const Block letter = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('b')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('f'))),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('n')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('r'))),
                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('t'))));
      const auto mask = [](Block b) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))); };
      const auto shift = static_cast<unsigned>(i * BLOCK_BYTES);
      block.masks.backslashes |= mask(backslash) << shift;
      block.masks.enders |= mask(_mm_or_si128(quote, control)) << shift;
      block.masks.kept_letters |= mask(_mm_or_si128(letter, _mm_or_si128(quote, backslash))) << shift;
    }
    return block;
  }

  static void store(unsigned char* out, const Block64& block) {
    for (std::size_t i = 0; i < STRING_READ_BYTES / BLOCK_BYTES; ++i) store_block(out + i * BLOCK_BYTES, block.chunks[i]);
  }

  // Each 16 bytes blended with what is there, without a branch on `count`.
  static void store_prefix(unsigned char* out, const Block64& block, std::size_t count) {
    for (std::size_t i = 0; i < STRING_READ_BYTES / BLOCK_BYTES; ++i) {
      const std::size_t from = i * BLOCK_BYTES;
      const std::size_t taken = count <= from ? 0 : (count - from < BLOCK_BYTES ? count - from : BLOCK_BYTES);
      unsigned char* const at = out + from;
      store_block(at, blend_prefix(block.chunks[i], load_block(at), taken));
    }
  }
};

#if defined(QUORVANE_WIDE_VECTORS)
/// Thirty-two bytes at a time, where the CPU has AVX2. The kept letters
/// come from two look-ups by each byte's halves: the high half's entry has
/// one bit for that half, the low half's entry the bits of every high half
/// that makes a kept letter with it.
struct WideStrings {
  using Wide = __m256i;
  struct Block64 {
    Wide halves[2];
    StringMasks masks;
  };

  static constexpr std::array<std::uint8_t, 16> HIGH_HALF_BITS = [] {
    std::array<std::uint8_t, 16> table{};
    for (int high = 0; high < 8; ++high) table[static_cast<std::size_t>(high)] = static_cast<std::uint8_t>(1 << high);
    return table;
  }();
  static constexpr std::array<std::uint8_t, 16> LOW_HALF_BITS = [] {
    std::array<std::uint8_t, 16> table{};
    for (int c = 0; c < 128; ++c) {
      if (is_kept_escape_letter(static_cast<unsigned char>(c))) table[static_cast<std::size_t>(c & 0xF)] |= static_cast<std::uint8_t>(1 << (c >> 4));
    }
    return table;
  }();

  __attribute__((target("avx2"))) static std::uint64_t mask(Wide b) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(b)));
  }

  __attribute__((target("avx2"))) static Wide table_of(const std::array<std::uint8_t, 16>& table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
  }

  __attribute__((target("avx2"))) static Block64 read(const unsigned char* p) {
    Block64 block;
    block.masks = {0, 0, 0};
    const Wide high_bits = table_of(HIGH_HALF_BITS), low_bits = table_of(LOW_HALF_BITS);
    const Wide halves = _mm256_set1_epi8(0x0F);
    for (std::size_t i = 0; i < 2; ++i) {
      const Wide bytes = _mm256_loadu_si256(reinterpret_cast<const Wide*>(p + 32 * i));
      block.halves[i] = bytes;
      const Wide quote = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"'));
      const Wide backslash = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'));
      const Wide control = _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, _mm256_set1_epi8(0x1F)), bytes);
      const Wide kept = _mm256_and_si256(_mm256_shuffle_epi8(high_bits, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), halves)),
                                         _mm256_shuffle_epi8(low_bits, _mm256_and_si256(bytes, halves)));
      const auto shift = static_cast<unsigned>(32 * i);
      block.masks.backslashes |= mask(backslash) << shift;
      block.masks.enders |= mask(_mm256_or_si256(quote, control)) << shift;
      block.masks.kept_letters |= (~mask(_mm256_cmpeq_epi8(kept, _mm256_setzero_si256())) & 0xFFFFFFFF) << shift;
    }
    return block;
  }

  __attribute__((target("avx2"))) static void store(unsigned char* out, const Block64& block) {
    _mm256_storeu_si256(reinterpret_cast<Wide*>(out), block.halves[0]);
    _mm256_storeu_si256(reinterpret_cast<Wide*>(out + 32), block.halves[1]);
  }

  __attribute__((target("avx2"))) static void store_prefix(unsigned char* out, const Block64& block, std::size_t count) {
    const Wide index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                        22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t from = 32 * i;
      const std::size_t taken = count <= from ? 0 : (count - from < 32 ? count - from : 32);
      auto* const at = reinterpret_cast<Wide*>(out + from);
      const Wide take = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(taken)), index);
      _mm256_storeu_si256(at, _mm256_blendv_epi8(_mm256_loadu_si256(at), block.halves[i], take));
    }
  }
};
#endif
#else
/// A byte at a time, where there is no SSE2.
struct NarrowStrings {
  struct Block64 {
    const unsigned char* bytes;
    StringMasks masks;
  };

  static Block64 read(const unsigned char* p) {
    Block64 block{p, {0, 0, 0}};
    for (std::size_t i = 0; i < STRING_READ_BYTES; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (p[i] == '\\') block.masks.backslashes |= bit;
      if (p[i] == '"' || p[i] < 0x20) block.masks.enders |= bit;
      if (is_kept_escape_letter(p[i])) block.masks.kept_letters |= bit;
    }
    return block;
  }

  // The block's bytes are still where they were read: nothing stored since
  // lies at or past them.
  static void store(unsigned char* out, const Block64& block) { std::memmove(out, block.bytes, STRING_READ_BYTES); }
  static void store_prefix(unsigned char* out, const Block64& block, std::size_t count) {
    std::memmove(out, block.bytes, count);
  }
};
#endif

/// The block's bytes that a reverse solidus makes an escape's letter: the
/// byte after each solidus that is not itself a letter. In a run of solidi
/// every other one escapes the next, from the run's first: the bits of the
/// runs that start on an odd place are added to the solidi themselves,
/// whose carry through each run marks its end, and the parity of each
/// run's start then picks which of its places are letters. `carried` says
/// whether the block's first byte is a letter (the block before ended on a
/// solidus that escapes it) and is set so for the next block.
std::uint64_t escaped_letters(std::uint64_t backslashes, std::uint64_t& carried) {
  constexpr std::uint64_t EVEN_PLACES = 0x5555555555555555;
  backslashes &= ~carried;  // a letter itself escapes nothing
  const std::uint64_t after_backslash = (backslashes << 1) | carried;
  const std::uint64_t odd_starts = backslashes & ~EVEN_PLACES & ~after_backslash;
  std::uint64_t even_start_ends;
  carried = __builtin_add_overflow(odd_starts, backslashes, &even_start_ends) ? 1 : 0;
  return (EVEN_PLACES ^ (even_start_ends << 1)) & after_backslash;
}

// Writes the line's form of the escape at `p` (a reverse solidus), which is
// not kept as it stands, to `out`; returns the byte after it, or nullptr
// when it is not a permitted escape. A character from U+0080 up becomes its
// UTF-8 bytes, one below it the line's form of its byte; the escaped
// solidus becomes the solidus.
const unsigned char* rewrite_escape(const unsigned char* p, unsigned char*& out) {
  if (p[1] == '/') {
    *out++ = '/';
    return p + 2;
  }
  if (p[1] != 'u') return nullptr;
  const int unit = hex4(p + 2);
  if (unit >= 0x80 || unit < 0) return decode_unicode_escape(p, unit, out);
  // Six bytes read, at most six written (\u001b stays \u001b): `out`
  // never passes the bytes still to read.
  const auto byte = static_cast<unsigned char>(unit);
  std::memcpy(out, STRING_FORM_BYTES[byte].data(), MAX_ESCAPE_BYTES);
  out += STRING_FORM_LENGTHS[byte];
  return p + 6;
}

// A string's line form, 64 bytes at a time: the escapes the line keeps
// pass with the rest, so a string whose escapes all stay (a file's text) is
// read without a byte written, and after an escape that shortens, each
// block is stored whole behind the reading. A block stops only at the first
// closing mark, control byte or escape the line writes otherwise; the bytes
// before that are stored alone, as the text after them is still to be
// read. Takes the string after its opening mark at `p`, in place: returns
// the byte that ends it (its closing mark, or something else when it is
// refused) with `out` at the end of its line form, or nullptr for an escape
// that is not permitted.
template <typename Strings>
[[gnu::always_inline]] inline const unsigned char* read_line_form_by(const unsigned char* p, unsigned char*& out) {
  // Up to the first escape a string's text is its line form, and the plain
  // run's quicker pass finds the end of a string that has none (most of a
  // small event's) without a block's masks.
  unsigned char* none = nullptr;
  p = pass_plain_run(p, none);
  out += p - out;
  if (*p != '\\') return p;
  std::uint64_t carried = 0;  // whether the block's first byte is an escape's letter
  for (;;) {
    const typename Strings::Block64 block = Strings::read(p);
    const std::uint64_t letters = escaped_letters(block.masks.backslashes, carried);
    const std::uint64_t stops = (block.masks.enders & ~letters) | (letters & ~block.masks.kept_letters);
    if (stops == 0) {
      if (out != p) Strings::store(out, block);
      p += STRING_READ_BYTES;
      out += STRING_READ_BYTES;
      continue;
    }
    const auto stop = static_cast<std::size_t>(__builtin_ctzll(stops));
    if ((letters >> stop & 1) == 0) {
      // A closing mark ends the string; a control byte (the zeros after the
      // text among them) refuses it.
      if (out != p) Strings::store_prefix(out, block, stop);
      out += stop;
      return p + stop;
    }
    // The escape's reverse solidus is the byte before its letter, in the
    // block before when the letter is this block's first (and stored there).
    if (out != p && stop > 1) Strings::store_prefix(out, block, stop - 1);
    out += stop;
    --out;
    p = rewrite_escape(p - 1 + stop, out);
    if (p == nullptr) return nullptr;
    carried = 0;
  }
}

const unsigned char* read_line_form_narrow(const unsigned char* p, unsigned char*& out) {
  return read_line_form_by<NarrowStrings>(p, out);
}

#if defined(QUORVANE_WIDE_VECTORS)
__attribute__((target("avx2"))) const unsigned char* read_line_form_wide(const unsigned char* p, unsigned char*& out) {
  return read_line_form_by<WideStrings>(p, out);
}
#endif

const unsigned char* read_line_form(StringReader reader, const unsigned char* p, unsigned char*& out) {
#if defined(QUORVANE_WIDE_VECTORS)
  if (reader == StringReader::wide) return read_line_form_wide(p, out);
#endif
  (void)reader;
  return read_line_form_narrow(p, out);
}

}  // namespace

/// How the parser holds a string: decoded (keys, which are ordered by
/// their characters' bytes) or in the line's form (values).
enum class StringForm { decoded, line };

/// Turns one JSON text into a Document, in a single pass, without recursion.
///
/// Values of the containers still open wait on a stack; when a container
/// closes, its members are sorted (once), the earlier of equal keys dropped,
/// and the run is moved to the document's node store.
class Parser {
 public:
  Parser(ByteBuffer text, StringReader reader, MemberRanking ranking)
      : text_(std::move(text)), wide_ranking_(ranking == MemberRanking::avx2), reader_(reader) {
    const std::size_t size = text_.size();
    text_.reserve(size + PARSE_PADDING_BYTES);
    // The zeros after the text stop every scan: no token and no character
    // continues over a zero byte. They are also the slack the record's
    // texts need behind them.
    static_assert(PARSE_PADDING_BYTES >= Document::TEXT_SLACK_BYTES);
    std::memset(text_.data() + size, 0, PARSE_PADDING_BYTES);
    base_ = reinterpret_cast<unsigned char*>(text_.data());
    p_ = base_;
    end_ = base_ + size;
    // Every value but the first takes two bytes at least; reserving for that
    // many costs address space only, and the nodes are never moved to grow.
    const std::size_t max_values = size / 2 + 1;
    stack_ = NodeRun(max_values);
    nodes_ = NodeRun(max_values);
  }

  std::optional<Document> parse() {
    // Outside strings a byte from 0x80 up is refused anyway, so the whole
    // text is well-formed UTF-8 exactly when every string is.
    if (!is_valid_utf8({reinterpret_cast<const char*>(base_), static_cast<std::size_t>(end_ - base_)})) {
      return std::nullopt;
    }
    if (!parse_text()) return std::nullopt;
    return Document(root_, std::move(text_), std::move(nodes_), std::move(top_));
  }

 private:
  struct Frame {
    std::uint32_t start;  // where the container's values begin on the stack
    std::uint32_t key_offset, key_length;  // the container's own key, in an object
    bool object;
  };

  bool parse_text();
  template <StringForm Form>
  bool parse_string(std::uint32_t& offset, std::uint32_t& length);
  bool parse_line_form(std::uint32_t& offset, std::uint32_t& length);
  bool end_string(const unsigned char* start, const unsigned char* p, const unsigned char* out, std::uint32_t& offset,
                  std::uint32_t& length);
  template <StringForm Form>
  bool take_string(std::uint32_t& offset, std::uint32_t& length);
  bool take_key();
  bool take_escaped_or_spaced_key();
  // Inlined into the value loop: as a call, each number saved and restored
  // six registers and passed the cursor through memory.
  [[gnu::always_inline]] inline bool parse_number(bool member);
  bool open(bool object);
  bool close();
  Node* children_destination(std::size_t count);
  std::size_t place_sorted_members(const Node* first, std::size_t count, Node* out);
  void drop_unused_destination(std::uint32_t start, std::size_t kept);
  std::size_t close_small_object(Node* first, std::size_t count, std::uint64_t* prefixes, std::uint32_t start);
  bool rank_small_object(const Node* first, std::size_t count, const std::uint64_t* prefixes, Node* out) const;
  std::size_t sort_small_object(Node* first, std::size_t count, std::uint64_t* prefixes) const;
  std::size_t drop_earlier_duplicates(Node* first, std::size_t count, const std::uint64_t* prefixes) const;
  static constexpr std::size_t RANKED_OBJECT_MEMBERS = 16;
  static constexpr std::size_t SMALL_OBJECT_MEMBERS = 24;

  // Puts the prefix of the key just read in its object's row, at the place
  // of the member it starts. Read once here, where the key is at hand, the
  // prefixes are ready when the object closes, with the places past its
  // members already holding the greatest prefix (see open). The slot
  // moves on within its row, wrapping around past the row's end: only an
  // object too large to be ranked overwrites its first slots, and its
  // closing reads none of them. `word` is the key's first eight bytes,
  // big-endian.
  void put_key_prefix(std::uint64_t word, std::uint32_t length) {
    *key_slot_ = word & PREFIX_MASKS[length < 8 ? length : 8];
    const auto slot = reinterpret_cast<std::uintptr_t>(key_slot_);
    key_slot_ = reinterpret_cast<std::uint64_t*>((slot & ~(PREFIX_ROW_BYTES - 1)) |
                                                 ((slot + sizeof(std::uint64_t)) & (PREFIX_ROW_BYTES - 1)));
  }
  // The slot of the next key of the innermost open container, an object
  // whose `members` members (at most those) are on the stack already.
  std::uint64_t* key_slot_at(int depth, std::size_t members) {
    return row_at(depth) + (members & (PREFIX_ROW_SLOTS - 1));
  }
  // The prefix row of the object open at `depth`. The rows of the first
  // few depths are the parser's own; deeper ones come from the heap, made
  // when an object first opens that deep (see open): all of them in the
  // parser would put the stack frames of every step below it on pages of
  // their own, each a fault.
  std::uint64_t* row_at(int depth) {
    if (depth < NEAR_PREFIX_ROWS) [[likely]] return near_prefix_rows_[depth].slots;
    return far_prefix_rows_[static_cast<std::size_t>(depth - NEAR_PREFIX_ROWS)].slots;
  }
  [[gnu::noinline]] void make_far_prefix_rows() {
    // Not zeroed: opening an object fills its row, and a deep record then
    // touches only the pages of the depths it reaches.
    far_prefix_rows_ = std::make_unique_for_overwrite<PrefixRow[]>(MAX_OPEN_CONTAINERS - NEAR_PREFIX_ROWS);
  }
  // Of a key's first eight bytes (big-endian), those its length keeps:
  // the mask key_prefix makes, by the length up to eight.
  static constexpr std::uint64_t PREFIX_MASKS[9] = {0,
                                                    0xFF00000000000000,
                                                    0xFFFF000000000000,
                                                    0xFFFFFF0000000000,
                                                    0xFFFFFFFF00000000,
                                                    0xFFFFFFFFFF000000,
                                                    0xFFFFFFFFFFFF0000,
                                                    0xFFFFFFFFFFFFFF00,
                                                    0xFFFFFFFFFFFFFFFF};
  static constexpr std::size_t PREFIX_ROW_SLOTS = RANKED_OBJECT_MEMBERS;
  static constexpr int NEAR_PREFIX_ROWS = 8;
  static constexpr std::size_t PREFIX_ROW_BYTES = PREFIX_ROW_SLOTS * sizeof(std::uint64_t);
  static_assert(PREFIX_ROW_SLOTS >= RANKED_OBJECT_MEMBERS && std::has_single_bit(PREFIX_ROW_SLOTS));
  // A row's slots, aligned to the row's size, so that a slot's address
  // finds the next by a mask.
  struct alignas(PREFIX_ROW_BYTES) PrefixRow {
    std::uint64_t slots[PREFIX_ROW_SLOTS];
  };

  void skip_white_space() {
    // Compact payloads have none between tokens: one comparison settles
    // that, where the test of the four bytes takes several.
    if (*p_ > ' ') [[likely]] return;
    while (is_json_white_space(*p_)) ++p_;
  }
  bool take_literal(const char (&word)[6], std::size_t length) {
    if (std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }
  // A closed container, which is never verbatim.
  void push(Node node) {
    if (depth_ == 0) {
      root_ = node;
      return;
    }
    if (frames_[depth_ - 1].object) node.set_key(key_offset_, key_length_);
    stack_.push_back(node);
  }
  // A scalar whose text runs from value_start_ to p_; `canonical` when that
  // text is the line's form of it, `member` when it is an object's.
  void push_scalar(Node node, bool canonical, bool member) {
    if (depth_ == 0) {
      root_ = node;
      return;
    }
    // Decoding a key's escapes shortens it, so the value starts where the
    // key's length says it would (after the closing mark and the colon)
    // exactly when the key was plain and nothing stands between them.
    const bool adjacent = !member || value_start_ == base_ + key_offset_ + key_length_ + 2;
    const unsigned char* const start = member ? base_ + key_offset_ - 1 : value_start_;
    const auto length = static_cast<std::uint32_t>(p_ - start);
    const bool verbatim = canonical & adjacent & (length <= Node::MAX_VERBATIM_BYTES);
    node.place(member ? key_offset_ : offset_of(value_start_), member ? key_length_ : 0, verbatim ? length : 0);
    stack_.push_back(node);
  }
  // Key order, mostly decided by the first eight bytes in one comparison:
  // every key lies inside the text, so eight bytes from its start are
  // always readable.
  int compare_members(const Node& a, const Node& b) const {
    return compare_keys(key_prefix(a), key_of(a), key_prefix(b), key_of(b));
  }
  std::uint64_t key_prefix(const Node& node) const { return quorvane::key_prefix(key_of(node)); }
  std::string_view key_of(const Node& node) const {
    return {reinterpret_cast<const char*>(base_) + node.key_offset(), node.key_length()};
  }
  std::uint32_t offset_of(const unsigned char* p) const { return static_cast<std::uint32_t>(p - base_); }

  ByteBuffer text_;
  bool wide_ranking_;  // ranks by AVX2
  unsigned char* base_;
  const unsigned char* p_;
  const unsigned char* end_;
  StringReader reader_;
  NodeRun stack_;
  NodeRun nodes_;
  std::vector<Node> top_;
  Node root_ = Node::null();
  Frame frames_[MAX_OPEN_CONTAINERS];
  std::uint64_t* key_slot_ = nullptr;  // where the next key's prefix goes
  int depth_ = 0;
  std::uint32_t key_offset_ = 0, key_length_ = 0;  // key of the member being parsed
  const unsigned char* value_start_ = nullptr;      // first byte of the value being parsed
  // Per open object (by depth, see row_at), the key prefixes of its
  // members, of which closing reads those of the first
  // RANKED_OBJECT_MEMBERS; see put_key_prefix.
  std::unique_ptr<PrefixRow[]> far_prefix_rows_;  // from depth NEAR_PREFIX_ROWS on
  PrefixRow near_prefix_rows_[NEAR_PREFIX_ROWS];
};

bool Parser::parse_text() {
  // Whether the innermost open container is an object, held here rather
  // than read from its frame for every value and comma.
  bool in_object = false;
value:
  skip_white_space();
  value_start_ = p_;
  switch (*p_) {
    case '{':
      if (!open(true)) return false;
      in_object = true;
      skip_white_space();
      if (*p_ == '}') {
        ++p_;
        in_object = close();
        goto after_value;
      }
      goto member;
    case '[':
      if (!open(false)) return false;
      in_object = false;
      skip_white_space();
      if (*p_ == ']') {
        ++p_;
        in_object = close();
        goto after_value;
      }
      goto value;
    case '"': {
      std::uint32_t offset, length;
      if (!take_string<StringForm::line>(offset, length)) return false;
      // A string whose text is its line form spans its length and the marks.
      push_scalar(Node::string(offset, length), p_ == value_start_ + length + 2, in_object);
      goto after_value;
    }
    case 't':
      if (!take_literal("true\0", 4)) return false;
      push_scalar(Node::boolean(true), true, in_object);
      goto after_value;
    case 'f':
      if (!take_literal("false", 5)) return false;
      push_scalar(Node::boolean(false), true, in_object);
      goto after_value;
    case 'n':
      if (!take_literal("null\0", 4)) return false;
      push_scalar(Node::null(), true, in_object);
      goto after_value;
    default:
      if (!parse_number(in_object)) return false;
      goto after_value;
  }

member:
  if (*p_ != '"' || !take_key()) return false;
  goto value;

after_value:
  skip_white_space();
  if (depth_ == 0) return p_ == end_;
  if (*p_ == ',') {
    ++p_;
    if (!in_object) goto value;
    skip_white_space();
    goto member;
  }
  if (*p_ == (in_object ? '}' : ']')) {
    ++p_;
    in_object = close();
    goto after_value;
  }
  return false;
}

bool Parser::open(bool object) {
  if (depth_ == MAX_OPEN_CONTAINERS) return false;
  ++p_;
  if (object) {
    // The greatest prefix, which no key has (its bytes would not be UTF-8):
    // ranking then reads a row of fixed width, the places past the members
    // padded already.
    if (depth_ >= NEAR_PREFIX_ROWS && !far_prefix_rows_) [[unlikely]] make_far_prefix_rows();
    std::uint64_t* const row = row_at(depth_);
    for (std::size_t i = 0; i < RANKED_OBJECT_MEMBERS; ++i) row[i] = ~std::uint64_t{0};
    key_slot_ = row;
  }
  frames_[depth_++] = Frame{static_cast<std::uint32_t>(stack_.size()), key_offset_, key_length_, object};
  return true;
}

// Where a closing container's `count` children go: the top-level
// container's to a vector of their own, which stamping edits in place,
// every other's to the end of the node store.
Node* Parser::children_destination(std::size_t count) {
  if (depth_ == 0) {
    top_.reserve(count + Document::STAMP_MEMBERS);
    top_.resize(count);
    return top_.data();
  }
  return nodes_.extend(count);
}

// Returns whether the container now innermost is an object (false at the top).
bool Parser::close() {
  const Frame frame = frames_[--depth_];
  Node* const first = stack_.data() + frame.start;
  std::size_t count = stack_.size() - frame.start;
  const std::uint32_t start = depth_ == 0 ? 0 : static_cast<std::uint32_t>(nodes_.size());
  if (frame.object && count != 0) {
    if (count <= RANKED_OBJECT_MEMBERS) [[likely]] {
      count = close_small_object(first, count, row_at(depth_), start);
    } else if (count > SMALL_OBJECT_MEMBERS) {
      count = place_sorted_members(first, count, children_destination(count));
      drop_unused_destination(start, count);
    } else {
      std::uint64_t prefixes[SMALL_OBJECT_MEMBERS];
      for (std::size_t i = 0; i < count; ++i) prefixes[i] = key_prefix(first[i]);
      count = sort_small_object(first, count, prefixes);
      std::copy(first, first + count, children_destination(count));
    }
  } else {
    std::copy(first, first + count, children_destination(count));
  }
  stack_.shrink_to(frame.start);
  const Kind kind = frame.object ? Kind::object : Kind::array;
  const Node container = Node::container(kind, start, static_cast<std::uint32_t>(count));
  if (depth_ == 0) {
    root_ = container;
    return false;
  }
  key_offset_ = frame.key_offset;
  key_length_ = frame.key_length;
  push(container);
  const Frame& outer = frames_[depth_ - 1];
  if (outer.object) key_slot_ = key_slot_at(depth_ - 1, stack_.size() - outer.start);
  return outer.object;
}

// Moves the members of an object of 1 to RANKED_OBJECT_MEMBERS members,
// whose key prefixes (padded past them) are `prefixes`, to the node store
// in key order, the earlier of equal keys dropped; returns how many remain.
// Most objects are small and their first eight bytes of key tell their
// members apart: each member goes straight to its place. The destination
// has a place more than the members, which the padding's ranks all point
// at, so that no step depends on how many members there are.
std::size_t Parser::close_small_object(Node* first, std::size_t count, std::uint64_t* prefixes,
                                       std::uint32_t start) {
  Node* const out = children_destination(count + 1);
  std::size_t kept = count;
  if (!rank_small_object(first, count, prefixes, out)) [[unlikely]] {
    // Keys alike in their first eight bytes: sorted by the whole keys, on
    // the stack, where the order is worked out before anything is moved.
    kept = sort_small_object(first, count, prefixes);
    std::copy(first, first + kept, out);
  }
  drop_unused_destination(start, kept);
  return kept;
}

// Places a large object's members at `out` in key order, keeping only the
// last member of each key; returns how many remain. A later member's key
// always lies further into the text, so places break ties in payload order.
//
// Each key's first eight bytes are sorted with its place, so that most
// comparisons touch no text. The sort runs in the destination itself, an
// entry where each member will go: the entry at i is read just before the
// member that belongs at i replaces it, so no other memory is needed.
std::size_t Parser::place_sorted_members(const Node* first, std::size_t count, Node* out) {
  struct Entry {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  static_assert(sizeof(Entry) == sizeof(Node) && alignof(Entry) <= alignof(Node));
  for (std::size_t i = 0; i < count; ++i) {
    new (out + i) Entry{key_prefix(first[i]), static_cast<std::uint32_t>(i)};
  }
  Entry* const order = std::launder(reinterpret_cast<Entry*>(out));
  const auto before = [this, first](const Entry& a, const Entry& b) {
    const int c = compare_keys(a.prefix, key_of(first[a.index]), b.prefix, key_of(first[b.index]));
    return c < 0 || (c == 0 && a.index < b.index);
  };
  if (!std::is_sorted(order, order + count, before)) std::sort(order, order + count, before);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t index = order[i].index;
    new (out + i) Node(first[index]);
  }
  return drop_earlier_duplicates(std::launder(out), count, nullptr);
}

// Gives back the destination's places that dropped duplicates left unused.
void Parser::drop_unused_destination(std::uint32_t start, std::size_t kept) {
  if (depth_ == 0) {
    top_.resize(kept);
  } else {
    nodes_.shrink_to(start + kept);
  }
}

// The member that place `i` of a ranking's width takes: its own, or past
// the `count` members the first, by a mask (as a condition, the compiler
// makes a branch of it for each place, which the count decides).
inline std::size_t padding_source(std::size_t i, std::size_t count) {
  return i & (0 - static_cast<std::size_t>(i < count));
}

// Places the members of an object of up to `Width` members at `out` by
// rank: a member's place is the number of members whose key prefix is
// smaller, counted over the whole width without a branch, as the order of
// keys in a payload is anybody's guess. The places past the members hold
// the greatest prefix, so their ranks are all `count`: they write the
// first member once more to the spare place there. False when two prefixes
// are alike (shared first eight bytes, or a duplicate key), as then the
// places collide; `out` then holds nothing of use.
template <std::size_t Width>
  requires(Width < 32)
__attribute__((always_inline)) inline bool place_by_prefix(const Node* first, std::size_t count,
                                                           const std::uint64_t* prefixes, Node* out) {
  // At the widest, the padding's ranks would cost more than the one
  // mispredicted end of a loop over the members alone.
  const std::size_t placed = Width > 8 ? count : Width;
  std::uint32_t ranks[Width];
  std::uint32_t taken = 0;  // one bit per place
  for (std::size_t i = 0; i < placed; ++i) {
    std::uint32_t rank = 0;
    for (std::size_t j = 0; j < Width; ++j) rank += prefixes[j] < prefixes[i] ? 1 : 0;
    ranks[i] = rank;
    taken |= std::uint32_t{1} << rank;
  }
  for (std::size_t i = 0; i < placed; ++i) out[ranks[i]] = first[padding_source(i, count)];
  // The padding's place is taken, whether or not its ranks were counted.
  return (taken | (std::uint32_t{1} << count)) == (std::uint32_t{2} << count) - 1;
}

#if defined(QUORVANE_WIDE_VECTORS)
// place_by_prefix by AVX2, four prefixes to a register: each prefix in
// turn is compared with all of them at once, and every lane counts the
// smaller ones for its own. Two prefixes are alike exactly when the ranks
// add up to less than they would if all differed, as each such pair takes
// one from the sum; the padding's ranks count as `count` each.
template <std::size_t Width>
  requires(Width % 4 == 0 && Width < 32)
__attribute__((target("avx2"))) inline bool place_by_prefix_wide(const Node* first, std::size_t count,
                                                                 const std::uint64_t* prefixes, Node* out) {
  constexpr std::size_t LANES = 4, VECTORS = Width / LANES;
  // Unsigned order by the signed comparison: the top bit flipped.
  const __m256i flip = _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min());
  alignas(32) std::int64_t flipped[Width];
  __m256i keys[VECTORS], ranks[VECTORS];
  for (std::size_t v = 0; v < VECTORS; ++v) {
    keys[v] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefixes + LANES * v)), flip);
    _mm256_store_si256(reinterpret_cast<__m256i*>(flipped + LANES * v), keys[v]);
    ranks[v] = _mm256_setzero_si256();
  }
  for (std::size_t i = 0; i < Width; ++i) {
    const __m256i each = _mm256_set1_epi64x(flipped[i]);
    // All ones (minus one) in the lanes whose prefix is greater.
    for (std::size_t v = 0; v < VECTORS; ++v) ranks[v] = _mm256_sub_epi64(ranks[v], _mm256_cmpgt_epi64(keys[v], each));
  }
  alignas(32) std::uint64_t places[Width];
  __m256i sum = ranks[0];
  for (std::size_t v = 0; v < VECTORS; ++v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(places + LANES * v), ranks[v]);
    if (v > 0) sum = _mm256_add_epi64(sum, ranks[v]);
  }
  const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  const auto total = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(halves, _mm_unpackhi_epi64(halves, halves))));
  for (std::size_t i = 0; i < Width; ++i) out[places[i]] = first[padding_source(i, count)];
  return total == count * (count - 1) / 2 + (Width - count) * count;
}
#endif

// rank_small_object's widths: the least that holds the members.
bool Parser::rank_small_object(const Node* first, std::size_t count, const std::uint64_t* prefixes,
                               Node* out) const {
#if defined(QUORVANE_WIDE_VECTORS)
  if (wide_ranking_) {
    return count <= 4   ? place_by_prefix_wide<4>(first, count, prefixes, out)
           : count <= 8 ? place_by_prefix_wide<8>(first, count, prefixes, out)
                        : place_by_prefix_wide<RANKED_OBJECT_MEMBERS>(first, count, prefixes, out);
  }
#endif
  return count <= 4   ? place_by_prefix<4>(first, count, prefixes, out)
         : count <= 8 ? place_by_prefix<8>(first, count, prefixes, out)
                      : place_by_prefix<RANKED_OBJECT_MEMBERS>(first, count, prefixes, out);
}

// Sorted by insertion, with each key's first eight bytes (`prefixes`,
// which are sorted alongside) read once rather than at every comparison.
std::size_t Parser::sort_small_object(Node* first, std::size_t count, std::uint64_t* prefixes) const {
  bool shared_prefix = false;  // two keys alike in their first eight bytes
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t prefix = prefixes[i];
    const Node node = first[i];
    std::size_t j = i;
    for (; j > 0 && prefixes[j - 1] >= prefix; --j) {
      if (prefixes[j - 1] == prefix) {
        shared_prefix = true;
        // Equal keys stay in payload order: the earlier one is further left.
        if (compare_keys(key_of(first[j - 1]), key_of(node)) <= 0) break;
      }
      first[j] = first[j - 1];
      prefixes[j] = prefixes[j - 1];
    }
    first[j] = node;
    prefixes[j] = prefix;
  }
  return shared_prefix ? drop_earlier_duplicates(first, count, prefixes) : count;
}

// Of each run of equal keys (sorted, in payload order), keeps the last.
// `prefixes` are the keys' prefixes in the same order, or nullptr.
std::size_t Parser::drop_earlier_duplicates(Node* first, std::size_t count, const std::uint64_t* prefixes) const {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count) {
      const bool equal = prefixes != nullptr
                             ? prefixes[i] == prefixes[i + 1] && compare_keys(key_of(first[i]), key_of(first[i + 1])) == 0
                             : compare_members(first[i], first[i + 1]) == 0;
      if (equal) continue;
    }
    first[kept++] = first[i];
  }
  return kept;
}

// Takes the string whose opening quotation mark is at p_. Most keys and many
// values are short and plain: when the closing mark comes first within one
// block, that is all there is to it.
template <StringForm Form>
__attribute__((always_inline)) inline bool Parser::take_string(std::uint32_t& offset, std::uint32_t& length) {
  const unsigned char* const start = p_ + 1;
#if defined(__SSE2__)
  const unsigned enders = run_enders(load_block(start));
  if (enders != 0) {
    const auto plain = static_cast<std::uint32_t>(__builtin_ctz(enders));
    if (start[plain] == '"') {
      offset = offset_of(start);
      length = plain;
      p_ = start + plain + 1;
      return true;
    }
  }
#endif
  p_ = start;
  return parse_string<Form>(offset, length);
}

// Takes the key whose opening quotation mark is at p_, and the colon after
// it. Most keys are short and plain, with the colon right behind: then the
// block read for the key's end also gives its prefix, and nothing is read
// twice.
__attribute__((always_inline)) inline bool Parser::take_key() {
#if defined(__SSE2__)
  const unsigned char* const start = p_ + 1;
  const Block block = load_block(start);
  // Past a block of plain bytes the key's end is one byte further: a key
  // of exactly a block's width ends there too.
  const auto plain = static_cast<std::uint32_t>(__builtin_ctz(run_enders(block) | (1u << BLOCK_BYTES)));
  if (start[plain] == '"' && start[plain + 1] == ':') [[likely]] {
    key_offset_ = offset_of(start);
    key_length_ = plain;
    // The block's first eight bytes, the first lowest (SSE2 runs little-endian).
    put_key_prefix(__builtin_bswap64(static_cast<std::uint64_t>(_mm_cvtsi128_si64(block))), plain);
    p_ = start + plain + 2;
    return true;
  }
#endif
  return take_escaped_or_spaced_key();
}

// take_key's other keys: with escapes, longer than a block, or spaced from the colon.
bool Parser::take_escaped_or_spaced_key() {
  if (!take_string<StringForm::decoded>(key_offset_, key_length_) || key_length_ > Node::MAX_KEY_BYTES) return false;
  std::uint64_t word;
  std::memcpy(&word, base_ + key_offset_, 8);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  put_key_prefix(word, key_length_);
  skip_white_space();
  if (*p_ != ':') return false;
  ++p_;
  return true;
}

// Takes the string that starts after the opening quotation mark, in place:
// either form is never longer than the payload's text of it, so it is
// written over the text it came from. Until the first byte that changes,
// nothing moves; after it, `out` trails the reading position.
template <StringForm Form>
bool Parser::parse_string(std::uint32_t& offset, std::uint32_t& length) {
  if constexpr (Form == StringForm::line) {
    return parse_line_form(offset, length);
  } else {
    unsigned char* const start = base_ + offset_of(p_);
    const unsigned char* p = start;
    unsigned char* out = nullptr;  // where the string's bytes go, once one has changed
    for (;;) {
      p = pass_plain_run(p, out);
      if (*p != '\\') return end_string(start, p, out, offset, length);
      // Escapes come in runs (a line feed and the tabs after it): the next
      // is taken at once, without a block's pass.
      if (out == nullptr) out = base_ + offset_of(p);
      do {
        p = decode_escape(p, out);
        if (p == nullptr) return false;
      } while (*p == '\\');
    }
  }
}

// The line form, by the widest reader the CPU runs for a large text.
bool Parser::parse_line_form(std::uint32_t& offset, std::uint32_t& length) {
  unsigned char* const start = base_ + offset_of(p_);
  unsigned char* out = start;
  const unsigned char* const end = read_line_form(reader_, start, out);
  if (end == nullptr) return false;
  return end_string(start, end, out, offset, length);
}

// At the byte that ended a plain run, not an escape: a closing quotation
// mark ends the string, anything else (a raw control byte, the zeros after
// the text) rejects it.
__attribute__((always_inline)) inline bool Parser::end_string(const unsigned char* start, const unsigned char* p,
                                                              const unsigned char* out, std::uint32_t& offset,
                                                              std::uint32_t& length) {
  if (*p != '"') return false;
  offset = offset_of(start);
  length = static_cast<std::uint32_t>((out != nullptr ? out : p) - start);
  p_ = p + 1;
  return true;
}

// The exponent digits at `p` (at least one) as a signed 32-bit value;
// nothing when it would pass 2,147,483,647. Reads them all either way.
__attribute__((always_inline)) inline std::optional<std::int32_t> take_exponent(const unsigned char*& p) {
  // Most exponents have one to three digits: half a word holds them.
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  const std::uint32_t high = 0xF0F0F0F0, threes = 0x30303030;
  const std::uint32_t not_digit = ((word & high) ^ threes) | (((word + 0x06060606) & high) ^ threes);
  const int run = __builtin_ctzll(std::uint64_t{not_digit} | (std::uint64_t{1} << 32)) / 8;  // 4 when all are
  if (run < 4) {
    p += run;
    // The bytes behind the digits are shifted out before they are combined.
    std::uint64_t digits = std::uint64_t{word - threes} << static_cast<unsigned>(8 * (4 - run));
    digits = (digits * 10) + (digits >> 8);
    return static_cast<std::int32_t>((digits & 0xFF) * 100 + ((digits >> 16) & 0xFF));
  }
  std::int32_t e = 0;
  bool too_long = false;
  for (; is_digit(*p); ++p) {
    const int digit = *p - '0';
    if (too_long) continue;
    if (e > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
      too_long = true;
    } else {
      e = e * 10 + digit;
    }
  }
  if (too_long) return std::nullopt;
  return e;
}

// The double of m × 10^k by the wire's steps: m rounded to a double once,
// then scaled by the nearest double to a power of ten (in more than one
// division when k is below -308). Nothing when the result is infinite.
__attribute__((always_inline)) inline std::optional<double> scale_by_power_of_ten(std::uint64_t m, std::int64_t k) {
  double x = static_cast<double>(m);
  if (k >= -MAX_POWER && k <= MAX_POWER) [[likely]] {
    // Both computed, one kept: whether a number scales up or down is
    // anybody's guess, and a wrong guess costs more than the division.
    const double power = POWERS_OF_TEN[k < 0 ? -k : k];
    const double product = x * power, quotient = x / power;
    const std::uint64_t divide = 0 - std::uint64_t{k < 0 ? 1u : 0u};  // all ones to keep the quotient
    x = std::bit_cast<double>((std::bit_cast<std::uint64_t>(quotient) & divide) |
                              (std::bit_cast<std::uint64_t>(product) & ~divide));
    if (std::isinf(x)) return std::nullopt;
    return x;
  }
  if (k > 0) {
    if (m != 0) return std::nullopt;  // past 10^308, only zero stays finite
    return 0.0;
  }
  while (-k > MAX_POWER && x != 0) {
    x /= POWERS_OF_TEN[MAX_POWER];
    k += MAX_POWER;
  }
  if (-k <= MAX_POWER) x /= POWERS_OF_TEN[-k];
  return x;
}

namespace {

// Whether a number with a fraction and no exponent, `m` its digits' value
// (all of them fitting) and `fraction` of them after the full stop, the
// last `last`, is written in the line as it stands. Then the double is m
// divided by a power of ten both exactly held, which rounds correctly; any
// text of 15 significant digits or fewer is the shortest that reads back as
// the double it rounds to, so the line's digits are the text's. The rest is
// the line's layout: no trailing zero in the fraction but a lone one, and
// below 1 at most four zeros after the full stop.
bool is_canonical_fraction(std::uint64_t m, int fraction, bool leading_zero, unsigned char last) {
  const bool short_enough = m < POWERS_OF_TEN_U64[15];
  const bool no_trailing_zero = last != '0' || fraction == 1;
  const bool few_leading_zeros = !leading_zero || fraction < 5 || m >= POWERS_OF_TEN_U64[fraction - 5];
  return short_enough & no_trailing_zero & few_leading_zeros;
}

}  // namespace

// Numbers keep the kind their form gives them; doubles are computed from a
// 64-bit digit accumulator and a power of ten, step by step, as the wire's
// readers expect, not rounded correctly from the whole digit string.
// Digits are read a word at a time; past 19 of them each must be checked,
// which only long numbers need.
inline bool Parser::parse_number(bool member) {
  const unsigned char* p = p_;
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  const bool leading_zero = *p == '0';

  std::uint64_t m = 0;
  std::int64_t k = 0;  // decimal exponent of m
  // Most doubles have one digit before the full stop, which is then all
  // there is to read of the integer part.
  int taken;  // digits in m
  if (p[1] == '.' && is_digit(p[0])) {
    m = static_cast<unsigned>(p[0] - '0');
    ++p;
    taken = 1;
  } else {
    taken = take_digits(p, m, 0);
  }
  if (taken == 0 || (leading_zero && taken > 1)) return false;
  if (is_digit(*p)) [[unlikely]] {
    // From the first digit that does not fit on, they only count.
    for (; is_digit(*p) && fits_one_more_digit(m, static_cast<unsigned>(*p - '0')); ++p) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
    }
    k = static_cast<std::int64_t>(skip_digits(p));
  }
  const bool integer_overflowed = k != 0;

  bool is_double = false;
  bool canonical = !integer_overflowed;  // as the line would write it; see below
  if (*p == '.') {
    ++p;
    if (!is_digit(*p)) return false;
    is_double = true;
    const int fraction = take_digits(p, m, taken);
    k -= fraction;
    canonical &= is_canonical_fraction(m, fraction, leading_zero, p[-1]);
    if (is_digit(*p)) [[unlikely]] {
      canonical = false;
      // As in the integer part, but digits past the limit are dropped.
      // Leading zeros keep m small, so here many more may fit.
      for (; is_digit(*p) && fits_one_more_digit(m, static_cast<unsigned>(*p - '0')); ++p) {
        m = m * 10 + static_cast<unsigned>(*p - '0');
        --k;
      }
      skip_digits(p);
    }
  }

  bool forced_zero = false;
  if ((*p | 0x20) == 'e') {
    ++p;
    is_double = true;
    canonical = false;
    const bool negative_exponent = *p == '-';
    p += (*p == '+' || *p == '-') ? 1 : 0;
    if (!is_digit(*p)) return false;
    const std::optional<std::int32_t> e = take_exponent(p);
    if (!e) {
      if (m != 0 && !negative_exponent) return false;
      forced_zero = true;
    } else {
      k += negative_exponent ? -std::int64_t{*e} : std::int64_t{*e};
      k = std::clamp<std::int64_t>(k, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    }
  }
  p_ = p;

  if (!is_double && !integer_overflowed) {
    if (!negative) {
      push_scalar(Node::uint(m), true, member);
      return true;
    }
    if (m != 0 && m <= NEGINT_MAX_MAGNITUDE) {
      push_scalar(Node::negint(static_cast<std::int64_t>(0 - m)), true, member);
      return true;
    }
  }

  double x = 0;
  if (!forced_zero) {
    const std::optional<double> scaled = scale_by_power_of_ten(m, k);
    if (!scaled) return false;
    x = *scaled;
  }
  // The sign goes on as a bit: which numbers are negative is anybody's guess.
  push_scalar(Node::dbl(std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) | (std::uint64_t{negative} << 63))),
              canonical & is_double, member);
  return true;
}

bool string_reader_runs(StringReader reader) {
#if defined(QUORVANE_WIDE_VECTORS)
  return reader == StringReader::narrow || cpu_has_avx2();
#else
  return reader == StringReader::narrow;
#endif
}

bool member_ranking_runs(MemberRanking ranking) {
#if defined(QUORVANE_WIDE_VECTORS)
  return ranking == MemberRanking::steps || cpu_has_avx2();
#else
  return ranking == MemberRanking::steps;
#endif
}

std::optional<Document> parse_json(ByteBuffer text) {
  // A large text's strings take a third of the instructions 32 bytes at a
  // time, and its objects are ranked with wide registers; a small one's
  // few gain less than waking those registers costs, and its run touches
  // a page less without the wide code.
  const bool wide = text.size() >= WIDE_VECTOR_TEXT_BYTES && string_reader_runs(StringReader::wide) &&
                    member_ranking_runs(MemberRanking::avx2);
  return Parser(std::move(text), wide ? StringReader::wide : StringReader::narrow,
                wide ? MemberRanking::avx2 : MemberRanking::steps)
      .parse();
}

namespace {

ByteBuffer padded_copy(std::string_view text) {
  ByteBuffer copy(text.size() + PARSE_PADDING_BYTES);
  copy.append(text);
  return copy;
}

}  // namespace

std::optional<Document> parse_json(std::string_view text) { return parse_json(padded_copy(text)); }

std::optional<Document> parse_json_by(StringReader reader, std::string_view text) {
  return Parser(padded_copy(text), reader, MemberRanking::steps).parse();
}

std::optional<Document> parse_json_ranked_by(MemberRanking ranking, std::string_view text) {
  return Parser(padded_copy(text), StringReader::narrow, ranking).parse();
}

}  // namespace quorvane
