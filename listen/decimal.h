#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane_listen {

/// The one reader of decimal numbers, for options and for what a service
/// manager hands over: digits only, no sign, no spaces, no leading zero
/// (a lone "0" is zero), at most 19 digits so that it cannot overflow.
inline std::optional<std::uint64_t> read_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace quorvane_listen
