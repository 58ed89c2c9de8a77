// The address space the listener's line check takes, by kind of content:
// for each kind and length, the smallest address-space limit (above what
// the process holds before the check) under which the check still gives
// its verdict, found by halving in a child process per try.
//
// usage: check_memory [BYTES...]   (default 65536 1048576 4770081)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "line_check.h"

namespace {

struct Kind {
  const char* name;
  std::string (*make)(std::size_t bytes);
};

std::string filled(std::string open, const std::string& piece, const std::string& close, std::size_t bytes) {
  std::string line = std::move(open);
  bool first = true;
  while (line.size() + piece.size() + close.size() + 2 < bytes) {
    if (!first && piece.front() != '\\' && piece.front() != 'x') line += ',';
    line += piece;
    first = false;
  }
  return line + close + "\n";
}

const Kind KINDS[] = {
    {"one-digit numbers", [](std::size_t n) { return filled("[", "0", "]", n); }},
    {"empty arrays", [](std::size_t n) { return filled("[", "[]", "]", n); }},
    {"short strings", [](std::size_t n) { return filled("[", "\"a\"", "]", n); }},
    {"one-member objects", [](std::size_t n) { return filled("[", "{\"a\":1}", "]", n); }},
    {"doubles", [](std::size_t n) { return filled("[", "1.5e3", "]", n); }},
    {"one long string", [](std::size_t n) { return filled("[\"", "x", "\"]", n); }},
    {"escaped string", [](std::size_t n) { return filled("[\"", "\\u00e9", "\"]", n); }},
};

long vm_size_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) * 1024;
  }
  return -1;
}

/// Whether the check gives a verdict (not no_memory) with `room` bytes of
/// address space above what the process holds now.
bool checks_within(const std::string& line, std::size_t room) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{static_cast<rlim_t>(vm_size_bytes()) + room, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    const quorvane_listen::LineCheck verdict = quorvane_listen::check_event_line(line);
    _exit(verdict == quorvane_listen::LineCheck::no_memory ? 1 : verdict == quorvane_listen::LineCheck::event ? 0 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) std::fprintf(stderr, "not an event line!\n");
  return WIFEXITED(status) && WEXITSTATUS(status) != 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {65536, 1048576, 4770081};
  std::printf("%-20s %10s %14s %10s %12s\n", "content", "line", "least room", "per byte", "asked for");
  for (const Kind& kind : KINDS) {
    for (const std::size_t bytes : sizes) {
      const std::string line = kind.make(bytes);
      std::size_t low = 0, high = 64 * line.size() + (16 << 20);
      while (high - low > 4096) {
        const std::size_t mid = (low + high) / 2;
        (checks_within(line, mid) ? high : low) = mid;
      }
      std::printf("%-20s %10zu %14zu %10.2f %12zu\n", kind.name, line.size(), high,
                  static_cast<double>(high) / static_cast<double>(line.size()),
                  quorvane_listen::check_address_space_bytes(line));
    }
  }
}
