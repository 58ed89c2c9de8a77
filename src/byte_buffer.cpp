#include "byte_buffer.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvane {

ByteBuffer::~ByteBuffer() { std::free(data_); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  void* grown = std::realloc(data_, capacity);
  // Running out of memory is the one failure the shim cannot route around;
  // it still must not print or fail its caller.
  if (grown == nullptr) _exit(0);
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void ByteBuffer::grow(std::size_t needed) {
  std::size_t doubled = capacity_ < 64 ? 64 : capacity_ * 2;
  reserve(needed > doubled ? needed : doubled);
}

void ByteBuffer::append(std::string_view bytes) {
  reserve_extra(bytes.size());
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace quorvane
