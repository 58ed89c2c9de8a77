#pragma once

// Deterministic hook payloads for the benchmarks: the same bytes on every
// machine and every run, so that figures from different days compare.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::bench {

/// The largest payload the shim takes whole from standard input.
inline constexpr std::size_t PAYLOAD_LIMIT_BYTES = 1'048'320;

/// About 1.5 KB: a typical tool-call event as an agent sends it.
std::string small_event();
/// About 64 KB: a tool result with a long multi-line file text and an
/// array of a few hundred small objects.
std::string medium_event();
/// Just under PAYLOAD_LIMIT_BYTES: long strings, mostly ASCII code and prose,
/// with escapes and raw non-ASCII text.
std::string strings_payload();
/// Just under PAYLOAD_LIMIT_BYTES: "metrics" arrays, mostly full-precision
/// doubles across the whole exponent range and integers of every width, a
/// space after each comma.
std::string numbers_payload();
/// Just under PAYLOAD_LIMIT_BYTES: many short keys in objects nested up to
/// depth 20, with small values.
std::string keys_payload();
/// Just under PAYLOAD_LIMIT_BYTES: records whose objects all nest to depth
/// 20 (the outermost object is depth 1), a few short keys with small values
/// at every level beside the key of the next.
std::string nested_payload();
/// As nested_payload, its records nested to `depth` (2 to 20) instead: in
/// about the same bytes, objects of the same shape, so that what one more
/// level costs per object is what differs. The shallower, the more records
/// (and so the larger the outermost object) and the fewer objects in all.
std::string nested_payload_of_depth(std::size_t depth);

/// A payload generator with the name it goes by in reports and file names.
struct NamedPayload {
  std::string_view name;
  std::string (*make)();
};

/// All of them, smallest first.
std::span<const NamedPayload> all_payloads();

}  // namespace quorvane::bench
