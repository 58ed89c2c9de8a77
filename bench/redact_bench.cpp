// What redaction costs the listener, per line and per byte: the line's
// check alone next to the check and the default rules, on the mixed corpus
// (a 1.5 KB tool call, a 64 KB tool result, 1 MB of code and prose), and
// the rate at which 1 MB of ordinary text is scanned. Beside them, the
// keyword pass that decides which rules run, done with RE2::Set (what the
// listener uses) and with Hyperscan (the faster multi-pattern engine), on
// the same text: the figures behind the choice of engine.

#include <benchmark/benchmark.h>
#include <hs/hs.h>
#include <re2/set.h>

#include <memory>
#include <string>
#include <vector>

#include "json_encode.h"
#include "json_parse.h"
#include "line_check.h"
#include "payloads.h"
#include "redact.h"
#include "rules.h"

namespace {

using namespace quorvane_listen;

/// The payload as the shim's line: compact, keys sorted, a line feed.
std::string line_of(const std::string& payload) {
  const std::optional<quorvane::Document> record = quorvane::parse_json(std::string_view(payload));
  if (!record) std::abort();
  const quorvane::ByteBuffer line = quorvane::encode_line(*record);
  return std::string(line.data(), line.size());
}

const std::string& corpus_line(std::int64_t which) {
  static const std::string lines[] = {line_of(quorvane::bench::small_event()), line_of(quorvane::bench::medium_event()),
                                      line_of(quorvane::bench::strings_payload())};
  return lines[which];
}

std::unique_ptr<Redactor> default_redactor() {
  RedactionSettings settings;
  if (add_rules(settings.rules, default_rules_text(), "built-in rules")) std::abort();
  std::string problem;
  std::unique_ptr<Redactor> redactor = Redactor::make(std::move(settings), problem);
  if (!redactor) std::abort();
  return redactor;
}

void label(benchmark::State& state, const std::string& line) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
  state.SetLabel(std::to_string(line.size()) + " bytes");
}

// The listener's work on a line without redaction: the check, which parses.
void BM_LineCheck(benchmark::State& state) {
  const std::string& line = corpus_line(state.range(0));
  for (auto _ : state) {
    std::optional<quorvane::Document> record = checked_event_line(line);
    benchmark::DoNotOptimize(record);
  }
  label(state, line);
}
BENCHMARK(BM_LineCheck)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The same with the default rules: check, then redact.
void BM_LineCheckRedact(benchmark::State& state) {
  const std::string& line = corpus_line(state.range(0));
  const std::unique_ptr<Redactor> redactor = default_redactor();
  std::size_t rewritten = 0;
  for (auto _ : state) {
    std::optional<quorvane::Document> record = checked_event_line(line);
    const Redaction redaction = redactor->apply(*record);
    rewritten += redaction.outcome == Redaction::Outcome::rewritten ? 1 : 0;
    benchmark::DoNotOptimize(redaction);
  }
  label(state, line);
  state.counters["rewritten"] = static_cast<double>(rewritten) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LineCheckRedact)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Redaction alone over 1 MB of ordinary text (code and prose): the scan rate.
void BM_RedactOrdinaryText(benchmark::State& state) {
  const std::string& line = corpus_line(2);
  const std::unique_ptr<Redactor> redactor = default_redactor();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<quorvane::Document> record = checked_event_line(line);
    state.ResumeTiming();
    const Redaction redaction = redactor->apply(*record);
    benchmark::DoNotOptimize(redaction);
  }
  label(state, line);
}
BENCHMARK(BM_RedactOrdinaryText)->Unit(benchmark::kMicrosecond);

// ---- the keyword pass, two engines --------------------------------------------

std::vector<std::string> default_keywords() {
  RuleSet rules;
  if (add_rules(rules, default_rules_text(), "built-in rules")) std::abort();
  std::vector<std::string> words;
  for (const Rule& rule : rules.rules) words.insert(words.end(), rule.keywords.begin(), rule.keywords.end());
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

/// The ordinary text as the rules see it: decoded.
const std::string& ordinary_text() {
  static const std::string text = decode_line_form(corpus_line(2));
  return text;
}

void BM_KeywordPassRe2Set(benchmark::State& state) {
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  options.set_max_mem(16 << 20);
  re2::RE2::Set set(options, re2::RE2::UNANCHORED);
  for (const std::string& word : default_keywords()) set.Add(re2::RE2::QuoteMeta(word), nullptr);
  if (!set.Compile()) std::abort();
  const std::string& text = ordinary_text();
  std::vector<int> hits;
  for (auto _ : state) {
    set.Match(text, &hits);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["keywords_hit"] = static_cast<double>(hits.size());
  label(state, text);
}
BENCHMARK(BM_KeywordPassRe2Set)->Unit(benchmark::kMicrosecond);

void BM_KeywordPassHyperscan(benchmark::State& state) {
  const std::vector<std::string> words = default_keywords();
  std::vector<const char*> patterns;
  std::vector<std::size_t> lengths;
  std::vector<unsigned> flags, ids;
  for (std::size_t i = 0; i < words.size(); ++i) {
    patterns.push_back(words[i].c_str());
    lengths.push_back(words[i].size());
    flags.push_back(HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_lit_multi(patterns.data(), flags.data(), ids.data(), lengths.data(), static_cast<unsigned>(words.size()),
                           HS_MODE_BLOCK, nullptr, &database, &error) != HS_SUCCESS) {
    state.SkipWithError("hyperscan does not compile the keywords");
    return;
  }
  hs_scratch_t* scratch = nullptr;
  hs_alloc_scratch(database, &scratch);
  const std::string& text = ordinary_text();
  std::vector<bool> hit(words.size());
  const auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned, void* context) -> int {
    (*static_cast<std::vector<bool>*>(context))[id] = true;
    return 0;
  };
  for (auto _ : state) {
    hs_scan(database, text.data(), static_cast<unsigned>(text.size()), 0, scratch, on_match, &hit);
    benchmark::DoNotOptimize(hit);
  }
  state.counters["keywords_hit"] = static_cast<double>(std::count(hit.begin(), hit.end(), true));
  label(state, text);
  hs_free_scratch(scratch);
  hs_free_database(database);
}
BENCHMARK(BM_KeywordPassHyperscan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
