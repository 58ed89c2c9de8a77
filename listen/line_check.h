#pragma once

#include <string_view>

namespace quorvane_listen {

/// Whether `line` is an event line as the shim writes them: one JSON text
/// in UTF-8 that the shim's own strict parser accepts, then its one line
/// feed, with no other byte below 0x20. Anything else (NUL bytes, invalid
/// UTF-8, terminal escapes, raw tabs or carriage returns, two texts) would
/// reach a terminal or a file that readers parse line by line.
bool is_event_line(std::string_view line);

}  // namespace quorvane_listen
