#include "line_check.h"

#include <cstring>

#include "json_parse.h"

namespace quorvane_listen {

bool is_event_line(std::string_view line) {
  if (line.empty() || line.back() != '\n') return false;
  line.remove_suffix(1);
  // Tab and carriage return are JSON white space, but the shim never writes
  // a byte below 0x20 besides the final line feed, and a raw carriage
  // return lets a client overwrite what a terminal shows of earlier lines.
  if (std::memchr(line.data(), '\t', line.size()) != nullptr || std::memchr(line.data(), '\r', line.size()) != nullptr) {
    return false;
  }
  // The payload cap of standard input does not apply: the parser takes a
  // text of any length, and event lines are longer than the payloads.
  return quorvane::parse_json(line).has_value();
}

}  // namespace quorvane_listen
