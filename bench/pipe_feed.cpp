// pipe-feed FILE PROGRAM [ARG...]
//   Runs PROGRAM with a fresh pipe as its standard input, writes FILE into
//   that pipe and closes it, as an agent hands a hook its payload. Exits with
//   PROGRAM's status.
// pipe-feed --time RUNS FILE PROGRAM...
//   Does that RUNS times for each PROGRAM (no arguments), taking turns run
//   by run (the order reversed on every other run, so that no program always
//   follows the same one), and prints one line per run and program:
//     RUN INDEX WALL_MS CPU_MS FAULTS
//   wall time from spawning to reaping, CPU time (user + system) and minor
//   page faults (pages first touched) as wait4 reports them. INDEX is the
//   program's place on the command line, from 0.
// pipe-feed --rss RUNS FILE PROGRAM...
//   The same runs, but each child is forked and cleans its inherited memory
//   before exec, and one line per program gives the most resident memory of
//   any of its runs:  INDEX PEAK_KIB
//
// The whole-process benchmark runs the timings pinned to one core. A file
// redirect would let a program read its input in one call, which no agent
// offers, and a shell pipeline would add two dynamically linked programs'
// start-up to every run, burying the difference being measured.
//
// Why two spawn paths: posix_spawn shares this process's memory until the
// child's exec (the cheap path an agent's runtime takes too), and Linux
// carries the high-water mark of the memory replaced by exec into the
// child's peak, so a child spawned that way reports at least this feeder's
// resident size, payload included. For the peak, the child is forked, drops
// the payload's pages, resets its high-water mark and only then execs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

struct Payload {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t mapped = 0;
};

struct RunResult {
  int status = -1;  // the program's exit status, or -1
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_kib = 0;
  long minor_faults = 0;
};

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

/// The whole file in a private anonymous mapping, which a forked child can
/// drop again; nothing on any failure.
bool read_file(const char* path, Payload& payload) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  if (ok) {
    payload.size = static_cast<std::size_t>(info.st_size);
    payload.mapped = payload.size + 1;
    void* map = mmap(nullptr, payload.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ok = map != MAP_FAILED;
    payload.bytes = ok ? static_cast<char*>(map) : nullptr;
  }
  std::size_t got = 0;
  while (ok && got < payload.size) {
    const ssize_t n = read(fd, payload.bytes + got, payload.size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      ok = false;
    }
  }
  close(fd);
  return ok;
}

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double ms_of(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

/// The child side of a forked run: the pipe as standard input, the feeder's
/// payload pages gone and the high-water mark reset to what is left.
[[noreturn]] void exec_clean(const Payload& payload, int ends[2], char** argv) {
  dup2(ends[0], STDIN_FILENO);
  munmap(payload.bytes, payload.mapped);
  const int refs = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (refs >= 0) {
    (void)!write(refs, "5", 1);
    close(refs);
  }
  execve(argv[0], argv, environ);
  _exit(127);
}

pid_t spawn(const Payload& payload, int ends[2], char** argv, bool clean_child) {
  if (clean_child) {
    const pid_t child = fork();
    if (child == 0) exec_clean(payload, ends, argv);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  pid_t child = 0;
  const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : -1;
}

/// Runs `argv[0]` once on a fresh pipe holding the payload.
RunResult feed_once(const Payload& payload, char** argv, bool clean_child) {
  RunResult result;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return result;
  const double start = now_ms();
  const pid_t child = spawn(payload, ends, argv, clean_child);
  close(ends[0]);
  if (child < 0) {
    close(ends[1]);
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    return result;
  }
  write_all(ends[1], payload.bytes, payload.size);
  close(ends[1]);
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.wall_ms = now_ms() - start;
  result.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  result.peak_kib = usage.ru_maxrss;
  result.minor_faults = usage.ru_minflt;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int time_programs(int runs, const Payload& payload, int count, char** programs) {
  constexpr int WARMUP_RUNS = 10;
  for (int run = -WARMUP_RUNS; run < runs; ++run) {
    for (int turn = 0; turn < count; ++turn) {
      const int p = run % 2 == 0 ? turn : count - 1 - turn;
      char* argv[] = {programs[p], nullptr};
      const RunResult result = feed_once(payload, argv, false);
      if (result.status != 0) return 1;
      if (run >= 0) std::printf("%d %d %.4f %.4f %ld\n", run, p, result.wall_ms, result.cpu_ms, result.minor_faults);
    }
  }
  return 0;
}

int peak_memory(int runs, const Payload& payload, int count, char** programs) {
  for (int p = 0; p < count; ++p) {
    long peak = 0;
    for (int run = 0; run < runs; ++run) {
      char* argv[] = {programs[p], nullptr};
      const RunResult result = feed_once(payload, argv, true);
      if (result.status != 0) return 1;
      if (result.peak_kib > peak) peak = result.peak_kib;
    }
    std::printf("%d %ld\n", p, peak);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool timing = argc >= 2 && std::strcmp(argv[1], "--time") == 0;
  const bool memory = argc >= 2 && std::strcmp(argv[1], "--rss") == 0;
  const int first = timing || memory ? 3 : 1;
  const int runs = (timing || memory) && argc > 2 ? std::atoi(argv[2]) : 0;
  if (argc < first + 2 || ((timing || memory) && runs < 1)) {
    std::fprintf(stderr,
                 "usage: %s FILE PROGRAM [ARG...]\n       %s --time RUNS FILE PROGRAM...\n"
                 "       %s --rss RUNS FILE PROGRAM...\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  Payload payload;
  if (!read_file(argv[first], payload)) {
    std::perror(argv[first]);
    return 2;
  }
  // A program that stops reading early must not end the feeder.
  signal(SIGPIPE, SIG_IGN);
  char** programs = argv + first + 1;
  const int count = argc - first - 1;
  if (timing) return time_programs(runs, payload, count, programs);
  if (memory) return peak_memory(runs, payload, count, programs);
  const RunResult result = feed_once(payload, programs, false);
  return result.status < 0 ? 2 : result.status;
}
