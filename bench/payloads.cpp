/*
 * Builds the JSON payloads the benchmarks parse, drawn from a small seeded generator and fixed
 * word tables. Each maker starts its own Rng from a constant and passes it by reference through
 * the helpers, so makers share no mutable state and can be called in any order. The string helpers
 * write JSON text directly, and the callers place the commas and closing brackets. The size-bound
 * makers build one whole unit at a time, count it together with the closing text still to come,
 * and drop the first unit that does not fit, so the result stays valid JSON within its budget. The
 * public functions and the name table at the end only forward to these makers.
 */
#include "payloads.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvane::bench {
namespace {

/// splitmix64: tiny, fast and the same everywhere, which is all a payload
/// generator needs from its randomness.
class Rng {
 public:
  // Any seed works, zero included, since next() advances the state before mixing it.
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  // The state only moves by a fixed step, wrapping modulo 2^64 as unsigned arithmetic does. The
  // mixing works on the copy z, so the output never feeds back into the state. Changing a shift, a
  // constant or the number of draws made anywhere changes the bytes of the payloads built from it.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, n); n > 0. The modulo bias is irrelevant here.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  /// Uniform in [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  // True for p of the 100 equally likely draws: 0 is never true and 100 is always true.
  bool percent(std::size_t p) { return below(100) < p; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    // The result refers into the caller's array, so it must be used while that array lives. Some
    // arrays passed in are locals of the calling function.
    return items[below(N)];
  }

