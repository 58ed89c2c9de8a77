// quorvane-listen: a stand-in collector that prints the event lines the
// hook shim delivers.
//
// It listens where the shim would send (or at --socket PATH), serves any
// number of connections at once from one poll loop, and writes each event
// line as soon as its final line feed has arrived, one write per line, so
// that a pipe into another program sees every event at once.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listen_check.h"
#include "socket_activation.h"
#include "socket_path.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// Bytes taken from one connection per turn of the loop, so that one big
// line cannot hold up the others.
constexpr std::size_t READ_TURN_BYTES = 1024 * 1024;

constexpr std::string_view USAGE =
    "usage: quorvane-listen [--socket PATH] [--output FILE] [--count N]\n"
    "       quorvane-listen --check\n"
    "       quorvane-listen --help\n";

constexpr std::string_view HELP =
    "quorvane-listen: a stand-in collector for quorvane-hook.\n"
    "\n"
    "Listens on a Unix-domain stream socket and writes every event line that\n"
    "arrives, as soon as its final line feed is in, to standard output (or\n"
    "appends it to FILE), one line per event. Lines of different connections\n"
    "never mix. A connection that ends without a final line feed was cut\n"
    "short: it is reported on standard error with its byte count and not\n"
    "written.\n"
    "\n"
    "Options:\n"
    "  --socket PATH  listen at PATH instead of where quorvane-hook sends:\n"
    "                 QUORVANE_SOCKET, else $XDG_RUNTIME_DIR/quorvane.sock,\n"
    "                 else /tmp/quorvane-UID.sock\n"
    "  --output FILE  append the lines to FILE (created mode 0600) instead of\n"
    "                 writing them to standard output\n"
    "  --count N      exit after N lines\n"
    "  --check        say where quorvane-hook would send from this environment\n"
    "                 and whether a line would arrive; exit 0 only if it would\n"
    "  --help         show this text\n"
    "\n"
    "The socket is created so that only its user can connect. The listener\n"
    "refuses a path that exists and is not a socket, or where another\n"
    "listener answers; a stale socket that nobody answers is replaced. Once\n"
    "it listens it says so on standard error. SIGINT and SIGTERM end it.\n"
    "On every exit it removes the socket it made, unless another has taken\n"
    "its place. Started by a service manager with one listening stream\n"
    "socket (LISTEN_FDS=1), it serves that socket and leaves its file alone.\n"
    "\n"
    "Exit status: 0 after N lines or a signal; 1 when it cannot listen or\n"
    "write; 2 for a usage error.\n";

// ---- messages ---------------------------------------------------------------

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

void say(std::string_view message) {
  std::string line = "quorvane-listen: ";
  line += message;
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

std::string with_error(std::string what, int error) {
  what += ": ";
  what += std::strerror(error);
  return what;
}

// ---- options ----------------------------------------------------------------

struct Options {
  std::optional<std::string> socket;
  std::optional<std::string> output;
  std::optional<std::uint64_t> count;
  bool help = false;
  bool check = false;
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

/// The options, or nothing after a usage message has been written.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--check") {
      options.check = true;
      continue;
    }
    std::string* text_target = nullptr;
    bool is_count = false;
    const std::string_view name = arg.substr(0, arg.find('='));
    if (name == "--socket") {
      text_target = &options.socket.emplace();
    } else if (name == "--output") {
      text_target = &options.output.emplace();
    } else if (name == "--count") {
      is_count = true;
    } else {
      say("unknown option " + std::string(arg));
      return std::nullopt;
    }
    std::string_view value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      say(std::string(name) + " needs a value");
      return std::nullopt;
    }
    if (is_count) {
      options.count = positive_number(value);
      if (!options.count) {
        say("--count needs a positive whole number, not '" + std::string(value) + "'");
        return std::nullopt;
      }
    } else if (value.empty()) {
      say(std::string(name) + " needs a value that is not empty");
      return std::nullopt;
    } else {
      *text_target = std::string(value);
    }
  }
  return options;
}

// ---- the socket ---------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Address {
  sockaddr_un un;
  socklen_t length;
};

