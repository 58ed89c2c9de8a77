/*
 * Tells a user whether an event would reach the listener from this environment, and if not, why.
 * check_delivery resolves the socket's path, looks at the file there, then makes a real connection
 * through connect_for_delivery, and that result alone decides the verdict. The helpers before it
 * only turn what was found into sentences. A Report gathers those sentences line by line, and its
 * deliver or refuse adds the verdict and hands the result over. The file is described before the
 * connection is tried, so the wording of a refusal can draw on both.
 */
#include "check.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "messages.h"
#include "transport.h"
#include "unix_socket.h"

namespace quorvane_listen {
namespace {

using quorvane::Handover;
using quorvane::UniqueFd;

// Copies the text at once, since strerror may reuse its buffer on a later call.
std::string errno_text(int error) { return std::strerror(error); }

/// Why an environment variable did or did not give the path, in the shim's own terms.
std::string variable_state(const char* name, quorvane::EnvLookup env, bool blank_counts_as_unset) {
  // The tests run from the most basic outwards: unset, then not UTF-8, then empty, then blank. The
  // first that holds names the reason, so an empty value is called empty and not white space. The
  // last two apply only where the caller says a blank value counts as unset, as rule_line does for
  // QUORVANE_SOCKET but not for XDG_RUNTIME_DIR.
  const char* raw = env(name);
  std::string state = name;
  if (raw == nullptr) return state + " is unset";
  const std::string_view value(raw);
  if (!quorvane::is_valid_utf8(value)) return state + " is not valid UTF-8, so it counts as unset";
  if (blank_counts_as_unset && value.empty()) return state + " is empty, so it counts as unset";
  if (blank_counts_as_unset && !quorvane::has_non_white_space(value)) {
    return state + " holds only white space, so it counts as unset";
  }
  return state + " is set";
}

// Each later rule also explains why the ones before it gave no path: the runtime directory
// accounts for one variable, the fallback for two.
std::string rule_line(const quorvane::SocketPath& socket, quorvane::EnvLookup env) {
  switch (socket.rule) {
    case quorvane::PathRule::explicit_socket:
      return "rule: QUORVANE_SOCKET names the socket (used as it stands, not trimmed)";
    case quorvane::PathRule::runtime_dir:
      return "rule: XDG_RUNTIME_DIR + \"/quorvane.sock\", since " + variable_state("QUORVANE_SOCKET", env, true);
    case quorvane::PathRule::per_user_fallback:
      return "rule: the per-user fallback in /tmp, since " + variable_state("QUORVANE_SOCKET", env, true) +
             " and " + variable_state("XDG_RUNTIME_DIR", env, false);
  }
  return "rule: unknown";
}

std::string file_kind(mode_t mode) {
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

// Keeps the permission bits with set-uid, set-gid and sticky, and drops the file type: a socket's
// 0140600 gives "0600". Four octal digits are the most the mask lets through, so the buffer has
// room to spare.
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string owner_text(const struct stat& st) {
  return file_kind(st.st_mode) + " owned by uid " + std::to_string(st.st_uid) + ", mode " + octal_mode(st.st_mode);
}

std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  // readlink writes no terminating NUL, so the text is bounded by the count it returns.
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  if (n < 0) return "?";
  return escaped(std::string_view(target, static_cast<std::size_t>(n)));
}

/// Linux refuses a stream connection to a datagram socket as if nobody
/// listened; a datagram connect, which sends nothing, tells the two apart.
bool is_datagram_socket(const std::string& path) {
  const std::optional<quorvane::UnixAddress> address = quorvane::unix_address(path);
  const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Without an address or a descriptor the answer is false, and the caller then falls back on the
  // error it already has.
  return address && fd.valid() && connect(fd.get(), address->raw(), address->length) == 0;
}

// Words the errno of a failed connect. EAGAIN can appear here because the trial socket is
// non-blocking: a full queue fails at once instead of holding up the check.
std::string connect_failure(int error, uid_t me) {
  switch (error) {
    case ECONNREFUSED:
      return "nobody listens: the socket file is left from a listener that has gone";
    case EACCES:
    case EPERM:
      return "no permission to connect as uid " + std::to_string(me) +
             " (the socket's mode, or a directory on the way, keeps this user out)";
    case EPROTOTYPE:
      return "the socket is a datagram socket; the shim connects with SOCK_STREAM";
    case EAGAIN:
      return "the listener's queue of pending connections is full; the shim would wait until its watchdog "
             "ends the run";
    case ENOENT:
      return "nothing is at this path: start quorvane-listen, or enable quorvane-listen.socket";
    default:
      return "cannot connect: " + errno_text(error);
  }
}

// Ends with exactly one call of deliver or refuse: both move the gathered text out, so the object
// is spent afterwards.
class Report {
 public:
  void line(std::string_view text) {
    report_.text += text;
    report_.text += '\n';
  }
  CheckReport deliver() {
    line("delivery: yes");
    report_.delivers = true;
    return std::move(report_);
  }
  CheckReport refuse(std::string_view why) {
    line("delivery: no, " + std::string(why));
    report_.delivers = false;
    return std::move(report_);
  }