 private:
  // The whole state of the generator. A copied Rng would repeat the same draws, which is why the
  // helpers take it by reference.
  std::uint64_t state_;
};

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Makes one draw per digit, so `digits` also decides how far the generator advances for everything
// drawn after it.
void append_hex(std::string& out, Rng& rng, std::size_t digits) {
  for (std::size_t i = 0; i < digits; ++i) out.push_back(HEX_DIGITS[rng.below(16)]);
}

// Gives only the 8-4-4-4-12 shape, 36 characters in all. Every digit is random, with no version or
// variant digits set.
std::string uuid(Rng& rng) {
  std::string id;
  append_hex(id, rng, 8);
  for (int group = 0; group < 3; ++group) {
    id.push_back('-');
    append_hex(id, rng, 4);
  }
  id.push_back('-');
  append_hex(id, rng, 12);
  return id;
}

/// Appends `text` as the inside of a JSON string: quotation marks, reverse
/// solidi and control characters escaped, everything else raw.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Plain char may be signed, and the bytes of UTF-8 text from 0x80 up would then be negative
    // and pass the test below 0x20. Compared as unsigned they fall through to the raw branch, so
    // multi-byte characters come out whole.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(HEX_DIGITS[byte >> 4]);
          out.push_back(HEX_DIGITS[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
}

// Takes unescaped text. Passing text that is already escaped would double its backslashes, which
// is why the output of escaped_text is appended directly instead.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

// For string values only. It writes no comma on either side, so the caller separates members.
void append_member(std::string& out, std::string_view key, std::string_view text) {
  append_string(out, key);
  out.push_back(':');
  append_string(out, text);
}

// For members whose value is not a plain string: the caller must append an object, array or other
// value right after it.
void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out.push_back(':');
}

// ---------------------------------------------------------------------------
// Text that looks like what agents move around: source code and prose.

constexpr std::array<std::string_view, 16> IDENTIFIERS = {
    "buffer", "offset",  "retry_count", "session", "deadline", "parser",   "queue",  "handle",
    "result", "payload", "backoff_ms",  "cursor",  "entries",  "listener", "config", "worker"};

// Type names for the declarations in code_line, picked independently of the identifier they stand
// beside.
constexpr std::array<std::string_view, 12> TYPES = {"int",         "std::size_t", "auto",        "bool",
                                                    "std::string", "double",      "std::uint64_t", "char*",
                                                    "Status",      "Result<int>", "const Node&", "Span"};

// Besides ASCII, these hold raw UTF-8 of several scripts, quotation marks and backslashes, so a
// code line that carries one exercises both the escaping and the multi-byte path. They are
// unescaped here.
constexpr std::array<std::string_view, 14> COMMENTS = {
    "keep the fast path free of allocations",
    "the caller owns the buffer until the callback returns",
    "retry only on EINTR; EAGAIN means the timeout fired",
    "naïve approach, but the lists stay short",
    "café-style locking: take a number, wait your turn",
    "résumé of the previous state, restored on failure",
    "Ελληνικά: δοκιμή κωδικοποίησης",
    "日本語のコメント：ここでバッファを解放する",
    "中文注释：检查边界条件",
    "TODO(ßtraße): drop this once the old format is gone ✅",
    "🚀 hot loop, measured at 1.2 GB/s",
    "the map is keyed by \"name\", not by id",
    "paths look like C:\\Users\\dev on the other side",
    "see the table in docs/format.md"};

// Mostly plain ASCII. The last two words bring two-byte characters into otherwise ordinary prose.
constexpr std::array<std::string_view, 32> WORDS = {
    "the",   "request", "returned", "after",  "a",       "timeout", "and",    "we",
    "logged", "error",  "when",     "file",   "was",     "not",     "found",  "so",
    "retry",  "build",  "failed",   "on",     "line",    "with",    "output", "is",
    "test",   "passes", "now",      "because", "of",     "cache",   "déjà",   "façade"};

// Mixed in by prose_sentence for about 6 words in 100. The entries cover characters of two, three
// and four UTF-8 bytes.
constexpr std::array<std::string_view, 10> FOREIGN = {"Straße", "Ελληνικά", "λόγος",    "日本語", "中文字符",
                                                      "한국어", "😀",       "🚀 deploy", "naïve",  "Ünïcödé"};

/// One line of C++-like code with tab indentation, quotes and backslashes.
std::string code_line(Rng& rng) {
  // Indents by 0 to 3 tabs, each of which doubles in size once escaped. The line has no line feed
  // at its end, so callers that want one add it.
  std::string line(rng.below(4), '\t');
  switch (rng.below(7)) {
    case 0:
      line += std::string(rng.pick(TYPES)) + " " + std::string(rng.pick(IDENTIFIERS)) + " = " +
              std::to_string(rng.below(100000)) + ";";
      break;
    case 1:
      line += "if (" + std::string(rng.pick(IDENTIFIERS)) + ".empty()) return std::nullopt;";
      break;
    case 2:
      // The generated text holds a backslash followed by n, not a line feed. append_escaped later
      // doubles the backslash, so the parser has to give back two characters here.
      line += "log(\"" + std::string(rng.pick(IDENTIFIERS)) + " failed: %s\\n\", strerror(errno));";
      break;
    case 3:
      line += "// " + std::string(rng.pick(COMMENTS));
      break;
    case 4:
      line += "for (std::size_t i = 0; i < " + std::string(rng.pick(IDENTIFIERS)) + ".size(); ++i) {";
      break;
    case 5:
      // The text holds two backslashes at each separator, as C++ source would, and so four once it
      // stands in a JSON string.
      line += "path = \"C:\\\\tmp\\\\" + std::string(rng.pick(IDENTIFIERS)) + ".json\";";
      break;
    default:
      line += "}";
      break;
  }
  return line;
}

/// A sentence of prose, now and then with a word of another script.
std::string prose_sentence(Rng& rng) {
  std::string sentence;
  const std::size_t words = rng.between(6, 18);
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) sentence.push_back(' ');
    sentence += rng.percent(6) ? rng.pick(FOREIGN) : rng.pick(WORDS);
  }
  // The trailing space lets callers join sentences without a separator of their own.
  sentence += rng.percent(20) ? "? " : ". ";
  return sentence;
}

// The members every hook payload opens with, up to the tool's name; a
// permission mode only when one is given.
std::string hook_header(const std::string& session, std::string_view permission_mode, std::string_view event,
                        std::string_view tool) {
  // The object is left open and without a comma after the last member, so a caller has to add ",",
  // its own members and the closing brace.
  std::string out = "{";
  append_member(out, "session_id", session);
  out += ',';
  append_member(out, "transcript_path", "/home/dev/.agent/projects/-home-dev-src-orbit/" + session + ".jsonl");
  out += ',';
  append_member(out, "cwd", "/home/dev/src/orbit");
  out += ',';
  if (!permission_mode.empty()) {
    append_member(out, "permission_mode", permission_mode);
    out += ',';
  }
  append_member(out, "hook_event_name", event);
  out += ',';
  append_member(out, "tool_name", tool);
  return out;
}

