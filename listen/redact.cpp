/*
 * Turns the secrets in an event line's string values into markers and reports the line as
 * unchanged, rewritten or dropped. For each line, apply() swaps out the unwanted members, decodes
 * the remaining strings into one buffer, scans that buffer once with Hyperscan, runs RE2 on the
 * string and rule pairs the scan names, and splices markers over what RE2 confirms. A rule is
 * known throughout by its index in the settings, so the patterns, the database and the redactor
 * must keep one order. When there are rules, a prefilter has to be compiled or loaded and then
 * installed before apply() will do more than drop lines. The buffers and the scratch space belong
 * to the redactor and are refilled for each line.
 */
#include "redact.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "event_line_size.h"
#include "json_encode.h"
#include "json_escape.h"
#include "messages.h"

namespace quorvane_listen {
namespace {

constexpr std::string_view MARKER_START = "[REDACTED:";

// A character that is no hex digit counts as 0, so a caller cannot tell it from a real zero.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// A letter missing from the table stands for itself, so this has a result for each input.
char unescaped_byte(char letter) {
  for (const quorvane::ShortEscape escape : quorvane::SHORT_ESCAPES) {
    if (escape.letter == letter) return escape.byte;
  }
  return letter;
}

// Only the text is folded, and only its ASCII letters: the words must be in lower case already, or
// they are never found. An empty list gives false, so callers for whom no words means no condition
// must test for that first.
bool contains_lower(std::string_view text, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  std::string folded(text);
  for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return folded.find(w) != std::string::npos; });
}

// The list's target chooses what its regexes look at; its stopwords look at the secret whatever
// the target is. Without `all`, one hit of either kind is enough. With it, both kinds must hit,
// and a kind the list leaves empty counts as met, so a list of stopwords alone is decided by them.
bool keeps(const Allowlist& list, std::string_view secret, std::string_view match, std::string_view text) {
  const std::string_view target = list.target == RegexTarget::secret  ? secret
                                  : list.target == RegexTarget::match ? match
                                                                      : text;
  const auto regex_hit = [&] {
    return std::any_of(list.regexes.begin(), list.regexes.end(),
                       [&](const auto& regex) { return re2::RE2::PartialMatch(target, *regex); });
  };
  const auto stopword_hit = [&] { return contains_lower(secret, list.stopwords); };
  if (!list.all) return regex_hit() || stopword_hit();
  return (list.regexes.empty() || regex_hit()) && (list.stopwords.empty() || stopword_hit());
}

// Starts at one digit so that 0 counts as 1; 1234 is divided three times (123, 12, 1) and gives 4.
std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

std::size_t escaped_bytes(std::string_view decoded) {
  std::size_t bytes = 0;
  // Through unsigned char, since a byte above 0x7F could otherwise be a negative index into the
  // table.
  for (const char c : decoded) bytes += quorvane::STRING_FORM_LENGTHS[static_cast<unsigned char>(c)];
  return bytes;
}

}  // namespace

// Grows `out` to the most it can need, writes through raw pointers, then cuts it back to what was
// written. What `out` held before stays in front.
void append_decoded(std::string& out, std::string_view escaped) {
  // Decoded text is never longer; the blocks below may write up to a
  // block past its end.
  constexpr std::size_t BLOCK = 16;
  const std::size_t start = out.size();
  out.resize(start + escaped.size() + BLOCK);
  char* write = out.data() + start;
  const char* read = escaped.data();
  const char* const end = read + escaped.size();
  // Each turn copies the plain run up to the next backslash, then decodes one escape; the loop
  // ends when the input does.
  for (;;) {
#if defined(__SSE2__)
    // A block is copied whole before it is looked at, and the copy goes
    // on from its first backslash: in code and prose an escape comes every
    // few dozen bytes, where a call per run would cost more than the copy.
    const __m128i backslash = _mm_set1_epi8('\\');
    // Sixteen bytes must be left to read. The writing side has the room too, because `write` never
    // advances further than `read` and the buffer has a block to spare.
    while (static_cast<std::size_t>(end - read) >= BLOCK) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(read));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(write), block);
      // Bit i of the mask is set when byte i is a backslash. For a block starting `ab\n`, bit 2 is
      // the lowest one set, so the run is 2 bytes; what was stored beyond it is overwritten by the
      // next writes.
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, backslash)));
      if (mask == 0) {
        read += BLOCK;
        write += BLOCK;
        continue;
      }
      const auto run = static_cast<std::size_t>(__builtin_ctz(mask));
      read += run;
      write += run;
      break;
    }
