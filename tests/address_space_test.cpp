// Large payloads under an address-space limit (ulimit -v): the built shim,
// run with a real RLIMIT_AS, against a real Unix-domain socket listener.
// Under such a limit every mapping counts whole, touched or not, so room
// reserved ahead (a huge page's alignment, node stores sized for the most
// values a text could hold) can drop an event that fits.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_listener.h"
#include "support/sanitizer.h"

namespace {

using qvtest::Launch;
using qvtest::RunResult;
using qvtest::TestListener;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr int DELIVERY_MS = 5000;

// An array of `count` strings of `length` bytes each: already compact, so
// its line is the payload and a line feed.
std::string strings_payload(std::size_t count, std::size_t length) {
  std::string payload = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) payload += ',';
    payload += '"';
    payload.append(length, static_cast<char>('a' + i % 26));
    payload += '"';
  }
  return payload + "]";
}

// An array of `count` numbers written 1e15, each of which the line writes
// as 1000000000000000.0: a megabyte of them becomes a line of 3.8 MB.
std::string exponents_payload(std::size_t count) {
  std::string payload = "[";
  for (std::size_t i = 0; i < count; ++i) payload += i > 0 ? ",1e15" : "1e15";
  return payload + "]";
}

std::string exponents_line(std::size_t count) {
  std::string line = "[";
  for (std::size_t i = 0; i < count; ++i) line += i > 0 ? ",1000000000000000.0" : "1000000000000000.0";
  return line + "]\n";
}

struct LimitCase {
  const char* name;
  std::string payload;
  std::string line;  // empty: nothing may arrive
  std::uint64_t limit_bytes;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t EXPONENTS = 209'599;  // 1,047,996 bytes, under the 1,048,320-byte cap

class UnderAddressSpaceLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(UnderAddressSpaceLimit, LargePayloadIsDeliveredWholeOrNotAtAll) {
#if defined(QV_UNDER_ASAN)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no address-space limit can be tested";
#else
  const LimitCase& c = GetParam();
  qvtest::TempDir dir;
  TestListener collector(dir.file("collector.sock"));
  Launch launch;
  launch.program = qvtest::hook_path();
  launch.args = {"quorvane-hook"};
  launch.env = {"QUORVANE_SOCKET=" + collector.path()};
  launch.stdin_bytes = c.payload;
  launch.address_space_limit = c.limit_bytes;

  const RunResult run = qvtest::run_program(launch);

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.term_signal, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  if (c.line.empty()) {
    // The limit bites: memory that runs out ends the run quietly.
    EXPECT_EQ(collector.wait_for(1, 300).size(), 0u);
    return;
  }
  const std::vector<std::string> received = collector.wait_for(1, DELIVERY_MS);
  ASSERT_EQ(received.size(), 1u) << "nothing delivered under a limit of " << c.limit_bytes / 1024 << " KiB";
  EXPECT_TRUE(received[0] == c.line) << "received " << received[0].size() << " bytes of " << c.line.size();
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, UnderAddressSpaceLimit,
    ::testing::Values(
        LimitCase{"Strings300KBIn8MiB", strings_payload(300, 1000), strings_payload(300, 1000) + "\n", 8 * MIB},
        LimitCase{"Strings1MBIn8MiB", strings_payload(1000, 1040), strings_payload(1000, 1040) + "\n", 8 * MIB},
        LimitCase{"Exponents1MBTo3800KBLineIn12MiB", exponents_payload(EXPONENTS), exponents_line(EXPONENTS),
                  12 * MIB},
        // Room for the payload, none for the huge page's mapping and its
        // alignment: the intake goes on with plain memory.
        LimitCase{"Strings300KBIn4MiBWithoutTheHugePage", strings_payload(300, 1000),
                  strings_payload(300, 1000) + "\n", 4 * MIB},
        // The payload and its 3.8 MB line alone are more than the limit.
        LimitCase{"Exponents1MBIn4MiBEndsQuietly", exponents_payload(EXPONENTS), "", 4 * MIB}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
