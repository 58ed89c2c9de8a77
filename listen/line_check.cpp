#include "line_check.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "byte_buffer.h"
#include "json_parse.h"

namespace quorvane {

// The shim's buffers end the process when memory runs out; a listener
// that did so would lose every line it holds, and say nothing. Here a
// parse that runs out unwinds to check_event_line.
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

}  // namespace quorvane

namespace quorvane_listen {
namespace {

/// Whether the system would grant `bytes` of address space now.
bool can_map(std::size_t bytes) {
  void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, bytes);
  return true;
}

}  // namespace

LineCheck check_event_line(std::string_view line, std::optional<quorvane::Document>* document) {
  if (line.empty() || line.back() != '\n') return LineCheck::not_event;
  line.remove_suffix(1);
  // Tab and carriage return are JSON white space, but the shim never writes
  // a byte below 0x20 besides the final line feed, and a raw carriage
  // return lets a client overwrite what a terminal shows of earlier lines.
  if (std::memchr(line.data(), '\t', line.size()) != nullptr || std::memchr(line.data(), '\r', line.size()) != nullptr) {
    return LineCheck::not_event;
  }
  try {
    // The payload cap of standard input does not apply: the parser takes a
    // text of any length, and event lines are longer than the payloads.
    std::optional<quorvane::Document> parsed = quorvane::parse_json(line);
    if (!parsed) return LineCheck::not_event;
    if (document != nullptr) *document = std::move(parsed);
    return LineCheck::event;
  } catch (const std::bad_alloc&) {
    return LineCheck::no_memory;
  }
}

std::size_t check_address_space_bytes(std::string_view line) {
  // Measured by bench/check_memory.cpp: 3.0 bytes a byte for one long
  // string, 21.4 for one-digit numbers ("[0,0,...]", a comma every two
  // bytes), 11.1 for short strings (one every four). What is asked for
  // covers each with a sixth or more to spare, and the pages a run's
  // growth step rounds up to.
  const auto commas = static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
  return 3 * line.size() + 44 * commas + 2 * 1024 * 1024;
}

bool memory_for_check(std::string_view line) {
  // A short line's parse takes a few heap blocks, which the heap has at
  // hand; asking the system for it would cost more than the check.
  if (line.size() < quorvane::ByteBuffer::MAPPED_BYTES) return true;
  // The most any line of this length may need, a comma every two bytes,
  // is asked for first: that costs a mapping, while counting the commas
  // costs a pass over the line. Only where it is refused, the line's own need.
  return can_map(3 * line.size() + 44 * (line.size() / 2) + 2 * 1024 * 1024) ||
         can_map(check_address_space_bytes(line));
}

}  // namespace quorvane_listen
