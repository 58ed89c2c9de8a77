/*
 * Builds socket addresses from paths, pushes whole buffers through descriptors and asks the kernel
 * who listens at the other end. write_all and send_all run the same loop and differ only in the
 * system call they hand it. Failures come back as an empty optional, false or a short count, and
 * no state is kept between calls.
 */
#include "unix_socket.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // the socket carries SO_NOSIGPIPE instead
#endif

template <typename Call>
std::size_t repeat_until_written(std::string_view bytes, Call call) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short count moves the start on: if 4 of 10 bytes go out, the next call gets the remaining
    // 6. An interrupted call repeats with the same range, while a zero return or another error,
    // such as EAGAIN from an expired send timeout, ends the loop.
    const ssize_t n = call(bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  return done;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// `fd` must not be the descriptor already held, which would be closed and then kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::optional<UnixAddress> unix_address(std::string_view path, AddressRefusal* why) {
  const auto refuse = [why](AddressRefusal reason) -> std::optional<UnixAddress> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  if (path.empty()) return refuse(AddressRefusal::empty);
  if (path.find('\0') != std::string_view::npos) return refuse(AddressRefusal::holds_nul);
  if (path.size() > MAX_SOCKET_PATH_BYTES) return refuse(AddressRefusal::too_long);
  UnixAddress address;
  // The zeroes also supply the path's terminating NUL, which the memcpy below does not copy.
  std::memset(&address, 0, sizeof address);
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || \
    defined(__DragonFly__)
  address.un.sun_len = 0;  // the kernel takes the length from the call's argument
#endif
  address.un.sun_family = AF_UNIX;
  std::memcpy(address.un.sun_path, path.data(), path.size());
  // On Linux, where sun_path starts at offset 2, the 11-byte path "/tmp/a.sock" gives 2 + 11 + 1 =
  // 14.
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

bool wait_until_ready(int fd, short events) {
  pollfd wait{fd, events, 0};
  for (;;) {
    // An error or hang-up on `fd` also counts as ready, so the caller's next read or write has to
    // report it.
    if (poll(&wait, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

std::size_t write_all(int fd, std::string_view bytes) {
  return repeat_until_written(bytes, [fd](const char* p, std::size_t n) { return write(fd, p, n); });
}

std::size_t send_all(int fd, std::string_view bytes) {
  return repeat_until_written(bytes, [fd](const char* p, std::size_t n) { return send(fd, p, n, SEND_FLAGS); });
}

std::optional<PeerCredentials> peer_credentials(int fd) {
#if defined(SO_PEERCRED)
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.uid, credentials.pid};
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || \
    defined(__DragonFly__)
  uid_t uid;
  gid_t gid;
  if (getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return PeerCredentials{uid, std::nullopt};
#else
  (void)fd;
  return std::nullopt;
#endif
}

}  // namespace quorvane