#endif
    while (read < end && *read != '\\') *write++ = *read++;
    if (read == end) break;
    // A lone backslash at the very end has no letter to decode and is copied as it stands.
    if (end - read < 2) {
      *write++ = *read++;
      break;
    }
    const char letter = read[1];
    if (letter == 'u' && end - read >= 6) {
      // The line writes \u00XX only, for the bytes below 0x20.
      *write++ = static_cast<char>(hex_value(read[4]) * 16 + hex_value(read[5]));
      read += 6;
    } else {
      *write++ = unescaped_byte(letter);
      read += 2;
    }
  }
  // Drops the spare block and the bytes that the escapes saved.
  out.resize(static_cast<std::size_t>(write - out.data()));
}

std::string decode_line_form(std::string_view escaped) {
  std::string out;
  append_decoded(out, escaped);
  return out;
}

// Counts bytes, not characters: "aaaa" gives 0, "aabb" gives 1, and 8 is the ceiling, reached when
// all 256 values are equally frequent.
double shannon_entropy(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t counts[256] = {};
  for (const char c : text) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  const double n = static_cast<double>(text.size());
  for (const std::size_t count : counts) {
    // A byte that does not occur must be skipped: 0 * log2(0) is not a number and would spoil the
    // whole sum.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

// Each digest byte gives two digits, the high half first, so the 12 digits come from the first 6
// bytes. The length test makes sure the digest holds that many.
std::optional<std::string> fingerprint(std::string_view key, std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(secret.data()),
           secret.size(), digest, &length) == nullptr ||
      length * 2 < FINGERPRINT_HEX_DIGITS) {
    return std::nullopt;
  }
  std::string hex;
  for (std::size_t i = 0; i < FINGERPRINT_HEX_DIGITS / 2; ++i) {
    hex.push_back(quorvane::HEX_DIGITS[digest[i] >> 4]);
    hex.push_back(quorvane::HEX_DIGITS[digest[i] & 0xF]);
  }
  return hex;
}

