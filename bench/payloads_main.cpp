// bench-payloads: writes the benchmark payloads as <dir>/<name>.json, so that
// the whole-process benchmark feeds the shim the very bytes json_bench parses.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "json_parse.h"
#include "payloads.h"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (const quorvane::bench::NamedPayload& payload : quorvane::bench::all_payloads()) {
    const std::string bytes = payload.make();
    // A payload the shim rejects would time the rejection path, not delivery.
    if (bytes.size() > quorvane::bench::PAYLOAD_LIMIT_BYTES || !quorvane::parse_json(bytes)) {
      std::fprintf(stderr, "payload %.*s is not accepted by the intake\n", static_cast<int>(payload.name.size()),
                   payload.name.data());
      return 1;
    }
    const std::string path = dir + "/" + std::string(payload.name) + ".json";
    if (!write_file(path, bytes)) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    std::printf("%s\t%zu\n", path.c_str(), bytes.size());
  }
  return 0;
}
