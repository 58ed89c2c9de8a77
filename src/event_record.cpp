#include "event_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quorvane {
namespace {

// A first guess only: a directory tree may nest far deeper than PATH_MAX.
constexpr std::size_t INITIAL_CWD_BUFFER_BYTES = 4'096;

// The working directory as UTF-8, or nothing when it cannot be determined
// (for instance because it has been removed).
std::optional<std::string> working_directory() {
  std::string buffer(INITIAL_CWD_BUFFER_BYTES, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.data()));
      return to_utf8_lossy(buffer);
    }
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// An environment variable that gives a non-empty text, capped.
std::optional<std::string> env_field(const char* name, EnvLookup env) {
  const std::optional<std::string_view> value = env_text(name, env);
  if (!value || value->empty()) return std::nullopt;
  return cap_env_field(std::string(*value));
}

}  // namespace

std::string cap_env_field(std::string text) {
  if (text.size() <= MAX_ENV_FIELD_BYTES) return text;
  // Keep the whole of a character that straddles the limit; a UTF-8 character
  // has at most three bytes after its first, which also bounds the result
  // should the text not be valid after all.
  std::size_t end = MAX_ENV_FIELD_BYTES;
  while (end < text.size() && end < MAX_ENV_FIELD_BYTES + 3 &&
         is_utf8_continuation(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  text.resize(end);
  return text;
}

Document build_event_record(std::string_view event_name, EnvLookup env) {
  std::optional<std::string> fallback_cwd = working_directory();
  const pid_t parent = ::getppid();

  Document record = Document::object();
  record.set_string("event", event_name);
  if (parent >= 0) record.set_uint("_pid", static_cast<std::uint64_t>(parent));

  if (std::optional<std::string> workspace = env_field("DEEPSEEK_WORKSPACE", env)) {
    record.set_string("cwd", *workspace);
  } else if (fallback_cwd && !fallback_cwd->empty()) {
    record.set_string("cwd", cap_env_field(std::move(*fallback_cwd)));
  }
  if (std::optional<std::string> tool = env_field("DEEPSEEK_TOOL_NAME", env)) record.set_string("tool", *tool);
  if (std::optional<std::string> tool_args = env_field("DEEPSEEK_TOOL_ARGS", env)) {
    // Kept as text even when it holds JSON: the collector sees what the host passed.
    record.set_string("tool_args", *tool_args);
  }
  return record;
}

}  // namespace quorvane
