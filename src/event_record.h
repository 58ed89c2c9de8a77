#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_value.h"
#include "options.h"
#include "text.h"

namespace quorvane {

/// Longest text taken from the environment or working directory, in bytes;
/// a longer one is cut at the first character boundary at or after it.
inline constexpr std::size_t MAX_ENV_FIELD_BYTES = 131'072;

/// Cuts `text` (valid UTF-8) longer than MAX_ENV_FIELD_BYTES at the first
/// character boundary at or after that offset; shorter texts pass unchanged.
std::string cap_env_field(std::string text);

/// The event-mode record: `event`, `_pid` (parent process), `cwd`
/// (DEEPSEEK_WORKSPACE, else the working directory), `tool` and `tool_args`.
/// A source that gives nothing only leaves its member out.
Document build_event_record(std::string_view event_name, EnvLookup env = process_env);

/// Reads the real-time clock.
using Clock = timespec (*)();
timespec read_realtime_clock();

/// Whole milliseconds since the epoch: 0 before it, saturating at the
/// largest unsigned 64-bit value.
std::uint64_t timestamp_ms(const timespec& now);

/// Stamps an object record in place: removes `_quorvane_source`, sets
/// `_shim_ts_ms`, and sets `_quorvane_source` to a non-empty label from
/// --source or QUORVANE_SOURCE. Any other record is left alone without
/// consulting the arguments, the environment or the clock.
void stamp_record(Document& record, const ArgList& args, EnvLookup env = process_env,
                  Clock clock = read_realtime_clock);

}  // namespace quorvane
