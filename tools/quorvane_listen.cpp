// quorvane-listen: a stand-in collector that prints the event lines the
// hook shim delivers.
//
// It listens where the shim would send (or at --socket PATH), serves any
// number of connections at once from one poll loop, and writes each event
// line as soon as its final line feed has arrived, one write per line, so
// that a pipe into another program sees every event at once.

#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "event_line_size.h"
#include "listen_check.h"
#include "listen_loop.h"
#include "listen_messages.h"
#include "listen_output.h"
#include "process_setup.h"
#include "socket_activation.h"
#include "socket_path.h"
#include "unix_socket.h"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "unknown"
#endif

namespace {

using quorvane::UniqueFd;
using quorvane_listen::say;
using quorvane_listen::with_error;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "usage: quorvane-listen [--socket PATH] [--output FILE] [--count N]\n"
    "       quorvane-listen --check\n"
    "       quorvane-listen -h | --help | --version\n";

const std::string HELP =
    "quorvane-listen: a stand-in collector for quorvane-hook.\n"
    "\n"
    "Listens on a Unix-domain stream socket and writes every event line that\n"
    "arrives, as soon as its final line feed is in, to standard output (or\n"
    "appends it to FILE), one line per event. Lines of different connections\n"
    "never mix. Only lines that are one JSON text in UTF-8 go on; any other\n"
    "line is reported on standard error and dropped. A connection that ends\n"
    "without a final line feed was cut short: it is reported with its byte\n"
    "count and not written. A line longer than " +
    std::to_string(quorvane::MAX_EVENT_LINE_BYTES) +
    " bytes, the longest the\n"
    "shim can write, closes its connection unwritten, and so does a\n"
    "connection that brings nothing for " +
    std::to_string(quorvane_listen::IDLE_TIMEOUT_MS / 1000) +
    " seconds.\n"
    "\n"
    "Options:\n"
    "  --socket PATH  listen at PATH instead of where quorvane-hook sends:\n"
    "                 QUORVANE_SOCKET, else $XDG_RUNTIME_DIR/quorvane.sock,\n"
    "                 else /tmp/quorvane-UID.sock\n"
    "  --output FILE  append the lines to FILE instead of writing them to\n"
    "                 standard output; FILE must be a regular file of this\n"
    "                 user, not a symbolic link, with no other hard link,\n"
    "                 and is created mode 0600\n"
    "  --count N      exit after N lines\n"
    "  --check        say where quorvane-hook would send from this environment\n"
    "                 and whether a line would arrive; exit 0 only if it would\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "The socket is created so that only its user can connect. The listener\n"
    "refuses a path that exists and is not a socket, or where another\n"
    "listener answers; a stale socket that nobody answers is replaced. Once\n"
    "it listens it says so on standard error. SIGINT and SIGTERM stop it:\n"
    "it removes its socket, takes what is still queued for a quarter of a\n"
    "second, writes every complete line and exits. SIGHUP reopens FILE, for\n"
    "log rotation. On every exit it removes the socket it made, unless\n"
    "another has taken its place. Started by a service manager with one\n"
    "listening stream socket (LISTEN_FDS=1), it serves that socket and\n"
    "leaves its file alone.\n"
    "\n"
    "Exit status: 0 after N lines or a stop signal; 1 when it cannot listen\n"
    "or write; 2 for a usage error.\n";

// ---- options ----------------------------------------------------------------

enum class Action { serve, check, help, version };

struct Options {
  Action action = Action::serve;
  std::optional<std::string> socket;
  std::optional<std::string> output;
  std::optional<std::uint64_t> count;
};

std::optional<std::uint64_t> positive_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

/// Applies an option to `options`; a message when its value is not usable.
using ApplyOption = std::optional<std::string> (*)(Options& options, std::string_view value);

struct OptionRule {
  std::string_view name;
  std::string_view short_name;  // empty when it has none
  bool takes_value;
  ApplyOption apply;
};

std::optional<std::string> nonempty(std::optional<std::string>& target, std::string_view name,
                                    std::string_view value) {
  if (value.empty()) return std::string(name) + " needs a value that is not empty";
  target = std::string(value);
  return std::nullopt;
}

constexpr OptionRule OPTION_RULES[] = {
    {"--socket", "", true, [](Options& o, std::string_view v) { return nonempty(o.socket, "--socket", v); }},
    {"--output", "", true, [](Options& o, std::string_view v) { return nonempty(o.output, "--output", v); }},
    {"--count", "", true,
     [](Options& o, std::string_view v) -> std::optional<std::string> {
       o.count = positive_number(v);
       if (!o.count) return "--count needs a positive whole number, not '" + std::string(v) + "'";
       return std::nullopt;
     }},
    {"--check", "", false,
     [](Options& o, std::string_view) -> std::optional<std::string> {
       o.action = Action::check;
       return std::nullopt;
     }},
    {"--help", "-h", false,
     [](Options& o, std::string_view) -> std::optional<std::string> {
       o.action = Action::help;
       return std::nullopt;
     }},
    {"--version", "", false,
     [](Options& o, std::string_view) -> std::optional<std::string> {
       o.action = Action::version;
       return std::nullopt;
     }},
};

const OptionRule* rule_named(std::string_view name) {
  for (const OptionRule& rule : OPTION_RULES) {
    if (name == rule.name || (!rule.short_name.empty() && name == rule.short_name)) return &rule;
  }
  return nullptr;
}

/// The options, or nothing after a message has been written.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const OptionRule* rule = rule_named(name);
    if (rule == nullptr || (!rule->takes_value && equals != std::string_view::npos)) {
      say("unknown option " + std::string(arg));
      return std::nullopt;
    }
    std::string_view value;
    if (!rule->takes_value) {
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      say(std::string(name) + " needs a value");
      return std::nullopt;
    }
    if (const std::optional<std::string> problem = rule->apply(options, value)) {
      say(*problem);
      return std::nullopt;
    }
  }
  return options;
}

