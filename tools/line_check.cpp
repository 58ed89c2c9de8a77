#include "line_check.h"

#include "json_parse.h"

namespace quorvane_listen {

bool is_event_line(std::string_view line) {
  if (line.empty() || line.back() != '\n') return false;
  line.remove_suffix(1);
  // The payload cap of standard input does not apply: the parser takes a
  // text of any length, and event lines are longer than the payloads.
  return quorvane::parse_json(line).has_value();
}

}  // namespace quorvane_listen
