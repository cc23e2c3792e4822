// The processor probe.
#include "base/cpu.h"

namespace tj {

CpuFeatures ProbeCpu() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(TJ_SCALAR)
    // Values follow the field order of CpuFeatures; braces refuse narrowing int to bool, hence `!=
    // 0`.
    return {__builtin_cpu_supports("sse2") != 0, __builtin_cpu_supports("ssse3") != 0,
            __builtin_cpu_supports("avx2") != 0};
#else
    // Non-x86 targets land here too.
    return {false, false, false};
#endif
}

} // namespace tj
