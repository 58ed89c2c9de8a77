#pragma once

// The redaction's first pass compiled on a thread of its own: Hyperscan
// takes about half a second over the built-in rules (more with a team's),
// while the listener must read from its first millisecond, since a shim's
// line larger than its socket's buffer waits on the reading and its
// watchdog cuts it at 200 ms.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "redact.h"
#include "unix_socket.h"

namespace quorvane_listen {

class PrefilterCompile {
 public:
  /// Starts compiling `patterns` on a new thread, which touches nothing
  /// but them and what it builds. Nothing, with `problem` set, when the
  /// thread or its wake-up cannot be made.
  static std::unique_ptr<PrefilterCompile> start(std::vector<std::string> patterns, Problem& problem);

  /// Waits for the thread: a compile still running is let finish.
  ~PrefilterCompile();
  PrefilterCompile(const PrefilterCompile&) = delete;
  PrefilterCompile& operator=(const PrefilterCompile&) = delete;

  /// Readable once the compile has ended; for the loop's poll.
  int wake_fd() const { return wake_.get(); }
  /// The compile's result once it has ended, given once; nothing before.
  std::optional<PrefilterBuild> take();

 private:
  explicit PrefilterCompile(quorvane::UniqueFd wake) : wake_(std::move(wake)) {}

  quorvane::UniqueFd wake_;  // an eventfd the thread writes as it ends
  std::future<PrefilterBuild> result_;
  std::thread worker_;
};

}  // namespace quorvane_listen
