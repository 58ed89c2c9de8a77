/*
 * Turns the TOML text of redaction rules into compiled Rule and Allowlist entries of a RuleSet,
 * and loads such text from disk. Text from read_rules_file or default_rules_text goes to
 * add_rules, which parses it and walks the top-level keys, passing each rule to read_rule and
 * allowlists to read_allowlists. Failure travels as a returned message: an empty optional means
 * success, and the first problem ends the whole load. Calls to add_rules build on one another, so
 * their order matters: a later text overrides rules of the same id.
 */
#include "rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Both macros must stand before the include to take effect. With exceptions off, toml::parse
// returns a result that is tested for failure, which add_rules relies on.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "messages.h"

namespace quorvane_listen {
namespace {

// The text of contrib/redact/default-rules.toml, generated at build time.
constexpr std::string_view DEFAULT_RULES =
#include "default_rules.inc"
    ;

// A rules file larger than this is not one anybody keeps by hand.
constexpr std::size_t RULES_FILE_MAX_BYTES = 16 << 20;

std::string at(const std::string& source, const toml::source_region& where) {
  return source + ":" + std::to_string(where.begin.line);
}

// Folds ASCII letters only, whatever the locale: "AbC" becomes "abc", while bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

/// Reads one table's keys against the ones it may hold; each handler
/// returns a message when the value is not usable.
class TableReader {
 public:
  // Keeps a reference to `source`, so that string must outlive the reader; `what` is owned, as
  // callers build it from temporaries.
  TableReader(const std::string& source, std::string what) : source_(source), what_(std::move(what)) {}

  std::string unknown(const toml::key& key) const {
    return at(source_, key.source()) + ": unknown key '" + escaped(key.str()) + "' in " + what_;
  }
  // `wanted` completes the sentence "... must be ...", so callers pass a noun phrase.
  std::string wrong(const toml::key& key, std::string_view wanted) const {
    return at(source_, key.source()) + ": '" + escaped(key.str()) + "' in " + what_ + " must be " + std::string(wanted);
  }
  const std::string& source() const { return source_; }
  const std::string& what() const { return what_; }

 private:
  const std::string& source_;
  std::string what_;
};

// Appends to `out` without clearing it. An empty array is accepted; on a problem `out` keeps the
// elements read before the bad one.
std::optional<std::string> read_strings(const TableReader& reader, const toml::key& key, const toml::node& node,
                                        std::vector<std::string>& out) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return reader.wrong(key, "an array of strings");
  for (const toml::node& element : *array) {
    const toml::value<std::string>* text = element.as_string();
    if (text == nullptr) return reader.wrong(key, "an array of strings");
    out.push_back(text->get());
  }
  return std::nullopt;
}

// Never returns null: a bad pattern yields an object whose ok() is false, so each caller has to
// test that before keeping the result. RE2's own logging is off because callers put error() in
// their message.
std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(RULE_REGEX_MAX_MEM_BYTES);
  return std::make_unique<re2::RE2>(pattern, options);
}

// Expects a freshly made `list`, since keys missing from the table leave its defaults (target
// `secret`, any check suffices) in place.
std::optional<std::string> read_allowlist(const TableReader& reader, const toml::table& table, Allowlist& list) {
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    if (name == "description") {
      if (!node.is_string()) return reader.wrong(key, "a string");
    } else if (name == "regexes") {
      std::vector<std::string> patterns;
      if (auto problem = read_strings(reader, key, node, patterns)) return problem;
      for (const std::string& pattern : patterns) {
        list.regexes.push_back(compile(pattern));
        if (!list.regexes.back()->ok()) {
          return at(reader.source(), node.source()) + ": a regex of " + reader.what() + " does not compile: " +
                 escaped(list.regexes.back()->error());
        }
      }
    } else if (name == "stopwords") {
      if (auto problem = read_strings(reader, key, node, list.stopwords)) return problem;
      for (std::string& word : list.stopwords) word = lower(word);
    } else if (name == "regexTarget") {
      // A value that is no string comes back empty and equals none of the names, so it ends in the
      // same message as a misspelt one. The comparison is case-sensitive.
      const std::optional<std::string> value = node.value<std::string>();
      if (value == "secret") list.target = RegexTarget::secret;
      else if (value == "match") list.target = RegexTarget::match;
      else if (value == "line") list.target = RegexTarget::line;
      else return reader.wrong(key, "\"secret\", \"match\" or \"line\"");
    } else if (name == "condition") {
      const std::optional<std::string> value = node.value<std::string>();
      if (value == "OR") list.all = false;
      else if (value == "AND") list.all = true;
      else return reader.wrong(key, "\"OR\" or \"AND\"");
    } else {
      return reader.unknown(key);
    }
  }
  // Checked after the loop because either key alone is enough. Empty arrays count as nothing:
  // `regexes = []` by itself is refused.
  if (list.regexes.empty() && list.stopwords.empty()) {
    return at(reader.source(), table.source()) + ": " + reader.what() + " has neither regexes nor stopwords";
  }
  return std::nullopt;
}

