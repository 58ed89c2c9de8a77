#pragma once

// Descriptor and Unix-domain socket plumbing shared by the shim and the
// bundled listener.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvane {

/// Owns one descriptor and closes it when it goes (a failing close is of no
/// interest to anyone here). Move-only, so no descriptor is closed twice.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes the descriptor now, if there is one.
  void reset(int fd = -1);
  /// Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

/// A socket address ready for connect or bind.
struct UnixAddress {
  sockaddr_un un;
  socklen_t length;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&un); }
};

/// Why a path cannot be a socket address.
enum class AddressRefusal { empty, holds_nul, too_long };

/// Longest path a socket address holds, in bytes (its terminating NUL must fit too).
inline constexpr std::size_t MAX_SOCKET_PATH_BYTES = sizeof(sockaddr_un::sun_path) - 1;

/// The address of `path`, or nothing (and why, in `why` when given) when it
/// cannot be addressed whole: an empty path would name Linux's abstract
/// namespace rather than a file, a NUL byte would end the path early, and a
/// cut path would name another file. Never allocates.
std::optional<UnixAddress> unix_address(std::string_view path, AddressRefusal* why = nullptr);

/// Waits, without a time limit, until `fd` is ready for `events` (POLLIN,
/// POLLOUT) or has ended, repeating interrupted waits; false when it cannot
/// be waited on. For descriptors that a caller handed over non-blocking.
bool wait_until_ready(int fd, short events);

/// Writes all of `bytes` to `fd` with write(), repeating only interrupted
/// calls; returns how many bytes went out (errno tells why it stopped short).
std::size_t write_all(int fd, std::string_view bytes);

/// The same with send() on a socket, which never raises SIGPIPE where the
/// platform can say so per call.
std::size_t send_all(int fd, std::string_view bytes);

/// Who called listen() for a connected socket.
struct PeerCredentials {
  uid_t uid = 0;
  std::optional<pid_t> pid;  ///< not every system tells
};

/// The credentials of the process that called listen() for the connected
/// socket `fd`, or nothing when the system cannot tell.
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace quorvane
