#include "transport.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

namespace quorvane {
namespace {

// The watchdog only sleeps; a small stack keeps thread creation cheap.
constexpr std::size_t WATCHDOG_STACK_BYTES = 16 * 1024;

// The one piece of static mutable state in the program, on purpose: the
// watchdog's stack. A stack the thread library maps costs a mapping, a
// guard page and an unmap on every run, a sizeable part of a run that
// forwards a small event. Untouched pages of it cost nothing. The flag hands
// it to the first watchdog only; one started while it is taken (a second
// delivery in one process, which the shim never makes) gets a mapped stack.
alignas(4096) unsigned char g_watchdog_stack[WATCHDOG_STACK_BYTES];
std::atomic_flag g_watchdog_stack_taken = ATOMIC_FLAG_INIT;

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

void* watchdog_body(void*) {
  timespec remaining{};
  remaining.tv_sec = WATCHDOG_DELAY_MS / 1000;
  remaining.tv_nsec = (WATCHDOG_DELAY_MS % 1000) * 1'000'000;
  // A signal must not cut the budget short: sleep on for what is left.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  // Whatever the main thread is doing, the agent gets its status 0 now.
  _exit(0);
}

/// The thread that ends the process when the delivery outlives its budget.
/// Detached, never joined, when the delivery is over.
class Watchdog {
 public:
  Watchdog() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (g_watchdog_stack_taken.test_and_set() ||
        pthread_attr_setstack(&attributes, g_watchdog_stack, sizeof g_watchdog_stack) != 0) {
      pthread_attr_setstacksize(&attributes, WATCHDOG_STACK_BYTES);  // the default stack if refused
    }
    started_ = pthread_create(&thread_, &attributes, watchdog_body, nullptr) == 0;
    pthread_attr_destroy(&attributes);
  }
  ~Watchdog() {
    if (started_) pthread_detach(thread_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool started() const { return started_; }

 private:
  pthread_t thread_{};
  bool started_ = false;
};

/// Owns one socket descriptor; closes it (a failure is of no interest) when it goes.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SocketFd& operator=(SocketFd&&) = delete;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd_ >= 0) close(fd_);
  }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

/// A Unix-domain stream socket that a program the agent later starts does not inherit.
SocketFd open_stream_socket() {
#if defined(SOCK_CLOEXEC)
  return SocketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  SocketFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.valid() && ioctl(fd.get(), FIOCLEX) != 0) return SocketFd(-1);
  return fd;
#endif
}

/// Keeps a collector that hangs up mid-line from raising SIGPIPE; where the
/// socket option does not exist, SEND_FLAGS does the same on every send.
bool suppress_sigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#else
  return true;
#endif
}

struct UnixAddress {
  sockaddr_un un;
  socklen_t length;
};

/// The address of `path`, or nothing when it cannot be addressed whole: a
/// NUL byte would end it early and a cut path would name another file. An
/// empty path would name the abstract namespace on Linux, not a file.
std::optional<UnixAddress> unix_address(std::string_view path) {
  UnixAddress address;
  std::memset(&address, 0, sizeof address);
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.size() >= sizeof address.un.sun_path) return std::nullopt;
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || \
    defined(__DragonFly__)
  address.un.sun_len = 0;  // the kernel takes the length from connect's argument
#endif
  address.un.sun_family = AF_UNIX;
  std::memcpy(address.un.sun_path, path.data(), path.size());
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

/// One blocking attempt; only the watchdog bounds it, and it is never
/// retried, so that a busy collector cannot stretch the run.
bool connect_once(int fd, const UnixAddress& address) {
  return connect(fd, reinterpret_cast<const sockaddr*>(&address.un), address.length) == 0;
}

/// The user id of the process that listens on the connected socket `fd`.
std::optional<uid_t> listener_uid(int fd) {
#if defined(SO_PEERCRED)
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || \
    defined(__DragonFly__)
  uid_t uid;
  gid_t gid;
  if (getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#else
  (void)fd;
  return std::nullopt;
#endif
}

/// Every local user may create files in /tmp, so another user could bind the
/// fallback path first and collect every event of this one. There the line
/// goes only to a listener of the same user or root; a listener that cannot
/// be identified gets nothing.
bool listener_is_trusted(int fd) {
  const std::optional<uid_t> uid = listener_uid(fd);
  return uid && (*uid == getuid() || *uid == 0);
}

void set_send_timeout(int fd) {
  timeval timeout{};
  timeout.tv_sec = WRITE_TIMEOUT_MS / 1000;
  timeout.tv_usec = (WRITE_TIMEOUT_MS % 1000) * 1000;
  // Without it a blocked send is still ended by the watchdog.
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

/// Sends until the line is out or the socket fails; only an interrupted send
/// is repeated. A timed-out send ends the write, leaving the collector a
/// prefix without the final line feed, which it can tell from a whole line.
void send_all(int fd, std::string_view line) {
  const char* next = line.data();
  std::size_t remaining = line.size();
  while (remaining > 0) {
    const ssize_t sent = send(fd, next, remaining, SEND_FLAGS);
    if (sent > 0) {
      next += sent;
      remaining -= static_cast<std::size_t>(sent);
    } else if (!(sent < 0 && errno == EINTR)) {
      return;
    }
  }
}

}  // namespace

void send_line(const SocketPath& socket, std::string_view line) {
  // Started before the socket exists, so that every blocking call below runs under it.
  const Watchdog watchdog;
  if (!watchdog.started()) return;
  const SocketFd fd = open_stream_socket();
  if (!fd.valid() || !suppress_sigpipe(fd.get())) return;
  const std::optional<UnixAddress> address = unix_address(socket.path);
  if (!address || !connect_once(fd.get(), *address)) return;
  if (socket.shared_directory && !listener_is_trusted(fd.get())) return;
  set_send_timeout(fd.get());
  send_all(fd.get(), line);
  // The socket closes, then the watchdog is detached, as the two go out of scope.
}

}  // namespace quorvane