/// The allowlists under `key`: an array of tables, or one table (the older form).
std::optional<std::string> read_allowlists(const TableReader& reader, const toml::key& key, const toml::node& node,
                                           std::vector<Allowlist>& out) {
  // Nests the description, so a message reads "an allowlist of rule 'x'".
  const TableReader inner(reader.source(), "an allowlist of " + reader.what());
  if (const toml::table* table = node.as_table()) {
    out.emplace_back();
    return read_allowlist(inner, *table, out.back());
  }
  const toml::array* array = node.as_array();
  if (array == nullptr) return reader.wrong(key, "a table or an array of tables");
  for (const toml::node& element : *array) {
    const toml::table* table = element.as_table();
    if (table == nullptr) return reader.wrong(key, "a table or an array of tables");
    out.emplace_back();
    if (auto problem = read_allowlist(inner, *table, out.back())) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> read_rule(const std::string& source, const toml::table& table, Rule& rule) {
  rule.source = at(source, table.source());
  // The id first: every later message names it.
  const toml::node* id = table.get("id");
  // Looked up directly rather than met in the loop, because the reader built below needs the id in
  // its description.
  if (id == nullptr || !id->is_string() || id->value_or(std::string()).empty()) {
    return rule.source + ": a rule without an id (a string)";
  }
  rule.id = id->value_or(std::string());
  // Once this holds, the id can go into later messages without escaping.
  if (!std::all_of(rule.id.begin(), rule.id.end(), is_id_character)) {
    return rule.source + ": rule id '" + escaped(rule.id) + "' may hold only letters, digits, '.', '_' and '-'";
  }
  const TableReader reader(source, "rule '" + rule.id + "'");
  // Held until the loop ends: the upper bound depends on the regex's group count, and the regex
  // may not have been read yet. `group_key` is set along with it, for the message.
  std::optional<std::int64_t> secret_group;
  const toml::key* group_key = nullptr;
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    // Already read above; the empty branch keeps it from being reported as unknown.
    if (name == "id") {
    } else if (name == "description") {
      if (!node.is_string()) return reader.wrong(key, "a string");
    } else if (name == "regex") {
      if (!node.is_string()) return reader.wrong(key, "a string");
      rule.regex = compile(node.value_or(std::string()));
      if (!rule.regex->ok()) {
        return at(source, node.source()) + ": the regex of rule '" + rule.id + "' does not compile: " +
               escaped(rule.regex->error());
      }
    } else if (name == "secretGroup") {
      secret_group = node.value<std::int64_t>();
      // The is_integer test comes first so that the dereference is reached only when a value
      // exists.
      if (!node.is_integer() || *secret_group < 0) return reader.wrong(key, "a whole number, 0 or more");
      group_key = &key;
    } else if (name == "keywords") {
      if (auto problem = read_strings(reader, key, node, rule.keywords)) return problem;
      for (std::string& word : rule.keywords) {
        // An empty keyword occurs in every text, so it would filter nothing.
        if (word.empty()) return reader.wrong(key, "an array of strings that are not empty");
        word = lower(word);
      }
    } else if (name == "entropy") {
      const std::optional<double> value = node.value<double>();
      // Written as a negated range so that TOML's `nan`, for which both comparisons are false, is
      // refused too. Whole numbers such as 3 are accepted.
      if (!value || !(*value >= 0 && *value <= 8)) return reader.wrong(key, "a number from 0 to 8");
      rule.entropy = *value;
    } else if (name == "allowlists" || name == "allowlist") {
      if (auto problem = read_allowlists(reader, key, node, rule.allowlists)) return problem;
    } else if (name == "tags") {
      // Checked for type, then dropped: a Rule has no place for tags.
      std::vector<std::string> tags;
      if (auto problem = read_strings(reader, key, node, tags)) return problem;
    } else {
      return reader.unknown(key);
    }
  }
  if (!rule.regex) return rule.source + ": rule '" + rule.id + "' has no regex";
  const int groups = rule.regex->NumberOfCapturingGroups();
  if (secret_group) {
    // Compared in 64 bits before the cast below, which therefore cannot overflow. With two groups,
    // 0 to 2 pass and 3 is refused.
    if (*secret_group > groups) {
      return reader.wrong(*group_key, "at most the regex's " + std::to_string(groups) + " capture groups");
    }
    rule.secret_group = static_cast<int>(*secret_group);
  } else {
    // A single group is taken to be the secret: `key=(\w+)` gives 1. With none, or with two or
    // more, the whole match is used, as it is for an explicit `secretGroup = 0`.
    rule.secret_group = groups == 1 ? 1 : 0;
  }
  return std::nullopt;
}

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program.
std::string_view default_rules_text() { return DEFAULT_RULES; }

// Changes `set` as it goes, so a problem in the third rule leaves the first two added. Global
// allowlists accumulate over calls; only rules are replaced.
std::optional<std::string> add_rules(RuleSet& set, std::string_view text, const std::string& source) {
  toml::parse_result parsed = toml::parse(text, source);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return at(source, error.source()) + ": not TOML: " + escaped(error.description());
  }
  const toml::table& root = parsed.table();
  const TableReader reader(source, "the rules file");
  for (const auto& [key, node] : root) {
    const std::string_view name = key.str();
    if (name == "title" || name == "description") {
      if (!node.is_string()) return reader.wrong(key, "a string");
    } else if (name == "allowlist" || name == "allowlists") {
      const TableReader global(source, "the rules file");
      if (auto problem = read_allowlists(global, key, node, set.allowlists)) return problem;
    } else if (name == "rules") {
      const toml::array* rules = node.as_array();
      if (rules == nullptr) return reader.wrong(key, "an array of tables ([[rules]])");
      for (const toml::node& element : *rules) {
        const toml::table* table = element.as_table();
        if (table == nullptr) return reader.wrong(key, "an array of tables ([[rules]])");
        Rule rule;
        if (auto problem = read_rule(source, *table, rule)) return problem;
        // The replacement takes the old rule's position and all of its content, with nothing
        // merged: loading a new `b` over `a, b, c` keeps that order, and the old `b`'s allowlists
        // are gone. The same happens to an id repeated within one text, where the last one wins.
        const auto same = std::find_if(set.rules.begin(), set.rules.end(), [&](const Rule& r) { return r.id == rule.id; });
        if (same != set.rules.end()) {
          *same = std::move(rule);
        } else {
          set.rules.push_back(std::move(rule));
        }
      }
    } else {
      return reader.unknown(key);
    }
  }
  // Reached only when the whole text was accepted, so `sources` lists no failed load.
  set.sources.push_back(source);
  return std::nullopt;
}