// ---------------------------------------------------------------------------

std::string make_small_event() {
  // A fixed seed of its own, so that no other maker can shift what is drawn here. Only the session
  // id, the file names and the two sentences are random; the rest is literal.
  Rng rng(0x51A11);
  const std::string session = uuid(rng);
  std::string out = hook_header(session, "default", "PreToolUse", "Bash");
  out += ',';
  append_key(out, "tool_input");
  out += '{';
  append_member(out, "command",
                "set -euo pipefail\n"
                "cd /home/dev/src/orbit && git status --short\n"
                "grep -rn \"retry_backoff\" src/ | head -n 20\n"
                "cmake --build build -j8 2>&1 | tail -n 40\n"
                "ctest --test-dir build -R 'scheduler\\.' --output-on-failure\n"
                "printf '%s\\t%s\\n' \"$(date -u +%FT%TZ)\" \"done — résumé\"");
  out += ',';
  append_member(out, "description", "Build the scheduler and run its tests after the back-off change");
  // The leading comma follows the description, and the closing brace ends tool_input, so the next
  // member belongs to the outermost object again.
  out += ",\"timeout\":120000,\"run_in_background\":false},";
  // Reuses the first hex group of the session id, which is always eight digits long, so this needs
  // no further draw.
  append_member(out, "tool_use_id", "toolu_01" + std::string(session.substr(0, 8)) + "Xq7WmRb3");
  out += ',';
  append_key(out, "context");
  out += '{';
  append_member(out, "model", "agent-large-2025-06");
  out += ",\"turn\":17,\"elapsed_ms\":48213.5,";
  append_key(out, "git");
  out += '{';
  append_member(out, "branch", "feature/retry-backoff");
  out += ",\"dirty\":true,\"ahead\":2,\"behind\":0,";
  append_member(out, "head", "9f3c2e1a7b6d5c4e3f2a1b0c9d8e7f6a5b4c3d2e");
  out += "},";
  append_key(out, "env");
  out += '{';
  append_member(out, "TERM", "xterm-256color");
  out += ',';
  append_member(out, "LANG", "en_US.UTF-8");
  out += ',';
  append_member(out, "SHELL", "/bin/bash");
  out += "},";
  append_key(out, "recent_files");
  out += '[';
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += ',';
    append_string(out, "src/" + std::string(rng.pick(IDENTIFIERS)) + "/" + std::string(rng.pick(IDENTIFIERS)) +
                           ".cpp");
  }
  out += "],";
  append_member(out, "prompt_excerpt", prose_sentence(rng) + prose_sentence(rng));
  // Closes context; env, git and recent_files were closed before it.
  out += "},";
  // The two braces at the end close budget and then the object hook_header opened.
  out += "\"stop_hook_active\":false,\"budget\":{\"input_tokens\":18234,\"output_tokens\":912,\"cache_read\":140112,\"cost_usd\":0.0734}}";
  return out;
}

