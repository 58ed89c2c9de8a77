#pragma once

// Redaction of event lines before they are written: secrets in the decoded
// text of every string value become [REDACTED:RULE-ID] (with a key,
// [REDACTED:RULE-ID:FINGERPRINT]), chosen members become
// {"dropped_bytes":N}, and a changed line says which rules changed it.

#include <re2/set.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "rules.h"

namespace quorvane_listen {

/// The member a redacted line carries: the ids of the rules whose markers
/// it holds, sorted, each once.
inline constexpr std::string_view REDACTED_MEMBER = "_redacted";
/// Hex digits of HMAC-SHA-256(key, secret) in a marker: 48 bits, enough to
/// tell one leaked secret from another, too few to stand for it.
inline constexpr std::size_t FINGERPRINT_HEX_DIGITS = 12;
/// Bounds on a fingerprint key file's bytes (after its last line feed is
/// dropped): a shorter key is guessable, a longer file is not a key.
inline constexpr std::size_t KEY_MIN_BYTES = 16;
inline constexpr std::size_t KEY_MAX_BYTES = 4096;
/// RE2's memory budget for the one pass that finds which rules' keywords a
/// text holds.
inline constexpr std::int64_t KEYWORD_SET_MAX_MEM_BYTES = 16 << 20;

/// What became of a line.
struct Redaction {
  enum class Outcome { unchanged, rewritten, dropped };
  Outcome outcome = Outcome::unchanged;
  std::string line;     // the line to write, when rewritten
  std::string problem;  // why it could not be redacted, when dropped
};

/// What redaction is asked to do: the rules (empty for none), the team's
/// fingerprint key (empty for none) and the top-level members to drop.
struct RedactionSettings {
  RuleSet rules;
  std::string key;
  std::vector<std::string> drop_members;
};

class Redactor {
 public:
  /// A redactor for `settings`, or nothing with `problem` set when its
  /// keyword pass or the fingerprint's HMAC cannot be set up.
  static std::unique_ptr<Redactor> make(RedactionSettings settings, std::string& problem);

  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  /// Redacts `record`, the checked document of a line; changes it when the
  /// line changes. Never throws: a line that cannot be redacted (memory,
  /// the keyword pass's budget) comes back dropped.
  Redaction apply(quorvane::Document& record) const;

  std::size_t rule_count() const { return settings_.rules.rules.size(); }
  const std::vector<std::string>& sources() const { return settings_.rules.sources; }
  bool fingerprints() const { return !settings_.key.empty(); }
  const std::vector<std::string>& drop_members() const { return settings_.drop_members; }

 private:
  struct Span {
    std::size_t begin, end;
    std::size_t rule;
  };

  explicit Redactor(RedactionSettings settings) : settings_(std::move(settings)) {}
  void redact_value(quorvane::Document& record, const quorvane::Node& node, std::vector<bool>& used) const;
  /// The secrets in `text`, by rule, in no order; false when the keyword pass failed.
  bool find_secrets(std::string_view text, std::vector<Span>& spans) const;
  bool kept(const Rule& rule, std::string_view secret, std::string_view match, std::string_view text) const;
  std::string rewrite(std::string_view text, std::vector<Span>& spans, std::vector<bool>& used) const;
  std::string marker(const Rule& rule, std::string_view secret) const;

  RedactionSettings settings_;
  std::unique_ptr<re2::RE2::Set> keyword_set_;       // every rule's keywords
  std::vector<std::vector<std::size_t>> keyword_rules_;  // the rules of each keyword of the set
  std::vector<std::size_t> unconditional_rules_;     // rules without keywords
};

/// The decoded text of a string value held in the line's form.
std::string decode_line_form(std::string_view escaped);

/// Shannon entropy of `text`'s bytes, in bits per byte.
double shannon_entropy(std::string_view text);

/// The first FINGERPRINT_HEX_DIGITS hex digits of HMAC-SHA-256(key,
/// secret), or nothing when the crypto library fails.
std::optional<std::string> fingerprint(std::string_view key, std::string_view secret);

/// Reads the fingerprint key at `path` into `key`: a regular file of this
/// user, not a symbolic link, that neither group nor others may read or
/// write. Nothing, or a message (never holding the key's bytes).
std::optional<std::string> read_key_file(const std::string& path, std::string& key);

/// The bytes `value` takes in the line: what --drop-member reports.
std::size_t line_bytes_of(const quorvane::Document& record, const quorvane::Node& value);

}  // namespace quorvane_listen
