#include "redact.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>

#include "json_encode.h"
#include "json_escape.h"
#include "messages.h"

namespace quorvane_listen {
namespace {

constexpr std::string_view MARKER_START = "[REDACTED:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

char unescaped_byte(char letter) {
  for (const quorvane::ShortEscape escape : quorvane::SHORT_ESCAPES) {
    if (escape.letter == letter) return escape.byte;
  }
  return letter;
}

bool contains_lower(std::string_view text, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  std::string folded(text);
  for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return folded.find(w) != std::string::npos; });
}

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
  for (const char c : decoded) bytes += quorvane::STRING_FORM_LENGTHS[static_cast<unsigned char>(c)];
  return bytes;
}

}  // namespace

std::string decode_line_form(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '\\' || i + 1 >= escaped.size()) {
      out.push_back(c);
      continue;
    }
    const char letter = escaped[++i];
    if (letter == 'u' && i + 4 < escaped.size()) {
      // The line writes \u00XX only, for the bytes below 0x20.
      out.push_back(static_cast<char>(hex_value(escaped[i + 3]) * 16 + hex_value(escaped[i + 4])));
      i += 4;
    } else {
      out.push_back(unescaped_byte(letter));
    }
  }
  return out;
}

double shannon_entropy(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t counts[256] = {};
  for (const char c : text) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  const double n = static_cast<double>(text.size());
  for (const std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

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
  std::optional<std::string> problem;
  char bytes[KEY_MAX_BYTES + 2];
  std::size_t size = 0;
  if (fstat(fd, &st) != 0) {
    problem = Problem{"unable to read the redaction key " + escaped(path), errno}.text();
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    problem = "the redaction key " + escaped(path) + " must be a regular file of this user";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = "the redaction key " + escaped(path) + " is open to group or others (mode " + mode +
              "); make it 0600 (chmod 600)";
  } else {
    for (;;) {
      const ssize_t n = read(fd, bytes + size, sizeof bytes - size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = Problem{"unable to read the redaction key " + escaped(path), errno}.text();
      if (n <= 0 || (size += static_cast<std::size_t>(n)) == sizeof bytes) break;
    }
  }
  close(fd);
  if (problem) return problem;
  // One line feed at the end is the editor's or `echo`'s, not the key's.
  if (size > 0 && bytes[size - 1] == '\n') --size;
  if (size > 0 && bytes[size - 1] == '\r') --size;
  if (size < KEY_MIN_BYTES || size > KEY_MAX_BYTES) {
    return "the redaction key " + escaped(path) + " must hold " + std::to_string(KEY_MIN_BYTES) + " to " +
           std::to_string(KEY_MAX_BYTES) + " bytes";
  }
  key.assign(bytes, size);
  return std::nullopt;
}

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
      return 1 + decimal_digits(0 - static_cast<std::uint64_t>(value.as_negint()));
    case Kind::dbl: {
      char digits[32];
      return static_cast<std::size_t>(quorvane::write_double(digits, value.as_double()) - digits);
    }
    case Kind::string:
      return record.escaped_string(value).size() + 2;
    case Kind::array:
    case Kind::object:
      break;
  }
  const bool object = value.kind() == Kind::object;
  const std::span<const quorvane::Node> children = record.children(value);
  std::size_t bytes = 2 + (children.empty() ? 0 : children.size() - 1);
  for (const quorvane::Node& child : children) {
    if (object) bytes += escaped_bytes(record.key(child)) + 3;
    bytes += line_bytes_of(record, child);
  }
  return bytes;
}

// ---- the redactor --------------------------------------------------------------

std::unique_ptr<Redactor> Redactor::make(RedactionSettings settings, std::string& problem) {
  std::unique_ptr<Redactor> redactor(new Redactor(std::move(settings)));
  if (!redactor->settings_.key.empty() && !fingerprint(redactor->settings_.key, "")) {
    problem = "the crypto library cannot compute HMAC-SHA-256 for the fingerprints";
    return nullptr;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  options.set_max_mem(KEYWORD_SET_MAX_MEM_BYTES);
  redactor->keyword_set_ = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
  std::vector<std::string> keywords;
  const std::vector<Rule>& rules = redactor->settings_.rules.rules;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (rules[r].keywords.empty()) redactor->unconditional_rules_.push_back(r);
    for (const std::string& word : rules[r].keywords) {
      const auto known = std::find(keywords.begin(), keywords.end(), word);
      if (known != keywords.end()) {
        redactor->keyword_rules_[static_cast<std::size_t>(known - keywords.begin())].push_back(r);
        continue;
      }
      std::string error;
      if (redactor->keyword_set_->Add(re2::RE2::QuoteMeta(word), &error) < 0) {
        problem = "rule '" + rules[r].id + "': keyword '" + escaped(word) + "' cannot be matched: " + escaped(error);
        return nullptr;
      }
      keywords.push_back(word);
      redactor->keyword_rules_.push_back({r});
    }
  }
  if (!keywords.empty() && !redactor->keyword_set_->Compile()) {
    problem = "the keywords of the rules do not fit RE2's memory budget";
    return nullptr;
  }
  if (keywords.empty()) redactor->keyword_set_.reset();
  return redactor;
}