std::string make_medium_event() {
  // The limit holds for the finished text, escapes and closing brackets included, whereas
  // CODE_BYTES counts the code before escaping.
  constexpr std::size_t TARGET_BYTES = 64 * 1024;
  constexpr std::size_t CODE_BYTES = 36 * 1024;
  Rng rng(0x3ED1);
  const std::string session = uuid(rng);

  std::string code;
  std::size_t lines = 0;
  // Stops at the first line that reaches 36,864 bytes, so the code may run over by part of one
  // line. Escaping then enlarges it further, and the matches fill whatever is left up to
  // TARGET_BYTES.
  while (code.size() < CODE_BYTES) {
    code += code_line(rng);
    code += '\n';
    // Counts one line per line feed added, so numLines and totalLines agree with the content.
    ++lines;
  }

  std::string out = hook_header(session, "", "PostToolUse", "Read");
  out += ",\"tool_input\":{\"file_path\":\"/home/dev/src/orbit/src/scheduler.cpp\",\"offset\":1,\"limit\":2000},";
  out += "\"tool_response\":{\"type\":\"text\",\"file\":{";
  append_member(out, "filePath", "/home/dev/src/orbit/src/scheduler.cpp");
  out += ',';
  append_member(out, "content", code);
  out += ",\"numLines\":" + std::to_string(lines) + ",\"startLine\":1,\"totalLines\":" + std::to_string(lines) +
         "},\"matches\":[";

  // Closes the matches array, tool_response and the outermost object, in that order. It is counted
  // in the size test below, so appending it cannot exceed the target.
  constexpr std::string_view TAIL = "]}}";
  constexpr std::array<std::string_view, 4> KINDS = {"ref", "def", "call", "decl"};
  bool first = true;
  while (true) {
    // The separating comma is part of the match, so a match that does not fit is dropped along
    // with its comma and none is left dangling before the bracket.
    std::string match = first ? "{" : ",{";
    append_member(match, "path", "src/" + std::string(rng.pick(IDENTIFIERS)) + ".cpp");
    match += ",\"line\":" + std::to_string(rng.between(1, 4000));
    match += ",\"column\":" + std::to_string(rng.between(1, 80));
    match += ",\"kind\":\"" + std::string(rng.pick(KINDS)) + "\"";
    // Drawing from 100 to 999 gives exactly three decimals: 100 becomes 0.100, 999 becomes 0.999.
    match += ",\"score\":0." + std::to_string(rng.between(100, 999));
    match += ",\"preview\":";
    append_string(match, code_line(rng));
    match += '}';
    if (out.size() + match.size() + TAIL.size() > TARGET_BYTES) break;
    out += match;
    first = false;
  }
  out += TAIL;
  return out;
}

/// A long text for a JSON string, already escaped: code and prose with line
/// feeds, tabs, quotes and backslashes, a few escapes of characters that need
/// none (\/, \u00e9, a surrogate pair) and raw text of other scripts.
std::string escaped_text(Rng& rng, std::size_t budget) {
  constexpr std::array<std::string_view, 6> ESCAPES = {
      "caf\\u00e9 ", "\\ud83d\\ude00 ", "https:\\/\\/example.org\\/docs ", "\\r\\n",
      "\\u00c5ngstr\\u00f6m \\u4e2d\\u6587 ", "\\b\\f\\u001b[0m "};
  std::string out;
  while (true) {
    std::string piece;
    if (rng.percent(55)) {
      append_escaped(piece, code_line(rng) + "\n");
    } else {
      append_escaped(piece, prose_sentence(rng) + (rng.percent(25) ? "\n\n" : ""));
    }
    if (rng.percent(15)) piece += rng.pick(ESCAPES);
    // A piece goes in whole or not at all, so neither an escape nor a multi-byte character is ever
    // cut in two. The result is at most `budget` bytes, often a little less, and empty if the very
    // first piece is too long.
    if (out.size() + piece.size() > budget) return out;
    out += piece;
  }
}

std::string make_strings_payload() {
  // 1,048,256 bytes, which leaves 64 spare below the payload limit.
  constexpr std::size_t BUDGET_BYTES = PAYLOAD_LIMIT_BYTES - 64;
  constexpr std::string_view TAIL = "]}";
  constexpr std::array<std::string_view, 4> ROLES = {"user", "assistant", "tool", "system"};
  Rng rng(0x57E1);
  std::string out = "{\"kind\":\"transcript\",\"messages\":[";
  bool first = true;
  while (true) {
    std::string message = first ? "{" : ",{";
    message += "\"role\":\"" + std::string(rng.pick(ROLES)) + "\",\"text\":\"";
    constexpr std::string_view CLOSE = "\"}";
    // Everything the payload would hold with an empty text: what is written so far, the opening of
    // this message and both closings. The difference from the budget is what the text may take.
    const std::size_t used = out.size() + message.size() + CLOSE.size() + TAIL.size();
    // Leaves at least 256 bytes for the text of any message begun. It also keeps the unsigned
    // subtraction in the next statement from wrapping round.
    if (used + 256 > BUDGET_BYTES) break;
    // The length drawn is an upper bound. Near the end the remaining room takes over: with 5,000
    // bytes left, a draw of 20,000 is cut to 5,000.
    message += escaped_text(rng, std::min<std::size_t>(rng.between(2'000, 24'000), BUDGET_BYTES - used));
    message += CLOSE;
    out += message;
    first = false;
  }
  out += TAIL;
  return out;
}

