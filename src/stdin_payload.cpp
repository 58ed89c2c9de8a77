#include "stdin_payload.h"

#include <cerrno>

#include "json_parse.h"

namespace quorvane {

std::optional<ByteBuffer> read_capped(int fd, std::size_t cap) {
  // Capacity that is never written costs no memory, so the whole cap is
  // reserved at once and the bytes are never moved.
  ByteBuffer buffer(cap + PARSE_PADDING_BYTES);
  std::size_t size = 0;
  while (size < cap) {
    const ssize_t got = read(fd, buffer.data() + size, cap - size);
    if (got > 0) {
      size += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  buffer.set_size(size);
  return buffer;
}

std::optional<Document> read_stdin_payload(int fd) {
  std::optional<ByteBuffer> bytes = read_capped(fd, MAX_STDIN_BYTES);
  if (!bytes) return std::nullopt;
  return parse_json(std::move(*bytes));
}

}  // namespace quorvane
