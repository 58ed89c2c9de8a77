#pragma once

// Heap metering for the benchmarks: which blocks a piece of work leaves
// allocated, and how much of them is resident. The record's parts are
// private to Document and much of what it reserves is never touched, so the
// allocator's figures alone would overstate what a record costs.

#include <cstddef>

namespace quorvane::bench {

/// What the blocks allocated inside a window took.
struct HeapUse {
  std::size_t reserved_bytes = 0;       // usable size of the blocks still allocated at the end
  std::size_t resident_bytes = 0;       // the part of them in resident pages at the end
  std::size_t peak_resident_bytes = 0;  // the most resident at once, sampled before each free
  bool complete = false;                // false: too many blocks to follow, or not metered
};

/// Whether this build meters the heap at all; sanitizer builds keep their
/// own allocator and report nothing.
bool heap_metered();

/// Holds glibc's mmap threshold at its initial 128 KiB, as a fresh process
/// has it, instead of letting it rise after the first large free: large
/// blocks then always come as fresh pages, which a first touch makes
/// resident, so residency is measured exactly and timings include the page
/// faults a one-shot shim pays.
void use_fresh_large_blocks();

/// Starts following every block allocated from now on. Not nested; one thread.
void begin_heap_window();
/// Stops following and reports what the blocks allocated since took.
HeapUse end_heap_window();

}  // namespace quorvane::bench
