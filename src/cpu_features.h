#pragma once

namespace quorvane {

/// Whether this x86-64 CPU runs SSSE3, which the vector UTF-8 check needs
/// beyond the SSE2 baseline; false elsewhere, and in builds without SSE2
/// (whose tests exercise the plain paths).
bool cpu_has_ssse3();

}  // namespace quorvane
