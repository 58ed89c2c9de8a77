// json_bench: parse and encode throughput of the shim's JSON code on the
// benchmark payloads, the UTF-8 check that parsing starts with, and the
// memory that each payload's record takes.
//
// Throughput is reported on the payload's size (bytes_per_second), for
// parsing and encoding alike, so the two figures of a payload compare.
// Large blocks come as fresh pages, as in a shim process, so the timings
// include the page faults of first touching them (--warm_heap lets glibc
// recycle them instead). Counters of each parse benchmark:
//   record_bytes       resident bytes of the parsed record (its text store included)
//   record_to_payload  record_bytes / payload size
//   peak_bytes         the most resident bytes the parse's blocks held at once
//   peak_to_payload    peak_bytes / payload size
//   reserved_bytes     address space the record holds, resident or not
// and of each parse and encode benchmark, where the payload holds any:
//   time_per_number    time per iteration / numbers in the payload (60n is 60 ns)
//   time_per_key       time per iteration / object members in the payload
//   time_per_object    time per iteration / objects in the payload
// which charge all of the work to the one kind of token, and so compare
// only for payloads made mostly of it (numbers, keys, nested).
// parse_depth/D parses payloads of the nested kind whose records nest to
// depth D, all of objects of the same shape in about the same bytes: what
// time_per_object does from one depth to the next is what nesting itself
// costs per level (the shallowest also sorts a far larger outermost object).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_buffer.h"
#include "heap_meter.h"
#include "json_encode.h"
#include "json_parse.h"
#include "json_value.h"
#include "payloads.h"
#include "text.h"

namespace {

using quorvane::ByteBuffer;
using quorvane::Document;
using quorvane::bench::HeapUse;

struct Payload {
  std::string name;
  std::string bytes;
};

/// A copy of `bytes` laid out as the intake's read loop hands it to the parser.
ByteBuffer intake_buffer(const std::string& bytes) {
  ByteBuffer buffer(bytes.size() + quorvane::PARSE_PADDING_BYTES);
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  buffer.set_size(bytes.size());
  return buffer;
}

/// What parsing `bytes` costs: the input buffer, which becomes the record's
/// text store, and everything else the record or the parse holds.
HeapUse measure_record(const std::string& bytes) {
  quorvane::bench::begin_heap_window();
  std::optional<Document> record = quorvane::parse_json(intake_buffer(bytes));
  const HeapUse use = quorvane::bench::end_heap_window();
  const bool accepted = record.has_value();
  benchmark::DoNotOptimize(accepted);
  return use;
}

struct TokenCounts {
  std::size_t numbers = 0;
  std::size_t keys = 0;
  std::size_t objects = 0;
};

/// The numbers and the object members (keys) in `record`, at every depth.
TokenCounts count_tokens(const Document& record) {
  TokenCounts counts;
  std::vector<const quorvane::Node*> pending{&record.root()};
  while (!pending.empty()) {
    const quorvane::Node& node = *pending.back();
    pending.pop_back();
    switch (node.kind()) {
      case quorvane::Kind::uint:
      case quorvane::Kind::negint:
      case quorvane::Kind::dbl:
        ++counts.numbers;
        break;
      case quorvane::Kind::object:
      case quorvane::Kind::array:
        if (node.kind() == quorvane::Kind::object) {
          counts.keys += record.children(node).size();
          ++counts.objects;
        }
        for (const quorvane::Node& child : record.children(node)) pending.push_back(&child);
        break;
      default:
        break;
    }
  }
  return counts;
}

/// time_per_number and time_per_key, for the tokens the record holds.
void set_token_counters(benchmark::State& state, const Document& record) {
  const TokenCounts counts = count_tokens(record);
  const auto per_token = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  if (counts.numbers > 0) {
    state.counters["time_per_number"] = benchmark::Counter(static_cast<double>(counts.numbers), per_token);
  }
  if (counts.keys > 0) state.counters["time_per_key"] = benchmark::Counter(static_cast<double>(counts.keys), per_token);
  if (counts.objects > 0) {
    state.counters["time_per_object"] = benchmark::Counter(static_cast<double>(counts.objects), per_token);
  }
}

/// Enough fresh buffers per refill that stopping the clock costs little
/// against the parsing it brackets, without holding much memory.
std::size_t batch_size(std::size_t payload_bytes) {
  const std::size_t batch = (std::size_t{1} << 20) / (payload_bytes + 1);
  return batch < 1 ? 1 : (batch > 256 ? 256 : batch);
}

void parse_benchmark(benchmark::State& state, const Payload& payload) {
  // parse_json decodes in place and keeps its buffer, so each parse needs a
  // fresh copy; the copies are made, and the records freed, off the clock.
  const std::size_t batch = batch_size(payload.bytes.size());
  std::vector<ByteBuffer> buffers;
  std::vector<std::optional<Document>> records;
  buffers.reserve(batch);
  records.reserve(batch);
  std::size_t next = batch;
  bool accepted = true;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      records.clear();
      buffers.clear();
      for (std::size_t i = 0; i < batch; ++i) buffers.push_back(intake_buffer(payload.bytes));
      next = 0;
      state.ResumeTiming();
    }
    records.push_back(quorvane::parse_json(std::move(buffers[next++])));
    accepted = accepted && records.back().has_value();
    // Only through a const reference: GCC 12 miscompiles this library's
    // read-write form on a local bool, reloading it from a stack slot that
    // holds another value, so a parse that succeeded could count as rejected.
    benchmark::DoNotOptimize(std::as_const(accepted));
  }
  records.clear();
  buffers.clear();
  if (!accepted) {
    state.SkipWithError("payload rejected");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.bytes.size()));
  if (const std::optional<Document> record = quorvane::parse_json(payload.bytes)) set_token_counters(state, *record);

  const HeapUse use = measure_record(payload.bytes);
  if (use.complete) {
    const auto size = static_cast<double>(payload.bytes.size());
    state.counters["record_bytes"] = static_cast<double>(use.resident_bytes);
    state.counters["record_to_payload"] = static_cast<double>(use.resident_bytes) / size;
    state.counters["peak_bytes"] = static_cast<double>(use.peak_resident_bytes);
    state.counters["peak_to_payload"] = static_cast<double>(use.peak_resident_bytes) / size;
    state.counters["reserved_bytes"] = static_cast<double>(use.reserved_bytes);
  }
}