std::optional<Address> address_of(const std::string& path) {
  Address address;
  std::memset(&address, 0, sizeof address);
  if (path.size() >= sizeof address.un.sun_path) return std::nullopt;
  address.un.sun_family = AF_UNIX;
  std::memcpy(address.un.sun_path, path.data(), path.size());
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

const sockaddr* raw(const Address& address) { return reinterpret_cast<const sockaddr*>(&address.un); }

/// Removes the socket file at exit, but only while it is still the one this
/// listener made: a successor that took the path over keeps its socket.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() {
    struct stat now {};
    if (made_ && lstat(path_.c_str(), &now) == 0 && now.st_dev == made_->st_dev && now.st_ino == made_->st_ino) {
      unlink(path_.c_str());
    }
  }
  void made(const std::string& path, const struct stat& identity) {
    path_ = path;
    made_ = identity;
  }

 private:
  std::string path_;
  std::optional<struct stat> made_;
};

/// Makes sure nothing of value is at `path`: nothing there, or a socket
/// nobody answers on, which is removed. A message on failure.
std::optional<std::string> clear_path(const std::string& path, const Address& address) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return with_error(path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket; not touching it";
  // A non-blocking connect answers at once: refused means nobody listens,
  // and a full queue still means somebody does.
  const Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return with_error("socket", errno);
  if (connect(probe.get(), raw(address), address.length) == 0 || errno == EAGAIN || errno == EINPROGRESS) {
    return "another listener is running at " + path;
  }
  if (errno != ECONNREFUSED) return with_error("cannot tell whether a listener runs at " + path, errno);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return with_error("cannot remove stale socket " + path, errno);
  return std::nullopt;
}

/// Listens at `path`; the socket file is recorded in `file` for removal at exit.
std::optional<Fd> listen_at(const std::string& path, SocketFile& file) {
  const std::optional<Address> address = address_of(path);
  if (!address || path.empty()) {
    say("socket path " + path + " is too long (" + std::to_string(path.size()) + " bytes; at most " +
        std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ")");
    return std::nullopt;
  }
  if (const std::optional<std::string> refusal = clear_path(path, *address)) {
    say(*refusal);
    return std::nullopt;
  }
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    say(with_error("socket", errno));
    return std::nullopt;
  }
  // The socket file's mode decides who may connect: its user alone, since
  // the events tell what the user's agent is doing.
  const mode_t old_mask = umask(077);
  const int bound = bind(fd.get(), raw(*address), address->length);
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

// ---- signals ------------------------------------------------------------------

// The write end of the pipe that turns SIGINT and SIGTERM into a readable
// descriptor for the poll loop; set once before the handlers are installed.
int signal_pipe_writer = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 0;
  ssize_t ignored = write(signal_pipe_writer, &byte, 1);
  (void)ignored;
  errno = saved;
}

/// The read end of the signal pipe, or an invalid Fd.
Fd catch_stop_signals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fd();
  signal_pipe_writer = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader of our output that goes away is a write error, not our death.
  signal(SIGPIPE, SIG_IGN);
  return Fd(fds[0]);
}

// ---- the loop -----------------------------------------------------------------

struct Connection {
  Fd fd;
  std::string pending;      // bytes of the line not yet complete
  std::size_t scanned = 0;  // how much of `pending` holds no line feed
};

class Collector {
 public:
  Collector(int listen_fd, int stop_fd, int output_fd, std::optional<std::uint64_t> count)
      : listen_fd_(listen_fd), stop_fd_(stop_fd), output_fd_(output_fd), remaining_(count) {}

  /// Serves until a signal, N lines or a failed write; the exit status.
  int run() {
    std::vector<pollfd> fds;
    while (!done()) {
      fds.clear();
      fds.push_back({stop_fd_, POLLIN, 0});
      fds.push_back({listen_fd_, static_cast<short>(accepting_ ? POLLIN : 0), 0});
      for (const Connection& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        say(with_error("poll", errno));
        return EXIT_FAILED;
      }
      if (fds[0].revents != 0) break;
      for (std::size_t i = 0; i < connections_.size() && !done(); ++i) {
        if (fds[i + 2].revents != 0) serve(connections_[i]);
      }
      drop_ended();
      if (!done() && (fds[1].revents & POLLIN)) accept_all();
    }
    return failed_ ? EXIT_FAILED : 0;
  }

