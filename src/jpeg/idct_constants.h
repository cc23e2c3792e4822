// The inverse DCT's constants and the samples of a block without AC
// coefficients, shared by the scalar stage (idct.cpp) and the SIMD ones
// (idct_sse2.cpp, idct_avx2.cpp).
#pragma once

#include <cstdint>
#include <cstring>

namespace tj::idct {

// The kernel's multipliers, with 13 fractional bits.
inline constexpr int32_t c1 = 2446, c2 = 3196, c3 = 4433, c4 = 6270, c5 = 7373, c6 = 9633,
                         c7 = 12299, c8 = 15137, c9 = 16069, c10 = 16819, c11 = 20995, c12 = 25172;

// The rounding and shift that descale each pass's outputs: pass 1 keeps 2
// bits more than its inputs had, pass 2 takes them out with the 13 fractional
// bits and the transform's factor of 8.
inline constexpr int kPass1Shift = 11, kPass2Shift = 18;
inline constexpr int32_t kPass1Round = 1 << (kPass1Shift - 1), kPass2Round = 1 << (kPass2Shift - 1);

// The SIMD kernels write each output as a sum of input * constant terms, the
// constants combined:
//   t0 = d0*2^13 + d4*2^13             t1 = d0*2^13 - d4*2^13
//   t3 = d2*(c3+c4) + d6*c3            t2 = d2*c3 + d6*(c3-c8)
//   o0 = d7*(c1-c5+c6-c9) + d1*(c6-c5) + d5*c6 + d3*(c6-c9)
//   o1 = d7*c6 + d1*(c6-c2) + d5*(c10-c11+c6-c2) + d3*(c6-c11)
//   o2 = d7*(c6-c9) + d1*c6 + d5*(c6-c11) + d3*(c12-c11+c6-c9)
//   o3 = d7*(c6-c5) + d1*(c7-c5+c6-c2) + d5*(c6-c2) + d3*c6
// and form two terms at once with _mm_madd_epi16 on inputs interleaved in
// pairs (d0, d4), (d2, d6), (d7, d1) and (d5, d3). Each constant below is
// the 32-bit lane of factor words (a, b) for the pair (first, second).
void CombinedConstantOutOfRange(); // never defined: a call stops compilation

consteval int32_t Factors(int32_t a, int32_t b) {
    if (a < -32768 || a > 32767 || b < -32768 || b > 32767) CombinedConstantOutOfRange();
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16 |
                                static_cast<uint16_t>(a));
}

inline constexpr int32_t kOne = 1 << 13;
inline constexpr int32_t kT0 = Factors(kOne, kOne), kT1 = Factors(kOne, -kOne);  // (d0, d4)
inline constexpr int32_t kT3 = Factors(c3 + c4, c3), kT2 = Factors(c3, c3 - c8); // (d2, d6)
// Output k of the odd part: the factors for (d7, d1) and for (d5, d3).
struct OddFactors {
    int32_t p71, p53;
};
inline constexpr OddFactors kOdd[4] = {
    {Factors(c1 - c5 + c6 - c9, c6 - c5), Factors(c6, c6 - c9)},
    {Factors(c6, c6 - c2), Factors(c10 - c11 + c6 - c2, c6 - c11)},
    {Factors(c6 - c9, c6), Factors(c6 - c11, c12 - c11 + c6 - c9)},
    {Factors(c6 - c5, c7 - c5 + c6 - c2), Factors(c6 - c2, c6)},
};

// The sample every position of a block without AC coefficients gets: pass 1
// leaves (int16_t)(4 * DC) in column 0 and zeros elsewhere, and pass 2 turns
// v into (v * 8192 + 131072) >> 18 = (v + 16) >> 5 everywhere, then clamps.
inline uint8_t DcOnlySample(int16_t coefficient, uint16_t quant) {
    const auto dc = static_cast<uint16_t>(uint32_t{quant} * static_cast<uint32_t>(coefficient));
    const auto pass1 = static_cast<int16_t>(static_cast<uint32_t>(dc) << 2);
    const int v = (pass1 + 16) >> 5;
    return static_cast<uint8_t>((v > 127 ? 127 : v < -128 ? -128 : v) + 128);
}

// The 8x8 samples of such a block at rows[y] + column.
inline void StoreFlat(uint8_t* const* rows, uint32_t column, uint8_t sample) {
    const uint64_t eight = sample * 0x0101010101010101ull;
    for (int y = 0; y < 8; ++y) std::memcpy(rows[y] + column, &eight, 8);
}

} // namespace tj::idct
