#pragma once

// The longest event line the shim can ever write, so that a collector can
// cap what it holds per connection without ever refusing a real event.

#include <cstddef>

#include "event_record.h"
#include "json_escape.h"  // MAX_ESCAPE_BYTES
#include "stdin_payload.h"

namespace quorvane {
namespace line_size {

/// Longest argument a program can be given: Linux's MAX_ARG_STRLEN, 32
/// pages of 4 KiB including the terminating NUL. The event name and the
/// --source label are arguments and are not capped by the shim itself.
/// (With larger pages the kernel allows longer arguments; see the README.)
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 32 * 4096 - 1;

/// A member `"key":value` with a value of `value_bytes`.
constexpr std::size_t member_bytes(std::size_t key_bytes, std::size_t value_bytes) {
  return 2 + key_bytes + 1 + value_bytes;
}
/// A string value of `text_bytes` bytes of text, every byte escaped as long as it can be.
constexpr std::size_t escaped_string_bytes(std::size_t text_bytes) { return 2 + MAX_ESCAPE_BYTES * text_bytes; }

// A capped field keeps up to 3 bytes of a character that begins before the
// cap, but a text of 131,072 one-byte control characters still escapes to
// more than any text with a multi-byte character at its end (6 per byte
// against 4 bytes for a 4-byte character).
inline constexpr std::size_t CAPPED_FIELD_BYTES = escaped_string_bytes(MAX_ENV_FIELD_BYTES);  // 786,434
inline constexpr std::size_t LABEL_BYTES = escaped_string_bytes(MAX_ARGUMENT_BYTES);          // 786,428
inline constexpr std::size_t PID_DIGITS = 10;        // a non-negative 32-bit pid
inline constexpr std::size_t TIMESTAMP_DIGITS = 20;  // an unsigned 64-bit count, saturated

// Event mode: all seven members, with the label, the event name and the
// three capped fields full of control characters (invalid bytes in the
// arguments or the working directory become U+FFFD, 3 bytes, less than 6):
//   {"_pid":P,"_quorvane_source":L,"_shim_ts_ms":T,"cwd":C,"event":E,"tool":C,"tool_args":C}\n
inline constexpr std::size_t EVENT_MODE_LINE_BYTES =
    1 + member_bytes(4, PID_DIGITS) + 1 + member_bytes(16, LABEL_BYTES) + 1 + member_bytes(11, TIMESTAMP_DIGITS) +
    1 + member_bytes(3, CAPPED_FIELD_BYTES) + 1 + member_bytes(5, LABEL_BYTES) + 1 +
    member_bytes(4, CAPPED_FIELD_BYTES) + 1 + member_bytes(9, CAPPED_FIELD_BYTES) + 1 + 1;
static_assert(EVENT_MODE_LINE_BYTES == 3'932'270);

// Stdin mode: strings never grow (a payload's escapes are at least as long
// as what they are written back as, and raw control characters are not
// JSON), whitespace goes, and numbers grow most: the double 1e15 (4 bytes
// and its comma) is written 1000000000000000.0 (18 bytes and its comma),
// 3.8 times as long, more than any other token (1e9 becomes 1000000000.0,
// 3.25 with its comma; -1e15 3.33). The worst payload is therefore an object
// that earns both stamps, its one member with the empty key holding an array
// of those numbers, with the 4 bytes left by the 5-byte steps spent on one 1e9:
//   {"":[1e15,…,1e15,1e9]}  =  10 + 5 × 209,662 bytes  =  MAX_STDIN_BYTES
inline constexpr std::size_t WORST_ARRAY_DOUBLES = (MAX_STDIN_BYTES - 10) / 5;  // 209,662
static_assert(10 + 5 * WORST_ARRAY_DOUBLES == MAX_STDIN_BYTES);
//   {"":[1000000000000000.0,…,1000000000.0],"_quorvane_source":L,"_shim_ts_ms":T}\n
inline constexpr std::size_t STDIN_MODE_LINE_BYTES = 1 + member_bytes(0, 1 + 19 * WORST_ARRAY_DOUBLES + 12 + 1) +
                                                     1 + member_bytes(16, LABEL_BYTES) + 1 +
                                                     member_bytes(11, TIMESTAMP_DIGITS) + 1 + 1;
static_assert(STDIN_MODE_LINE_BYTES == 4'770'081);

}  // namespace line_size

/// The longest line, final line feed included, that the shim can write:
/// a collector must accept lines of this many bytes.
inline constexpr std::size_t MAX_EVENT_LINE_BYTES =
    line_size::STDIN_MODE_LINE_BYTES > line_size::EVENT_MODE_LINE_BYTES ? line_size::STDIN_MODE_LINE_BYTES
                                                                         : line_size::EVENT_MODE_LINE_BYTES;
static_assert(MAX_EVENT_LINE_BYTES == 4'770'081);

}  // namespace quorvane
