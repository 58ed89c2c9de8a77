// The stdin intake over real pipes: the cap, a writer that keeps writing,
// and reads interrupted by a signal.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "byte_buffer.h"
#include "json_encode.h"
#include "json_parse.h"
#include "stdin_payload.h"

namespace quorvane {
namespace {

class StdinPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    // The writer may outlive the reader's interest in it.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    close_reader();
    if (writer_.joinable()) writer_.join();
  }

  // Writes `bytes` on a thread; with `keep_open`, leaves the pipe open after.
  void write_async(std::string bytes, bool keep_open = false) {
    writer_ = std::thread([this, bytes = std::move(bytes), keep_open] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(fds_[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (!keep_open) close_writer();
    });
  }
  std::optional<std::string> intake() {
    std::optional<Document> doc = read_stdin_payload(fds_[0]);
    if (!doc) return std::nullopt;
    return std::string(encode_line(*doc).view());
  }
  void close_writer() {
    if (fds_[1] >= 0) close(std::exchange(fds_[1], -1));
  }
  void close_reader() {
    if (fds_[0] >= 0) close(std::exchange(fds_[0], -1));
  }

  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// A JSON string that fills exactly `size` bytes of input.
std::string string_of_size(std::size_t size, char fill = 'x') { return "\"" + std::string(size - 2, fill) + "\""; }

TEST_F(StdinPayload, AcceptsInputOfExactlyTheCap) {
  write_async(string_of_size(MAX_STDIN_BYTES));
  const std::optional<std::string> line = intake();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), MAX_STDIN_BYTES + 1);
}

TEST_F(StdinPayload, RejectsTextRunningPastTheCap) {
  write_async(string_of_size(MAX_STDIN_BYTES + 1));
  EXPECT_FALSE(intake());
}

TEST_F(StdinPayload, StopsAtTheCapWithoutWaitingForTheWriter) {
  // A complete text, whitespace up to the cap, and more the writer is still
  // trying to push: the intake must not wait for the writer to close.
  std::string bytes = "{\"a\":1}";
  bytes.resize(MAX_STDIN_BYTES, ' ');
  bytes += std::string(200'000, 'z');
  write_async(bytes, /*keep_open=*/true);
  const std::optional<std::string> line = intake();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"a\":1}\n");
  close_reader();  // lets the blocked writer fail and finish
}

TEST_F(StdinPayload, NeverReadsPastTheCap) {
  std::string bytes = "[1]";
  bytes.resize(MAX_STDIN_BYTES, ' ');
  bytes += "tail";
  write_async(bytes, /*keep_open=*/true);
  ASSERT_TRUE(intake());
  char rest[8] = {};
  ASSERT_EQ(read(fds_[0], rest, 4), 4);
  EXPECT_EQ(std::string(rest, 4), "tail");
}

TEST_F(StdinPayload, RejectsACapThatFallsInsideACharacter) {
  // The string's last character straddles the cap: é is two bytes.
  std::string bytes = "\"" + std::string(MAX_STDIN_BYTES - 2, 'x') + "\xC3\xA9\"";
  ASSERT_EQ(bytes[MAX_STDIN_BYTES - 1], '\xC3');
  write_async(bytes);
  EXPECT_FALSE(intake());
}

TEST_F(StdinPayload, EmptyAndClosedInputYieldNothing) {
  close_writer();
  EXPECT_FALSE(intake());
}

TEST_F(StdinPayload, ReadErrorYieldsNothing) {
  close_writer();
  close_reader();
  EXPECT_FALSE(read_stdin_payload(fds_[0]));  // EBADF
}

void ignore_signal(int) {}

TEST_F(StdinPayload, RepeatsReadsInterruptedBySignal) {
  struct sigaction action = {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: read() fails with EINTR
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const pthread_t reader = pthread_self();
  std::thread interrupter([reader] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(reader, SIGUSR1);
    }
  });
  writer_ = std::thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string bytes = "[\"late\"]";
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close_writer();
  });
  const std::optional<std::string> line = intake();
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[\"late\"]\n");
}

// A JSON string of `size` bytes whose every position holds a character of
// its own sequence, so that bytes lost, doubled or moved in a buffer's
// growth show in the result.
std::string patterned_string(std::size_t size) {
  std::string text = "\"";
  for (std::size_t i = 1; i + 1 < size; ++i) text.push_back(static_cast<char>('a' + (i * 7 + i / 4093) % 26));
  return text + "\"";
}

// The read buffer starts small and grows, from the heap to a mapping of its
// own, while the payload arrives whole or a piece at a time: every size
// around the places where it moves, and up to the cap.
TEST_F(StdinPayload, KeepsEveryByteAsTheBufferGrows) {
  constexpr std::size_t mapped = ByteBuffer::MAPPED_BYTES;
  const std::size_t sizes[] = {2,          16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, mapped - PARSE_PADDING_BYTES,
                               mapped - 1, mapped,        mapped + 7, 64 * 1024,     65'519,
                               128 * 1024, 300'001,       MAX_STDIN_BYTES};
  for (const bool in_pieces : {false, true}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << size << " bytes" << (in_pieces ? " in pieces" : " at once"));
      TearDown();
      SetUp();
      const std::string bytes = patterned_string(size);
      if (in_pieces) {
        // Pieces of odd sizes with pauses, so that reads end anywhere.
        writer_ = std::thread([this, &bytes] {
          std::size_t done = 0;
          for (std::size_t piece = 1; done < bytes.size(); piece = piece * 3 + 1000) {
            const std::size_t n = std::min(piece, bytes.size() - done);
            if (write(fds_[1], bytes.data() + done, n) != static_cast<ssize_t>(n)) break;
            done += n;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
          close_writer();
        });
      } else {
        write_async(bytes);
      }
      const std::optional<std::string> line = intake();
      ASSERT_TRUE(line);
      EXPECT_TRUE(*line == bytes + "\n") << "the line differs from the payload";
    }
  }
}

// A large payload's record has room for its line in spare pages after its
// texts; the line written there is the line, and the record stays whole:
// its last texts (the members set after parsing) sit right before them.
TEST_F(StdinPayload, LargeLineInTheRecordsSparePagesLeavesTheRecordWhole) {
  std::string bytes = "{";
  for (int i = 0; bytes.size() < 700'000; ++i) {
    bytes += "\"k" + std::to_string(i) + "\":[\"v\\n" + std::to_string(i * 7) + "\",1.5,true],";
  }
  bytes += "\"end\":0}";
  write_async(bytes);
  std::optional<Document> doc = read_stdin_payload(fds_[0]);
  ASSERT_TRUE(doc);
  doc->set_string("~last", std::string(5'000, 'z'));
  const std::string expected(encode_line(*doc).view());
  ByteBuffer room = doc->spare_text_pages();
  ASSERT_GT(room.capacity(), expected.size()) << "a large payload's record has spare pages for its line";
  const ByteBuffer line = encode_line(*doc, std::move(room));
  EXPECT_TRUE(line.view() == expected);
  EXPECT_TRUE(encode_line(*doc).view() == expected) << "the record changed";
}

}  // namespace
}  // namespace quorvane
