// host-costs: what three things the shim cannot avoid cost on this machine,
// each the median of a few rounds, in microseconds:
//   page    a fresh anonymous page's first write (the fault, the zeroing)
//   thread  starting a thread and seeing it end (the watchdog's price)
//   cpuid   one CPUID instruction, which a virtual machine traps; the C
//           library's start-up runs dozens of them in every process
// The whole-process benchmark prints them beside its table and takes its
// targets by the first: pages are cheap here or dear.

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>

namespace {

constexpr int ROUNDS = 7;

double now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

template <class Round>
double median_of_rounds(Round round) {
  std::array<double, ROUNDS> costs{};
  for (double& cost : costs) cost = round();
  std::sort(costs.begin(), costs.end());
  return costs[ROUNDS / 2];
}

double page_round() {
  constexpr std::size_t PAGES = 4096;
  constexpr std::size_t PAGE_BYTES = 4096;
  void* mapping = mmap(nullptr, PAGES * PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return 0;
  // Small pages only: a huge page would be one fault for all of them.
  madvise(mapping, PAGES * PAGE_BYTES, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(mapping);
  const double start = now_us();
  for (std::size_t i = 0; i < PAGES; ++i) bytes[i * PAGE_BYTES] = 1;
  const double cost = (now_us() - start) / PAGES;
  munmap(mapping, PAGES * PAGE_BYTES);
  return cost;
}

void* do_nothing(void*) { return nullptr; }

double thread_round() {
  constexpr int THREADS = 200;
  const double start = now_us();
  for (int i = 0; i < THREADS; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, do_nothing, nullptr) != 0) return 0;
    pthread_join(thread, nullptr);
  }
  return (now_us() - start) / THREADS;
}

double cpuid_round() {
#if defined(__x86_64__) || defined(__i386__)
  constexpr int CALLS = 2000;
  volatile unsigned sink = 0;  // keeps the loop
  const double start = now_us();
  for (int i = 0; i < CALLS; ++i) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(0x8000001D, static_cast<unsigned>(i & 3), a, b, c, d);
    sink = sink + (a ^ b ^ c ^ d);
  }
  return (now_us() - start) / CALLS;
#else
  return 0;
#endif
}

}  // namespace

int main() {
  std::printf("page %.2f\nthread %.2f\ncpuid %.2f\n", median_of_rounds(page_round), median_of_rounds(thread_round),
              median_of_rounds(cpuid_round));
  return 0;
}
