#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

/// Whether `byte` continues a multi-byte UTF-8 character (10xxxxxx).
inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

/// Whether `bytes` is well-formed UTF-8 (RFC 3629: no overlong forms, no
/// encoded surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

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
