// The steps of the SIMD inverse DCT that are the same for every instruction
// set: the kernel, the descaling of each pass, the transpose between the
// passes and the packing of the samples into bytes. They are written over an
// ops type `O` of one instruction set (idct_sse2.cpp, idct_avx2.cpp): O::V is
// a register of 128-bit lanes, and every operation works within each lane,
// so a register wider than one lane transforms one block per lane.
//   Splat8(v), Splat32(v)             every byte / 32-bit value set to v
//   UnpackLo8/16/32/64(a, b), UnpackHi8/16/32/64(a, b)
//                                     interleave the low / high halves
//   MulAddPairs(a, b)                 32-bit sums of products of 16-bit pairs
//   Add32, Sub32, Xor                 lane-wise, wrapping
//   ShiftLeft32(v, n), ShiftRightArith32(v, n)
//   PackSigned32, PackSigned16        narrow to half the width, saturating
//
// The AVX2 file includes this header where its functions are compiled for
// AVX2, so that these templates are too; that is why this header takes no
// part in any other file, and why it includes nothing the including file has
// not included before it.
#pragma once

#include <cstdint>

#include "jpeg/idct_constants.h"

namespace tj::idct {

// Eight 32-bit values per lane: columns (pass 1) or rows (pass 2) 0..3 and 4..7.
template <class O>
struct Wide {
    typename O::V lo, hi;
};

// Two inputs interleaved: 16-bit values (a0, b0, a1, b1, ...).
template <class O>
struct Pair {
    typename O::V lo, hi;
};

template <class O>
[[gnu::always_inline]] inline Pair<O> Interleave(typename O::V a, typename O::V b) {
    return {O::UnpackLo16(a, b), O::UnpackHi16(a, b)};
}

// Two terms per value: the pairs times factor words `factors` (Factors).
template <class O>
[[gnu::always_inline]] inline Wide<O> MulAdd(const Pair<O>& p, int32_t factors) {
    const typename O::V k = O::Splat32(factors);
    return {O::MulAddPairs(p.lo, k), O::MulAddPairs(p.hi, k)};
}

template <class O>
[[gnu::always_inline]] inline Wide<O> Add(const Wide<O>& a, const Wide<O>& b) {
    return {O::Add32(a.lo, b.lo), O::Add32(a.hi, b.hi)};
}

template <class O>
[[gnu::always_inline]] inline Wide<O> Sub(const Wide<O>& a, const Wide<O>& b) {
    return {O::Sub32(a.lo, b.lo), O::Sub32(a.hi, b.hi)};
}

// The kernel on eight values per lane at once; `round` is added to every
// output. Inlined into both passes so that the registers stay registers.
template <class O>
[[gnu::always_inline]] inline void Kernel(const typename O::V d[8], int32_t round, Wide<O> out[8]) {
    using V = typename O::V;
    const Pair<O> p04 = Interleave<O>(d[0], d[4]);
    const Pair<O> p26 = Interleave<O>(d[2], d[6]);
    const Pair<O> p71 = Interleave<O>(d[7], d[1]);
    const Pair<O> p53 = Interleave<O>(d[5], d[3]);

    const V r = O::Splat32(round);
    const Wide<O> t0 = Add<O>(MulAdd<O>(p04, kT0), Wide<O>{r, r});
    const Wide<O> t1 = Add<O>(MulAdd<O>(p04, kT1), Wide<O>{r, r});
    const Wide<O> t3 = MulAdd<O>(p26, kT3);
    const Wide<O> t2 = MulAdd<O>(p26, kT2);
    const Wide<O> e10 = Add<O>(t0, t3), e13 = Sub<O>(t0, t3);
    const Wide<O> e11 = Add<O>(t1, t2), e12 = Sub<O>(t1, t2);

    const Wide<O> o0 = Add<O>(MulAdd<O>(p71, kOdd[0].p71), MulAdd<O>(p53, kOdd[0].p53));
    const Wide<O> o1 = Add<O>(MulAdd<O>(p71, kOdd[1].p71), MulAdd<O>(p53, kOdd[1].p53));
    const Wide<O> o2 = Add<O>(MulAdd<O>(p71, kOdd[2].p71), MulAdd<O>(p53, kOdd[2].p53));
    const Wide<O> o3 = Add<O>(MulAdd<O>(p71, kOdd[3].p71), MulAdd<O>(p53, kOdd[3].p53));

    out[0] = Add<O>(e10, o3);
    out[7] = Sub<O>(e10, o3);
    out[1] = Add<O>(e11, o2);
    out[6] = Sub<O>(e11, o2);
    out[2] = Add<O>(e12, o1);
    out[5] = Sub<O>(e12, o1);
    out[3] = Add<O>(e13, o0);
    out[4] = Sub<O>(e13, o0);
}

// Bits 11..26 of each value, sign-extended: v >> 11 truncated to 16 bits.
// Packing with saturation is then exact.
template <class O>
[[gnu::always_inline]] inline typename O::V DescalePass1(const Wide<O>& v) {
    return O::PackSigned32(O::ShiftRightArith32(O::ShiftLeft32(v.lo, 16 - kPass1Shift), 16),
                           O::ShiftRightArith32(O::ShiftLeft32(v.hi, 16 - kPass1Shift), 16));
}

// v >> 18 lies within -8192..8191, so packing does not saturate.
template <class O>
[[gnu::always_inline]] inline typename O::V DescalePass2(const Wide<O>& v) {
    return O::PackSigned32(O::ShiftRightArith32(v.lo, kPass2Shift),
                           O::ShiftRightArith32(v.hi, kPass2Shift));
}

// 8x8 transpose of 16-bit values in each lane: m[i] value j becomes m[j] value i.
template <class O>
[[gnu::always_inline]] inline void Transpose(typename O::V m[8]) {
    using V = typename O::V;
    const V a0 = O::UnpackLo16(m[0], m[1]), a1 = O::UnpackHi16(m[0], m[1]);
    const V a2 = O::UnpackLo16(m[2], m[3]), a3 = O::UnpackHi16(m[2], m[3]);
    const V a4 = O::UnpackLo16(m[4], m[5]), a5 = O::UnpackHi16(m[4], m[5]);
    const V a6 = O::UnpackLo16(m[6], m[7]), a7 = O::UnpackHi16(m[6], m[7]);
    const V b0 = O::UnpackLo32(a0, a2), b1 = O::UnpackHi32(a0, a2);
    const V b2 = O::UnpackLo32(a1, a3), b3 = O::UnpackHi32(a1, a3);
    const V b4 = O::UnpackLo32(a4, a6), b5 = O::UnpackHi32(a4, a6);
    const V b6 = O::UnpackLo32(a5, a7), b7 = O::UnpackHi32(a5, a7);
    m[0] = O::UnpackLo64(b0, b4);
    m[1] = O::UnpackHi64(b0, b4);
    m[2] = O::UnpackLo64(b1, b5);
    m[3] = O::UnpackHi64(b1, b5);
    m[4] = O::UnpackLo64(b2, b6);
    m[5] = O::UnpackHi64(b2, b6);
    m[6] = O::UnpackLo64(b3, b7);
    m[7] = O::UnpackHi64(b3, b7);
}

// The transform of the dequantised block in each lane of m (row i in m[i]),
// its samples to rows[k]: per lane, the 8 bytes of row 2k, then of row 2k + 1.
template <class O>
[[gnu::always_inline]] inline void TransformToSamples(typename O::V m[8], typename O::V rows[4]) {
    using V = typename O::V;
    // Pass 1 down the columns: value c of row register i is column c's entry i.
    // (The scalar shortcut for columns without AC gives what the kernel
    // gives, so it is not needed.)
    Wide<O> out[8];
    Kernel<O>(m, kPass1Round, out);
    for (int i = 0; i < 8; ++i) m[i] = DescalePass1<O>(out[i]);

    // Pass 2 along the rows: after the transpose value r of m[i] is row r's entry i.
    Transpose<O>(m);
    Kernel<O>(m, kPass2Round, out);

    // Signed saturation to bytes is the clamp to -128..127. p[k] holds
    // output entries 2k and 2k+1 of rows 0..7; a byte transpose turns
    // that into two rows per register.
    const V p0 = O::PackSigned16(DescalePass2<O>(out[0]), DescalePass2<O>(out[1]));
    const V p1 = O::PackSigned16(DescalePass2<O>(out[2]), DescalePass2<O>(out[3]));
    const V p2 = O::PackSigned16(DescalePass2<O>(out[4]), DescalePass2<O>(out[5]));
    const V p3 = O::PackSigned16(DescalePass2<O>(out[6]), DescalePass2<O>(out[7]));
    const V a0 = O::UnpackLo8(p0, p1), a1 = O::UnpackHi8(p0, p1);
    const V a2 = O::UnpackLo8(p2, p3), a3 = O::UnpackHi8(p2, p3);
    const V b0 = O::UnpackLo8(a0, a1), b1 = O::UnpackHi8(a0, a1);
    const V b2 = O::UnpackLo8(a2, a3), b3 = O::UnpackHi8(a2, a3);
    // Adding 128 to a byte in -128..127 is flipping its top bit.
    const V bias = O::Splat8(static_cast<char>(0x80));
    rows[0] = O::Xor(O::UnpackLo32(b0, b2), bias);
    rows[1] = O::Xor(O::UnpackHi32(b0, b2), bias);
    rows[2] = O::Xor(O::UnpackLo32(b1, b3), bias);
    rows[3] = O::Xor(O::UnpackHi32(b1, b3), bias);
}

} // namespace tj::idct
