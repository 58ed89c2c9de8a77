#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json_value.h"

namespace quorvane_listen {

/// What checking a line found.
enum class LineCheck { event, not_event, no_memory };

/// Whether `line` is an event line as the shim writes them: one JSON text
/// in UTF-8 that the shim's own strict parser accepts, then its one line
/// feed, with no other byte below 0x20. Anything else (NUL bytes, invalid
/// UTF-8, terminal escapes, raw tabs or carriage returns, two texts) would
/// reach a terminal or a file that readers parse line by line. no_memory
/// when the parse ran out of memory: the line is neither. With `document`,
/// an event line's parsed record is kept there for what comes next
/// (redaction), so that no line is parsed twice.
LineCheck check_event_line(std::string_view line, std::optional<quorvane::Document>* document = nullptr);

/// check_event_line(line) == LineCheck::event.
inline bool is_event_line(std::string_view line) { return check_event_line(line) == LineCheck::event; }

/// An event line's record, or nothing for any other line (tests, tools).
inline std::optional<quorvane::Document> checked_event_line(std::string_view line) {
  std::optional<quorvane::Document> document;
  check_event_line(line, &document);
  return document;
}

/// The most address space the parse of `line` may take. The parser's
/// copy of the text and its padding take about 3 bytes a byte; each value
/// of a container still open (its stack, the container's own run of
/// children, the node store) about 40 more (44 asked for), and every value but a
/// container's last is followed by a comma.
std::size_t check_address_space_bytes(std::string_view line);

/// Whether the memory that checking `line` takes can be had now; asked
/// for a line of a mapping's size or more only. A parse that still runs
/// out reports no_memory instead; asking first spares the loop a parse
/// that cannot end well.
bool memory_for_check(std::string_view line);

}  // namespace quorvane_listen
