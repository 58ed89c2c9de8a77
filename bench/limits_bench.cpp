// limits_bench: the least work the line's definition forces per number and
// per object on this host, beside what the shim spends in-process, and the
// shim's budget per unit where its targets are met.
//
// Numbers, on the numbers payload's own numbers (bench/payloads.cpp):
//   number_scale     the double of a number whose digits are already in an
//                    integer m with a decimal exponent k, by the wire's
//                    steps: m rounded to a double, then multiplied or
//                    divided by the nearest double to 10^|k|;
//   number_shortest  Dragonbox's shortest digits of that double;
//   number_text      those digits (significand and exponent at hand) as the
//                    line lays them out: a writer of this file's own,
//                    held byte for byte to the shim's write_double at start;
//   number_write     the shim's write_double (shortest digits and text);
// each over the doubles the shim writes anew (those whose text is not
// already the line's, which it copies). The text costs the cheaper of
// number_text and number_write less number_shortest, so scale, shortest
// and text summed are what a reader and writer of this format pays per
// such number at the least measured here, the reading of the digits and
// the copying of the rest left out.
// Objects, on the keys and nested payloads' own objects (keys in payload
// order):
//   object_rank      each member's place by its key's first eight bytes,
//                    counted without a branch over eight (or sixteen) slots;
//   object_sort      the same order by insertion of the prefixes;
//   object_place     the rank, then each member's 16-byte node moved to
//                    its place, as a sorted object needs its members.
// Beside them, parse_json and encode_line of the whole payload, charged to
// its numbers or objects, as the shim spends them in-process.
//
// After the runs a table compares, per payload unit: the limit (the
// cheapest way measured for each forced step, summed), the shim's own
// in-process time, and the budget: (target ratio − 1) × the floor of a
// quiet run, the time the shim's own work may take in all, spread over
// the payload's units.
//
// Every benchmark's loop is over independent items, as a parser's are,
// so these are throughputs: a latency chain would be slower. The figures
// are in-process and warm: a whole run also pays for its first touches
// of pages and code (bench/step_costs.sh shows them). bench/limits.sh
// runs this pinned and then counts each pass's instructions by callgrind.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <dragonbox/dragonbox.h>

#include "json_encode.h"
#include "json_parse.h"
#include "json_value.h"
#include "payloads.h"

namespace {

using quorvane::Document;
using quorvane::Kind;
using quorvane::Node;

// ---- numbers ------------------------------------------------------------

/// The nearest double to each power of ten from 10^0 to 10^308, as the
/// wire's readers take them.
std::array<double, 309> nearest_powers_of_ten() {
  std::array<double, 309> powers{};
  for (std::size_t i = 0; i < powers.size(); ++i) {
    const std::string text = "1e" + std::to_string(i);
    powers[i] = std::strtod(text.c_str(), nullptr);
  }
  return powers;
}
constexpr std::int32_t MAX_POWER = 308;

/// m × 10^k by the wire's steps: m rounded to a double once, then scaled
/// by the nearest double to 10^|k|, both ways computed and one kept (the
/// sign of k is anybody's guess); below 10^-308 in more than one division.
inline double scale(const double* powers, std::uint64_t m, std::int32_t k) {
  double x = static_cast<double>(m);
  if (k >= -MAX_POWER && k <= MAX_POWER) [[likely]] {
    const double power = powers[k < 0 ? -k : k];
    const double product = x * power, quotient = x / power;
    const std::uint64_t divide = 0 - std::uint64_t{k < 0 ? 1u : 0u};
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(quotient) & divide) |
                                 (std::bit_cast<std::uint64_t>(product) & ~divide));
  }
  while (k < -MAX_POWER && x != 0) {
    x /= powers[MAX_POWER];
    k += MAX_POWER;
  }
  return k < 0 ? x / powers[-k] : x;
}

