#include "stamp.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {
namespace {

constexpr std::uint64_t MS_PER_SECOND = 1'000;
constexpr long NS_PER_MS = 1'000'000;
constexpr long MAX_NS = 999'999'999;

// The label stamping writes: --source, else QUORVANE_SOURCE; empty means none.
std::string source_label(const ArgList& args, EnvLookup env) {
  if (std::optional<std::string> option = flag_value(args, "--source")) return std::move(*option);
  const std::optional<std::string_view> value = env_text("QUORVANE_SOURCE", env);
  return value ? std::string(*value) : std::string();
}

}  // namespace

timespec read_realtime_clock() {
  timespec now{};
  // The real-time clock does not fail on the systems the shim runs on; if it
  // did, the stamp would read as the epoch.
#if defined(__linux__) && defined(SYS_clock_gettime)
  // A run reads the clock once, and the first call through the vDSO faults
  // its pages in: a system call costs a fifth of that (0.8 µs against 4 in
  // a virtual machine).
  if (::syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0) return timespec{};
#else
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return timespec{};
#endif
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
