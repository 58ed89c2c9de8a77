// Stdin mode through the built shim: whatever the input, the shim prints
// nothing and exits 0, and only an accepted payload reaches the collector.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/test_listener.h"

namespace {

using qvtest::RunResult;
using qvtest::Launch;
using qvtest::TestListener;

struct StdinCase {
  const char* name;
  std::optional<std::string> input;  // nullopt: descriptor 0 closed
  bool delivered;
};

void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class StdinMode : public ::testing::TestWithParam<StdinCase> {};

TEST_P(StdinMode, IsSilentAndDeliversOnlyAcceptedPayloads) {
  const StdinCase& c = GetParam();
  const std::string dir = qvtest::temp_dir();
  TestListener collector(dir + "/c.sock");
  Launch launch;
  launch.program = qvtest::hook_path();
  launch.args = {"quorvane-hook", "--source", "ci"};
  launch.env = {"QUORVANE_SOCKET=" + collector.path()};
  if (c.input) {
    launch.stdin_bytes = *c.input;
  } else {
    launch.close_stdin = true;
  }
  const RunResult run = qvtest::run_program(launch);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const auto received = collector.wait_for(1, c.delivered ? 5000 : 300);
  if (c.delivered) {
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "[2,{\"a\":1,\"b\":0.5}]\n");
  } else {
    EXPECT_TRUE(received.empty()) << "a rejected payload made a connection";
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, StdinMode, ::testing::Values(
    StdinCase{"Valid", " [2, {\"b\": 5e-1, \"a\": 1}]\n", true},
    StdinCase{"Malformed", "[2, {\"b\": 5e-1, \"a\": 1}", false},
    StdinCase{"NotUtf8", "[\"\xFF\"]", false},
    StdinCase{"Empty", "", false},
    StdinCase{"Closed", std::nullopt, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Some hosts hand the shim a non-blocking pipe and write the payload a
// little later: the first read finds nothing yet, which is no read error.
TEST(StdinModeNonBlocking, WaitsForAPayloadWrittenLate) {
  const std::string dir = qvtest::temp_dir();
  TestListener collector(dir + "/c.sock");
  Launch launch;
  launch.program = qvtest::hook_path();
  launch.args = {"quorvane-hook"};
  launch.env = {"QUORVANE_SOCKET=" + collector.path()};
  launch.keep_stdin_open = true;
  launch.nonblocking_stdin = true;
  qvtest::RunningProgram shim(launch);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shim.feed_stdin("[2, {\"b\": 5e-1, \"a\": 1}]");
  const RunResult run = shim.wait();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const auto received = collector.wait_for(1, 5000);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "[2,{\"a\":1,\"b\":0.5}]\n");
}

}  // namespace
