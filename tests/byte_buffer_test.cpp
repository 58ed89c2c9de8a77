// The byte buffer's large forms: a mapping with a huge page at its head,
// and a mapping's spare pages handed to a buffer of their own.

#include "byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvane {
namespace {

// `size` bytes that differ from one position to the next, so that a byte
// lost or moved shows.
std::string pattern(std::size_t size, std::size_t seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093 + seed) % 26);
  return bytes;
}

ByteBuffer holding(std::string_view bytes, std::size_t capacity) {
  ByteBuffer buffer;
  buffer.reserve(capacity);
  buffer.append(bytes);
  return buffer;
}

std::uintptr_t address(const ByteBuffer& buffer) { return reinterpret_cast<std::uintptr_t>(buffer.data()); }

// The pages of [data, data + bytes) that no mapping holds any more.
std::size_t unmapped_pages(const char* data, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t unmapped = 0;
  unsigned char resident = 0;
  for (std::size_t at = 0; at < bytes; at += page) {
    if (mincore(const_cast<char*>(data) + at, page, &resident) != 0 && errno == ENOMEM) ++unmapped;
  }
  return unmapped;
}

struct HugeCase {
  const char* name;
  std::size_t held;      // bytes in the buffer before
  std::size_t capacity;  // its capacity before
};

void PrintTo(const HugeCase& c, std::ostream* out) { *out << c.name; }

class ReserveHuge : public ::testing::TestWithParam<HugeCase> {};