// The UTF-8 check the intake runs over the whole text before parsing it.
void utf8_benchmark(benchmark::State& state, const Payload& payload) {
  bool valid = true;
  for (auto _ : state) {
    valid = valid && quorvane::is_valid_utf8(payload.bytes);
    benchmark::DoNotOptimize(std::as_const(valid));
  }
  if (!valid) {
    state.SkipWithError("payload is not UTF-8");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.bytes.size()));
}

void encode_benchmark(benchmark::State& state, const Payload& payload) {
  const std::optional<Document> record = quorvane::parse_json(payload.bytes);
  if (!record) {
    state.SkipWithError("payload rejected");
    return;
  }
  std::size_t line_bytes = 0;
  for (auto _ : state) {
    const ByteBuffer line = quorvane::encode_line(*record);
    line_bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.bytes.size()));
  state.counters["line_bytes"] = static_cast<double>(line_bytes);
  set_token_counters(state, *record);
}

/// Every payload must be one the shim accepts whole, or the figures would
/// time a rejection; and its line must read back, as a collector's would.
bool payload_is_accepted(const Payload& payload) {
  if (payload.bytes.size() > quorvane::bench::PAYLOAD_LIMIT_BYTES) return false;
  const std::optional<Document> record = quorvane::parse_json(payload.bytes);
  if (!record) return false;
  const ByteBuffer line = quorvane::encode_line(*record);
  return quorvane::parse_json(line.view()).has_value();
}

/// Takes --warm_heap out of the arguments; whether it was there.
bool take_warm_heap_flag(int& argc, char** argv) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--warm_heap") {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool warm_heap = take_warm_heap_flag(argc, argv);
  if (!warm_heap) quorvane::bench::use_fresh_large_blocks();

  static std::vector<Payload> payloads;
  for (const quorvane::bench::NamedPayload& named : quorvane::bench::all_payloads()) {
    payloads.push_back({std::string(named.name), named.make()});
  }
  for (const Payload& payload : payloads) {
    if (!payload_is_accepted(payload)) {
      std::fprintf(stderr, "json_bench: the %s payload (%zu bytes) is not accepted by the intake\n",
                   payload.name.c_str(), payload.bytes.size());
      return 1;
    }
  }
  for (const Payload& payload : payloads) {
    benchmark::RegisterBenchmark(("parse/" + payload.name).c_str(), parse_benchmark, payload);
  }
  static std::vector<Payload> depths;
  for (const std::size_t depth : std::initializer_list<std::size_t>{2, 5, 10, 20}) {
    depths.push_back({"depth/" + std::to_string(depth), quorvane::bench::nested_payload_of_depth(depth)});
  }
  for (const Payload& payload : depths) {
    benchmark::RegisterBenchmark(("parse_" + payload.name).c_str(), parse_benchmark, payload);
  }
  for (const Payload& payload : payloads) {
    benchmark::RegisterBenchmark(("encode/" + payload.name).c_str(), encode_benchmark, payload);
  }
  for (const Payload& payload : depths) {
    benchmark::RegisterBenchmark(("encode_" + payload.name).c_str(), encode_benchmark, payload);
  }
  for (const Payload& payload : payloads) {
    benchmark::RegisterBenchmark(("utf8/" + payload.name).c_str(), utf8_benchmark, payload);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string sizes;
  for (const Payload& payload : payloads) {
    if (!sizes.empty()) sizes += ' ';
    sizes += payload.name + "=" + std::to_string(payload.bytes.size());
  }
  benchmark::AddCustomContext("payload_bytes", sizes);
  benchmark::AddCustomContext("heap", warm_heap ? "warm (recycled blocks)" : "fresh large blocks");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
