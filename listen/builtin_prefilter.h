#pragma once

// The built-in rules' first pass, compiled when the listener is built
// (by quorvane-prefilter-gen, from the same rules file the listener holds)
// and kept in it serialised: with no team rules, the listener starts
// redacting in a fraction of a millisecond instead of compiling for
// hundreds.

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvane_listen {

/// The database's bytes, as serialize_prefilter gave them.
std::string_view builtin_prefilter_bytes();
/// The built-in rules the database leaves to RE2 alone.
std::vector<std::size_t> builtin_unfiltered_rules();
/// How many rules it was built from: a check that it is theirs.
std::size_t builtin_prefilter_rule_count();

}  // namespace quorvane_listen
