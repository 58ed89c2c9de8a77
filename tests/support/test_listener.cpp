/*
 * Listens on a Unix stream socket and records what each connection sent, on a thread of this
 * process or in a forked child under another user. Both ways run the same serve loop, which
 * reports to a sink: Recorder stores events directly, while PipeSink writes them as frames that
 * read_reports decodes on a thread of the parent. The records are shared under mutex_, and
 * connections and wait_for consider finished ones only. Closing the writing end of the stop pipe
 * ends the loop, so the destructor does that before it joins or waits. Free functions act as
 * clients that probe a socket or send to it.
 */
#include "support/test_listener.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace qvtest {
namespace {

using Mode = TestListener::Mode;

// Sizes the stack arrays in serve; a connection beyond this count is closed at once and reported
// as finished without data.
constexpr std::size_t MAX_OPEN_CONNECTIONS = 1024;
constexpr std::size_t MAX_FILLERS = 64;

// The loop below runs in a forked child too, where only async-signal-safe
// calls are allowed (another test thread may have held the allocator's
// lock at fork time): it allocates nothing and keeps its state on the stack.

struct Address {
  sockaddr_un un{};
  socklen_t length = 0;
};

// Linux also binds a path that fills sun_path with no room for the NUL;
// the tests need that to show that the shim refuses such a path.
std::optional<Address> address_of(const std::string& path) {
  Address address;
  address.un.sun_family = AF_UNIX;
  if (path.size() > sizeof address.un.sun_path) return std::nullopt;
  std::memcpy(address.un.sun_path, path.data(), path.size());
  // On Linux sun_path has 108 bytes: a path of 107 is counted with its NUL as 108, one of 108 is
  // counted without a NUL, and one of 109 was refused above.
  const std::size_t with_nul = path.size() < sizeof address.un.sun_path ? path.size() + 1 : path.size();
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + with_nul);
  return address;
}

// Binds and listens; returns the socket or -errno.
int open_listener(const Address& address, Mode mode) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  // The zero backlog keeps the queue tiny, so that fill_queue needs few connections to fill it.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.un), address.length) != 0 ||
      listen(fd, mode == Mode::never_accept ? 0 : SOMAXCONN) != 0) {
    // Saved first because close may change errno.
    const int error = errno;
    close(fd);
    return -error;
  }
  return fd;
}

// Connects to our own never-accepting socket until the kernel says the
// queue is full, so that the next blocking connect must wait.
std::size_t fill_queue(const Address& address, int* fillers) {
  std::size_t count = 0;
  while (count < MAX_FILLERS) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    // The socket is non-blocking, so a full queue makes connect fail instead of wait, and that
    // failure ends the loop. `fillers` must have room for MAX_FILLERS entries.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.un), address.length) != 0) {
      close(fd);
      break;
    }
    fillers[count++] = fd;
  }
  return count;
}

// Reads what `fd` has now; true when the connection has ended.
template <class Sink>
bool read_available(int fd, std::uint64_t id, Sink& sink, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = read(fd, buffer, capacity);
    if (n > 0) {
      sink.data(id, buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN means that the connection is merely idle; end of file and other errors count as its
      // end. A blocking `fd` would stall the whole loop here.
      return !(n < 0 && errno == EAGAIN);
    }
  }
}

// The accept/read loop; returns when `stop_fd` becomes readable or hangs up.
template <class Sink>
void serve(int listen_fd, int stop_fd, Mode mode, Sink& sink) {
  // Slot 0 is the stop pipe, slot 1 the listening socket, and connections fill the slots from 2 on
  // without gaps; `ids` runs parallel to `fds`.
  pollfd fds[MAX_OPEN_CONNECTIONS + 2];
  std::uint64_t ids[MAX_OPEN_CONNECTIONS + 2];
  char buffer[65536];
  std::size_t open = 0;
  std::uint64_t next_id = 0;
  fds[0] = {stop_fd, POLLIN, 0};
  fds[1] = {listen_fd, static_cast<short>(mode == Mode::never_accept ? 0 : POLLIN), 0};
  // A connection that is not to be read is watched for its hang-up alone,
  // which poll reports whatever is asked for.
  const short wanted = mode == Mode::accept_never_read ? 0 : POLLIN;

  for (;;) {
    if (poll(fds, 2 + open, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Nobody writes to the stop pipe: closing its other end raises POLLHUP, which poll reports
    // unasked.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The socket is non-blocking, so an emptied queue ends this inner loop with EAGAIN.
        if (fd < 0) break;
        const std::uint64_t id = next_id++;
        if (mode == Mode::close_at_once || open == MAX_OPEN_CONNECTIONS) {
          close(fd);
          sink.finished(id);
          continue;
        }
        // revents starts at 0, so the pass below skips the new connection until the next poll has
        // looked at it.
        fds[2 + open] = {fd, wanted, 0};
        ids[2 + open] = id;
        ++open;
      }
    }
    for (std::size_t i = 2; i < 2 + open;) {
      // With accept_never_read, revents stays 0 until the peer hangs up; only then are the bytes
      // it left behind read and recorded.
      if (fds[i].revents == 0 || !read_available(fds[i].fd, ids[i], sink, buffer, sizeof buffer)) {
        ++i;
        continue;
      }
      close(fds[i].fd);
      sink.finished(ids[i]);
      // After the decrement, 2 + open is the index of the last entry, which moves into the gap.
      // With slots 2 to 4 in use and slot 2 ending, slot 4 moves to 2, and `i` stays put so that
      // the moved entry is examined too.
      --open;
      fds[i] = fds[2 + open];  // its revents from this poll still count
      ids[i] = ids[2 + open];
    }
  }
  // Connections still open at the stop are closed without a finished report, so connections()
  // leaves them out.
  for (std::size_t i = 2; i < 2 + open; ++i) close(fds[i].fd);
}