/// A double as a metrics exporter prints it: the shortest digits that read
/// back exactly, mostly 15 to 17 of them, with an exponent anywhere in the
/// finite range (subnormals included) and now and then a value of 15 digits.
std::string full_precision_double(Rng& rng) {
  // Exponent fields up to 2040 keep the value below 1e306, where the
  // intake's stepwise conversion can never overflow.
  const std::uint64_t exponent = rng.percent(2) ? 0 : rng.between(1, 2040);
  // The mask keeps the sign bit and the 52 fraction bits and clears the 11 exponent bits, into
  // which the chosen field is then set. Field 1023 with a clear sign gives a value from 1 up to 2,
  // and field 0 gives a subnormal or zero. Field 2047, infinity or NaN, cannot be drawn; neither
  // has a JSON form.
  const std::uint64_t bits = (rng.next() & 0x800F'FFFF'FFFF'FFFFULL) | (exponent << 52);
  const double value = std::bit_cast<double>(bits);
  char text[32];
  // Both forms fit in 32 bytes: the longest shortest-digits form takes 24, such as a minus sign,
  // 17 digits, a point and e-308. std::to_chars writes no terminating zero, so the length comes
  // from the end pointer.
  const char* end = rng.percent(10) ? text + std::snprintf(text, sizeof text, "%.15g", value)
                                    : std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, static_cast<std::size_t>(end - text));
}

/// An integer of any width from 1 to 64 bits, negative now and then.
std::string any_width_integer(Rng& rng) {
  const std::size_t bits = rng.between(1, 64);
  // The shift is from 0 to 63, never 64, which would be undefined. With bits = 8 the top byte of
  // the draw remains, a value from 0 to 255; leading zeros can make the number narrower than
  // `bits`.
  const std::uint64_t magnitude = rng.next() >> (64 - bits);
  // A 64-bit magnitude is never negated, so each negative number stays above -2^63 and fits a
  // signed 64-bit integer.
  std::string text = bits < 64 && rng.percent(30) ? "-" : "";
  // A zero magnitude after a minus sign becomes 1, so the output is -1 and never -0. Without the
  // sign, zero stays 0.
  text += std::to_string(text.empty() || magnitude != 0 ? magnitude : 1);
  return text;
}

std::string make_numbers_payload() {
  constexpr std::size_t BUDGET_BYTES = PAYLOAD_LIMIT_BYTES - 200;
  constexpr std::array<std::string_view, 6> SERIES = {"latency_ms", "cpu_seconds", "bytes_in",
                                                      "queue_depth", "error_ratio", "gc_pause_ns"};
  Rng rng(0x4B3E);
  std::string out = "{\"unit\":\"mixed\",\"metrics\":[";
  bool first_row = true;
  while (true) {
    // The space after the comma, here and between the values, gives the parser white space to
    // skip.
    std::string row = first_row ? "{" : ", {";
    append_member(row, "series", rng.pick(SERIES));
    row += ",\"values\":[";
    const std::size_t count = rng.between(8, 32);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) row += ", ";
      row += rng.percent(70) ? full_precision_double(rng) : any_width_integer(rng);
    }
    row += "]}";
    // The 2 is the length of the closing "]}". A row that would pass the budget is dropped whole,
    // together with its separator.
    if (out.size() + row.size() + 2 > BUDGET_BYTES) break;
    out += row;
    first_row = false;
  }
  out += "]}";
  return out;
}

