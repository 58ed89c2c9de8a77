#pragma once

// An in-test collector on a real Unix-domain stream socket.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

/// Listens at `path` from construction to destruction and records what each
/// connection brought. The socket is bound and listening when the
/// constructor returns; a set-up that fails is a test failure. The
/// destructor stops it and removes the socket file.
///
/// With `as_uid` the listener runs in a forked child that has dropped to
/// that user (the test must be root) and made the socket mode 0777, so that
/// a shim of any user may connect; it reports what it received through a
/// pipe. The directory of `path` must let that user create the socket.
class TestListener {
 public:
  enum class Mode {
    read_all,           ///< accepts and reads every connection until end of file
    accept_never_read,  ///< accepts, but reads a connection only once its peer has gone
    close_at_once,      ///< accepts and closes at once; each counts as finished with no bytes
    never_accept,       ///< listen(backlog 0), queue filled by the listener's own
                        ///< pending connects, never accepts: a further connect blocks
  };

  explicit TestListener(std::string path, Mode mode = Mode::read_all, std::optional<uid_t> as_uid = {});
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  /// The bytes received on each finished connection (end of file seen), in order of acceptance.
  std::vector<std::string> connections() const;
  /// Waits until `n` connections have finished or `timeout_ms` have passed; returns connections().
  std::vector<std::string> wait_for(std::size_t n, int timeout_ms);
  const std::string& path() const { return path_; }

 private:
  struct Connection {
    std::string bytes;
    bool finished = false;
  };
  class Recorder;  // the loop's sink when it runs on a thread here

  void start_in_thread();
  void start_in_child(uid_t uid);
  void read_reports(int fd);  // runs on reporter_ for a child listener
  void record_data(std::uint64_t connection, const char* bytes, std::size_t size);
  void record_finished(std::uint64_t connection);

  std::string path_;
  Mode mode_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;         // closing it tells the loop to end
  pid_t child_ = -1;
  std::vector<int> fillers_; // the pending connects that fill a never_accept queue
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Connection> connections_;
  std::thread loop_;
  std::thread reporter_;
};

/// Waits until something accepts connections at `path` (probing with
/// connections that send nothing), at most `timeout_ms`; whether it does.
bool wait_until_listening(const std::string& path, int timeout_ms);

/// Connects to `path`, writes `bytes`, closes; whether all of it was written.
bool send_bytes(const std::string& path, const std::string& bytes);

}  // namespace qvtest
