// Processor feature sets for the tests of the stage choosers: whatever this
// processor has, a chooser given a set must take the fastest stage it lists
// for that set, and list none the set does not allow.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "base/cpu.h"

namespace testing_cpu {

// No SIMD, then each instruction set added in turn, then this processor's.
inline std::vector<tj::CpuFeatures> FeatureSets() {
    return {{false, false, false},
            {true, false, false},
            {true, true, false},
            {true, true, true},
            tj::ProbeCpu()};
}

inline std::string Describe(const tj::CpuFeatures& f) {
    std::string s = "features:";
    if (f.sse2) s += " sse2";
    if (f.ssse3) s += " ssse3";
    if (f.avx2) s += " avx2";
    return s;
}

// Whether the stage variant named `name` may run with `f`.
inline bool Allows(const tj::CpuFeatures& f, const char* name) {
    if (std::strcmp(name, "scalar") == 0) return true;
    if (std::strcmp(name, "sse2") == 0) return f.sse2;
    if (std::strcmp(name, "ssse3") == 0) return f.ssse3;
    if (std::strcmp(name, "avx2") == 0) return f.avx2;
    return false;
}

} // namespace testing_cpu
