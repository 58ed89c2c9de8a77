#include "stdin_payload.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "json_parse.h"
#include "unix_socket.h"

namespace quorvane {
namespace {

/// Most hook events are a few KiB: the first buffer holds them without a
/// mapping of its own, and larger ones grow from it. When the event is
/// already waiting, the buffer takes it and a little more (so that one
/// more read finds the end), and the blocks after it share its pages.
constexpr std::size_t FIRST_READ_BYTES = 16 * 1024;
constexpr std::size_t WAITING_SLACK_BYTES = 1024;

/// Bytes that can be read from `fd` right now without waiting (a pipe's
/// contents, a file's rest), or 0 when the descriptor cannot tell.
std::size_t bytes_waiting(int fd) {
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

/// What is waiting once there is something (or the writer is gone): a
/// reader that runs on the writer's core finds the pipe empty each time it
/// has drained it, and would learn nothing from asking at once.
std::size_t await_bytes(int fd) {
  if (const std::size_t waiting = bytes_waiting(fd); waiting > 0) return waiting;
  if (!wait_until_ready(fd, POLLIN)) return 0;  // the read that follows tells what went wrong
  return bytes_waiting(fd);
}

/// A payload that outgrows this goes to a mapping with a huge page at its
/// head, which it and its line then share: filling a huge page costs less
/// than touching the small pages of even half this many bytes twice over,
/// and the sooner the move, the less there is to copy (and to hold twice).
constexpr std::size_t LARGE_PAYLOAD_BYTES = 256 * 1024;
/// That mapping: one huge page, room for the largest payload and, in its
/// spare pages after the record's text, the start of the line, which grows
/// in place past it. No more than that: under an address-space limit
/// (ulimit -v) every mapping counts whole, touched or not.
constexpr std::size_t LARGE_PAYLOAD_MAPPING_BYTES = ByteBuffer::HUGE_PAGE_BYTES;
static_assert(LARGE_PAYLOAD_MAPPING_BYTES >= MAX_STDIN_BYTES + PARSE_PADDING_BYTES);

/// Room for `bytes` of payload in all, and the parser's padding behind them.
/// Where the huge page's mapping is refused, plain room serves as well.
void reserve_payload(ByteBuffer& buffer, std::size_t bytes) {
  const std::size_t needed = bytes + PARSE_PADDING_BYTES;
  if (bytes > LARGE_PAYLOAD_BYTES &&
      buffer.reserve_huge(needed > LARGE_PAYLOAD_MAPPING_BYTES ? needed : LARGE_PAYLOAD_MAPPING_BYTES)) {
    return;
  }
  buffer.reserve(needed);
}

/// Room for the bytes still to come, capped: at least what is waiting, and
/// the capacity at least doubled, so that a slow writer costs few copies.
/// The padding the parser needs stays behind the bytes.
void make_room(ByteBuffer& buffer, std::size_t size, std::size_t waiting, std::size_t cap) {
  const std::size_t room = buffer.capacity() - PARSE_PADDING_BYTES - size;
  if (room > 0 && room >= waiting) return;
  std::size_t next = size + (waiting > room ? waiting : 0);
  const std::size_t doubled = 2 * (buffer.capacity() - PARSE_PADDING_BYTES);
  if (next < doubled) next = doubled;
  if (next > cap) next = cap;
  reserve_payload(buffer, next);
}

}  // namespace

std::optional<ByteBuffer> read_capped(int fd, std::size_t cap) {
  ByteBuffer buffer;
  std::size_t waiting = bytes_waiting(fd);
  const std::size_t first = waiting > 0 ? waiting + WAITING_SLACK_BYTES : FIRST_READ_BYTES;
  reserve_payload(buffer, first < cap ? first : cap);
  std::size_t size = 0;
  while (size < cap) {
    buffer.set_size(size);  // the bytes a move to a larger block must keep
    make_room(buffer, size, waiting < cap - size ? waiting : cap - size, cap);
    const std::size_t room = buffer.capacity() - PARSE_PADDING_BYTES - size;
    // A large payload arrives a pipe's worth at a time; making those pages
    // present in one call is cheaper than faulting them in one by one.
    buffer.populate(size, waiting < room ? waiting : room);
    const ssize_t got = read(fd, buffer.data() + size, room < cap - size ? room : cap - size);
    if (got > 0) {
      size += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A host may hand over a non-blocking pipe: wait as a blocking read would.
      if (!wait_until_ready(fd, POLLIN)) return std::nullopt;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
    // Only a large or full buffer asks: a small event is done in two reads.
    const bool full = size + PARSE_PADDING_BYTES == buffer.capacity();
    // None at the cap: the writer may keep its end open, and is not waited for.
    const bool more = size < cap && (full || buffer.capacity() >= ByteBuffer::MAPPED_BYTES);
    waiting = more ? await_bytes(fd) : 0;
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
