#pragma once

#include <cstddef>

namespace quorvane {

/// Texts from this size on take the AVX2 paths where the CPU runs them (the
/// UTF-8 check, the string reader, the object ranking). A small event stays
/// with 16 bytes: a core whose wide registers' upper halves have been idle
/// runs their first instructions slowly for some microseconds, about what
/// reading a small event takes in all.
inline constexpr std::size_t WIDE_VECTOR_TEXT_BYTES = 128 * 1024;

/// Whether this x86-64 CPU runs SSSE3, which the vector UTF-8 check needs
/// beyond the SSE2 baseline; false elsewhere, and in builds without SSE2
/// (whose tests exercise the plain paths).
bool cpu_has_ssse3();

/// Whether this x86-64 CPU and its system run AVX2 (the system saves the
/// wide registers), for the wider UTF-8 check; false as for SSSE3.
bool cpu_has_avx2();

}  // namespace quorvane