// The longest word has eight letters, which bounds the length short_key can reach.
constexpr std::array<std::string_view, 48> KEY_WORDS = {
    "name",   "type",     "status",  "created", "updated", "owner",    "tags",    "meta",    "value",  "count",
    "items",  "labels",   "region",  "zone",    "enabled", "version",  "parent",  "child",   "path",   "mode",
    "size",   "limit",    "offset",  "cursor",  "user",    "group",    "role",    "scope",   "token",  "expires",
    "kind",   "config",   "state",   "reason",  "message", "code",     "level",   "source",  "target", "weight",
    "score",  "priority", "retries", "timeout", "host",    "port",     "protocol", "checksum"};

constexpr std::array<std::string_view, 6> KEY_SUFFIXES = {"_id", "_at", "_ms", "_by", "_url", "s"};

// Not unique by itself: callers compare the result with the keys already used in the same object.
std::string short_key(Rng& rng) {
  std::string key(rng.pick(KEY_WORDS));
  if (rng.percent(25)) key += rng.pick(KEY_SUFFIXES);
  if (rng.percent(10)) key += std::to_string(rng.below(10));
  // Only an eight-letter word with both "_url" and a digit passes 12 characters: "priority_url7"
  // is cut to "priority_url". All the parts are ASCII, so the cut cannot split a character.
  return key.substr(0, 12);
}

// Two of the six draws fall to the default, so about a third of the values are strings. A fraction
// may come out as 0.7 or 0.70, both valid JSON.
void small_value(std::string& out, Rng& rng) {
  constexpr std::array<std::string_view, 8> TEXTS = {"ok", "pending", "eu-west-1", "n/a", "v2", "äöü", "primary",
                                                     "x"};
  switch (rng.below(6)) {
    case 0: out += std::to_string(rng.below(10000)); break;
    case 1: out += rng.percent(50) ? "true" : "false"; break;
    case 2: out += "null"; break;
    case 3: out += "0." + std::to_string(rng.below(1000)); break;
    default: append_string(out, rng.pick(TEXTS)); break;
  }
}

// Counts objects with the outermost as 1. It bounds the recursion of nested_object and is also the
// greatest depth nested_payload_of_depth grants.
constexpr std::size_t MAX_KEYS_DEPTH = 20;

/// An object at nesting `depth` (the outermost object is depth 1) whose
/// deepest chain reaches `target_depth`.
void nested_object(std::string& out, Rng& rng, std::size_t depth, std::size_t target_depth) {
  const std::size_t members = rng.between(2, 7);
  // One member is chosen beforehand to carry the chain, so the target depth is reached for certain
  // rather than by chance.
  const std::size_t chain_at = rng.below(members);
  std::vector<std::string> used;
  out += '{';
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) out += ',';
    std::string key;
    if (!used.empty() && rng.percent(3)) {
      // Duplicates come only from here, since the other branch redraws until the key is new. With
      // at most seven members against hundreds of possible keys, that loop ends quickly.
      key = used[rng.below(used.size())];  // a duplicate: the later value wins
    } else {
      do {
        key = short_key(rng);
      } while (std::find(used.begin(), used.end(), key) != used.end());
    }
    used.push_back(key);
    append_key(out, key);
    // The chain comes before the random cases, so no draw can replace it. At the target depth this
    // branch no longer applies and the chain ends.
    if (i == chain_at && depth < target_depth) {
      nested_object(out, rng, depth + 1, target_depth);
    } else if (depth < MAX_KEYS_DEPTH && rng.percent(10)) {
      // A side branch gets its own depth as its target, so it has no chain to continue. Its
      // members may still branch by chance, and the depth test stops that at 20.
      nested_object(out, rng, depth + 1, depth + 1);
    } else if (depth < MAX_KEYS_DEPTH && rng.percent(5)) {
      // An array opens a bracket level of its own, so the test above allows none inside an object
      // at depth 20.
      out += '[';
      const std::size_t n = rng.between(1, 4);
      for (std::size_t j = 0; j < n; ++j) {
        if (j > 0) out += ',';
        small_value(out, rng);
      }
      out += ']';
    } else {
      small_value(out, rng);
    }
  }
  out += '}';
}

