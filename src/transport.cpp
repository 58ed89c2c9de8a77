#include "transport.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "unix_socket.h"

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

/// A Unix-domain stream socket that a program the agent later starts does not inherit.
UniqueFd open_stream_socket() {
#if defined(SOCK_CLOEXEC)
  return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.valid() && ioctl(fd.get(), FIOCLEX) != 0) return UniqueFd();
  return fd;
#endif
}

/// Keeps a collector that hangs up mid-line from raising SIGPIPE; where the
/// socket option does not exist, send_all asks the same of every send.
bool suppress_sigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#else
  return true;
#endif
}

void set_send_timeout(int fd) {
  timeval timeout{};
  timeout.tv_sec = WRITE_TIMEOUT_MS / 1000;
  timeout.tv_usec = (WRITE_TIMEOUT_MS % 1000) * 1000;
  // Without it a blocked send is still ended by the watchdog.
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

bool shared_socket_file_is_trusted(const char* path, uid_t real_uid) {
  struct stat file {};
  if (lstat(path, &file) != 0) return false;
  return S_ISSOCK(file.st_mode) && is_trusted_user(file.st_uid, real_uid);
}

bool listener_is_trusted(int fd, uid_t real_uid) {
  const std::optional<PeerCredentials> peer = peer_credentials(fd);
  return peer && is_trusted_user(peer->uid, real_uid);
}

UniqueFd connect_to_collector(const SocketPath& socket) {
  UniqueFd fd = open_stream_socket();
  if (!fd.valid() || !suppress_sigpipe(fd.get())) return UniqueFd();
  if (connect_for_delivery(fd.get(), socket, getuid()) != Handover::connected) return UniqueFd();
  set_send_timeout(fd.get());
  return fd;
}

void send_line(const SocketPath& socket, std::string_view line) {
  // Started before the socket exists, so that every blocking call below runs under it.
  const Watchdog watchdog;
  if (!watchdog.started()) return;
  const UniqueFd fd = connect_to_collector(socket);
  if (!fd.valid()) return;
  // A send that fails or times out leaves the collector a prefix without
  // the final line feed, which it can tell from a whole line.
  (void)send_all(fd.get(), line);
  // The socket closes, then the watchdog is detached, as the two go out of scope.
}

}  // namespace quorvane
