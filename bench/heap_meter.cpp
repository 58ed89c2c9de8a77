/*
 * Replaces glibc's malloc family so that, while a window is open, follow() records each new block
 * in a fixed table and release() drops a block about to be freed or reallocated. Residency is
 * asked of the kernel through mincore, page by page, and sampled at each release to find the peak.
 * Closing the window sums what is still in the table. Under AddressSanitizer the replacements are
 * compiled out, so the table stays empty and the result is marked incomplete.
 */
#include "heap_meter.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_METER_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANE_METER_HEAP 0
#endif
#endif
#ifndef QUORVANE_METER_HEAP
#define QUORVANE_METER_HEAP 1
#endif

namespace quorvane::bench {
namespace {

// Nothing here may allocate: it runs inside malloc and free.

struct Block {
  void* at;
  std::size_t size;
};

// Also serves as find_block's "not found" answer, since valid indexes stop one below it.
constexpr std::size_t MAX_BLOCKS = 4096;
constexpr std::size_t PAGE_BYTES = 4096;
// One residency byte per page, so a single mincore call covers at most 64 MiB; larger blocks take
// several.
constexpr std::size_t PAGES_PER_PROBE = 1 << 14;

struct Window {
  bool open = false;
  bool overflowed = false;
  std::size_t count = 0;
  std::size_t peak_resident = 0;
  Block blocks[MAX_BLOCKS];
  unsigned char residency[PAGES_PER_PROBE];
};

Window g_window;

/// Bytes of [at, at + size) that lie in resident pages.
std::size_t resident_in(const Block& block) {
  const auto begin = reinterpret_cast<std::uintptr_t>(block.at);
  const std::uintptr_t end = begin + block.size;
  std::size_t resident = 0;
  // mincore needs a page-aligned start, so the walk begins at or before the block and clips the
  // end pages. For 0x300 bytes at 0x1f00 it probes pages 0x1000 and 0x2000, which add 0x100 and
  // 0x200 when resident.
  for (std::uintptr_t page = begin & ~(PAGE_BYTES - 1); page < end;) {
    std::size_t pages = (end - page + PAGE_BYTES - 1) / PAGE_BYTES;
    if (pages > PAGES_PER_PROBE) pages = PAGES_PER_PROBE;
    if (mincore(reinterpret_cast<void*>(page), pages * PAGE_BYTES, g_window.residency) != 0) return resident;
    for (std::size_t i = 0; i < pages; ++i, page += PAGE_BYTES) {
      // Only the lowest bit of each byte is defined by mincore.
      if ((g_window.residency[i] & 1) == 0) continue;
      const std::uintptr_t from = page > begin ? page : begin;
      const std::uintptr_t to = page + PAGE_BYTES < end ? page + PAGE_BYTES : end;
      resident += to - from;
    }
  }
  return resident;
}

std::size_t resident_now() {
  std::size_t total = 0;
  for (std::size_t i = 0; i < g_window.count; ++i) total += resident_in(g_window.blocks[i]);
  return total;
}

std::size_t find_block(void* at) {
  for (std::size_t i = 0; i < g_window.count; ++i) {
    if (g_window.blocks[i].at == at) return i;
  }
  return MAX_BLOCKS;
}

[[maybe_unused]] void* follow(void* at) {
  if (g_window.open && at != nullptr) {
    if (g_window.count == MAX_BLOCKS) {
      // The block goes unrecorded, so the sums would fall short; end_heap_window reports this as
      // incomplete.
      g_window.overflowed = true;
    } else {
      g_window.blocks[g_window.count++] = {at, malloc_usable_size(at)};
    }
  }
  return at;
}

/// Before a followed block goes: the peak may be now, just before it.
[[maybe_unused]] void release(void* at) {
  if (!g_window.open || at == nullptr) return;
  const std::size_t i = find_block(at);
  // Allocated before the window opened, or left out when the table was full.
  if (i == MAX_BLOCKS) return;
  const std::size_t resident = resident_now();
  if (resident > g_window.peak_resident) g_window.peak_resident = resident;
  // The last entry fills the gap, so the table stays dense but not in allocation order.
  g_window.blocks[i] = g_window.blocks[--g_window.count];
}

}  // namespace

bool heap_metered() { return QUORVANE_METER_HEAP != 0; }

void use_fresh_large_blocks() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void begin_heap_window() {
  g_window.count = 0;
  g_window.overflowed = false;
  g_window.peak_resident = 0;
  g_window.open = true;
}

HeapUse end_heap_window() {
  // Closed first, so the table can't change while it is summed.
  g_window.open = false;
  HeapUse use;
  for (std::size_t i = 0; i < g_window.count; ++i) use.reserved_bytes += g_window.blocks[i].size;
  use.resident_bytes = resident_now();
  // Without any release the sampled peak is still zero, and the end state is the highest seen.
  use.peak_resident_bytes = g_window.peak_resident > use.resident_bytes ? g_window.peak_resident : use.resident_bytes;
  use.complete = heap_metered() && !g_window.overflowed;
  return use;
}

}  // namespace quorvane::bench

#if QUORVANE_METER_HEAP
// The replacement allocator: glibc documents replacing malloc and friends
// this way; the work itself is left to glibc's own entry points.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept { return quorvane::bench::follow(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  return quorvane::bench::follow(__libc_calloc(count, size));
}

void free(void* block) noexcept {
  // Must come before the free: afterwards the pages may be unmapped and the address reused.
  quorvane::bench::release(block);
  __libc_free(block);
}

void* realloc(void* block, std::size_t size) noexcept {
  quorvane::bench::release(block);
  void* moved = __libc_realloc(block, size);
  // A failed realloc keeps the old block; it is followed on as the new one.
  return quorvane::bench::follow(moved != nullptr || size == 0 ? moved : block);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return quorvane::bench::follow(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return quorvane::bench::follow(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  // Zero fails the first test; 24 fails the second, as 24 & 23 is 16.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = quorvane::bench::follow(__libc_memalign(alignment, size));
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  return quorvane::bench::follow(__libc_memalign(quorvane::bench::PAGE_BYTES, size));
}

void* pvalloc(std::size_t size) noexcept {
  const std::size_t page = quorvane::bench::PAGE_BYTES;
  // Rounds up to whole pages: 5000 becomes 8192.
  return quorvane::bench::follow(__libc_memalign(page, (size + page - 1) & ~(page - 1)));
}
}
#endif