/// One number of the payload as a reader's digit loop leaves it.
struct NumberText {
  std::uint64_t m;  // its digits, all of them fitting
  std::int32_t k;   // decimal exponent of m
  bool negative;
  bool is_double;
};

/// Reads one number's text (the payload's own: no digits beyond what an
/// unsigned 64-bit value holds in the significand), not fast: set-up only.
NumberText read_number(std::string_view text) {
  NumberText n{0, 0, false, false};
  std::size_t i = 0;
  if (text[i] == '-') {
    n.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n.m = n.m * 10 + static_cast<unsigned>(text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    n.is_double = true;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      n.m = n.m * 10 + static_cast<unsigned>(text[i] - '0');
      --n.k;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    n.is_double = true;
    ++i;
    const bool negative_exponent = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    std::int32_t e = 0;
    for (; i < text.size(); ++i) e = e * 10 + (text[i] - '0');
    n.k += negative_exponent ? -e : e;
  }
  return n;
}

/// The numbers' texts of a JSON text, in order (strings skipped).
std::vector<std::string_view> number_texts(std::string_view json) {
  std::vector<std::string_view> numbers;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      for (++i; json[i] != '"'; ++i) i += json[i] == '\\' ? 1u : 0u;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i < json.size() && std::strchr("0123456789+-.eE", json[i]) != nullptr) ++i;
      numbers.push_back(json.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return numbers;
}

/// The document's scalars in order.
void collect_numbers(const Document& record, const Node& node, std::vector<const Node*>& out) {
  if (node.kind() == Kind::array || node.kind() == Kind::object) {
    for (const Node& child : record.children(node)) collect_numbers(record, child, out);
  } else if (node.kind() == Kind::uint || node.kind() == Kind::negint || node.kind() == Kind::dbl) {
    out.push_back(&node);
  }
}

constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

int decimal_digits(std::uint64_t value) {
  const int bits = 64 - __builtin_clzll(value | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + (value >= quorvane::POWERS_OF_TEN_U64[guess] ? 1 : 0);
}

/// Writes the `n` digits of `value` ending at `end`, two at a time from a table.
inline void put_digits_before(char* end, std::uint64_t value) {
  while (value >= 100) {
    const std::uint64_t pair = value % 100;
    value /= 100;
    end -= 2;
    std::memcpy(end, &DIGIT_PAIRS[2 * pair], 2);
  }
  if (value >= 10) {
    std::memcpy(end - 2, &DIGIT_PAIRS[2 * value], 2);
  } else {
    end[-1] = static_cast<char>('0' + value);
  }
}

/// The line's text of a double whose shortest digits are `significand`
/// (no trailing zero) × 10^`exponent`: plain from 1e-5 up to below 1e16,
/// else d.ddd e±x; "0.0" for zero. Returns the end.
inline char* put_double_text(char* out, bool negative, std::uint64_t significand, int exponent) {
  *out = '-';
  out += negative ? 1 : 0;
  if (significand == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const int n = decimal_digits(significand);
  const int e = exponent + n - 1;
  if (e >= -5 && e < 0) {
    std::memcpy(out, "0.00000", 8);
    out += 1 - e;
    put_digits_before(out + n, significand);
    return out + n;
  }
  if (e >= 0 && e <= 15) {
    if (e < n - 1) {
      // The integer part's digits, the full stop, then the fraction's.
      const std::uint64_t scale = quorvane::POWERS_OF_TEN_U64[n - 1 - e];
      put_digits_before(out + e + 1, significand / scale);
      out[e + 1] = '.';
      const std::uint64_t fraction = significand % scale;
      const int fraction_digits = n - 1 - e;
      std::memset(out + e + 2, '0', static_cast<std::size_t>(fraction_digits));
      put_digits_before(out + e + 2 + fraction_digits, fraction);
      return out + n + 1;
    }
    put_digits_before(out + n, significand);
    out += n;
    std::memset(out, '0', static_cast<std::size_t>(e + 1 - n));
    out += e + 1 - n;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  put_digits_before(out + 1 + n, significand);
  out[0] = out[1];
  if (n > 1) {
    out[1] = '.';
    out += n + 1;
  } else {
    out += 1;
  }
  *out++ = 'e';
  *out++ = e < 0 ? '-' : '+';
  const int magnitude = e < 0 ? -e : e;
  if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
  if (magnitude >= 10) *out++ = static_cast<char>('0' + magnitude / 10 % 10);
  *out++ = static_cast<char>('0' + magnitude % 10);
  return out;
}

struct NumberSet {
  std::size_t numbers = 0;  // in the payload, integers included
  std::size_t doubles = 0;
  std::vector<std::uint64_t> m;  // of the doubles written anew
  std::vector<std::int32_t> k;
  std::vector<double> values;  // the same doubles, signed
  std::vector<std::uint64_t> significands;
  std::vector<std::int32_t> exponents;
  std::array<double, 309> powers{};
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "limits_bench: %s\n", what);
  std::exit(1);
}

NumberSet make_number_set(const std::string& payload) {
  NumberSet set;
  set.powers = nearest_powers_of_ten();
  const std::optional<Document> record = quorvane::parse_json(std::string_view(payload));
  if (!record) fail("the numbers payload does not parse");
  std::vector<const Node*> nodes;
  collect_numbers(*record, record->root(), nodes);
  const std::vector<std::string_view> texts = number_texts(payload);
  if (nodes.size() != texts.size()) fail("the numbers payload's numbers and its record's differ in count");
  set.numbers = texts.size();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const NumberText n = read_number(texts[i]);
    if (!n.is_double) continue;
    ++set.doubles;
    if (nodes[i]->verbatim_length() != 0) continue;  // copied as it stands
    set.m.push_back(n.m);
    set.k.push_back(n.k);
    const double value = nodes[i]->as_double();
    set.values.push_back(value);
    const auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore);
    set.significands.push_back(decimal.significand);
    set.exponents.push_back(decimal.exponent);
    // The steps timed here must give the shim's very double and text.
    if (n.k > MAX_POWER) fail("a number's exponent is past the table");
    const double scaled = scale(set.powers.data(), n.m, n.k);
    if (std::bit_cast<std::uint64_t>(std::fabs(value)) != std::bit_cast<std::uint64_t>(scaled)) {
      fail("the stepwise double differs from the shim's");
    }
    char mine[48], shim[48];
    const char* mine_end = put_double_text(mine, n.negative, decimal.significand, decimal.exponent);
    const char* shim_end = quorvane::write_double(shim, value);
    if (std::string_view(mine, static_cast<std::size_t>(mine_end - mine)) !=
        std::string_view(shim, static_cast<std::size_t>(shim_end - shim))) {
      fail("the text writer differs from the shim's write_double");
    }
  }
  return set;
}

const NumberSet& numbers() {
  static const NumberSet set = make_number_set(quorvane::bench::numbers_payload());
  return set;
}

// Each pass below is one walk over its payload's items: set up untimed
// (the constructor, and prepare() before each walk where it has one),
// walked by once(), which is never inlined so that callgrind can count it
// alone (--once, see main; a clone of it, "once() [clone ...]", counts
// as well).

struct ScalePass {
  const NumberSet& set = numbers();
  std::size_t items() const { return set.m.size(); }
  [[gnu::noinline]] void once() {
    const double* powers = set.powers.data();
    for (std::size_t i = 0; i < set.m.size(); ++i) {
      double scaled = scale(powers, set.m[i], set.k[i]);
      benchmark::DoNotOptimize(scaled);
    }
  }
};

struct ShortestPass {
  const NumberSet& set = numbers();
  std::size_t items() const { return set.values.size(); }
  [[gnu::noinline]] void once() {
    for (const double value : set.values) {
      auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore);
      benchmark::DoNotOptimize(decimal.significand);
      benchmark::DoNotOptimize(decimal.exponent);
    }
  }
};