std::optional<std::string> read_key_file(const std::string& path, std::string& key) {
  // O_NOFOLLOW: the file checked is the file read; O_NONBLOCK: a FIFO put
  // in its place cannot hold the start up.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Problem{"unable to open the redaction key " + escaped(path), errno}.text();
  struct stat st {};
  // Problems are kept here instead of returned at once, so that the branches below all reach the
  // one close(). The message is built before it, while errno is still that of the failed call.
  std::optional<std::string> problem;
  // Room for a key of KEY_MAX_BYTES with a CR LF after it: 4098 bytes read, 4096 left once the
  // line end is off.
  char bytes[KEY_MAX_BYTES + 2];
  std::size_t size = 0;
  if (fstat(fd, &st) != 0) {
    problem = Problem{"unable to read the redaction key " + escaped(path), errno}.text();
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    problem = "the redaction key " + escaped(path) + " must be a regular file of this user";
  } else if ((st.st_mode & 077) != 0) {
    // Mode 0640 ends up here, as 0640 & 077 is 040, while 0600 leaves 0. The mask 07777 keeps the
    // text to four octal digits, which fit with their NUL.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = "the redaction key " + escaped(path) + " is open to group or others (mode " + mode +
              "); make it 0600 (chmod 600)";
  } else {
    for (;;) {
      const ssize_t n = read(fd, bytes + size, sizeof bytes - size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = Problem{"unable to read the redaction key " + escaped(path), errno}.text();
      // The size grows inside the condition, after the test of `n`, so a failed read's -1 is never
      // added to it. The loop stops at the end of the file, on an error or with the buffer full.
      if (n <= 0 || (size += static_cast<std::size_t>(n)) == sizeof bytes) break;
    }
  }
  close(fd);
  if (problem) return problem;
  // One line feed at the end is the editor's or `echo`'s, not the key's.
  if (size > 0 && bytes[size - 1] == '\n') --size;
  // A key file saved with CR LF thus gives the same key as one saved with LF.
  if (size > 0 && bytes[size - 1] == '\r') --size;
  if (size < KEY_MIN_BYTES || size > KEY_MAX_BYTES) {
    return "the redaction key " + escaped(path) + " must hold " + std::to_string(KEY_MIN_BYTES) + " to " +
           std::to_string(KEY_MAX_BYTES) + " bytes";
  }
  // `key` is assigned only here, once every check has passed; on a problem it keeps what it held.
  key.assign(bytes, size);
  return std::nullopt;
}

// Works the length out from the tree without encoding it, calling itself for the children. For
// {"a":1} it adds 2 for the braces, 1 + 3 for the key and 1 for the number: 7.
std::size_t line_bytes_of(const quorvane::Document& record, const quorvane::Node& value) {
  using quorvane::Kind;
  switch (value.kind()) {
    case Kind::null:
      return 4;
    case Kind::boolean:
      return value.as_bool() ? 4 : 5;
    case Kind::uint:
      return decimal_digits(value.as_uint());
    case Kind::negint:
      // Negated as unsigned, because the lowest signed value has no positive counterpart. -42
      // becomes 42, two digits, plus one for the sign.
      return 1 + decimal_digits(0 - static_cast<std::uint64_t>(value.as_negint()));
    case Kind::dbl: {
      char digits[32];
      return static_cast<std::size_t>(quorvane::write_double(digits, value.as_double()) - digits);
    }
    case Kind::string:
      // The text is held in its escaped form already, so only the two quotes are added.
      return record.escaped_string(value).size() + 2;
    case Kind::array:
    case Kind::object:
      break;
  }
  const bool object = value.kind() == Kind::object;
  const std::span<const quorvane::Node> children = record.children(value);
  // The brackets, and one comma fewer than there are children; an empty container is tested apart
  // because 0 - 1 would wrap around.
  std::size_t bytes = 2 + (children.empty() ? 0 : children.size() - 1);
  for (const quorvane::Node& child : children) {
    // Keys come decoded, so their escapes are counted here; the 3 are two quotes and a colon.
    if (object) bytes += escaped_bytes(record.key(child)) + 3;
    bytes += line_bytes_of(record, child);
  }
  return bytes;
}

// ---- the redactor --------------------------------------------------------------

Prefilter::Prefilter(Prefilter&& other) noexcept
    : database(std::exchange(other.database, nullptr)),
      scratch(std::exchange(other.scratch, nullptr)),
      unfiltered_rules(std::move(other.unfiltered_rules)) {}

Prefilter& Prefilter::operator=(Prefilter&& other) noexcept {
  // Without this test, assigning a prefilter to itself would free the handles it goes on holding.
  if (this != &other) {
    hs_free_scratch(scratch);
    hs_free_database(database);
    database = std::exchange(other.database, nullptr);
    scratch = std::exchange(other.scratch, nullptr);
    unfiltered_rules = std::move(other.unfiltered_rules);
  }
  return *this;
}

// A moved-from prefilter holds null handles, which both Hyperscan calls accept and ignore.
Prefilter::~Prefilter() {
  hs_free_scratch(scratch);
  hs_free_database(database);
}

PrefilterBuild compile_prefilter(const std::vector<std::string>& patterns, bool any_x86_64) {
  PrefilterBuild build;
  try {
    Prefilter prefilter;
    // The original indexes of the rules still in play. They are passed as the ids, so a match
    // reports the right rule even after others have left: if regex 1 of 3 fails, the database is
    // built from 0 and 2 under those same numbers.
    std::vector<std::size_t> taken(patterns.size());
    for (std::size_t r = 0; r < patterns.size(); ++r) taken[r] = r;
    // Each failure names the regex at fault; it leaves, and the rest is
    // tried again: at most one round per rule.
    while (!taken.empty()) {
      std::vector<const char*> texts;
      std::vector<unsigned> flags, ids;
      for (const std::size_t r : taken) {
        texts.push_back(patterns[r].c_str());
        // UTF-8 like RE2, so that a repeat counts what RE2 counts; a
        // prefilter match is a superset of the regex's. Every match is
        // reported (not one per scan): the scan covers all the line's
        // strings, and each string a rule may match in must be found;
        // on_prefilter_match keeps one per string.
        flags.push_back(HS_FLAG_PREFILTER | HS_FLAG_ALLOWEMPTY | HS_FLAG_UTF8);
        ids.push_back(static_cast<unsigned>(r));
      }
      hs_compile_error_t* error = nullptr;
      hs_platform_info_t baseline{};
      baseline.tune = HS_TUNE_FAMILY_GENERIC;
      baseline.cpu_features = 0;
      if (hs_compile_multi(texts.data(), flags.data(), ids.data(), static_cast<unsigned>(taken.size()), HS_MODE_BLOCK,
                           any_x86_64 ? &baseline : nullptr, &prefilter.database, &error) == HS_SUCCESS) {
        break;
      }
      // The position in this round's list, not a rule's index; negative when the failure is not
      // one expression's doing. It is read before the error is freed.
      const int at = error != nullptr ? error->expression : -1;
      hs_free_compile_error(error);
      // With no single regex to blame, leaving one out would not help, so the whole build fails.
      if (at < 0 || static_cast<std::size_t>(at) >= taken.size()) {
        build.problem = "the matching engine (Hyperscan) cannot compile the rules";
        return build;
      }
      prefilter.unfiltered_rules.push_back(taken[static_cast<std::size_t>(at)]);
      taken.erase(taken.begin() + at);
    }
    // With no patterns, or when each of them was refused, there is no database to make scratch
    // space for. That still counts as a success: the rules are then all listed as unfiltered.
    if (prefilter.database != nullptr && hs_alloc_scratch(prefilter.database, &prefilter.scratch) != HS_SUCCESS) {
      build.problem = "the matching engine (Hyperscan) cannot allocate its scratch space";
      return build;
    }
    build.prefilter = std::move(prefilter);
  } catch (const std::bad_alloc&) {
    // Keeps to the result's promise of either a prefilter or a problem.
    build.prefilter.reset();
    build.problem = "out of memory compiling the rules for the matching engine (Hyperscan)";
  }
  return build;
}

std::optional<std::string> serialize_prefilter(const Prefilter& prefilter) {
  if (prefilter.database == nullptr) return std::string();
  char* bytes = nullptr;
  std::size_t size = 0;
  if (hs_serialize_database(prefilter.database, &bytes, &size) != HS_SUCCESS) return std::nullopt;
  std::string out;
  // The copy may run out of memory, and the buffer from Hyperscan must be freed on that path as
  // well.
  try {
    out.assign(bytes, size);
  } catch (const std::bad_alloc&) {
    std::free(bytes);
    return std::nullopt;
  }
  std::free(bytes);
  return out;
}

// Empty `bytes` are valid and mean that no rule is in a database. The ids inside the bytes and
// `unfiltered_rules` are both rule indexes, so the result fits only a redactor whose rules are
// those it was compiled from, in the same order.
PrefilterBuild load_prefilter(std::string_view bytes, std::vector<std::size_t> unfiltered_rules) {
  PrefilterBuild build;
  Prefilter prefilter;
  prefilter.unfiltered_rules = std::move(unfiltered_rules);
  if (!bytes.empty()) {
    if (hs_deserialize_database(bytes.data(), bytes.size(), &prefilter.database) != HS_SUCCESS) {
      build.problem = "the matching engine (Hyperscan) cannot take the built-in rules' database";
      return build;
    }
    // Scratch space is not part of the serialised form, so it is allocated anew for each load.
    if (hs_alloc_scratch(prefilter.database, &prefilter.scratch) != HS_SUCCESS) {
      build.problem = "the matching engine (Hyperscan) cannot allocate its scratch space";
      return build;
    }
  }
  build.prefilter = std::move(prefilter);
  return build;
}

Redactor::~Redactor() = default;

std::unique_ptr<Redactor> Redactor::make(RedactionSettings settings, std::string& problem) {
  std::unique_ptr<Redactor> redactor = make_without_prefilter(std::move(settings), problem);
  // Either the setup failed, with `problem` already set, or there are no rules and nothing needs
  // compiling.
  if (!redactor || redactor->ready()) return redactor;
  PrefilterBuild build = compile_prefilter(redactor->prefilter_patterns());
  if (!build.prefilter) {
    problem = build.problem;
    return nullptr;
  }
  redactor->install(std::move(*build.prefilter));
  return redactor;
}

std::unique_ptr<Redactor> Redactor::make_without_prefilter(RedactionSettings settings, std::string& problem) {
  std::unique_ptr<Redactor> redactor(new Redactor(std::move(settings)));
  // A trial fingerprint of an empty secret: a crypto library without this HMAC fails here, at the
  // start, and not at the first secret found.
  if (!redactor->settings_.key.empty() && !fingerprint(redactor->settings_.key, "")) {
    problem = "the crypto library cannot compute HMAC-SHA-256 for the fingerprints";
    return nullptr;
  }
  // Without rules apply() never scans, so the redactor is ready at once and the CPU is not tested.
  if (redactor->settings_.rules.rules.empty()) {
    redactor->ready_ = true;
  } else if (hs_valid_platform() != HS_SUCCESS) {
    problem = "the matching engine (Hyperscan) cannot run on this CPU: it needs SSSE3";
    return nullptr;
  }
  return redactor;
}

// A pattern's place in the result is its rule's index, which becomes its id in the database; the
// order must not change.
std::vector<std::string> Redactor::prefilter_patterns() const {
  std::vector<std::string> patterns;
  for (const Rule& rule : settings_.rules.rules) patterns.push_back(rule.regex->pattern());
  return patterns;
}

// `ready_` is a plain flag with no lock, so this belongs on the thread that calls apply(), even
// when the prefilter was compiled on another.
void Redactor::install(Prefilter prefilter) {
  prefilter_ = std::move(prefilter);
  ready_ = true;
}

Redaction Redactor::apply(quorvane::Document& record) {
  Redaction result;
  // Fail closed: without its first pass a line's secrets cannot be found.
  if (!ready_) return {Redaction::Outcome::dropped, {}, "the matching engine is not ready"};
  try {
    bool changed = false;
    if (record.is_object()) {
      // Done before the strings are collected: a dropped member's text is not scanned, and the
      // nodes that the pieces point to are taken from the tree as it stands afterwards.
      for (const std::string& name : settings_.drop_members) {
        const quorvane::Node* member = record.find(name);
        if (member == nullptr) continue;
        // The size is an argument, so it is measured before the member's value is replaced.
        record.set_uint_object(name, "dropped_bytes", line_bytes_of(record, *member));
        changed = true;
      }
    }
    std::vector<bool> used(settings_.rules.rules.size());
    if (!settings_.rules.rules.empty()) {
      text_.clear();
      pieces_.clear();
      collect(record, record.root());
      if (!find_candidates()) return {Redaction::Outcome::dropped, {}, "the matching engine failed to scan it"};
      std::vector<Span> spans;
      // Runs over the whole line: the limit on matches is shared by its strings, not granted to
      // each.
      std::size_t found = 0;
      // No increment here: the inner loop moves `c` past all the candidates of one piece, which
      // stand together because they are sorted.
      for (std::size_t c = 0; c < candidates_.size();) {
        const std::size_t piece = candidates_[c].piece;
        const std::string_view text(text_.data() + pieces_[piece].begin, pieces_[piece].end - pieces_[piece].begin);
        spans.clear();
        for (; c < candidates_.size() && candidates_[c].piece == piece; ++c) {
          if (!match_rule(candidates_[c].rule, text, spans, found)) {
            return {Redaction::Outcome::dropped, {}, "more than " + std::to_string(MATCHES_PER_LINE_MAX) + " matches"};
          }
        }
        // The first pass may name a rule that RE2 then does not confirm, or whose secrets an
        // allowlist keeps; the string is left alone.
        if (spans.empty()) continue;
        const std::optional<std::string> rewritten = rewrite(text, spans, used);
        if (!rewritten) return {Redaction::Outcome::dropped, {}, "the crypto library failed to make a fingerprint"};
        // Stored apart from text_, so the record's texts may move.
        record.replace_string(*pieces_[piece].node, *rewritten);
      }
    }
    std::vector<std::string> ids;
    for (std::size_t r = 0; r < used.size(); ++r) {
      if (used[r]) ids.push_back(settings_.rules.rules[r].id);
    }
    if (!ids.empty() && record.is_object()) {
      std::sort(ids.begin(), ids.end());
      // Different rules may carry the same id. unique() removes neighbours only, hence the sort
      // before it.
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      record.set_string_array(REDACTED_MEMBER, ids);
    }
    // The outcome is still `unchanged` and `line` is empty: the caller goes on with the line it
    // already has.
    if (!changed && ids.empty()) return result;
    const quorvane::ByteBuffer line = quorvane::encode_line(record);
    // Markers are longer than short secrets: a line the shim wrote near
    // its longest could outgrow what every later hop takes.
    if (line.size() > quorvane::MAX_EVENT_LINE_BYTES) {
      return {Redaction::Outcome::dropped, {}, "redacted, it is longer than " + byte_count(quorvane::MAX_EVENT_LINE_BYTES)};
    }
    result.line.assign(line.data(), line.size());
    result.outcome = Redaction::Outcome::rewritten;
  } catch (const std::bad_alloc&) {
    // Replaces whatever was prepared so far. The record itself may already be partly changed, as
    // it may be on the other drops after the scan.
    result = {Redaction::Outcome::dropped, {}, "out of memory"};
  }
  return result;
}

// Goes through the tree depth first and appends as it goes, so the pieces stand in rising order of
// their offsets, which on_prefilter_match relies on to move forward only.
void Redactor::collect(const quorvane::Document& record, const quorvane::Node& node) {
  using quorvane::Kind;
  if (node.kind() == Kind::array || node.kind() == Kind::object) {
    for (const quorvane::Node& child : record.children(node)) collect(record, child);
    return;
  }
  if (node.kind() != Kind::string) return;
  const std::string_view escaped_text = record.escaped_string(node);
  // Offsets and not pointers, since text_ may move as it grows. The strings "ab" and "cde" give
  // the pieces [0, 2) and [3, 6), with a NUL at 2 and at 6.
  const std::size_t begin = text_.size();
  append_decoded(text_, escaped_text);
  pieces_.push_back({&node, begin, text_.size()});
  // Between two values, so that the first pass rarely matches across them
  // (when it does, RE2 on each value finds nothing).
  text_.push_back('\0');
}

// With pieces [0, 2) and [3, 6), a match ending at 3 has its last byte on the separator at 2 and
// goes to the first piece; one ending at 4 has it at 3 and moves on to the second.
int Redactor::on_prefilter_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void* context) {
  Redactor& self = *static_cast<Redactor*>(context);
  // Matches are reported in the order of their ends: the piece is at or
  // after the last one's. A match ending on a separator belongs before it.
  const std::size_t last = to == 0 ? 0 : static_cast<std::size_t>(to) - 1;
  while (self.scan_piece_ + 1 < self.pieces_.size() && self.pieces_[self.scan_piece_].end < last) ++self.scan_piece_;
  // The piece's number is stored plus one, so that 0 can mean that the rule has not been found yet
  // in this line.
  if (self.last_piece_[id] != self.scan_piece_ + 1) {
    self.last_piece_[id] = self.scan_piece_ + 1;
    self.candidates_.push_back({self.scan_piece_, id});
  }
  // Zero tells Hyperscan to go on; another value would end the scan and lose the matches after it.
  return 0;
}