// ---- the socket ---------------------------------------------------------------

/// Removes the socket file, at a stop or at exit, but only while it is
/// still the one this listener made: a successor that took the path over
/// keeps its socket.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() { remove(); }

  void made(const std::string& path, const struct stat& identity) {
    path_ = path;
    made_ = identity;
  }
  void remove() {
    struct stat now {};
    if (made_ && lstat(path_.c_str(), &now) == 0 && now.st_dev == made_->st_dev && now.st_ino == made_->st_ino) {
      unlink(path_.c_str());
    }
    made_.reset();
  }

 private:
  std::string path_;
  std::optional<struct stat> made_;
};

std::string address_problem(const std::string& path, quorvane::AddressRefusal why) {
  switch (why) {
    case quorvane::AddressRefusal::empty:
      return "the socket path is empty";
    case quorvane::AddressRefusal::holds_nul:
      return "the socket path holds a NUL byte";
    case quorvane::AddressRefusal::too_long:
      break;
  }
  return "socket path " + path + " is too long (" + std::to_string(path.size()) + " bytes; at most " +
         std::to_string(quorvane::MAX_SOCKET_PATH_BYTES) + ")";
}

/// Makes sure nothing of value is at `path`: nothing there, or a socket
/// nobody answers on, which is removed. A message on failure.
std::optional<std::string> clear_path(const std::string& path, const quorvane::UnixAddress& address) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return with_error(path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket; not touching it";
  // A non-blocking connect answers at once: refused means nobody listens,
  // and a full queue still means somebody does.
  const UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return with_error("socket", errno);
  if (connect(probe.get(), address.raw(), address.length) == 0 || errno == EAGAIN || errno == EINPROGRESS) {
    return "another listener is running at " + path;
  }
  if (errno != ECONNREFUSED) return with_error("cannot tell whether a listener runs at " + path, errno);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return with_error("cannot remove stale socket " + path, errno);
  return std::nullopt;
}

