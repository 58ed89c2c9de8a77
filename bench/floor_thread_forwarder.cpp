// floor-thread-forwarder: floor-forwarder with the one cost the shim's
// design sets before delivery, its watchdog: it starts a thread that only
// sleeps, detaches it, then connects and writes as the floor does. The
// gap between it and quorvane-hook on a small event is the shim's own
// work, without the thread that every delivery starts by design.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "forwarder_io.h"

namespace {

using forwarder::MAX_STDIN_BYTES;

// As the shim's watchdog: a small stack of its own in .bss, so the thread
// library maps none, and a sleep longer than any delivery here.
constexpr std::size_t THREAD_STACK_BYTES = 16 * 1024;
alignas(4096) unsigned char g_thread_stack[THREAD_STACK_BYTES];

char g_line[MAX_STDIN_BYTES + 1];

void* sleep_body(void*) {
  timespec remaining{};
  remaining.tv_sec = 1;
  nanosleep(&remaining, nullptr);
  return nullptr;
}

void start_sleeping_thread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstack(&attributes, g_thread_stack, sizeof g_thread_stack);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, sleep_body, nullptr) == 0) pthread_detach(thread);
  pthread_attr_destroy(&attributes);
}

}  // namespace

int main() {
  const std::size_t size = forwarder::read_all(STDIN_FILENO, g_line, MAX_STDIN_BYTES);
  g_line[size] = '\n';
  start_sleeping_thread();
  if (const char* path = std::getenv("QUORVANE_SOCKET")) forwarder::forward(path, g_line, size + 1);
  // Ends as the floor does; the exit takes the sleeping thread with it.
  return 0;
}
