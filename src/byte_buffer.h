#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane {

/// A growable, contiguous byte buffer on malloc/realloc.
///
/// Unlike std::string or std::vector it never zero-fills: capacity that is
/// reserved but not written costs no page of memory, and growing a large
/// buffer is a remap rather than a copy. Memory that runs out ends the
/// process quietly with status 0, as the shim must never disturb its caller.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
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
  /// Makes room for `extra` more bytes after the current end.
  void reserve_extra(std::size_t extra) {
    if (capacity_ - size_ < extra) grow(size_ + extra);
  }
  /// Sets the size; the caller has written the bytes up to `size` (at most capacity).
  void set_size(std::size_t size) { size_ = size; }
  void append(std::string_view bytes);

 private:
  void grow(std::size_t needed);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quorvane