/// Listens at `path`; the socket file is recorded in `file` for removal.
std::optional<UniqueFd> listen_at(const std::string& path, SocketFile& file) {
  quorvane::AddressRefusal why{};
  const std::optional<quorvane::UnixAddress> address = quorvane::unix_address(path, &why);
  if (!address) {
    say(address_problem(path, why));
    return std::nullopt;
  }
  if (const std::optional<std::string> refusal = clear_path(path, *address)) {
    say(*refusal);
    return std::nullopt;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    say(with_error("socket", errno));
    return std::nullopt;
  }
  // The socket file's mode decides who may connect: its user alone, since
  // the events tell what the user's agent is doing.
  const mode_t old_mask = umask(077);
  const int bound = bind(fd.get(), address->raw(), address->length);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) {
    say(bind_error == EADDRINUSE ? "another listener took " + path + " just now" : with_error(path, bind_error));
    return std::nullopt;
  }
  struct stat identity {};
  if (lstat(path.c_str(), &identity) == 0) file.made(path, identity);
  if (listen(fd.get(), SOMAXCONN) != 0) {
    say(with_error("listen", errno));
    return std::nullopt;
  }
  return fd;
}

struct ListeningSocket {
  UniqueFd fd;
  std::string where;  // for the "listening on" message
};

/// The one place the listening socket comes from.
std::optional<ListeningSocket> obtain_listening_socket(const Options& options, SocketFile& file) {
  // A socket the service manager made stays its own: `file` stays empty.
  quorvane::Activation handed = quorvane::take_activated_socket();
  if (handed.outcome == quorvane::Activation::Outcome::refused) {
    say("cannot use the socket handed over: " + handed.error);
    return std::nullopt;
  }
  if (handed.outcome == quorvane::Activation::Outcome::socket) {
    return ListeningSocket{UniqueFd(handed.fd), handed.path};
  }
  const std::string path = options.socket ? *options.socket : quorvane::resolve_socket_path().path;
  std::optional<UniqueFd> fd = listen_at(path, file);
  if (!fd) return std::nullopt;
  return ListeningSocket{std::move(*fd), path};
}

// ---- running ------------------------------------------------------------------

/// Lets the loop hold as many connections as the system allows this user.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int exit_status(quorvane_listen::LoopEnd end) { return end == quorvane_listen::LoopEnd::failed ? EXIT_FAILED : 0; }

int listen_and_serve(const Options& options) {
  std::optional<quorvane_listen::EventOutput> output =
      options.output ? quorvane_listen::EventOutput::open_file(*options.output) : quorvane_listen::EventOutput();
  if (!output) return EXIT_FAILED;
  quorvane_listen::SignalPipe signals;
  if (!signals.valid()) return EXIT_FAILED;
  raise_descriptor_limit();
  SocketFile file;
  const std::optional<ListeningSocket> listener = obtain_listening_socket(options, file);
  if (!listener) return EXIT_FAILED;
  say("listening on " + listener->where);
  quorvane_listen::Collector collector(listener->fd.get(), signals, *output, options.count);
  const quorvane_listen::LoopEnd end = collector.serve();
  if (end != quorvane_listen::LoopEnd::stop_signal) return exit_status(end);
  // No new shim can connect once the file is gone; what is queued is taken.
  file.remove();
  return exit_status(collector.drain());
}

bool print(std::string_view text) { return quorvane::write_all(STDOUT_FILENO, text) == text.size(); }

}  // namespace

int main(int argc, char** argv) {
  // Before anything takes a descriptor: a closed 0, 1 or 2 would otherwise
  // be handed to the signal pipe, the output file or a connection.
  quorvane::prepare_process();
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    (void)quorvane::write_all(STDERR_FILENO, USAGE);
    return EXIT_USAGE;
  }
  switch (options->action) {
    case Action::help:
      return print(HELP) ? 0 : EXIT_FAILED;
    case Action::check: {
      const quorvane::CheckReport report = quorvane::check_delivery();
      if (!print(report.text)) return EXIT_FAILED;
      return report.delivers ? 0 : EXIT_FAILED;
    }
    case Action::version:
      return print("quorvane-listen " QUORVANE_VERSION "\n") ? 0 : EXIT_FAILED;
    case Action::serve:
      break;
  }
  return listen_and_serve(*options);
}
