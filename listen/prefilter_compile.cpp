#include "prefilter_compile.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

namespace quorvane_listen {

std::unique_ptr<PrefilterCompile> PrefilterCompile::start(std::vector<std::string> patterns, Problem& problem) {
  quorvane::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    problem = {"unable to make the wake-up of the rules' compile (eventfd)", errno};
    return nullptr;
  }
  std::unique_ptr<PrefilterCompile> compile(new PrefilterCompile(std::move(wake)));
  std::promise<PrefilterBuild> promise;
  compile->result_ = promise.get_future();
  const int wake_fd = compile->wake_.get();
  // The thread starts with every signal blocked, so that the stop signals
  // reach the loop's thread and its pipe, never the compile.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    compile->worker_ = std::thread([patterns = std::move(patterns), promise = std::move(promise), wake_fd]() mutable {
      promise.set_value(compile_prefilter(patterns));
      // After the value: the loop, woken, finds it there. The descriptor
      // outlives the thread, which is joined before it is closed.
      const std::uint64_t one = 1;
      ssize_t ignored = write(wake_fd, &one, sizeof one);
      (void)ignored;
    });
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    problem = {"unable to start the thread that compiles the rules", error.code().value()};
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return compile;
}

PrefilterCompile::~PrefilterCompile() {
  if (worker_.joinable()) worker_.join();
}

std::optional<PrefilterBuild> PrefilterCompile::take() {
  if (!result_.valid() || result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  std::uint64_t count = 0;
  ssize_t ignored = read(wake_.get(), &count, sizeof count);
  (void)ignored;
  worker_.join();
  return result_.get();
}

}  // namespace quorvane_listen
