// What the processor offers the SIMD stages. A stream probes it once, when
// it is opened, and every stage chooser takes that answer; nothing else asks
// the processor.
#pragma once

namespace tj {

struct CpuFeatures {
    bool sse2, ssse3, avx2;
};

// The instruction sets of the processor this runs on that the stages use;
// none in a build with the scalar stages only (TJ_SCALAR).
CpuFeatures ProbeCpu();

} // namespace tj
