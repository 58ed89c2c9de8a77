#pragma once

#include <cstddef>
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

}  // namespace quorvane