TEST_P(ReserveHuge, KeepsTheBytesOnAHugePageBoundary) {
  const HugeCase& c = GetParam();
  const std::string before = pattern(c.held);
  ByteBuffer buffer = holding(before, c.capacity);
  const char* const old_data = buffer.data();
  const std::size_t old_capacity = buffer.capacity();
  const std::size_t wanted = ByteBuffer::HUGE_PAGE_BYTES + 12'345;
  ASSERT_TRUE(buffer.reserve_huge(wanted));
  // The mapping it came from is given back (a heap block goes back to the
  // heap, which may keep its pages).
  if (old_capacity >= ByteBuffer::MAPPED_BYTES) {
    EXPECT_EQ(unmapped_pages(old_data, old_capacity), old_capacity / 4096) << "the old mapping is still there";
  }
  EXPECT_GE(buffer.capacity(), wanted);
  EXPECT_EQ(buffer.capacity() % ByteBuffer::HUGE_PAGE_BYTES, 0u);
  EXPECT_EQ(address(buffer) % ByteBuffer::HUGE_PAGE_BYTES, 0u);
  EXPECT_TRUE(buffer.view() == before);
  // Every byte of the capacity is there to be written, and grows on.
  const std::string fill = pattern(buffer.capacity() - c.held, 3);
  buffer.append(fill);
  buffer.append(pattern(100'000, 5));
  EXPECT_TRUE(buffer.view().substr(0, c.held) == before);
  EXPECT_TRUE(buffer.view().substr(c.held, fill.size()) == fill);
}

INSTANTIATE_TEST_SUITE_P(FromEveryForm, ReserveHuge,
                         ::testing::Values(HugeCase{"Empty", 0, 0}, HugeCase{"FromTheHeap", 1'000, 4'096},
                                           HugeCase{"FromAMapping", 300'001, 400'000},
                                           HugeCase{"FromAFullMapping", 400'000, 400'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mapping whose head asked for a huge page is held as two, which a remap
// cannot move: it is copied, and the old mapping must be given back, or
// every growth of a large line holds its address space twice (and under an
// address-space limit, an event that fits is lost).
TEST(ReserveHuge, GrowingPastTheHeadGivesTheOldMappingBack) {
  const struct {
    const char* name;
    std::size_t head_capacity;  // asked of reserve_huge
    std::size_t grown_to;       // then asked of reserve
  } cases[] = {
      {"one huge page, then one page more", ByteBuffer::HUGE_PAGE_BYTES, ByteBuffer::HUGE_PAGE_BYTES + 4096},
      {"past its head, then doubled", ByteBuffer::HUGE_PAGE_BYTES + 1, 4 * ByteBuffer::HUGE_PAGE_BYTES},
      {"three huge pages, then five", 3 * ByteBuffer::HUGE_PAGE_BYTES, 5 * ByteBuffer::HUGE_PAGE_BYTES + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = pattern(300'001);
    ByteBuffer buffer = holding(held, 100'000);
    ASSERT_TRUE(buffer.reserve_huge(c.head_capacity));
    const char* const old_data = buffer.data();
    const std::size_t old_capacity = buffer.capacity();
    buffer.reserve(c.grown_to);
    ASSERT_GE(buffer.capacity(), c.grown_to);
    EXPECT_TRUE(buffer.view() == held);
    // Whatever of the old range the new mapping does not cover is unmapped.
    const char* const new_data = buffer.data();
    std::size_t outside = 0, gone = 0;
    for (std::size_t at = 0; at < old_capacity; at += 4096) {
      const char* const page = old_data + at;
      if (page >= new_data && page < new_data + buffer.capacity()) continue;
      ++outside;
      gone += unmapped_pages(page, 4096);
    }
    EXPECT_EQ(gone, outside) << "of the old mapping's " << old_capacity / 4096 << " pages, " << outside - gone
                             << " are still mapped";
    // And it goes on growing by appends.
    buffer.append(pattern(buffer.capacity(), 7));
    EXPECT_TRUE(buffer.view().substr(0, held.size()) == held);
  }
}

TEST(ReserveHuge, NeverShrinks) {
  ByteBuffer buffer = holding(pattern(10), 3 * ByteBuffer::HUGE_PAGE_BYTES);
  const char* const data = buffer.data();
  EXPECT_TRUE(buffer.reserve_huge(ByteBuffer::HUGE_PAGE_BYTES));
  EXPECT_EQ(buffer.data(), data);
  EXPECT_EQ(buffer.capacity(), 3 * ByteBuffer::HUGE_PAGE_BYTES);
}

constexpr std::size_t PAGE = 4096;

class TakeSparePages : public ::testing::TestWithParam<bool> {};

// From a plain mapping, and from one whose head asked for a huge page,
// which the kernel holds as two: the spare part then spans both.
TEST_P(TakeSparePages, BothPartsLiveAndGrowOnTheirOwn) {
  const bool huge_head = GetParam();
  const std::string held = pattern(100'000);
  ByteBuffer buffer = holding(held, 1 << 20);
  if (huge_head) {
    ASSERT_TRUE(buffer.reserve_huge(2 * ByteBuffer::HUGE_PAGE_BYTES));
  }
  const std::size_t capacity = buffer.capacity();
  ByteBuffer spare = buffer.take_spare_pages(held.size() + 32);
  const std::size_t kept = (held.size() + 32 + PAGE - 1) / PAGE * PAGE;
  EXPECT_EQ(buffer.capacity(), kept);
  EXPECT_EQ(spare.size(), 0u);
  EXPECT_EQ(spare.capacity(), capacity - kept);
  EXPECT_EQ(spare.data(), buffer.data() + kept);
  // The spare part fills and then grows (a remap) past where it began.
  const std::string line = pattern(capacity + 12'345, 1);
  spare.append(line);
  EXPECT_TRUE(spare.view() == line);
  EXPECT_TRUE(buffer.view() == held);
  // The kept part grows too: its pages past `kept` are no longer its own.
  buffer.append(pattern(kept, 2));
  EXPECT_TRUE(buffer.view().substr(0, held.size()) == held);
  EXPECT_TRUE(spare.view() == line);
}

INSTANTIATE_TEST_SUITE_P(Mappings, TakeSparePages, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "HugeHead" : "Plain"); });

TEST(TakeSparePages, KeepsEveryByteHeldWhatIsAskedToKeep) {
  const std::string held = pattern(200'000);
  ByteBuffer buffer = holding(held, 1 << 20);
  ByteBuffer spare = buffer.take_spare_pages(10);  // less than it holds
  EXPECT_GE(buffer.capacity(), held.size());
  EXPECT_GE(spare.data(), buffer.data() + held.size());
  spare.append(pattern(spare.capacity(), 4));
  EXPECT_TRUE(buffer.view() == held);
}

struct NoSpareCase {
  const char* name;
  std::size_t capacity;
  std::size_t keep;
};

void PrintTo(const NoSpareCase& c, std::ostream* out) { *out << c.name; }

class NoSparePages : public ::testing::TestWithParam<NoSpareCase> {};

TEST_P(NoSparePages, GivesAnEmptyBufferAndKeepsItsOwn) {
  const NoSpareCase& c = GetParam();
  const std::string held = pattern(100);
  ByteBuffer buffer = holding(held, c.capacity);
  const std::size_t capacity = buffer.capacity();
  ByteBuffer spare = buffer.take_spare_pages(c.keep);
  EXPECT_EQ(spare.data(), nullptr);
  EXPECT_EQ(spare.capacity(), 0u);
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_TRUE(buffer.view() == held);
}

INSTANTIATE_TEST_SUITE_P(
    TooLittleOrNoMapping, NoSparePages,
    ::testing::Values(NoSpareCase{"HeapBlock", ByteBuffer::MAPPED_BYTES / 2, 100},
                      NoSpareCase{"KeepsAll", 1 << 20, 1 << 20},
                      NoSpareCase{"KeepsMore", 1 << 20, 2 << 20},
                      NoSpareCase{"SpareTooSmall", 1 << 20, (1 << 20) - ByteBuffer::MAPPED_BYTES + 1},
                      NoSpareCase{"KeptTooSmall", 1 << 20, ByteBuffer::MAPPED_BYTES - PAGE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
