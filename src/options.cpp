/*
 * Copies the raw argument vector into owned UTF-8 strings once, then answers each option query
 * with a left-to-right scan of that list, so later lookups never touch argv.
 */
#include "options.h"

#include <cstddef>

#include "text.h"

namespace quorvane {

ArgList collect_arguments(int argc, const char* const* argv) {
  ArgList args;
  if (argc <= 0 || argv == nullptr) return args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.push_back(to_utf8_lossy(argv[i]));
  return args;
}

std::optional<std::string> flag_value(const ArgList& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view element = args[i];
    // The size test must come first: it keeps the index at option.size() in bounds. For "--event",
    // "--eventual=x" has 'u' at index 7, so it does not match.
    if (element.size() > option.size() && element.starts_with(option) && element[option.size()] == '=') {
      const std::string_view joined = element.substr(option.size() + 1);
      if (joined.empty()) return std::nullopt;
      return std::string(joined);
    }
    if (element == option) {
      // The next element is the value whatever it holds, even another option.
      if (i + 1 == args.size() || args[i + 1].empty()) return std::nullopt;
      return args[i + 1];
    }
  }
  return std::nullopt;
}

}  // namespace quorvane