bool Redactor::find_candidates() {
  candidates_.clear();
  if (pieces_.empty()) return true;
  for (const std::size_t r : prefilter_.unfiltered_rules) {
    // No scan speaks for these rules, so each is paired with every piece; match_rule's keyword
    // test then spares RE2 where it can.
    for (std::size_t p = 0; p < pieces_.size(); ++p) candidates_.push_back({p, r});
  }
  if (prefilter_.database != nullptr) {
    // Clears the marks of the line before, which would otherwise hide matches in pieces of the
    // same number.
    last_piece_.assign(settings_.rules.rules.size(), 0);
    scan_piece_ = 0;
    if (hs_scan(prefilter_.database, text_.data(), static_cast<unsigned>(text_.size()), 0, prefilter_.scratch, on_prefilter_match, this) !=
        HS_SUCCESS) {
      return false;
    }
  }
  // The scan adds candidates in the order of match ends, after those of the unfiltered rules;
  // apply() needs each piece's candidates side by side.
  std::sort(candidates_.begin(), candidates_.end());
  candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
  return true;
}

// True means only that the line may go on, with or without spans added; false means the limit on
// matches is passed.
bool Redactor::match_rule(std::size_t r, std::string_view text, std::vector<Span>& spans, std::size_t& found) const {
  const Rule& rule = settings_.rules.rules[r];
  if (!rule.keywords.empty() && !contains_lower(text, rule.keywords)) return true;
  // Group 0 is the whole match, so a rule whose secret is group 2 needs three groups, and one with
  // group 0 takes the match itself as the secret.
  const int wanted = rule.secret_group + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(wanted));
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t from = 0;
  // `from` moves while the text stays whole, so `^` still means the start of the string and not of
  // the rest. After an empty match at the very end `from` is one past the size, which ends the
  // loop.
  while (from <= text.size() && rule.regex->Match(whole, from, text.size(), re2::RE2::UNANCHORED, groups.data(), wanted)) {
    const re2::StringPiece match = groups[0];
    const re2::StringPiece secret = groups[static_cast<std::size_t>(rule.secret_group)];
    const auto match_end = static_cast<std::size_t>(match.data() + match.size() - text.data());
    // An empty match costs a step and nothing else; the others are counted.
    from = match.empty() ? match_end + 1 : match_end;
    if (!match.empty() && ++found > MATCHES_PER_LINE_MAX) return false;
    // A group that took no part in the match has null data, and there is nothing to replace.
    if (secret.data() == nullptr || secret.empty()) continue;
    const std::string_view secret_text(secret.data(), secret.size());
    // A threshold of 0 asks for no entropy at all, and the computation is skipped.
    if (rule.entropy > 0 && shannon_entropy(secret_text) < rule.entropy) continue;
    if (kept(rule, secret_text, std::string_view(match.data(), match.size()), text)) continue;
    // RE2's groups point into `text`, so the difference of the pointers is the offset.
    const auto begin = static_cast<std::size_t>(secret.data() - text.data());
    spans.push_back({begin, begin + secret.size(), r});
  }
  return true;
}

