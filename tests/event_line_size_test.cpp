// The longest line the shim can write, built for real: collectors (the
// bundled listener among them) size their per-connection cap from it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "event_line_size.h"
#include "event_record.h"
#include "stamp.h"
#include "json_encode.h"
#include "json_parse.h"
#include "options.h"
#include "stdin_payload.h"
#include "support/process.h"

namespace {

// Every byte a control character with the six-byte escape.
std::string controls(std::size_t bytes) { return std::string(bytes, '\x01'); }

const std::string& capped_field_source() {
  static const std::string text = controls(quorvane::MAX_ENV_FIELD_BYTES + 100);
  return text;
}

const char* worst_environment(const char* name) {
  const std::string variable = name;
  if (variable == "DEEPSEEK_WORKSPACE" || variable == "DEEPSEEK_TOOL_NAME" || variable == "DEEPSEEK_TOOL_ARGS") {
    return capped_field_source().c_str();
  }
  return nullptr;
}

// The clock as far in the future as the stamp can show: the most digits.
timespec far_future() { return timespec{static_cast<time_t>(1) << 62, 999'999'999}; }

quorvane::ArgList worst_arguments() {
  const std::string longest_argument = controls(quorvane::line_size::MAX_ARGUMENT_BYTES);
  return {"quorvane-hook", "--source", longest_argument, "--event", longest_argument};
}

// The line's body is what a collector that checks lines must still accept.
void expect_accepted_by_the_line_check(const std::string& line) {
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(quorvane::parse_json(std::string_view(line).substr(0, line.size() - 1)).has_value());
}

TEST(LongestEventLine, StdinModeObjectOfDoublesWithTheLongestLabelIsTheLongestOfAll) {
  std::string payload = "{\"\":[";
  for (std::size_t i = 0; i < quorvane::line_size::WORST_ARRAY_DOUBLES; ++i) payload += "1e15,";
  payload += "1e9]}";
  ASSERT_EQ(payload.size(), quorvane::MAX_STDIN_BYTES);
  qvtest::TempDir dir;
  {
    FILE* file = std::fopen(dir.file("payload").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(payload.data(), 1, payload.size(), file), payload.size());
    std::fclose(file);
  }
  FILE* in = std::fopen(dir.file("payload").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::optional<quorvane::Document> record = quorvane::read_stdin_payload(fileno(in));
  std::fclose(in);
  ASSERT_TRUE(record.has_value());

  quorvane::ArgList args = worst_arguments();
  args.resize(3);  // no --event: stdin mode
  quorvane::stamp_record(*record, args, worst_environment, far_future);
  const quorvane::ByteBuffer line = quorvane::encode_line(*record);

  EXPECT_EQ(line.size(), quorvane::MAX_EVENT_LINE_BYTES);
  expect_accepted_by_the_line_check(std::string(line.view()));
}

TEST(LongestEventLine, EventModeWithEveryFieldFullOfControlCharactersFits) {
  const quorvane::ArgList args = worst_arguments();
  quorvane::Document record = quorvane::build_event_record(*quorvane::flag_value(args, "--event"), worst_environment);
  quorvane::stamp_record(record, args, worst_environment, far_future);
  const quorvane::ByteBuffer line = quorvane::encode_line(record);

  // The parent's pid is what it is; the figure allows for ten digits.
  const std::size_t pid_digits = std::to_string(getppid()).size();
  EXPECT_EQ(line.size() + (quorvane::line_size::PID_DIGITS - pid_digits), quorvane::line_size::EVENT_MODE_LINE_BYTES);
  EXPECT_LE(quorvane::line_size::EVENT_MODE_LINE_BYTES, quorvane::MAX_EVENT_LINE_BYTES);
  expect_accepted_by_the_line_check(std::string(line.view()));
}

}  // namespace
