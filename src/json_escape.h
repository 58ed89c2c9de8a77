#pragma once

// The line's form of a string's bytes: which bytes it escapes and how,
// written a block at a time. The encoder writes keys this way, and a
// record stores the string values it is given (not parsed) this way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_value.h"

namespace quorvane {

// For each byte: 0 when it is written as it is, otherwise the character that
// follows the reverse solidus in its escape ('u' selects \u00XX).
inline constexpr std::array<char, 256> ESCAPES = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  for (const ShortEscape escape : SHORT_ESCAPES) {
    if (escape.byte != '/') table[static_cast<unsigned char>(escape.byte)] = escape.letter;  // '/' goes as it is
  }
  return table;
}();

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Each byte's form in a string of the line, padded to eight bytes (the
// byte itself, or its escape), and that form's length: two tables, whose
// entries of a power-of-two size the CPU indexes in one step.
using FormBytes = std::array<char, 8>;
inline constexpr std::array<FormBytes, 256> STRING_FORM_BYTES = [] {
  std::array<FormBytes, 256> forms{};
  for (std::size_t c = 0; c < 256; ++c) {
    FormBytes& form = forms[c];
    const char escape = ESCAPES[c];
    if (escape == 0) {
      form[0] = static_cast<char>(c);
    } else if (escape != 'u') {
      form[0] = '\\';
      form[1] = escape;
    } else {
      const char hex[] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xF]};
      for (std::size_t i = 0; i < sizeof hex; ++i) form[i] = hex[i];
    }
  }
  return forms;
}();
inline constexpr std::array<std::uint8_t, 256> STRING_FORM_LENGTHS = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (std::size_t c = 0; c < 256; ++c) {
    const char escape = ESCAPES[c];
    lengths[c] = escape == 0 ? 1 : escape != 'u' ? 2 : 6;
  }
  return lengths;
}();

// Most output a string's byte can become ("\u001f"), and the slack that
// block copies may write past the end of what they keep.
inline constexpr std::size_t MAX_ESCAPE_BYTES = 6;
inline constexpr std::size_t BLOCK_SLACK_BYTES = 16;
// Bytes of a string looked at once for bytes that need an escape.
inline constexpr std::size_t STRING_BLOCK_BYTES = 16;

// Writes `count` bytes from `in` in their string forms, one after another
// and without a branch: in text with escapes, where the next one falls is
// anybody's guess, and a guess per escape costs more than a table look-up
// per byte. Writes up to seven bytes past the last form.
inline char* put_string_forms(char* out, const unsigned char* in, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out, STRING_FORM_BYTES[in[i]].data(), 8);
    out += STRING_FORM_LENGTHS[in[i]];
  }
  return out;
}

// put_string_forms for one whole block, unrolled: the loop's own count and
// test were a third of the work per byte in text with many escapes.
inline char* put_block_forms(char* out, const unsigned char* in) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < STRING_BLOCK_BYTES; ++i) {
    std::memcpy(out, STRING_FORM_BYTES[in[i]].data(), 8);
    out += STRING_FORM_LENGTHS[in[i]];
  }
  return out;
}

// Writes `text`'s bytes in their string forms, a block of STRING_BLOCK_BYTES
// at a time: a block that needs no escape is copied whole, any other is
// written byte by byte. `out` must have room for six bytes per byte and
// BLOCK_SLACK_BYTES; the text must be followed by Document::TEXT_SLACK_BYTES
// that can be read, as every text of a record is.
inline char* put_string_bytes(char* out, std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = in + text.size();
#if defined(__SSE2__)
  static_assert(Document::TEXT_SLACK_BYTES >= STRING_BLOCK_BYTES && BLOCK_SLACK_BYTES >= STRING_BLOCK_BYTES);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (in < end) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)), control);
    const auto left = static_cast<std::size_t>(end - in);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (left < STRING_BLOCK_BYTES) mask &= (1u << left) - 1;  // only what is inside the text
    const std::size_t taken = left < STRING_BLOCK_BYTES ? left : STRING_BLOCK_BYTES;
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
      out += taken;
    } else if (taken == STRING_BLOCK_BYTES) {
      out = put_block_forms(out, in);
    } else {
      out = put_string_forms(out, in, taken);
    }
    in += taken;
  }
  return out;
#else
  return put_string_forms(out, in, static_cast<std::size_t>(end - in));
#endif
}

/// put_string_bytes for a text that may end anywhere, with nothing
/// readable behind it: whole blocks, then the rest byte by byte.
inline char* put_string_bytes_unpadded(char* out, std::string_view text) {
  const std::size_t whole = text.size() - text.size() % STRING_BLOCK_BYTES;
  out = put_string_bytes(out, text.substr(0, whole));
  return put_string_forms(out, reinterpret_cast<const unsigned char*>(text.data()) + whole, text.size() - whole);
}

}  // namespace quorvane
