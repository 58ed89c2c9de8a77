#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

namespace quorvane_listen {
namespace {

bool is_regular_file(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/// Why the opened `fd` at `path` must not take events, or nothing.
std::optional<Problem> refusal_of(const std::string& path, int fd) {
  const std::string where = "unable to write events to " + escaped(path);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Problem{where, errno};
  if (!S_ISREG(st.st_mode)) return Problem{where + ": it is not a regular file"};
  if (st.st_uid != geteuid()) {
    return Problem{where + ": it belongs to user " + std::to_string(st.st_uid) + ", not to this listener's user " +
                   std::to_string(geteuid())};
  }
  // A hard link made in a shared directory is the symlink's twin: it would
  // point the listener at a file of the same owner kept elsewhere.
  if (st.st_nlink > 1) return Problem{where + ": it has other hard links"};
  return std::nullopt;
}

/// A file whose last line has no line feed holds a line cut short (a
/// listener killed in the middle of a write): it is no event, and the next
/// line would join it. Cuts the file back to its last line feed; the
/// number of bytes cut.
std::size_t cut_unterminated_tail(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) return 0;
  char chunk[65536];
  off_t end = st.st_size;
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(sizeof chunk) ? end - static_cast<off_t>(sizeof chunk) : 0;
    const ssize_t n = pread(fd, chunk, static_cast<std::size_t>(end - start), start);
    if (n != end - start) return 0;  // unreadable: leave it as it is
    for (ssize_t i = n; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        const off_t keep = start + i;
        if (keep == st.st_size || ftruncate(fd, keep) != 0) return 0;
        return static_cast<std::size_t>(st.st_size - keep);
      }
    }
    end = start;
  }
  if (ftruncate(fd, 0) != 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace

Output::Output() : regular_(is_regular_file(STDOUT)) {
  if (regular_) return;
  // A descriptor of its own on the same pipe or terminal: O_NONBLOCK on it
  // leaves the shell's shared one as it was.
  own_.reset(open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (own_.valid()) return;
  const int flags = fcntl(STDOUT, F_GETFL);
  if (flags < 0) {
    blocking_ = true;
  } else if ((flags & O_NONBLOCK) == 0) {
    if (fcntl(STDOUT, F_SETFL, flags | O_NONBLOCK) == 0) {
      restore_flags_ = flags;
    } else {
      blocking_ = true;
    }
  }
}

Output::Output(std::string path, quorvane::UniqueFd fd) : path_(std::move(path)), own_(std::move(fd)), regular_(true) {}

Output::Output(Output&& other) noexcept
    : path_(std::move(other.path_)),
      own_(std::move(other.own_)),
      restore_flags_(std::exchange(other.restore_flags_, -1)),
      regular_(other.regular_),
      blocking_(other.blocking_),
      lines_(std::move(other.lines_)),
      front_written_(std::exchange(other.front_written_, 0)),
      queued_bytes_(std::exchange(other.queued_bytes_, 0)),
      cut_tail_bytes_(other.cut_tail_bytes_) {}

Output& Output::operator=(Output&& other) noexcept {
  if (this == &other) return *this;
  if (restore_flags_ >= 0) (void)fcntl(STDOUT, F_SETFL, restore_flags_);
  path_ = std::move(other.path_);
  own_ = std::move(other.own_);
  restore_flags_ = std::exchange(other.restore_flags_, -1);
  regular_ = other.regular_;
  blocking_ = other.blocking_;
  lines_ = std::move(other.lines_);
  front_written_ = std::exchange(other.front_written_, 0);
  queued_bytes_ = std::exchange(other.queued_bytes_, 0);
  cut_tail_bytes_ = other.cut_tail_bytes_;
  return *this;
}

Output::~Output() {
  if (restore_flags_ >= 0) (void)fcntl(STDOUT, F_SETFL, restore_flags_);
}

std::optional<Problem> Output::open_file(const std::string& path, std::optional<Output>& out) {
  // O_NONBLOCK so that a FIFO put at the path cannot hold the start up;
  // reading only finds the file's last line feed.
  quorvane::UniqueFd fd(
      open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return errno == ELOOP ? Problem{"unable to write events to " + escaped(path) + ": it is a symbolic link"}
                          : Problem{"unable to open " + escaped(path), errno};
  }
  if (std::optional<Problem> refusal = refusal_of(path, fd.get())) return refusal;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  Output output(path, std::move(fd));
  output.cut_tail_bytes_ = cut_unterminated_tail(output.fd());
  out = std::move(output);
  return std::nullopt;
}

bool Output::queue(std::string&& line) {
  if (queued_bytes_ + line.size() > OUTPUT_QUEUE_BYTES) return false;
  try {
    lines_.push_back(std::move(line));
  } catch (const std::bad_alloc&) {
    return false;
  }
  queued_bytes_ += lines_.back().size();
  return true;
}

LineTally Output::drop_unstarted() {
  LineTally dropped;
  const std::size_t kept = front_written_ > 0 ? 1 : 0;
  while (lines_.size() > kept) {
    ++dropped.lines;
    dropped.bytes += lines_.back().size();
    lines_.pop_back();
  }
  queued_bytes_ -= dropped.bytes;
  return dropped;
}

Problem Output::write_failure(int error) const {
  std::string what = "unable to write the output";
  if (!path_.empty()) {
    what += ' ';
    what += escaped(path_);
  }
  return Problem{std::move(what), error};
}

std::optional<Problem> Output::write_ready() {
  while (!lines_.empty()) {
    const std::string& line = lines_.front();
    const ssize_t n = write(fd(), line.data() + front_written_, line.size() - front_written_);
    if (n > 0) {
      front_written_ += static_cast<std::size_t>(n);
      if (front_written_ < line.size()) continue;
      queued_bytes_ -= line.size();
      lines_.pop_front();
      front_written_ = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !regular_) return std::nullopt;
    const int error = n == 0 ? EIO : errno;
    if (front_written_ > 0 && regular_) {
      // Appending leaves the offset at the end of what was just written.
      const off_t end = lseek(fd(), 0, SEEK_CUR);
      if (end >= static_cast<off_t>(front_written_) && ftruncate(fd(), end - static_cast<off_t>(front_written_)) == 0) {
        front_written_ = 0;
      }
    }
    return write_failure(error);
  }
  return std::nullopt;
}

std::optional<Problem> Output::reopen() {
  if (path_.empty()) return std::nullopt;
  std::optional<Output> fresh;
  if (std::optional<Problem> problem = open_file(path_, fresh)) return problem;
  // What is queued came before the rotation and goes to the old file,
  // whole: writes to a regular file do not wait.
  (void)write_ready();
  own_ = std::move(fresh->own_);
  cut_tail_bytes_ = fresh->cut_tail_bytes_;
  return std::nullopt;
}

}  // namespace quorvane_listen
