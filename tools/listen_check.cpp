/*
 * Works out, step by step, whether a line sent now would arrive, and writes each finding down as
 * it goes. The check moves from the path's text to the file at it and then to whoever answers
 * there; the first finding that rules delivery out ends it. Helpers turn modes, errors and
 * environment variables into words, while one report object gathers the text and sets the verdict.
 * The connection comes last, once the file is known to be a socket.
 */
#include "listen_check.h"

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

#include "transport.h"
#include "unix_socket.h"

namespace quorvane {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

/// Why an environment variable did or did not give the path, in the shim's own terms.
std::string variable_state(const char* name, EnvLookup env, bool blank_counts_as_unset) {
  const char* raw = env(name);
  std::string state = name;
  if (raw == nullptr) return state + " is unset";
  // The null test has to come first, since a string_view cannot be built from a null pointer.
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return state + " is not valid UTF-8, so it counts as unset";
  if (blank_counts_as_unset && value.empty()) return state + " is empty, so it counts as unset";
  // With the flag set, a value of two spaces is reported here as unset; without it, the same value
  // falls through to "is set".
  if (blank_counts_as_unset && !has_non_white_space(value)) {
    return state + " holds only white space, so it counts as unset";
  }
  return state + " is set";
}

// Besides the rule that won, this tells why the earlier variables were passed over. The text
// brings its own line feed, so it goes in through raw().
std::string rule_line(const SocketPath& socket, EnvLookup env) {
  switch (socket.rule) {
    case PathRule::explicit_socket:
      return "rule: QUORVANE_SOCKET names the socket (used as it stands, not trimmed)\n";
    case PathRule::runtime_dir:
      return "rule: XDG_RUNTIME_DIR + \"/quorvane.sock\", since " + variable_state("QUORVANE_SOCKET", env, true) +
             "\n";
    case PathRule::per_user_fallback:
      return "rule: the per-user fallback in /tmp, since " + variable_state("QUORVANE_SOCKET", env, true) +
             " and " + variable_state("XDG_RUNTIME_DIR", env, false) + "\n";
  }
  return "rule: unknown\n";
}

std::string file_kind(mode_t mode) {
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask drops the file type and keeps at most four octal digits, which fit the buffer with
  // their NUL: a socket's 0140700 becomes "0700".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string owner_text(const struct stat& st) {
  return file_kind(st.st_mode) + " owned by uid " + std::to_string(st.st_uid) + ", mode " + octal_mode(st.st_mode);
}

std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  if (n < 0) return "?";
  // readlink writes no terminating NUL, so the length must come from its result.
  return std::string(target, static_cast<std::size_t>(n));
}

/// The outcome of one connection that sends nothing: the listener sees a
/// connection end with zero bytes, which no collector takes for a line.
struct Probe {
  int error = 0;  // 0 when connected
  std::optional<PeerCredentials> peer;
};

/// Connects with a socket of `type`; 0 or the error. With `peer`, asks who listens.
int connect_as(const UnixAddress& address, int type, std::optional<PeerCredentials>* peer) {
  // Non-blocking, so that a listener with a full queue is reported instead
  // of hanging the check the way it would stall the shim.
  const UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;
  // The error is copied into the return value before fd is destroyed, so closing the socket cannot
  // change it.
  if (connect(fd.get(), address.raw(), address.length) != 0) return errno;
  if (peer != nullptr) *peer = peer_credentials(fd.get());
  return 0;
}

Probe probe(const UnixAddress& address) {
  Probe result;
  result.error = connect_as(address, SOCK_STREAM, &result.peer);
  // Linux refuses a stream connection to a datagram socket as if nobody
  // listened; a datagram connect, which sends nothing, tells the two apart.
  if ((result.error == ECONNREFUSED || result.error == EPROTOTYPE) && connect_as(address, SOCK_DGRAM, nullptr) == 0) {
    // If the datagram connect fails too, the first error stands, so a left-over socket file still
    // reads as ECONNREFUSED.
    result.error = EPROTOTYPE;
  }
  return result;
}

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
    // The file was there at the earlier lstat, so it vanished between the two calls.
    case ENOENT:
      return "the socket went away while checking";
    default:
      return "cannot connect: " + errno_text(error);
  }
}

