#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane {

/// What a buffer does when the system refuses it memory. The shim's own
/// definition ends the process quietly with status 0, as the shim must
/// never disturb its caller. A program that must live on (the listener)
/// links a definition of its own that throws std::bad_alloc: every buffer
/// owns its memory, so a parse unwinds with nothing leaked.
[[noreturn]] void out_of_memory();

/// A growable, contiguous byte buffer, always 64-byte aligned.
///
/// Unlike std::string or std::vector it never zero-fills: capacity that is
/// reserved but not written costs no page of memory. Small buffers come from
/// the heap; large ones are mappings of their own, so that growing one is a
/// remap rather than a copy and it stays aligned (the kernel copies into an
/// aligned buffer several times faster than into one at 16 mod 32, where
/// malloc puts its large blocks). Memory that runs out is out_of_memory().
class ByteBuffer {
 public:
  static constexpr std::size_t ALIGNMENT = 64;
  /// From this capacity on the buffer is a mapping of its own. Well below
  /// malloc's own threshold: a heap page faults in when first touched,
  /// which costs several times what making a mapping's pages present in
  /// one call does (on a virtual machine, 8 µs against under 1 µs a page),
  /// while a small event's buffers still come from the heap.
  static constexpr std::size_t MAPPED_BYTES = 32 * 1024;
  /// The huge page reserve_huge() asks for, and its alignment.
  static constexpr std::size_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;

  ByteBuffer() = default;
  /// A buffer the caller means to fill: when it is large, its pages are
  /// made present at once, which costs far less than a fault per page.
  explicit ByteBuffer(std::size_t capacity) {
    reserve(capacity);
    populate(0, capacity);
  }
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  /// Makes room for at least `capacity` bytes in all; never shrinks.
  void reserve(std::size_t capacity);
  /// As reserve(), in a mapping of its own whose first HUGE_PAGE_BYTES the
  /// system may back with one huge page, where it grants them on request.
  /// For a large buffer that is filled at once: on a virtual machine a
  /// page's first touch costs microseconds, 512 times over for the small
  /// pages that one huge page replaces. Moves what the buffer holds.
  /// False, the buffer unchanged, when the system refuses the mapping (the
  /// alignment takes a huge page more of address space for a moment): a
  /// process under an address-space limit then goes on with plain memory.
  bool reserve_huge(std::size_t capacity);
  /// Gives the whole pages of this mapping's capacity past its first
  /// `keep` bytes (at least its size) to a new, empty buffer, which may
  /// grow on its own; this one keeps the pages that hold `keep`. An empty
  /// buffer when this one is no mapping or either part would be too small
  /// to be one.
  ByteBuffer take_spare_pages(std::size_t keep);
  /// Makes room for `extra` more bytes after the current end.
  void reserve_extra(std::size_t extra) {
    if (capacity_ - size_ < extra) grow(size_ + extra);
  }
  /// Makes the pages of bytes [offset, offset + length) present ahead of
  /// writing them, where the buffer is a mapping; a hint that may do nothing.
  /// Asks nothing of the system for pages known to be present already (a
  /// granted huge page's): each call costs more than a microsecond.
  void populate(std::size_t offset, std::size_t length);
  /// Sets the size; the caller has written the bytes up to `size` (at most capacity).
  void set_size(std::size_t size) { size_ = size; }
  void append(std::string_view bytes);

 private:
  void grow(std::size_t needed);
  bool mapped() const { return capacity_ >= MAPPED_BYTES; }
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t present_ = 0;  // bytes from the start whose pages are surely present
};

}  // namespace quorvane