struct TextPass {
  const NumberSet& set = numbers();
  std::vector<char> line = std::vector<char>(set.values.size() * 32 + 64);
  std::size_t items() const { return set.values.size(); }
  [[gnu::noinline]] void once() {
    char* out = line.data();
    for (std::size_t i = 0; i < set.values.size(); ++i) {
      out = put_double_text(out, std::signbit(set.values[i]), set.significands[i], set.exponents[i]);
      *out++ = ',';
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
};

struct WritePass {
  const NumberSet& set = numbers();
  std::vector<char> line = std::vector<char>(set.values.size() * 32 + 64);
  std::size_t items() const { return set.values.size(); }
  [[gnu::noinline]] void once() {
    char* out = line.data();
    for (const double value : set.values) {
      out = quorvane::write_double(out, value);
      *out++ = ',';
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
};

// ---- objects ------------------------------------------------------------

struct ObjectSet {
  std::size_t objects = 0;
  std::size_t members = 0;
  std::vector<std::uint32_t> starts;    // each object's first prefix; one more at the end
  std::vector<std::uint64_t> prefixes;  // keys' first eight bytes, payload order
};

/// Every object's keys, in payload order, from a walk of the text (keys
/// of these payloads hold no escapes; set-up only).
ObjectSet make_object_set(const std::string& payload) {
  std::string text = payload;
  text.append(16, '\0');  // key_prefix reads eight bytes at a key
  ObjectSet set;
  std::vector<char> open;                // '{' or '['
  std::vector<std::vector<std::uint64_t>> keys;  // of each open object
  for (std::size_t i = 0; i < payload.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = ++i;
      bool escaped = false;
      for (; text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          escaped = true;
          ++i;
        }
      }
      const std::size_t end = i++;
      while (text[i] == ' ') ++i;
      if (text[i] == ':' && !open.empty() && open.back() == '{') {
        if (escaped) fail("a key with an escape: this walk does not decode keys");
        keys.back().push_back(quorvane::key_prefix(std::string_view(text).substr(start, end - start)));
      }
    } else if (c == '{' || c == '[') {
      open.push_back(c);
      if (c == '{') keys.emplace_back();
      ++i;
    } else if (c == '}' || c == ']') {
      if (c == '}') {
        set.starts.push_back(static_cast<std::uint32_t>(set.prefixes.size()));
        set.prefixes.insert(set.prefixes.end(), keys.back().begin(), keys.back().end());
        keys.pop_back();
      }
      open.pop_back();
      ++i;
    } else {
      ++i;
    }
  }
  set.objects = set.starts.size();
  set.members = set.prefixes.size();
  set.starts.push_back(static_cast<std::uint32_t>(set.prefixes.size()));
  return set;
}

const ObjectSet& objects(const std::string& name) {
  static const std::map<std::string, ObjectSet> sets = {
      {"keys", make_object_set(quorvane::bench::keys_payload())},
      {"nested", make_object_set(quorvane::bench::nested_payload())}};
  return sets.at(name);
}

/// Each member's place: how many prefixes are smaller, over `Width` slots
/// padded with the greatest prefix.
template <std::size_t Width>
inline void rank_prefixes(const std::uint64_t* prefixes, std::size_t count, std::uint32_t* ranks) {
  std::uint64_t padded[Width];
  for (std::size_t i = 0; i < Width; ++i) padded[i] = i < count ? prefixes[i] : ~std::uint64_t{0};
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t rank = 0;
    for (std::size_t j = 0; j < Width; ++j) rank += padded[j] < padded[i] ? 1 : 0;
    ranks[i] = rank;
  }
}

/// The ranks of one object's members; objects past 32 members by a sort.
inline void rank_object(const std::uint64_t* prefixes, std::size_t count, std::uint32_t* ranks) {
  if (count <= 8) {
    rank_prefixes<8>(prefixes, count, ranks);
  } else if (count <= 16) {
    rank_prefixes<16>(prefixes, count, ranks);
  } else if (count <= 32) {
    rank_prefixes<32>(prefixes, count, ranks);
  } else {
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return prefixes[a] < prefixes[b]; });
    for (std::uint32_t place = 0; place < count; ++place) ranks[order[place]] = place;
  }
}

