#pragma once

// Redaction of event lines before they are written: secrets in the decoded
// text of every string value become [REDACTED:RULE-ID] (with a key,
// [REDACTED:RULE-ID:FINGERPRINT]), chosen members become
// {"dropped_bytes":N}, and a changed line says which rules changed it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "rules.h"

struct hs_database;
struct hs_scratch;

namespace quorvane_listen {

/// The member a redacted line carries: the ids of the rules whose markers
/// it holds, sorted, each once.
inline constexpr std::string_view REDACTED_MEMBER = "_redacted";
/// Hex digits of HMAC-SHA-256(key, secret) in a marker: 48 bits, enough to
/// tell one leaked secret from another, too few to stand for it.
inline constexpr std::size_t FINGERPRINT_HEX_DIGITS = 12;
/// The most matches one line may hold; a line with more is dropped. It
/// bounds the memory and time a rule that matches everywhere (a team's
/// rule gone wrong, a line made to hit it) can take: each match costs its
/// marker, and the redacted line could not be written anyway.
inline constexpr std::size_t MATCHES_PER_LINE_MAX = 65536;
/// Bounds on a fingerprint key file's bytes (after its last line feed is
/// dropped): a shorter key is guessable, a longer file is not a key.
inline constexpr std::size_t KEY_MIN_BYTES = 16;
inline constexpr std::size_t KEY_MAX_BYTES = 4096;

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
  RedactionSettings() = default;
  RedactionSettings(RedactionSettings&&) = default;
  RedactionSettings& operator=(RedactionSettings&&) = default;

  RuleSet rules;
  std::string key;
  std::vector<std::string> drop_members;
};

/// The first pass's compiled form: one Hyperscan database of every rule's
/// regex in prefilter mode, its scan's working memory, and the rules it
/// could not take. Built apart from any redactor (the listener builds it
/// on a thread of its own while it reads) and handed over whole.
class Prefilter {
 public:
  Prefilter() = default;
  Prefilter(Prefilter&& other) noexcept;
  Prefilter& operator=(Prefilter&& other) noexcept;
  Prefilter(const Prefilter&) = delete;
  Prefilter& operator=(const Prefilter&) = delete;
  ~Prefilter();

  hs_database* database = nullptr;            // none when no rule compiles in it
  hs_scratch* scratch = nullptr;              // the scan's working memory
  std::vector<std::size_t> unfiltered_rules;  // rules the database leaves out
};

/// What compiling the first pass gave: the prefilter, or why there is none.
struct PrefilterBuild {
  std::optional<Prefilter> prefilter;
  std::string problem;  // when there is no prefilter
};

/// Compiles the rules' regexes `patterns` (a rule's index is its id) into
/// one prefilter; a regex Hyperscan does not take leaves its rule to RE2
/// alone. Touches nothing but its argument and what it builds, so it may
/// run on a thread of its own; never throws.
/// With `any_x86_64`, the database is tuned for no CPU in particular and
/// uses no instructions past the baseline Hyperscan needs, so that it can
/// be built once and run on every machine (the runtime picks its own
/// fastest code either way).
PrefilterBuild compile_prefilter(const std::vector<std::string>& patterns, bool any_x86_64 = false);

/// The prefilter's database in Hyperscan's serialised form (empty when it
/// has none), or nothing when Hyperscan cannot serialise it.
std::optional<std::string> serialize_prefilter(const Prefilter& prefilter);

/// A prefilter from serialize_prefilter's `bytes` and the rules it left
/// out: milliseconds, where compiling takes hundreds. Fails (problem set)
/// when this Hyperscan cannot take the bytes.
PrefilterBuild load_prefilter(std::string_view bytes, std::vector<std::size_t> unfiltered_rules);