// One list is enough to keep a secret, be it the rule's own or one shared by the whole rule set.
bool Redactor::kept(const Rule& rule, std::string_view secret, std::string_view match, std::string_view text) const {
  const auto keeps_it = [&](const Allowlist& list) { return keeps(list, secret, match, text); };
  return std::any_of(rule.allowlists.begin(), rule.allowlists.end(), keeps_it) ||
         std::any_of(settings_.rules.allowlists.begin(), settings_.rules.allowlists.end(), keeps_it);
}

std::optional<std::string> Redactor::rewrite(std::string_view text, std::vector<Span>& spans,
                                             std::vector<bool>& used) const {
  // Earliest first, the longest of those first, then the earlier rule: two
  // rules that find overlapping secrets make one marker, the first's.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    if (a.end != b.end) return a.end > b.end;
    return a.rule < b.rule;
  });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    // Secrets [2, 10) of rule 3 and [5, 14) of rule 1 become [2, 14) under rule 3. Those that only
    // touch, such as [2, 5) and [5, 8), stay two markers.
    if (!merged.empty() && span.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : merged) {
    out.append(text.substr(copied, span.begin - copied));
    // The fingerprint is made over the merged span, so overlapping finds are hashed as one secret.
    const std::optional<std::string> mark = marker(settings_.rules.rules[span.rule], text.substr(span.begin, span.end - span.begin));
    if (!mark) return std::nullopt;
    out.append(*mark);
    // Only the rule named in the marker is noted; one merged into another's span is not listed for
    // it.
    used[span.rule] = true;
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

// With a key, one secret has the same fingerprint wherever it turns up, even under another rule's
// id. Without one, a rule `token` gives just [REDACTED:token].
std::optional<std::string> Redactor::marker(const Rule& rule, std::string_view secret) const {
  std::string out(MARKER_START);
  out.append(rule.id);
  if (!settings_.key.empty()) {
    const std::optional<std::string> print = fingerprint(settings_.key, secret);
    if (!print) return std::nullopt;
    out.push_back(':');
    out.append(*print);
  }
  out.push_back(']');
  return out;
}

}  // namespace quorvane_listen