Redaction Redactor::apply(quorvane::Document& record) const {
  Redaction result;
  try {
    bool changed = false;
    if (record.is_object()) {
      for (const std::string& name : settings_.drop_members) {
        const quorvane::Node* member = record.find(name);
        if (member == nullptr) continue;
        record.set_uint_object(name, "dropped_bytes", line_bytes_of(record, *member));
        changed = true;
      }
    }
    std::vector<bool> used(settings_.rules.rules.size());
    if (!settings_.rules.rules.empty()) redact_value(record, record.root(), used);
    std::vector<std::string> ids;
    for (std::size_t r = 0; r < used.size(); ++r) {
      if (used[r]) ids.push_back(settings_.rules.rules[r].id);
    }
    if (!ids.empty() && record.is_object()) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      record.set_string_array(REDACTED_MEMBER, ids);
    }
    if (!changed && ids.empty()) return result;
    const quorvane::ByteBuffer line = quorvane::encode_line(record);
    result.line.assign(line.data(), line.size());
    result.outcome = Redaction::Outcome::rewritten;
  } catch (const std::bad_alloc&) {
    result = {Redaction::Outcome::dropped, {}, "out of memory"};
  } catch (const std::runtime_error& error) {
    result = {Redaction::Outcome::dropped, {}, error.what()};
  }
  return result;
}

void Redactor::redact_value(quorvane::Document& record, const quorvane::Node& node, std::vector<bool>& used) const {
  using quorvane::Kind;
  if (node.kind() == Kind::array || node.kind() == Kind::object) {
    for (const quorvane::Node& child : record.children(node)) redact_value(record, child, used);
    return;
  }
  if (node.kind() != Kind::string) return;
  const std::string_view escaped_text = record.escaped_string(node);
  // A value without a backslash is already its decoded text.
  std::string decoded;
  const bool has_escapes = escaped_text.find('\\') != std::string_view::npos;
  if (has_escapes) decoded = decode_line_form(escaped_text);
  const std::string_view text = has_escapes ? std::string_view(decoded) : escaped_text;
  std::vector<Span> spans;
  if (!find_secrets(text, spans)) throw std::runtime_error("the keyword pass ran out of its memory budget");
  if (spans.empty()) return;
  // The text store may move once the new text is stored: build it first.
  const std::string rewritten = rewrite(text, spans, used);
  record.replace_string(node, rewritten);
}

bool Redactor::find_secrets(std::string_view text, std::vector<Span>& spans) const {
  const std::vector<Rule>& rules = settings_.rules.rules;
  std::vector<bool> candidate(rules.size());
  for (const std::size_t r : unconditional_rules_) candidate[r] = true;
  if (keyword_set_) {
    std::vector<int> hits;
    re2::RE2::Set::ErrorInfo error{};
    if (!keyword_set_->Match(text, &hits, &error) && error.kind != re2::RE2::Set::kNoError) return false;
    for (const int hit : hits) {
      for (const std::size_t r : keyword_rules_[static_cast<std::size_t>(hit)]) candidate[r] = true;
    }
  }
  re2::StringPiece groups[16];
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (!candidate[r]) continue;
    const Rule& rule = rules[r];
    const int wanted = rule.secret_group + 1;
    std::vector<re2::StringPiece> many;
    re2::StringPiece* found = groups;
    if (wanted > 16) {
      many.resize(static_cast<std::size_t>(wanted));
      found = many.data();
    }
    const re2::StringPiece whole(text.data(), text.size());
    std::size_t from = 0;
    while (from <= text.size() && rule.regex->Match(whole, from, text.size(), re2::RE2::UNANCHORED, found, wanted)) {
      const re2::StringPiece match = found[0];
      const re2::StringPiece secret = found[rule.secret_group];
      const auto match_end = static_cast<std::size_t>(match.data() + match.size() - text.data());
      from = match.empty() ? match_end + 1 : match_end;
      if (secret.data() == nullptr || secret.empty()) continue;
      const std::string_view secret_text(secret.data(), secret.size());
      if (rule.entropy > 0 && shannon_entropy(secret_text) < rule.entropy) continue;
      if (kept(rule, secret_text, std::string_view(match.data(), match.size()), text)) continue;
      const auto begin = static_cast<std::size_t>(secret.data() - text.data());
      spans.push_back({begin, begin + secret.size(), r});
    }
  }
  return true;
}

bool Redactor::kept(const Rule& rule, std::string_view secret, std::string_view match, std::string_view text) const {
  const auto keeps_it = [&](const Allowlist& list) { return keeps(list, secret, match, text); };
  return std::any_of(rule.allowlists.begin(), rule.allowlists.end(), keeps_it) ||
         std::any_of(settings_.rules.allowlists.begin(), settings_.rules.allowlists.end(), keeps_it);
}

std::string Redactor::rewrite(std::string_view text, std::vector<Span>& spans, std::vector<bool>& used) const {
  // Earliest first, the longest of those first, then the earlier rule: two
  // rules that find overlapping secrets make one marker, the first's.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    if (a.end != b.end) return a.end > b.end;
    return a.rule < b.rule;
  });
  std::vector<Span> merged;
  for (const Span& span : spans) {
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
    out.append(marker(settings_.rules.rules[span.rule], text.substr(span.begin, span.end - span.begin)));
    used[span.rule] = true;
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string Redactor::marker(const Rule& rule, std::string_view secret) const {
  std::string out(MARKER_START);
  out.append(rule.id);
  if (!settings_.key.empty()) {
    const std::optional<std::string> print = fingerprint(settings_.key, secret);
    if (!print) throw std::runtime_error("the crypto library failed to compute a fingerprint");
    out.push_back(':');
    out.append(*print);
  }
  out.push_back(']');
  return out;
}

}  // namespace quorvane_listen