std::string make_keys_payload() {
  constexpr std::size_t BUDGET_BYTES = PAYLOAD_LIMIT_BYTES - 100;
  Rng rng(0x6E75);
  std::string out = "{";
  bool first = true;
  while (true) {
    std::string member = first ? "" : ",";
    std::string id;
    append_hex(id, rng, 8);
    append_key(member, id);
    // Most records are shallow, as real ones are; every eighth goes all the way down.
    const std::size_t target = rng.percent(12) ? MAX_KEYS_DEPTH : rng.between(2, 8);
    // Starts at 2 because the top-level object is depth 1. With a target of 2 the record has no
    // chain, only what its random branches add.
    nested_object(member, rng, 2, target);
    if (out.size() + member.size() + 1 > BUDGET_BYTES) break;
    out += member;
    first = false;
  }
  out += '}';
  return out;
}

/// One level of a deep record: a few short keys with small values, and
/// (but at the innermost level) the key of the next level among them.
void chain_level(std::string& out, Rng& rng, std::size_t levels_left) {
  const std::size_t count = rng.between(3, 6);
  // At the innermost level chain_at equals count, which the loop index never reaches, so every
  // member there gets a small value and the recursion ends.
  const std::size_t chain_at = levels_left > 0 ? rng.below(count) : count;
  std::vector<std::string> used;
  out += '{';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    std::string key;
    do {
      key = short_key(rng);
    } while (std::find(used.begin(), used.end(), key) != used.end());
    used.push_back(key);
    append_key(out, key);
    if (i == chain_at) {
      // Exactly one member per level goes deeper, so a record holds levels_left + 1 objects in a
      // single chain, without side branches or deliberate duplicates.
      chain_level(out, rng, levels_left - 1);
    } else {
      small_value(out, rng);
    }
  }
  out += '}';
}

// Needs a depth of at least 2, or the unsigned depth - 2 below wraps round to a huge count. For
// depth 20 it is 18, which gives 19 objects per record, at depths 2 to 20.
std::string make_nested_payload(std::size_t depth) {
  constexpr std::size_t BUDGET_BYTES = PAYLOAD_LIMIT_BYTES - 100;
  Rng rng(0xDEE9);
  std::string out = "{";
  bool first = true;
  while (true) {
    std::string member = first ? "" : ",";
    std::string id;
    append_hex(id, rng, 8);
    append_key(member, id);
    chain_level(member, rng, depth - 2);  // the record is depth 2, the top level 1
    // The 1 is the closing brace of the outermost object.
    if (out.size() + member.size() + 1 > BUDGET_BYTES) break;
    out += member;
    first = false;
  }
  out += '}';
  return out;
}

// Fixes the depth so that the maker takes no argument, as the function pointer in NamedPayload
// requires.
std::string make_nested_20_payload() { return make_nested_payload(MAX_KEYS_DEPTH); }

// Holds functions, not texts, so nothing is generated until a caller runs make. bench-payloads
// turns each name into a file name, so two entries with the same name would overwrite one another.
constexpr std::array<NamedPayload, 6> PAYLOADS = {{
    {"small", make_small_event},
    {"medium", make_medium_event},
    {"strings", make_strings_payload},
    {"numbers", make_numbers_payload},
    {"keys", make_keys_payload},
    {"nested", make_nested_20_payload},
}};

}  // namespace

std::string small_event() { return make_small_event(); }
std::string medium_event() { return make_medium_event(); }
std::string strings_payload() { return make_strings_payload(); }
std::string numbers_payload() { return make_numbers_payload(); }
std::string keys_payload() { return make_keys_payload(); }
std::string nested_payload() { return make_nested_20_payload(); }
std::string nested_payload_of_depth(std::size_t depth) {
  // The clamp upholds the lower bound make_nested_payload needs: 0 and 1 become 2, and anything
  // above 20 becomes 20.
  return make_nested_payload(std::clamp<std::size_t>(depth, 2, MAX_KEYS_DEPTH));
}

// The span points at a constant table that lasts as long as the program, so callers may keep it.
std::span<const NamedPayload> all_payloads() { return PAYLOADS; }

}  // namespace quorvane::bench
