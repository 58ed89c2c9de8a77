#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json_value.h"

namespace quorvane_listen {

/// Whether `line` is an event line as the shim writes them: one JSON text
/// in UTF-8 that the shim's own strict parser accepts, then its one line
/// feed, with no other byte below 0x20. Anything else (NUL bytes, invalid
/// UTF-8, terminal escapes, raw tabs or carriage returns, two texts) would
/// reach a terminal or a file that readers parse line by line.
bool is_event_line(std::string_view line);
/// The same check, keeping what it parsed: the line's document, or nothing.
std::optional<quorvane::Document> checked_event_line(std::string_view line);

/// Whether the memory that checking a line of `line_bytes` takes can be
/// had now. The shim's parser ends its process when memory runs out, as
/// the shim must; the listener asks first, and drops a line it cannot
/// check instead of ending. Lines shorter than a mapping are not asked for.
bool memory_for_check(std::size_t line_bytes);

}  // namespace quorvane_listen
