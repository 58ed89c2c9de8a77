// What the listener's line check costs per line, next to a shim's run of
// about a millisecond: a typical 1 KB event, a 1 MiB one and the longest,
// with the shim's own parser on the same text as the yardstick: the check
// is that parse plus a look for tab and carriage return.

#include <benchmark/benchmark.h>

#include <string>

#include "json_parse.h"
#include "line_check.h"

namespace {

// An event-like object of about `bytes` bytes: a few stamps and a long
// string with some escapes and multi-byte text, then the line feed.
std::string event_line_of(std::size_t bytes) {
  std::string line = "{\"_pid\":4242,\"_shim_ts_ms\":1734550000000,\"event\":\"PostToolUse\",\"tool_args\":\"";
  const std::string piece = "ls -la /home/user/src \\\"quoted\\\" caf\xc3\xa9 \\n";
  while (line.size() + piece.size() + 16 < bytes) line += piece;
  line += "\",\"n\":[1,2.5,-3]}\n";
  return line;
}

void BM_CheckLine(benchmark::State& state) {
  const std::string line = event_line_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const bool ok = quorvane_listen::is_event_line(line);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_CheckLine)->Arg(1024)->Arg(1024 * 1024)->Arg(4'770'081)->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string line = event_line_of(static_cast<std::size_t>(state.range(0)));
  const std::string_view text(line.data(), line.size() - 1);
  for (auto _ : state) {
    const bool ok = quorvane::parse_json(text).has_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseOnly)->Arg(1024)->Arg(1024 * 1024)->Arg(4'770'081)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
