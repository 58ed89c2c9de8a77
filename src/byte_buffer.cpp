#include "byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvane {
namespace {

constexpr std::size_t PAGE_BYTES = 4096;

std::size_t round_up(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// Makes the `length` bytes of pages at `pages` present, a hint: an older
// kernel refuses the request, and the pages then fault in one by one.
void populate_pages([[maybe_unused]] char* pages, [[maybe_unused]] std::size_t length) {
#if defined(MADV_POPULATE_WRITE)
  (void)madvise(pages, length, MADV_POPULATE_WRITE);
#endif
}

// A mapping of `capacity` bytes, or nullptr when the system refuses it.
char* try_map_bytes(std::size_t capacity) {
  void* map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return map == MAP_FAILED ? nullptr : static_cast<char*>(map);
}

char* map_bytes(std::size_t capacity) {
  char* const map = try_map_bytes(capacity);
  if (map == nullptr) out_of_memory();
  return map;
}

// A mapping of `capacity` bytes (a multiple of HUGE_PAGE_BYTES) that
// starts on a huge page's boundary, its first huge page asked for; nullptr
// when the system refuses the room this takes.
char* map_huge_head(std::size_t capacity) {
  constexpr std::size_t huge = ByteBuffer::HUGE_PAGE_BYTES;
  // Room to slide to a boundary, then the edges given back.
  char* const map = try_map_bytes(capacity + huge);
  if (map == nullptr) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(map);
  char* const aligned = map + (round_up(address, huge) - address);
  if (aligned != map) munmap(map, static_cast<std::size_t>(aligned - map));
  munmap(aligned + capacity, static_cast<std::size_t>(map + capacity + huge - (aligned + capacity)));
#if defined(MADV_HUGEPAGE)
  // Refused where the system has no huge pages: the mapping then works as any other.
  (void)madvise(aligned, huge, MADV_HUGEPAGE);
#endif
  return aligned;
}

// The mapping at `data` grown to `capacity`, its first `size` bytes kept;
// `moved_whole` says whether its pages came along as they were (present
// ones stay present), rather than only the bytes in a copy.
char* remap_bytes(char* data, std::size_t size, std::size_t old_capacity, std::size_t capacity, bool& moved_whole) {
#if defined(__linux__)
  // A remap moves one mapping the kernel holds as a whole; one whose head
  // asked for a huge page is held as two, and is copied instead.
  if (void* map = mremap(data, old_capacity, capacity, MREMAP_MAYMOVE); map != MAP_FAILED) {
    moved_whole = true;
    return static_cast<char*>(map);
  }
#endif
  moved_whole = false;
  char* map = map_bytes(capacity);
  if (size > 0) std::memcpy(map, data, size);
  munmap(data, old_capacity);
  return map;
}

// Whether the huge page at `head` (the start of a mapping that asked for
// one) was granted: its first page has been touched, and the system fills
// the whole huge page at once or its small pages one by one, so its last
// page tells.
bool huge_page_granted([[maybe_unused]] char* head) {
#if defined(__linux__)
  unsigned char resident = 0;
  return mincore(head + ByteBuffer::HUGE_PAGE_BYTES - PAGE_BYTES, PAGE_BYTES, &resident) == 0 && (resident & 1) != 0;
#else
  return false;
#endif
}

char* allocate_aligned(std::size_t capacity) {
  void* block = std::aligned_alloc(ByteBuffer::ALIGNMENT, capacity);
  if (block == nullptr) out_of_memory();
  return static_cast<char*>(block);
}

}  // namespace

// Running out of memory is the one failure the shim cannot route around;
// it still must not print or fail its caller. Weak, so that a program
// that must live on links its own.
[[gnu::weak]] void out_of_memory() { _exit(0); }

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped()) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      present_(std::exchange(other.present_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    present_ = std::exchange(other.present_, 0);
  }
  return *this;
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (round_up(capacity, ALIGNMENT) >= MAPPED_BYTES) {
    const std::size_t rounded = round_up(capacity, PAGE_BYTES);
    if (mapped()) {
      bool moved_whole = false;
      data_ = remap_bytes(data_, size_, capacity_, rounded, moved_whole);
      if (!moved_whole) present_ = 0;
    } else {
      char* map = map_bytes(rounded);
      if (size_ > 0) std::memcpy(map, data_, size_);
      std::free(data_);
      data_ = map;
    }
    capacity_ = rounded;
    return;
  }
  // Small blocks are copied whole: realloc would not keep the alignment.
  const std::size_t rounded = round_up(capacity, ALIGNMENT);
  char* block = allocate_aligned(rounded);
  if (size_ > 0) std::memcpy(block, data_, size_);
  std::free(data_);
  data_ = block;
  capacity_ = rounded;
}

bool ByteBuffer::reserve_huge(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  const std::size_t rounded = round_up(capacity, HUGE_PAGE_BYTES);
  char* const map = map_huge_head(rounded);
  if (map == nullptr) return false;
  // A copy, not a remap: pages moved in as they are would keep the huge
  // page from forming.
  if (size_ > 0) {
    std::memcpy(map, data_, size_);
  } else {
    populate_pages(map, PAGE_BYTES);
  }
  release();
  data_ = map;
  capacity_ = rounded;
  // Where the huge page was granted, the whole of it is present now.
  present_ = huge_page_granted(map) ? HUGE_PAGE_BYTES : 0;
  return true;
}

ByteBuffer ByteBuffer::take_spare_pages(std::size_t keep) {
  ByteBuffer spare;
  const std::size_t kept = round_up(keep > size_ ? keep : size_, PAGE_BYTES);
  if (!mapped() || kept < MAPPED_BYTES || kept >= capacity_ || capacity_ - kept < MAPPED_BYTES) return spare;
  // Each part of a mapping is unmapped on its own, so the two need no
  // shared owner.
  spare.data_ = data_ + kept;
  spare.capacity_ = capacity_ - kept;
  spare.present_ = present_ > kept ? present_ - kept : 0;
  capacity_ = kept;
  if (present_ > kept) present_ = kept;
  return spare;
}

void ByteBuffer::populate(std::size_t offset, std::size_t length) {
  if (!mapped() || offset >= capacity_ || length == 0) return;
  if (offset + length <= present_) return;
  const std::size_t first = (offset > present_ ? offset : present_) / PAGE_BYTES * PAGE_BYTES;
  const std::size_t end = round_up(offset + length < capacity_ ? offset + length : capacity_, PAGE_BYTES);
  populate_pages(data_ + first, end - first);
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
