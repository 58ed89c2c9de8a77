#include "cpu_features.h"

// GCC builds read the C library's own record of the CPU's features, which
// costs no further CPUID (trapped, and so slow, in a virtual machine). The
// header is C only as far as clang is concerned, so clang builds (the
// fuzzer's) ask the compiler's runtime.
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#if defined(__clang__)
#define QUORVANE_HAS_SSSE3() __builtin_cpu_supports("ssse3")
#define QUORVANE_HAS_AVX2() __builtin_cpu_supports("avx2")
#elif __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
// Active: the CPU has it and the system has switched it on.
#define QUORVANE_HAS_SSSE3() CPU_FEATURE_ACTIVE(SSSE3)
#define QUORVANE_HAS_AVX2() CPU_FEATURE_ACTIVE(AVX2)
#endif
#endif

namespace quorvane {

bool cpu_has_ssse3() {
#if defined(QUORVANE_HAS_SSSE3)
  return QUORVANE_HAS_SSSE3();
#else
  return false;
#endif
}

bool cpu_has_avx2() {
#if defined(QUORVANE_HAS_AVX2)
  return QUORVANE_HAS_AVX2();
#else
  return false;
#endif
}

}  // namespace quorvane