// A child listener's reports: a header, then `size` bytes of data.
struct Frame {
  // Both ends of the pipe belong to the same program image, so the struct can travel as raw bytes.
  std::uint64_t connection;
  std::uint32_t kind;
  std::uint32_t size;  // data bytes, or the errno of a failed set-up
};
constexpr std::uint32_t FRAME_READY = 0, FRAME_DATA = 1, FRAME_FINISHED = 2, FRAME_FAILED = 3;

bool write_all(int fd, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, void* bytes, std::size_t size) {
  char* at = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    // End of file also gives false, even after part of the data; read_reports takes that as the
    // end of the child's reports.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct PipeSink {
  int fd;
  void data(std::uint64_t id, const char* bytes, std::size_t size) {
    // Header and data are separate writes, yet they stay adjacent because the child's single loop
    // is the pipe's only writer.
    const Frame frame{id, FRAME_DATA, static_cast<std::uint32_t>(size)};
    write_all(fd, &frame, sizeof frame);
    write_all(fd, bytes, size);
  }
  void finished(std::uint64_t id) {
    const Frame frame{id, FRAME_FINISHED, 0};
    write_all(fd, &frame, sizeof frame);
  }
};

[[noreturn]] void run_child_listener(const Address& address, const char* path, Mode mode, uid_t uid, gid_t gid,
                                     int report_fd, int stop_fd, long max_fd) {
  // This child never calls exec, so close-on-exec flags do not help. Copies of other pipes left
  // open here would keep their readers from seeing end of file.
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != report_fd && fd != stop_fd) close(fd);
  }
  int listen_fd = -EPERM;
  // setuid comes last because the two calls before it need the root rights that it gives up.
  if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
    listen_fd = open_listener(address, mode);
  } else {
    listen_fd = -errno;
  }
  if (listen_fd < 0) {
    // open_listener returns a negated errno, so the sign is turned back for the unsigned field:
    // -13 travels as 13.
    const Frame failed{0, FRAME_FAILED, static_cast<std::uint32_t>(-listen_fd)};
    write_all(report_fd, &failed, sizeof failed);
    _exit(1);
  }
  // Connecting to a Unix socket needs write permission on its file, and the test process may run
  // as a different user than this child.
  chmod(path, 0777);
  int fillers[MAX_FILLERS];
  // The queue is filled before the ready frame goes out, so it is already full when the
  // constructor returns in the parent.
  if (mode == Mode::never_accept) fill_queue(address, fillers);
  const Frame ready{0, FRAME_READY, 0};
  write_all(report_fd, &ready, sizeof ready);
  PipeSink sink{report_fd};
  serve(listen_fd, stop_fd, mode, sink);
  unlink(path);
  _exit(0);
}

gid_t primary_group_of(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char scratch[16384];
  if (getpwuid_r(uid, &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) return found->pw_gid;
  return static_cast<gid_t>(uid);
}

void remove_socket_file(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link or an ordinary file at this path is left
  // alone.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

}  // namespace

// Adapts the listener to the sink interface of serve; as a nested class it may call the private
// record methods.
class TestListener::Recorder {
 public:
  explicit Recorder(TestListener& listener) : listener_(listener) {}
  void data(std::uint64_t id, const char* bytes, std::size_t size) { listener_.record_data(id, bytes, size); }
  void finished(std::uint64_t id) { listener_.record_finished(id); }

 private:
  TestListener& listener_;
};

TestListener::TestListener(std::string path, Mode mode, std::optional<uid_t> as_uid)
    : path_(std::move(path)), mode_(mode) {
  if (as_uid) {
    start_in_child(*as_uid);
  } else {
    start_in_thread();
  }
}

void TestListener::start_in_thread() {
  const std::optional<Address> address = address_of(path_);
  if (!address) {
    ADD_FAILURE() << "cannot listen at a path of " << path_.size() << " bytes";
    return;
  }
  listen_fd_ = open_listener(*address, mode_);
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "cannot listen at " << path_ << ": " << std::strerror(-listen_fd_);
    return;
  }
  if (mode_ == Mode::never_accept) {
    int fillers[MAX_FILLERS];
    fillers_.assign(fillers, fillers + fill_queue(*address, fillers));
  }
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  // The object owns the writing end and the thread owns the reading end, which it closes when
  // serve returns.
  stop_fd_ = stop[1];
  const int stop_read = stop[0];
  loop_ = std::thread([this, stop_read] {
    Recorder recorder(*this);
    serve(listen_fd_, stop_read, mode_, recorder);
    close(stop_read);
  });
}

