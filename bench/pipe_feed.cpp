// pipe-feed FILE PROGRAM [ARG...]
//   Runs PROGRAM with a fresh pipe as its standard input, writes FILE into
//   that pipe and closes it, as an agent hands a hook its payload. Exits with
//   PROGRAM's status.
// pipe-feed --time RUNS FILE PROGRAM...
//   Does that RUNS times for each PROGRAM (no arguments), taking turns, and
//   prints one line per PROGRAM: median, mean and least wall time in ms,
//   from spawning it to reaping it.
//
// The whole-process benchmark times the first form under hyperfine around
// both the shim and the floor: a file redirect would let a program read its
// input in one call, which no agent offers, and a shell pipeline would add
// two dynamically linked programs' start-up to every run, burying the
// difference being measured. The second form also leaves out pipe-feed's own
// start-up, which hyperfine cannot.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

/// The whole file in a malloc'd buffer; nullptr on any failure.
char* read_file(const char* path, std::size_t& size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  char* bytes = nullptr;
  if (fstat(fd, &info) == 0) {
    size = static_cast<std::size_t>(info.st_size);
    bytes = static_cast<char*>(std::malloc(size + 1));
    std::size_t got = 0;
    while (bytes != nullptr && got < size) {
      const ssize_t n = read(fd, bytes + got, size - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        std::free(bytes);
        bytes = nullptr;
      }
    }
  }
  close(fd);
  return bytes;
}

/// Runs `argv[0]` once on a fresh pipe holding `bytes`; its exit status, or -1.
int feed_once(const char* bytes, std::size_t size, char** argv) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  pid_t child = 0;
  const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[0]);
  if (failed != 0) {
    close(ends[1]);
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    return -1;
  }
  write_all(ends[1], bytes, size);
  close(ends[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

int time_programs(int runs, const char* bytes, std::size_t size, int count, char** programs) {
  constexpr int WARMUP_RUNS = 10;
  std::vector<std::vector<double>> times(static_cast<std::size_t>(count));
  for (int run = -WARMUP_RUNS; run < runs; ++run) {
    for (int p = 0; p < count; ++p) {
      char* argv[] = {programs[p], nullptr};
      const double start = now_ms();
      if (feed_once(bytes, size, argv) != 0) return 1;
      if (run >= 0) times[static_cast<std::size_t>(p)].push_back(now_ms() - start);
    }
  }
  for (std::vector<double>& t : times) {
    std::sort(t.begin(), t.end());
    double sum = 0;
    for (const double ms : t) sum += ms;
    std::printf("%.4f %.4f %.4f\n", t[t.size() / 2], sum / static_cast<double>(t.size()), t.front());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool timing = argc >= 2 && std::strcmp(argv[1], "--time") == 0;
  const int first = timing ? 3 : 1;
  const int runs = timing && argc > 2 ? std::atoi(argv[2]) : 0;
  if (argc < first + 2 || (timing && runs < 1)) {
    std::fprintf(stderr, "usage: %s FILE PROGRAM [ARG...]\n       %s --time RUNS FILE PROGRAM...\n", argv[0],
                 argv[0]);
    return 2;
  }
  std::size_t size = 0;
  char* bytes = read_file(argv[first], size);
  if (bytes == nullptr) {
    std::perror(argv[first]);
    return 2;
  }
  // A program that stops reading early must not end the feeder.
  signal(SIGPIPE, SIG_IGN);
  const int status = timing ? time_programs(runs, bytes, size, argc - first - 1, argv + first + 1)
                            : feed_once(bytes, size, argv + first + 1);
  std::free(bytes);
  return status < 0 ? 2 : status;
}
