#include "text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu_features.h"

// Vector UTF-8 checking needs SSSE3's byte shuffle, which x86-64 does not
// promise: it is compiled for it and taken where the CPU has it.
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#include <tmmintrin.h>
#define QUORVANE_UTF8_VECTOR 1
#endif

namespace quorvane {
namespace {

// The first index from `i` on whose byte is not ASCII, or `size`. ASCII
// dominates real payloads, so it is skipped a block at a time.
std::size_t skip_ascii(const unsigned char* data, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
  }
#endif
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word &= 0x8080808080808080ULL;
    if (word != 0) {
      if constexpr (std::endian::native == std::endian::little) return i + static_cast<std::size_t>(__builtin_ctzll(word)) / 8;
      break;
    }
  }
  while (i < size && data[i] < 0x80) ++i;
  return i;
}

char32_t decode_valid(std::string_view s, std::size_t length) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (length == 1) return b0;
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Well-formed UTF-8 as utf8_step has it, one character at a time.
bool is_valid_utf8_stepwise(const unsigned char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    i = skip_ascii(data, i, size);
    if (i == size) break;
    // Non-ASCII text comes in runs: step through the whole run here.
    do {
      const Utf8Step step = utf8_step(data + i, size - i);
      if (!step.valid) return false;
      i += step.length;
    } while (i < size && data[i] >= 0x80);
  }
  return true;
}

#if defined(QUORVANE_UTF8_VECTOR)
// The same rule checked 16 bytes at a time, branch-free, after Keiser and
// Lemire ("Validating UTF-8 in less than one instruction per byte", 2021).
// Every byte is judged with the one before it by three table look-ups
// (that byte's high and low half, this byte's high half): each table marks
// the ways the pair can be wrong, and a pair is wrong where all three agree.
// A continuation after a continuation is wrong unless a lead two or three
// bytes back asks for it, which the last step settles.
namespace utf8_vector {

constexpr std::uint8_t TOO_SHORT = 1 << 0;  // a lead, then no continuation
constexpr std::uint8_t TOO_LONG = 1 << 1;   // ASCII, then a continuation
constexpr std::uint8_t OVERLONG_3 = 1 << 2;  // E0, then 80 to 9F
constexpr std::uint8_t TOO_LARGE = 1 << 3;   // F4, then 90 to BF; or F5 and up
constexpr std::uint8_t SURROGATE = 1 << 4;   // ED, then A0 to BF
constexpr std::uint8_t OVERLONG_2 = 1 << 5;  // C0 or C1
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;  // F5 and up, then 80 to 8F
constexpr std::uint8_t OVERLONG_4 = 1 << 6;      // F0, then 80 to 8F
constexpr std::uint8_t TWO_CONTS = 1 << 7;   // a continuation, then another
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;  // whatever the low half

// Each table, by a byte's half, marks the errors a pair can have.
constexpr std::uint8_t FIRST_HIGH[16] = {
    TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
    TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,
    TOO_SHORT | OVERLONG_2,
    TOO_SHORT,
    TOO_SHORT | OVERLONG_3 | SURROGATE,
    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};
constexpr std::uint8_t FIRST_LOW[16] = {
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,
    CARRY | OVERLONG_2,
    CARRY,
    CARRY,
    CARRY | TOO_LARGE,
    CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,
    CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000};
constexpr std::uint8_t SECOND_HIGH[16] = {
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT};

__attribute__((target("ssse3"))) inline __m128i look_up(__m128i halves, const std::uint8_t (&table)[16]) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), halves);
}

__attribute__((target("ssse3"))) inline __m128i high_halves(__m128i bytes) {
  return _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
}

// What is wrong with each byte of `input`, given the 16 bytes before it.
__attribute__((target("ssse3"))) inline __m128i block_errors(__m128i input, __m128i previous) {
  const __m128i before_1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i pair_errors =
      _mm_and_si128(_mm_and_si128(look_up(high_halves(before_1), FIRST_HIGH),
                                  look_up(_mm_and_si128(before_1, _mm_set1_epi8(0x0F)), FIRST_LOW)),
                    look_up(high_halves(input), SECOND_HIGH));
  // A lead of three or four bytes two back, or of four bytes three back,
  // wants this byte to be a continuation: that is what TWO_CONTS then means.
  const __m128i before_2 = _mm_alignr_epi8(input, previous, 14);
  const __m128i before_3 = _mm_alignr_epi8(input, previous, 13);
  const __m128i third = _mm_subs_epu8(before_2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(before_3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i wanted = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(wanted, pair_errors);
}

__attribute__((target("ssse3"))) bool is_valid(const unsigned char* data, std::size_t size) {
  __m128i previous = _mm_setzero_si128();
  __m128i errors = _mm_setzero_si128();
  std::size_t i = 0;
  // ASCII after ASCII is right as it stands. Texts are mostly ASCII or
  // mostly not, so which way 64 bytes go is well foreseen, where a guess
  // per block would not be.
  for (; i + 64 <= size; i += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(data + i);
    const __m128i a = _mm_loadu_si128(at), b = _mm_loadu_si128(at + 1), c = _mm_loadu_si128(at + 2),
                  d = _mm_loadu_si128(at + 3);
    const __m128i high = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(_mm_or_si128(c, d), previous));
    if (_mm_movemask_epi8(high) != 0) {
      errors = _mm_or_si128(errors, _mm_or_si128(_mm_or_si128(block_errors(a, previous), block_errors(b, a)),
                                                 _mm_or_si128(block_errors(c, b), block_errors(d, c))));
    }
    previous = d;
  }
  for (; i + 16 <= size; i += 16) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    errors = _mm_or_si128(errors, block_errors(input, previous));
    previous = input;
  }
  // The rest (at most 15 bytes), then at least one zero, which ends any
  // character still open: one cut short by the end of the text is found
  // too short, or lacking the continuation its lead asks for.
  unsigned char tail[16] = {};
  std::memcpy(tail, data + i, size - i);
  errors = _mm_or_si128(errors, block_errors(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)), previous));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xFFFF;
}