 private:
  CheckReport report_;
};

/// What is at the path, as far as the user needs to know it: lines for the
/// report, and the file the shim would reach (the link's target, off the
/// shared path), if any.
std::optional<struct stat> describe_file(const std::string& path, bool fallback, Report& report) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    report.line("file: none (" + errno_text(errno) + ")");
    return std::nullopt;
  }
  if (!S_ISLNK(st.st_mode)) {
    report.line("file: " + owner_text(st));
    return st;
  }
  report.line("file: a symbolic link to " + link_target(path));
  // On the shared path the link's own status is returned, which lets untrusted_file recognise the
  // link. Elsewhere stat overwrites it with the target's, and a dangling link counts as no file.
  if (fallback) return st;
  if (stat(path.c_str(), &st) != 0) {
    report.line("link target: none (" + errno_text(errno) + ")");
    return std::nullopt;
  }
  report.line("link target: " + owner_text(st));
  return st;
}

/// Why the shim refuses the file on the shared path.
std::string untrusted_file(const std::optional<struct stat>& st, uid_t me) {
  if (!st) return "nothing is at this path: start quorvane-listen, or enable quorvane-listen.socket";
  // Tested before the socket check, which a link would also fail, with a less helpful reason. What
  // passes both is a socket, which leaves its owner as the reason.
  if (S_ISLNK(st->st_mode)) return "on the /tmp path the shim does not follow a symbolic link";
  if (!S_ISSOCK(st->st_mode)) return "the path is " + file_kind(st->st_mode) + ", not a socket";
  return "on the /tmp path the shim uses only a socket owned by uid " + std::to_string(me) + " or root";
}

// The process number is optional even where the uid is known, so it is left out when absent.
std::string listener_line(int fd, uid_t me) {
  const std::optional<quorvane::PeerCredentials> peer = quorvane::peer_credentials(fd);
  if (!peer) return "listener: accepts connections; its user cannot be told";
  std::string line = "listener: accepts connections; ";
  if (peer->pid) line += "process " + std::to_string(*peer->pid) + ", ";
  line += "uid " + std::to_string(peer->uid);
  if (peer->uid == me) {
    line += " (you)";
  } else if (peer->uid == 0) {
    line += " (root)";
  }
  return line;
}

}  // namespace

CheckReport check_delivery(quorvane::EnvLookup env, quorvane::UidLookup real_uid) {
  const quorvane::SocketPath socket = quorvane::resolve_socket_path(env, real_uid);
  const uid_t me = real_uid();
  const bool fallback = socket.shared_directory();
  const std::string& path = socket.path;
  Report report;
  report.line("path: " + escaped(path));
  report.line(rule_line(socket, env));
  if (fallback) {
    report.line("note: any local user may create this name first and so block delivery; set XDG_RUNTIME_DIR or "
                "QUORVANE_SOCKET to be sure of it");
  }
  // Checked before the file is examined, so a path too long for a socket address is refused for
  // its length and not for what lies there.
  if (!quorvane::unix_address(path)) {
    return report.refuse("the shim cannot address this path (" + std::to_string(path.size()) +
                         " bytes; a socket path holds 1 to " + std::to_string(quorvane::MAX_SOCKET_PATH_BYTES) +
                         " bytes and no NUL)");
  }
  const std::optional<struct stat> file = describe_file(path, fallback, report);

  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return report.refuse("unable to make a socket to try: " + errno_text(errno));
  const Handover handover = quorvane::connect_for_delivery(fd.get(), socket, me);
  // Saved straight away: the report and the datagram probe below make calls that can overwrite
  // errno.
  const int error = errno;
  switch (handover) {
    case Handover::unaddressable:
      return report.refuse("the shim cannot address this path");
    case Handover::untrusted_file:
      return report.refuse(untrusted_file(file, me));
    case Handover::connect_failed:
      report.line("listener: none");
      // Comes before the errno is worded, because a refused connection to a regular file would
      // otherwise be put down to a listener that has gone.
      if (file && !S_ISSOCK(file->st_mode)) return report.refuse("the path is " + file_kind(file->st_mode) + ", not a socket");
      // Passing EPROTOTYPE on, whichever of the two errors came back, selects the datagram
      // wording.
      if ((error == ECONNREFUSED || error == EPROTOTYPE) && is_datagram_socket(path)) {
        return report.refuse(connect_failure(EPROTOTYPE, me));
      }
      return report.refuse(connect_failure(error, me));
    case Handover::untrusted_listener:
      report.line(listener_line(fd.get(), me));
      // Asked again to separate the two causes of this outcome: a peer with no readable
      // credentials, and one whose uid is not accepted.
      if (!quorvane::peer_credentials(fd.get())) {
        return report.refuse("on the /tmp path the shim delivers only to a listener it can identify");
      }
      return report.refuse("on the /tmp path the shim delivers only to a listener of uid " + std::to_string(me) +
                           " or root");
    case Handover::connected:
      report.line(listener_line(fd.get(), me));
      return report.deliver();
  }
  return report.refuse("unknown");
}

}  // namespace quorvane_listen