struct RankPass {
  const ObjectSet& set;
  std::vector<std::uint32_t> ranks = std::vector<std::uint32_t>(set.members);
  explicit RankPass(const std::string& name) : set(objects(name)) {}
  std::size_t items() const { return set.objects; }
  [[gnu::noinline]] void once() {
    for (std::size_t o = 0; o < set.objects; ++o) {
      const std::uint32_t start = set.starts[o];
      rank_object(set.prefixes.data() + start, set.starts[o + 1] - start, ranks.data() + start);
    }
    benchmark::ClobberMemory();
  }
};

struct InsertionPass {
  // Each prefix with its member's index, which the order must carry.
  struct Keyed {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  const ObjectSet& set;
  std::vector<Keyed> sorted = std::vector<Keyed>(set.members);
  explicit InsertionPass(const std::string& name) : set(objects(name)) {}
  std::size_t items() const { return set.objects; }
  [[gnu::noinline]] void once() {
    for (std::size_t o = 0; o < set.objects; ++o) {
      const std::uint32_t start = set.starts[o], end = set.starts[o + 1];
      Keyed* out = sorted.data() + start;
      for (std::uint32_t i = start; i < end; ++i) {
        const Keyed keyed{set.prefixes[i], i - start};
        std::size_t j = i - start;
        for (; j > 0 && out[j - 1].prefix > keyed.prefix; --j) out[j] = out[j - 1];
        out[j] = keyed;
      }
    }
    benchmark::ClobberMemory();
  }
};

/// A member as the record holds it: sixteen bytes.
struct MemberNode {
  std::uint64_t value;
  std::uint32_t key_offset, bits;
};
static_assert(sizeof(MemberNode) == sizeof(Node));

struct PlacePass {
  const ObjectSet& set;
  std::vector<MemberNode> nodes = std::vector<MemberNode>(set.members), placed = std::vector<MemberNode>(set.members);
  std::vector<std::uint32_t> ranks = std::vector<std::uint32_t>(set.members);
  explicit PlacePass(const std::string& name) : set(objects(name)) {
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = {set.prefixes[i], static_cast<std::uint32_t>(i), 0};
  }
  std::size_t items() const { return set.objects; }
  [[gnu::noinline]] void once() {
    for (std::size_t o = 0; o < set.objects; ++o) {
      const std::uint32_t start = set.starts[o], count = set.starts[o + 1] - start;
      rank_object(set.prefixes.data() + start, count, ranks.data());
      for (std::uint32_t i = 0; i < count; ++i) placed[start + ranks[i]] = nodes[start + i];
    }
    benchmark::ClobberMemory();
  }
};

// ---- the shim in-process ------------------------------------------------

const std::string& payload_text(const std::string& name) {
  static const std::map<std::string, std::string> texts = {{"numbers", quorvane::bench::numbers_payload()},
                                                           {"keys", quorvane::bench::keys_payload()},
                                                           {"nested", quorvane::bench::nested_payload()}};
  return texts.at(name);
}

std::size_t units_of(const std::string& name) {
  return name == "numbers" ? numbers().numbers : objects(name).objects;
}

struct ShimParsePass {
  const std::string& text;
  std::size_t units;
  std::optional<quorvane::ByteBuffer> buffer;
  explicit ShimParsePass(const std::string& name) : text(payload_text(name)), units(units_of(name)) {}
  std::size_t items() const { return units; }
  // The text as the intake leaves it, its pages written: reading is not
  // the parse's.
  void prepare() {
    buffer.emplace(text.size() + quorvane::PARSE_PADDING_BYTES);
    buffer->append(text);
  }
  [[gnu::noinline]] void once() {
    std::optional<Document> record = quorvane::parse_json(std::move(*buffer));
    if (!record) fail("a payload does not parse");
    benchmark::DoNotOptimize(record);
  }
};

struct ShimEncodePass {
  std::optional<Document> record;
  std::size_t units;
  explicit ShimEncodePass(const std::string& name)
      : record(quorvane::parse_json(std::string_view(payload_text(name)))), units(units_of(name)) {
    if (!record) fail("a payload does not parse");
  }
  std::size_t items() const { return units; }
  [[gnu::noinline]] void once() {
    quorvane::ByteBuffer line = quorvane::encode_line(*record);
    benchmark::DoNotOptimize(line);
  }
};

template <typename Pass>
concept Prepared = requires(Pass pass) { pass.prepare(); };

/// A pass as a benchmark: its time per walk, and per item in per_item.
template <typename Pass, typename... Args>
void timed(benchmark::State& state, Args... args) {
  Pass pass(args...);
  for (auto _ : state) {
    if constexpr (Prepared<Pass>) {
      state.PauseTiming();
      pass.prepare();
      state.ResumeTiming();
    }
    pass.once();
  }
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(pass.items()),
                                                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// A pass walked once, untimed, for callgrind; prints its items.
template <typename Pass, typename... Args>
void walk_once(Args... args) {
  Pass pass(args...);
  if constexpr (Prepared<Pass>) pass.prepare();
  pass.once();
  std::printf("items %zu\n", pass.items());
}

// ---- the table ----------------------------------------------------------

/// Keeps each benchmark's time per item (ns) by its name, for the table:
/// the median of its repetitions when it has several, else its one run.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  // In colour only on a terminal: the figures often go to a file.
  KeepingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("per_item");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = it->second.value * 1e9;
      } else if (run.run_type == Run::RT_Iteration) {
        runs_[name] = it->second.value * 1e9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_item_ns() const {
    std::map<std::string, double> all = runs_;
    for (const auto& [name, ns] : medians_) all[name] = ns;
    return all;
  }

 private:
  std::map<std::string, double> runs_, medians_;
};

// The shim's own work a target leaves, in ms: (target ratio − 1) × the
// floor's time on a quiet run of this host (bench/process_bench.sh).
struct Budget {
  const char* payload;
  double target_ratio, quiet_floor_ms;
};
constexpr Budget BUDGETS[] = {{"numbers", 2.3, 3.43}, {"keys", 2.8, 2.49}, {"nested", 3.0, 2.93}};

void print_table(const std::map<std::string, double>& ns) {
  const auto at = [&](const std::string& name) {
    const auto it = ns.find(name);
    return it == ns.end() ? std::nan("") : it->second;
  };
  std::printf("\nper unit, ns (numbers: per number of the payload; keys, nested: per object)\n");
  std::printf("%-8s %8s | %9s %10s %9s | %9s %9s %9s | %9s\n", "payload", "units", "limit", "shim parse", "encode",
              "shim", "budget", "limit/bud", "shim/bud");
  for (const Budget& b : BUDGETS) {
    const std::string name = b.payload;
    const double units = static_cast<double>(units_of(name));
    double limit = 0;
    if (name == "numbers") {
      const NumberSet& set = numbers();
      const double text = std::min(at("number_text"), at("number_write") - at("number_shortest"));
      limit = (at("number_scale") + at("number_shortest") + text) * static_cast<double>(set.m.size()) / units;
    } else {
      limit = std::min(at("object_rank/" + name), at("object_sort/" + name));
    }
    const double parse = at("shim_parse/" + name), encode = at("shim_encode/" + name);
    const double budget = (b.target_ratio - 1) * b.quiet_floor_ms * 1e6 / units;
    std::printf("%-8s %8.0f | %9.1f %10.1f %9.1f | %9.1f %9.1f %9.2f | %9.2f\n", b.payload, units, limit, parse,
                encode, parse + encode, budget, limit / budget, (parse + encode) / budget);
  }
  const NumberSet& set = numbers();
  std::printf("numbers: %zu in all, %zu doubles, %zu of them written anew (the limit's), the rest copied;\n",
              set.numbers, set.doubles, set.m.size());
  std::printf("  per double written anew: scale %.1f, shortest %.1f, text %.1f (the shim's write_double less "
              "shortest: %.1f)\n",
              at("number_scale"), at("number_shortest"), at("number_text"), at("number_write") - at("number_shortest"));
  for (const char* name : {"keys", "nested"}) {
    const ObjectSet& o = objects(name);
    std::printf("%s: %zu objects, %.2f members each; per object rank %.1f, insertion %.1f, rank and place %.1f\n", name,
                o.objects, static_cast<double>(o.members) / static_cast<double>(o.objects),
                at(std::string("object_rank/") + name), at(std::string("object_sort/") + name),
                at(std::string("object_place/") + name));
  }
}

/// Every pass by its benchmark's name.
struct Entry {
  std::string name;
  void (*timed)(benchmark::State&, std::string);
  void (*once)(std::string);
  std::string argument;
};

template <typename Pass>
void timed_without(benchmark::State& state, std::string) {
  timed<Pass>(state);
}
template <typename Pass>
void once_without(std::string) {
  walk_once<Pass>();
}
template <typename Pass>
void timed_with(benchmark::State& state, std::string name) {
  timed<Pass>(state, name);
}
template <typename Pass>
void once_with(std::string name) {
  walk_once<Pass>(name);
}

std::vector<Entry> entries() {
  std::vector<Entry> all = {{"number_scale", timed_without<ScalePass>, once_without<ScalePass>, ""},
                            {"number_shortest", timed_without<ShortestPass>, once_without<ShortestPass>, ""},
                            {"number_text", timed_without<TextPass>, once_without<TextPass>, ""},
                            {"number_write", timed_without<WritePass>, once_without<WritePass>, ""}};
  for (const std::string name : {"keys", "nested"}) {
    all.push_back({"object_rank/" + name, timed_with<RankPass>, once_with<RankPass>, name});
    all.push_back({"object_sort/" + name, timed_with<InsertionPass>, once_with<InsertionPass>, name});
    all.push_back({"object_place/" + name, timed_with<PlacePass>, once_with<PlacePass>, name});
  }
  for (const std::string name : {"numbers", "keys", "nested"}) {
    all.push_back({"shim_parse/" + name, timed_with<ShimParsePass>, once_with<ShimParsePass>, name});
    all.push_back({"shim_encode/" + name, timed_with<ShimEncodePass>, once_with<ShimEncodePass>, name});
  }
  return all;
}

}  // namespace

// limits_bench [BENCHMARK FLAGS]: the timed runs and the table.
// limits_bench --once NAME: walks the pass of benchmark NAME once and
// prints its items, for `valgrind --tool=callgrind --toggle-collect='*::once()*'`,
// whose total is then that pass's instructions (bench/limits.sh).
int main(int argc, char** argv) {
  const std::vector<Entry> all = entries();
  if (argc == 3 && std::string_view(argv[1]) == "--once") {
    for (const Entry& entry : all) {
      if (entry.name == argv[2]) {
        entry.once(entry.argument);
        return 0;
      }
    }
    std::fprintf(stderr, "limits_bench: no pass %s\n", argv[2]);
    return 2;
  }
  for (const Entry& entry : all) {
    benchmark::RegisterBenchmark(entry.name.c_str(), entry.timed, entry.argument);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Nothing ran when the benchmarks were only listed.
  if (const std::map<std::string, double> ns = reporter.per_item_ns(); !ns.empty()) print_table(ns);
  benchmark::Shutdown();
  return 0;
}
