#pragma once

namespace quorvane {

/// Whether this x86-64 CPU runs SSSE3, which the vector UTF-8 check needs
/// beyond the SSE2 baseline; false elsewhere, and in builds without SSE2
/// (whose tests exercise the plain paths).
bool cpu_has_ssse3();

/// Whether this x86-64 CPU and its system run AVX2 (the system saves the
/// wide registers), for the wider UTF-8 check; false as for SSSE3.
bool cpu_has_avx2();

}  // namespace quorvane
