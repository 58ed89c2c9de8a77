#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

/// Whether `byte` continues a multi-byte UTF-8 character (10xxxxxx).
inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

/// What utf8_step found at the start of a text.
struct Utf8Step {
  std::size_t length;  // bytes examined: a whole character, or a maximal subpart
  bool valid;
};

/// Where the second byte of a character may lie, by its lead byte; the
/// narrower ranges rule out overlong forms (E0, F0), encoded surrogates (ED)
/// and values above U+10FFFF (F4). Length 0: no lead byte (ASCII is handled
/// apart, continuations and C0, C1, F5 to FF never lead).
struct Utf8Lead {
  unsigned char length, second_min, second_max;
};
inline constexpr auto UTF8_LEADS = [] {
  std::array<Utf8Lead, 256> table{};
  for (int b = 0xC2; b <= 0xDF; ++b) table[static_cast<std::size_t>(b)] = {2, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) table[static_cast<std::size_t>(b)] = {3, 0x80, 0xBF};
  for (int b = 0xF0; b <= 0xF4; ++b) table[static_cast<std::size_t>(b)] = {4, 0x80, 0xBF};
  table[0xE0].second_min = 0xA0;
  table[0xED].second_max = 0x9F;
  table[0xF0].second_min = 0x90;
  table[0xF4].second_max = 0x8F;
  return table;
}();

/// The one definition of well-formed UTF-8 (RFC 3629) in this program.
/// Examines the sequence at `p` (`left` bytes, at least one). For an
/// ill-formed one, `length` is its maximal subpart: the longest prefix that
/// could still have begun a well-formed character, at least one byte.
inline Utf8Step utf8_step(const unsigned char* p, std::size_t left) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true};
  const Utf8Lead lead = UTF8_LEADS[b0];
  if (lead.length == 0 || left < 2 || p[1] < lead.second_min || p[1] > lead.second_max) return {1, false};
  if (lead.length == 2) return {2, true};
  if (left < 3 || !is_utf8_continuation(p[2])) return {2, false};
  if (lead.length == 3) return {3, true};
  if (left < 4 || !is_utf8_continuation(p[3])) return {3, false};
  return {4, true};
}

/// Whether `bytes` is well-formed UTF-8 (RFC 3629: no overlong forms, no
/// encoded surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The ways is_valid_utf8 can check a text, each to the same rule: by
/// steps, 16 bytes at a time (SSSE3) or 32 (AVX2). It takes the widest the
/// CPU runs; tests hold every one to the steps.
enum class Utf8Checker { steps, ssse3, avx2 };

/// Whether this build and CPU run `checker`.
bool utf8_checker_runs(Utf8Checker checker);

/// is_valid_utf8 by `checker`, which must run here (utf8_checker_runs).
bool is_valid_utf8_by(Utf8Checker checker, std::string_view bytes);

/// Converts arbitrary bytes to UTF-8: valid sequences pass through byte for
/// byte, and each maximal subpart of an ill-formed sequence becomes one
/// U+FFFD. Never fails.
std::string to_utf8_lossy(std::string_view bytes);

/// Whether the UTF-8 text holds at least one character without the Unicode
/// White_Space property. `text` must be valid UTF-8.
bool has_non_white_space(std::string_view text);

/// Reads a raw environment variable: its value, or nullptr when unset.
/// Tests substitute their own table for the process environment.
using EnvLookup = const char* (*)(const char* name);

/// The process's own environment.
const char* process_env(const char* name);

/// An environment variable as the shim counts it: its value when it is set
/// and valid UTF-8, otherwise nothing. Never trimmed.
std::optional<std::string_view> env_text(const char* name, EnvLookup lookup = process_env);

}  // namespace quorvane
