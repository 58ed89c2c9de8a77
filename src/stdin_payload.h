#pragma once

#include <unistd.h>

#include <cstddef>
#include <optional>

#include "byte_buffer.h"
#include "json_value.h"

namespace quorvane {

/// The most bytes ever taken from standard input: 256 less than 1 MiB.
inline constexpr std::size_t MAX_STDIN_BYTES = 1'048'320;

/// Reads `fd` until end of input or exactly `cap` bytes, never asking for a
/// byte more, repeating interrupted reads and waiting on a non-blocking
/// descriptor that has nothing yet. Nothing on any other read error.
/// The buffer has room for parse_json's padding behind the bytes.
std::optional<ByteBuffer> read_capped(int fd, std::size_t cap);

/// The stdin-mode intake: reads `fd` under MAX_STDIN_BYTES and parses the
/// bytes as one JSON text. Nothing when the input is unreadable, not UTF-8,
/// or not exactly one JSON text.
std::optional<Document> read_stdin_payload(int fd = STDIN_FILENO);

}  // namespace quorvane