// The same check 32 bytes at a time, where the CPU has AVX2: the look-ups
// work in each 16-byte half alone, and the bytes before each byte are
// taken across the halves by a permute first.
__attribute__((target("avx2"))) inline __m256i look_up(__m256i halves, const std::uint8_t (&table)[16]) {
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table))),
                             halves);
}

__attribute__((target("avx2"))) inline __m256i high_halves(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// The bytes `N` places before each byte of `input`, `previous` the 32 before it.
template <int N>
__attribute__((target("avx2"))) inline __m256i bytes_before(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i block_errors(__m256i input, __m256i previous) {
  const __m256i before_1 = bytes_before<1>(input, previous);
  const __m256i pair_errors =
      _mm256_and_si256(_mm256_and_si256(look_up(high_halves(before_1), FIRST_HIGH),
                                        look_up(_mm256_and_si256(before_1, _mm256_set1_epi8(0x0F)), FIRST_LOW)),
                       look_up(high_halves(input), SECOND_HIGH));
  const __m256i third = _mm256_subs_epu8(bytes_before<2>(input, previous), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(bytes_before<3>(input, previous), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i wanted = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(wanted, pair_errors);
}

__attribute__((target("avx2"))) bool is_valid_avx2(const unsigned char* data, std::size_t size) {
  __m256i previous = _mm256_setzero_si256();
  __m256i errors = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    const auto* at = reinterpret_cast<const __m256i*>(data + i);
    const __m256i a = _mm256_loadu_si256(at), b = _mm256_loadu_si256(at + 1);
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), previous)) != 0) {
      errors = _mm256_or_si256(errors, _mm256_or_si256(block_errors(a, previous), block_errors(b, a)));
    }
    previous = b;
  }
  if (i + 32 <= size) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    errors = _mm256_or_si256(errors, block_errors(input, previous));
    previous = input;
    i += 32;
  }
  unsigned char tail[32] = {};
  std::memcpy(tail, data + i, size - i);
  errors = _mm256_or_si256(errors, block_errors(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail)), previous));
  return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace utf8_vector
#endif

}  // namespace

bool utf8_checker_runs(Utf8Checker checker) {
  switch (checker) {
    case Utf8Checker::steps: return true;
#if defined(QUORVANE_UTF8_VECTOR)
    case Utf8Checker::ssse3: return cpu_has_ssse3();
    case Utf8Checker::avx2: return cpu_has_avx2();
#else
    case Utf8Checker::ssse3:
    case Utf8Checker::avx2: return false;
#endif
  }
  return false;
}

bool is_valid_utf8_by(Utf8Checker checker, std::string_view bytes) {
  const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
  switch (checker) {
#if defined(QUORVANE_UTF8_VECTOR)
    case Utf8Checker::ssse3: return utf8_vector::is_valid(data, bytes.size());
    case Utf8Checker::avx2: return utf8_vector::is_valid_avx2(data, bytes.size());
#else
    case Utf8Checker::ssse3:
    case Utf8Checker::avx2:
#endif
    case Utf8Checker::steps: break;
  }
  return is_valid_utf8_stepwise(data, bytes.size());
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(QUORVANE_UTF8_VECTOR)
  // A large text's check takes half the instructions 32 bytes at a time.
  // A small one stays with 16: a core whose wide registers' upper halves
  // have been idle runs their first instructions slowly for some
  // microseconds, about what checking a small event takes in all.
  if (bytes.size() >= WIDE_VECTOR_TEXT_BYTES && cpu_has_avx2()) return utf8_vector::is_valid_avx2(data, bytes.size());
  if (cpu_has_ssse3()) return utf8_vector::is_valid(data, bytes.size());
#endif
  return is_valid_utf8_stepwise(data, bytes.size());
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(data + i, bytes.size() - i);
    if (step.valid) {
      out.append(bytes.data() + i, step.length);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

bool has_non_white_space(std::string_view text) {
  const auto* const data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = utf8_step(data + i, text.size() - i);
    if (!step.valid || !is_white_space(decode_valid(text.substr(i), step.length))) return true;
    i += step.length;
  }
  return false;
}

const char* process_env(const char* name) { return std::getenv(name); }

std::optional<std::string_view> env_text(const char* name, EnvLookup lookup) {
  const char* value = lookup(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace quorvane