// deliver() and refuse() move the collected report out, so one of them must be the last call. Each
// sets the flag together with its closing line, which keeps text and verdict in agreement.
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
  void raw(std::string text) { report_.text += text; }

 private:
  CheckReport report_;
};

}  // namespace

CheckReport check_delivery(EnvLookup env, UidLookup real_uid) {
  const SocketPath socket = resolve_socket_path(env, real_uid);
  const uid_t me = real_uid();
  // On the fallback path, links, the file's owner and the listener's user can each refuse
  // delivery; on other paths they are merely reported.
  const bool fallback = socket.shared_directory();
  const std::string& path = socket.path;
  Report report;
  report.line("path: " + path);
  report.raw(rule_line(socket, env));
  if (fallback) {
    report.line("note: any local user may create this name first and so block delivery; set XDG_RUNTIME_DIR or "
                "QUORVANE_SOCKET to be sure of it");
  }

  // This comes before any file call because c_str() would end at an embedded NUL, and lstat would
  // then look at a different, shorter path.
  const std::optional<UnixAddress> address = unix_address(path);
  if (!address) {
    return report.refuse("the shim cannot address this path (" + std::to_string(path.size()) +
                         " bytes; a socket path holds 1 to " + std::to_string(MAX_SOCKET_PATH_BYTES) +
                         " bytes and no NUL)");
  }

  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // Saved at once: errno is needed twice, and building the report text in between may change it.
    const int error = errno;
    report.line("file: none (" + errno_text(error) + ")");
    if (error == ENOENT) return report.refuse("nothing is at this path: start quorvane-listen, or enable quorvane-listen.socket");
    return report.refuse("the path cannot be looked at: " + errno_text(error));
  }
  if (S_ISLNK(st.st_mode)) {
    report.line("file: a symbolic link to " + link_target(path));
    if (fallback) return report.refuse("on the /tmp path the shim does not follow a symbolic link");
    // stat overwrites the link's own data with its target's, so the checks below judge the target.
    // A link to a regular file is thus refused as "a regular file, not a socket".
    if (stat(path.c_str(), &st) != 0) {
      return report.refuse("the link leads nowhere usable: " + errno_text(errno));
    }
    report.line("link target: " + owner_text(st));
  } else {
    report.line("file: " + owner_text(st));
  }
  if (!S_ISSOCK(st.st_mode)) return report.refuse("the path is " + file_kind(st.st_mode) + ", not a socket");
  // Tested before connecting, so a stranger's socket in /tmp is not contacted. For uid 1000,
  // owners 1000 and 0 pass and 1001 is refused.
  if (fallback && !is_trusted_user(st.st_uid, me)) {
    return report.refuse("on the /tmp path the shim uses only a socket owned by uid " + std::to_string(me) +
                         " or root");
  }

  const Probe found = probe(*address);
  if (found.error != 0) {
    report.line("listener: none");
    return report.refuse(connect_failure(found.error, me));
  }
  if (!found.peer) {
    report.line("listener: accepts connections; its user cannot be told");
    if (fallback) return report.refuse("on the /tmp path the shim delivers only to a listener it can identify");
    return report.deliver();
  }
  std::string listener = "listener: accepts connections; ";
  if (found.peer->pid) listener += "process " + std::to_string(*found.peer->pid) + ", ";
  listener += "uid " + std::to_string(found.peer->uid);
  // Comparing with the user first means that root, looking at its own listener, reads "(you)".
  if (found.peer->uid == me) listener += " (you)";
  else if (found.peer->uid == 0) listener += " (root)";
  report.line(listener);
  // The file's owner was checked above, but the process listening may run as another user, so its
  // uid is tested separately.
  if (fallback && !is_trusted_user(found.peer->uid, me)) {
    return report.refuse("on the /tmp path the shim delivers only to a listener of uid " + std::to_string(me) +
                         " or root");
  }
  return report.deliver();
}

}  // namespace quorvane
