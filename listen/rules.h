#pragma once

// Redaction rules: the TOML form that secret scanners' users keep
// ([[rules]] with id, regex, secretGroup, keywords, entropy, allowlists),
// read strictly (an unknown key is an error naming it and its line) and
// compiled with RE2, whose matching takes time linear in the text whatever
// a rule says: a rules file is outside input.

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_listen {

/// RE2's memory budget for one rule (its program and its DFA caches): past
/// it the match falls back to a slower linear engine rather than failing.
inline constexpr std::int64_t RULE_REGEX_MAX_MEM_BYTES = 4 << 20;

/// Which text an allowlist's regexes are matched against.
enum class RegexTarget { secret, match, line };

/// Matches that are not secrets: a match is kept when any of the checks
/// hits (or, with `all`, when each check it has hits).
struct Allowlist {
  std::vector<std::unique_ptr<re2::RE2>> regexes;
  std::vector<std::string> stopwords;  // lower case; a secret holding one is kept
  RegexTarget target = RegexTarget::secret;
  bool all = false;
};

struct Rule {
  std::string id;  // letters, digits, '.', '_', '-': it is written into lines
  std::unique_ptr<re2::RE2> regex;
  int secret_group = 0;            // 0: the whole match
  std::vector<std::string> keywords;  // lower case; none: the rule runs on every text
  double entropy = 0;              // bits per character a secret must reach
  std::vector<Allowlist> allowlists;
  std::string source;              // "FILE:LINE" of its [[rules]] entry
};

/// Every rule loaded, in order, and the allowlists that apply to all of them.
struct RuleSet {
  std::vector<Rule> rules;
  std::vector<Allowlist> allowlists;
  std::vector<std::string> sources;  // what was loaded, for --check
};

/// The default rules, as contrib/redact/default-rules.toml has them.
std::string_view default_rules_text();

/// Adds the rules of the TOML `text`, read from `source` (a file name, for
/// messages), to `set`: a rule whose id is loaded already replaces the
/// earlier one. Nothing, or a message naming the source, the line and the
/// rule or key at fault; `set` is then not to be used.
std::optional<std::string> add_rules(RuleSet& set, std::string_view text, const std::string& source);

/// Reads the rules file at `path` into `text`; nothing, or a message.
std::optional<std::string> read_rules_file(const std::string& path, std::string& text);

}  // namespace quorvane_listen
