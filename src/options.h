#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

/// The process's arguments as UTF-8 texts, the program's name first.
using ArgList = std::vector<std::string>;

/// Builds the argument list: each element converted to UTF-8 (one U+FFFD per
/// maximal subpart of an ill-formed sequence); collection stops at the first
/// null entry before `argc` is reached.
ArgList collect_arguments(int argc, const char* const* argv);

/// The value of `option` ("--event" or "--source"): the first element that
/// is exactly the option takes the next element, one that begins with the
/// option and "=" takes the rest. The first match decides, even when it
/// yields nothing. Never an empty text.
std::optional<std::string> flag_value(const ArgList& args, std::string_view option);

}  // namespace quorvane
