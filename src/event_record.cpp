#include "event_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace quorvane {
namespace {

constexpr std::uint64_t MS_PER_SECOND = 1'000;
constexpr long NS_PER_MS = 1'000'000;
constexpr long MAX_NS = 999'999'999;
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

// The label stamping writes: --source, else QUORVANE_SOURCE; empty means none.
std::string source_label(const ArgList& args, EnvLookup env) {
  if (std::optional<std::string> option = flag_value(args, "--source")) return std::move(*option);
  const std::optional<std::string_view> value = env_text("QUORVANE_SOURCE", env);
  return value ? std::string(*value) : std::string();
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

timespec read_realtime_clock() {
  timespec now{};
  // The real-time clock does not fail on the systems the shim runs on; if it
  // did, the stamp would read as the epoch.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return timespec{};
  return now;
}

std::uint64_t timestamp_ms(const timespec& now) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (now.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  // The clock keeps nanoseconds within one second; the clamp only keeps a
  // hand-made value from reaching outside it.
  const long nanoseconds = now.tv_nsec < 0 ? 0 : (now.tv_nsec > MAX_NS ? MAX_NS : now.tv_nsec);
  const auto sub_ms = static_cast<std::uint64_t>(nanoseconds / NS_PER_MS);
  if (seconds > max / MS_PER_SECOND) return max;
  const std::uint64_t whole_ms = seconds * MS_PER_SECOND;
  if (whole_ms > max - sub_ms) return max;
  return whole_ms + sub_ms;
}

void stamp_record(Document& record, const ArgList& args, EnvLookup env, Clock clock) {
  if (!record.is_object()) return;
  const std::string label = source_label(args, env);
  const std::uint64_t stamp = timestamp_ms(clock());
  // Whatever label the payload carried never reaches the collector.
  record.remove("_quorvane_source");
  record.set_uint("_shim_ts_ms", stamp);
  if (!label.empty()) record.set_string("_quorvane_source", label);
}

}  // namespace quorvane