void TestListener::start_in_child(uid_t uid) {
  if (geteuid() != 0) {
    ADD_FAILURE() << "a listener as another user needs root";
    return;
  }
  const std::optional<Address> address = address_of(path_);
  if (!address) {
    ADD_FAILURE() << "cannot listen at a path of " << path_.size() << " bytes";
    return;
  }
  int report[2], stop[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  // The group lookup belongs before the fork, as does building the address, since the child may
  // not allocate.
  const gid_t gid = primary_group_of(uid);
  const long max_fd = sysconf(_SC_OPEN_MAX);
  child_ = fork();
  if (child_ == 0) run_child_listener(*address, path_.c_str(), mode_, uid, gid, report[1], stop[0], max_fd);
  // Without this close the parent would itself hold the report pipe open, and read_reports would
  // not see the child's exit.
  close(report[1]);
  close(stop[0]);
  stop_fd_ = stop[1];
  if (child_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(report[0]);
    return;
  }
  Frame first{};
  // Blocks until the child reports, so after a successful construction the socket is already
  // listening. A child that dies silently gives end of file and the text "no report".
  if (!read_exactly(report[0], &first, sizeof first) || first.kind != FRAME_READY) {
    ADD_FAILURE() << "the listener as uid " << uid << " could not start at " << path_ << ": "
                  << (first.kind == FRAME_FAILED ? std::strerror(static_cast<int>(first.size)) : "no report");
    close(report[0]);
    return;
  }
  const int report_read = report[0];
  reporter_ = std::thread([this, report_read] { read_reports(report_read); });
}

void TestListener::read_reports(int fd) {
  std::string bytes;
  Frame frame{};
  while (read_exactly(fd, &frame, sizeof frame)) {
    // A finished frame carries no data; any other kind is read as a header followed by `size`
    // bytes.
    if (frame.kind == FRAME_FINISHED) {
      record_finished(frame.connection);
      continue;
    }
    bytes.resize(frame.size);
    if (!read_exactly(fd, bytes.data(), bytes.size())) break;
    record_data(frame.connection, bytes.data(), bytes.size());
  }
  close(fd);
}

void TestListener::record_data(std::uint64_t connection, const char* bytes, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The entry is created on first use, here or in record_finished, so a connection that sent
  // nothing appears as an empty string.
  connections_[connection].bytes.append(bytes, size);
}

void TestListener::record_finished(std::uint64_t connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[connection].finished = true;
  }
  // Only a finish can change the count that wait_for checks, so record_data does not notify.
  changed_.notify_all();
}

std::vector<std::string> TestListener::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> finished;
  for (const auto& [id, connection] : connections_) {
    if (connection.finished) finished.push_back(connection.bytes);
  }
  return finished;
}

std::vector<std::string> TestListener::wait_for(std::size_t n, int timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout is not reported: the caller gets whatever has finished by then, which may be fewer
    // than `n` entries, or more.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      std::size_t finished = 0;
      for (const auto& [id, connection] : connections_) finished += connection.finished ? 1 : 0;
      return finished >= n;
    });
  }
  return connections();
}

namespace {

int connect_to(const std::string& path) {
  const std::optional<Address> address = address_of(path);
  if (!address) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address->un), address->length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool wait_until_listening(const std::string& path, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Each successful probe is a real connection, so a TestListener accepting at this path records
    // it as one more, with no data. Even a timeout of 0 gets one attempt.
    const int fd = connect_to(path);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(5000);
  }
}

bool send_bytes(const std::string& path, const std::string& bytes) {
  const int fd = connect_to(path);
  if (fd < 0) return false;
  // Success means that the kernel took all the bytes, not that the listener has read them.
  const bool written = write_all(fd, bytes.data(), bytes.size());
  close(fd);
  return written;
}

TestListener::~TestListener() {
  // This must come first, since both the thread and the child leave serve only when the stop pipe
  // hangs up.
  if (stop_fd_ >= 0) close(stop_fd_);
  if (loop_.joinable()) loop_.join();
  if (child_ > 0) {
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Joined after the child has ended: until then the reporter keeps emptying the pipe, so the
  // child cannot get stuck on a full one, and its exit brings the end of file.
  if (reporter_.joinable()) reporter_.join();
  for (const int fd : fillers_) close(fd);
  // The loop thread polls this descriptor, so it is closed only after that thread has been joined.
  if (listen_fd_ >= 0) close(listen_fd_);
  if (listen_fd_ >= 0 || child_ > 0) remove_socket_file(path_);
}

}  // namespace qvtest