/// Finds the secrets in two passes over each string: one Hyperscan scan
/// with every rule's regex in prefilter mode (a superset of its matches)
/// tells which rules can match at all, and only those run in RE2, which
/// finds the exact match and its secret group. Most strings hold no
/// secret, and the first pass over them is all they cost.
class Redactor {
 public:
  /// A redactor for `settings`, or nothing with `problem` set when the
  /// matching engine or the fingerprint's HMAC cannot be set up.
  static std::unique_ptr<Redactor> make(RedactionSettings settings, std::string& problem);
  /// The same, except that the first pass is not compiled: the redactor is
  /// ready() only once install() has given it its prefilter (at once when
  /// it has no rules). What can fail fast (the CPU, the HMAC) fails here.
  static std::unique_ptr<Redactor> make_without_prefilter(RedactionSettings settings, std::string& problem);

  /// The regexes the prefilter is compiled from, copied for the thread that compiles them.
  std::vector<std::string> prefilter_patterns() const;
  /// Takes the first pass compiled from prefilter_patterns(); ready() from now on.
  void install(Prefilter prefilter);
  /// Whether apply() can redact: until then it drops every line it is given.
  bool ready() const { return ready_; }

  ~Redactor();
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  /// Redacts `record`, the checked document of a line; changes it when the
  /// line changes. Never throws: a line that cannot be redacted (memory,
  /// a failed scan) comes back dropped. Not for two threads at once: the
  /// scan's scratch space is the redactor's.
  Redaction apply(quorvane::Document& record);

  /// Rules that the first pass cannot take (a regex Hyperscan does not
  /// compile): they run in RE2 on every string holding their keywords.
  std::size_t unfiltered_rule_count() const { return prefilter_.unfiltered_rules.size(); }

  std::size_t rule_count() const { return settings_.rules.rules.size(); }
  const std::vector<std::string>& sources() const { return settings_.rules.sources; }
  bool fingerprints() const { return !settings_.key.empty(); }
  const std::vector<std::string>& drop_members() const { return settings_.drop_members; }

 private:
  struct Span {
    std::size_t begin, end;
    std::size_t rule;
  };

  /// A string value of the line, its decoded text at [begin, end) of text_.
  struct Piece {
    const quorvane::Node* node;
    std::size_t begin, end;
  };
  /// A rule the first pass found may match in a piece.
  struct Candidate {
    std::size_t piece, rule;
    bool operator<(const Candidate& o) const { return piece != o.piece ? piece < o.piece : rule < o.rule; }
    bool operator==(const Candidate& o) const = default;
  };

  explicit Redactor(RedactionSettings settings) : settings_(std::move(settings)) {}
  /// Appends the decoded text of every string value under `node` to text_.
  void collect(const quorvane::Document& record, const quorvane::Node& node);
  /// The rules that may match in each piece, sorted; false when the scan failed.
  bool find_candidates();
  static int on_prefilter_match(unsigned id, unsigned long long from, unsigned long long to, unsigned flags, void* self);
  /// The secrets `rule` finds in `text`, appended to `spans`; false once
  /// the line's matches pass MATCHES_PER_LINE_MAX (`found` counts them).
  bool match_rule(std::size_t rule, std::string_view text, std::vector<Span>& spans, std::size_t& found) const;
  bool kept(const Rule& rule, std::string_view secret, std::string_view match, std::string_view text) const;
  /// The text with its spans replaced by markers, or nothing when a
  /// fingerprint could not be made.
  std::optional<std::string> rewrite(std::string_view text, std::vector<Span>& spans, std::vector<bool>& used) const;
  std::optional<std::string> marker(const Rule& rule, std::string_view secret) const;

  RedactionSettings settings_;
  Prefilter prefilter_;  // the first pass
  bool ready_ = false;   // the first pass is installed, or there are no rules
  // What one line's redaction works with, kept from line to line for its room.
  std::string text_;                      // the decoded string values, each followed by a NUL
  std::vector<Piece> pieces_;
  std::vector<Candidate> candidates_;
  std::vector<std::size_t> last_piece_;   // per rule: the piece it was last found in, plus one
  std::size_t scan_piece_ = 0;            // the scan's place in pieces_: its matches end in order
};

/// The decoded text of a string value held in the line's form.
std::string decode_line_form(std::string_view escaped);
/// The same, appended to `out`.
void append_decoded(std::string& out, std::string_view escaped);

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