std::optional<std::string> read_rules_file(const std::string& path, std::string& text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type check below
  // then turns it away.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Problem{"unable to open the rules file " + escaped(path), errno}.text();
  struct stat st {};
  std::optional<std::string> problem;
  // Asks the open descriptor, not the path, so the checks concern the very file that is read.
  if (fstat(fd, &st) != 0) {
    problem = Problem{"unable to read the rules file " + escaped(path), errno}.text();
  } else if (!S_ISREG(st.st_mode)) {
    problem = "the rules file " + escaped(path) + " is not a regular file";
  } else if (static_cast<std::size_t>(st.st_size) > RULES_FILE_MAX_BYTES) {
    problem = "the rules file " + escaped(path) + " is larger than " + std::to_string(RULES_FILE_MAX_BYTES >> 20) + " MiB";
  } else {
    // The size is fixed here, after the limit check, so bytes appended to the file later are not
    // read. An empty file skips the loop and gives empty text.
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 before `done` reaches the size means the file shrank meanwhile. End of file
      // sets no errno, hence EIO.
      if (n <= 0) {
        problem = Problem{"unable to read the rules file " + escaped(path), n < 0 ? errno : EIO}.text();
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Every path after a successful open comes through here; messages are built earlier, since close
  // may change errno.
  close(fd);
  return problem;
}

}  // namespace quorvane_listen
