#include "listen_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "listen_messages.h"

namespace quorvane_listen {
namespace {

bool is_regular_file(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/// Why the opened `fd` at `path` must not take events, or nothing.
std::optional<std::string> refusal_of(const std::string& path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return with_error(path, errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file; not writing events to it";
  if (st.st_uid != geteuid()) {
    return path + " belongs to user " + std::to_string(st.st_uid) + ", not to this listener's user " +
           std::to_string(geteuid()) + "; not writing events to it";
  }
  // A hard link made in a shared directory is the symlink's twin: it would
  // point the listener at a file of the same owner kept elsewhere.
  if (st.st_nlink > 1) return path + " has other hard links; not writing events to it";
  return std::nullopt;
}

/// A file left with a torn last line (a crash, another writer) would glue
/// it onto the first new event; a line feed keeps the new events whole.
void end_with_line_feed(const std::string& path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) return;
  char last = '\n';
  if (pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n') return;
  if (quorvane::write_all(fd, "\n") == 1) {
    say(path + " did not end in a line feed; added one before the new lines");
  }
}

}  // namespace

EventOutput::EventOutput() : regular_file_(is_regular_file(STDOUT)) {}

EventOutput::EventOutput(std::string path, quorvane::UniqueFd fd)
    : path_(std::move(path)), file_(std::move(fd)), regular_file_(true) {}

std::optional<EventOutput> EventOutput::open_file(const std::string& path) {
  // O_NONBLOCK so that a FIFO put at the path cannot hold the start up;
  // reading only tells whether the file ends in a line feed.
  quorvane::UniqueFd fd(
      open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    say(errno == ELOOP ? path + " is a symbolic link; not writing events through it" : with_error(path, errno));
    return std::nullopt;
  }
  if (const std::optional<std::string> refusal = refusal_of(path, fd.get())) {
    say(*refusal);
    return std::nullopt;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  end_with_line_feed(path, fd.get());
  return EventOutput(path, std::move(fd));
}

bool EventOutput::write_line(std::string_view line) {
  std::size_t written = 0;
  for (;;) {
    errno = 0;  // a write that takes nothing and reports nothing is a failure too
    written += quorvane::write_all(fd(), line.substr(written));
    if (written == line.size()) return true;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !quorvane::wait_until_ready(fd(), POLLOUT)) break;
  }
  const int error = errno;
  if (written > 0 && regular_file_) {
    // Appending leaves the offset at the end of what was just written.
    const off_t end = lseek(fd(), 0, SEEK_CUR);
    if (end >= static_cast<off_t>(written)) (void)ftruncate(fd(), end - static_cast<off_t>(written));
  }
  say(with_error("cannot write the output" + (path_.empty() ? std::string() : " " + path_), error));
  return false;
}

void EventOutput::reopen() {
  if (path_.empty()) return;
  std::optional<EventOutput> fresh = open_file(path_);
  if (!fresh) {
    say("still writing to the " + path_ + " opened before");
    return;
  }
  *this = std::move(*fresh);
  say("reopened " + path_);
}

}  // namespace quorvane_listen