 private:
  bool done() const { return failed_ || (remaining_ && *remaining_ == 0); }

  void accept_all() {
    for (;;) {
      Fd fd(accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd.valid()) {
        connections_.push_back(Connection{std::move(fd), {}, 0});
        continue;
      }
      // Out of descriptors: stop accepting until a connection has closed,
      // instead of spinning on a listener that stays readable.
      if (errno == EMFILE || errno == ENFILE) accepting_ = false;
      return;
    }
  }

  /// Reads what connection `c` has and passes on its complete lines.
  void serve(Connection& c) {
    bool ended = false;
    for (std::size_t taken = 0; taken < READ_TURN_BYTES;) {
      const std::size_t old_size = c.pending.size();
      c.pending.resize(old_size + READ_CHUNK_BYTES);
      const ssize_t n = read(c.fd.get(), c.pending.data() + old_size, READ_CHUNK_BYTES);
      c.pending.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ended = !(n < 0 && errno == EAGAIN);
      break;
    }
    pass_on_lines(c);
    if (!ended || done()) return;
    if (!c.pending.empty()) {
      const std::size_t size = c.pending.size();
      say("cut delivery: " + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
          " without a final line feed, not written");
    }
    c.fd.reset();
  }

  void drop_ended() {
    const std::size_t before = connections_.size();
    std::erase_if(connections_, [](const Connection& c) { return !c.fd.valid(); });
    if (connections_.size() < before) accepting_ = true;
  }

  void pass_on_lines(Connection& c) {
    std::size_t start = 0;
    while (!done()) {
      const void* found = std::memchr(c.pending.data() + c.scanned, '\n', c.pending.size() - c.scanned);
      if (found == nullptr) {
        c.scanned = c.pending.size();
        break;
      }
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - c.pending.data()) + 1;
      if (!write_all(output_fd_, std::string_view(c.pending).substr(start, end - start))) {
        say(with_error("cannot write the output", errno));
        failed_ = true;
        return;
      }
      if (remaining_) --*remaining_;
      start = end;
      c.scanned = end;
    }
    c.pending.erase(0, start);
    c.scanned -= start;
  }

  int listen_fd_, stop_fd_, output_fd_;
  std::optional<std::uint64_t> remaining_;
  std::vector<Connection> connections_;
  bool accepting_ = true;
  bool failed_ = false;
};

/// Lets the loop hold as many connections as the system allows this user.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int listen_and_serve(const Options& options) {
  Fd output;
  if (options.output) {
    output = Fd(open(options.output->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!output.valid()) {
      say(with_error(*options.output, errno));
      return EXIT_FAILED;
    }
  }
  const Fd stop = catch_stop_signals();
  if (!stop.valid()) {
    say(with_error("pipe", errno));
    return EXIT_FAILED;
  }
  raise_descriptor_limit();
  quorvane::Activation handed = quorvane::take_activated_socket();
  if (handed.outcome == quorvane::Activation::Outcome::refused) {
    say("cannot use the socket handed over: " + handed.error);
    return EXIT_FAILED;
  }
  const bool activated = handed.outcome == quorvane::Activation::Outcome::socket;
  const std::string path =
      activated ? handed.path : options.socket ? *options.socket : quorvane::resolve_socket_path().path;
  SocketFile file;  // stays empty for a handed-over socket: its maker removes the file
  const std::optional<Fd> listener = activated ? std::optional<Fd>(Fd(handed.fd)) : listen_at(path, file);
  if (!listener) return EXIT_FAILED;
  say("listening on " + path);
  Collector collector(listener->get(), stop.get(), output.valid() ? output.get() : STDOUT_FILENO, options.count);
  return collector.run();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    (void)write_all(STDERR_FILENO, USAGE);
    return EXIT_USAGE;
  }
  if (options->help) {
    return write_all(STDOUT_FILENO, HELP) ? 0 : EXIT_FAILED;
  }
  if (options->check) {
    const quorvane::CheckReport report = quorvane::check_delivery();
    if (!write_all(STDOUT_FILENO, report.text)) return EXIT_FAILED;
    return report.delivers ? 0 : EXIT_FAILED;
  }
  return listen_and_serve(*options);
}
