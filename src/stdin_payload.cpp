#include "stdin_payload.h"

#include <poll.h>

#include <cerrno>

#include "json_parse.h"

namespace quorvane {
namespace {

// Waits, without a time limit, until `fd` has input or its end; whether
// waiting worked.
bool wait_for_input(int fd) {
  pollfd wait{fd, POLLIN, 0};
  for (;;) {
    if (poll(&wait, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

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
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A host may hand over a non-blocking pipe: wait as a blocking read would.
      if (!wait_for_input(fd)) return std::nullopt;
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
