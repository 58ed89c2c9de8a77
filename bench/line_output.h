#pragma once

// What number_lines and string_lines share: their arguments, and each
// payload's event line ("REJECTED" where the intake refuses it) on
// standard output, for bench/line_differential.sh to compare.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "json_encode.h"
#include "json_parse.h"
#include "json_value.h"

namespace quorvane::bench {

struct LineRun {
  unsigned long long seed;
  long payloads;
  long per_payload;  // numbers or strings in each payload
};

/// SEED PAYLOADS [PER_PAYLOAD], or nothing (after a usage line) when they are missing.
inline std::optional<LineRun> line_run(int argc, char** argv, const char* program) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SEED PAYLOADS [PER_PAYLOAD]\n", program);
    return std::nullopt;
  }
  return LineRun{std::strtoull(argv[1], nullptr, 10), std::strtol(argv[2], nullptr, 10),
                 argc > 3 ? std::strtol(argv[3], nullptr, 10) : 4};
}

inline void put_event_line(std::string_view payload) {
  const std::optional<Document> record = parse_json(payload);
  if (!record) {
    std::fputs("REJECTED\n", stdout);
    return;
  }
  const ByteBuffer line = encode_line(*record);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace quorvane::bench
