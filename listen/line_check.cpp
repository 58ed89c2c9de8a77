#include "line_check.h"

#include <sys/mman.h>

#include <cstring>

#include "byte_buffer.h"
#include "json_parse.h"

namespace quorvane_listen {

bool is_event_line(std::string_view line) { return checked_event_line(line).has_value(); }

std::optional<quorvane::Document> checked_event_line(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  // Tab and carriage return are JSON white space, but the shim never writes
  // a byte below 0x20 besides the final line feed, and a raw carriage
  // return lets a client overwrite what a terminal shows of earlier lines.
  if (std::memchr(line.data(), '\t', line.size()) != nullptr || std::memchr(line.data(), '\r', line.size()) != nullptr) {
    return std::nullopt;
  }
  // The payload cap of standard input does not apply: the parser takes a
  // text of any length, and event lines are longer than the payloads.
  return quorvane::parse_json(line);
}

bool memory_for_check(std::size_t line_bytes) {
  // A short line's parse takes a few heap blocks, which the heap has at
  // hand; asking the system for it would cost more than the check.
  if (line_bytes < quorvane::ByteBuffer::MAPPED_BYTES) return true;
  // The parser's copy of the text, then its stack and its nodes, each
  // reserved for the most values a text can hold (one every two bytes, 16
  // bytes each): 17 bytes a byte, and room to spare.
  const std::size_t bytes = 20 * line_bytes + 1024 * 1024;
  void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, bytes);
  return true;
}

}  // namespace quorvane_listen
