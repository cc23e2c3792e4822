// Integer inverse DCT (scaled Loeffler-Ligtenberg-Moschytz, 13 fractional
// bits, 2 extra bits between the passes), in place in each block, and the
// transform of a decoded MCU row into the components' sample rows; the
// block-row stage is this one or a SIMD one (idct_sse2.cpp, idct_avx2.cpp),
// chosen for the stream's processor.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "jpeg/decoder.h"
#include "jpeg/idct_constants.h"

namespace tj {

namespace {

// Arithmetic wraps modulo 2^32 (as 32-bit two's complement would): damaged
// coefficients may overflow, and must still give defined samples.
using W = uint32_t;
using idct::c1, idct::c2, idct::c3, idct::c4, idct::c5, idct::c6, idct::c7, idct::c8, idct::c9,
    idct::c10, idct::c11, idct::c12;
using idct::kPass1Round, idct::kPass1Shift, idct::kPass2Round, idct::kPass2Shift;

// One kernel over eight inputs; out[i] before descaling.
inline void Kernel(W d0, W d1, W d2, W d3, W d4, W d5, W d6, W d7, W out[8]) {
    W z1 = (d2 + d6) * c3;
    const W t2 = z1 - d6 * c8;
    const W t3 = z1 + d2 * c4;
    const W t0 = (d0 + d4) << 13;
    const W t1 = (d0 - d4) << 13;
    const W e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    z1 = d7 + d1;
    W z2 = d5 + d3;
    W z3 = d7 + d3;
    W z4 = d5 + d1;
    const W z5 = (z3 + z4) * c6;
    z1 *= 0u - c5;
    z2 *= 0u - c11;
    z3 = z3 * (0u - c9) + z5;
    z4 = z4 * (0u - c2) + z5;
    const W o0 = d7 * c1 + z1 + z3;
    const W o1 = d5 * c10 + z2 + z4;
    const W o2 = d3 * c12 + z2 + z3;
    const W o3 = d1 * c7 + z1 + z4;
    out[0] = e10 + o3;
    out[7] = e10 - o3;
    out[1] = e11 + o2;
    out[6] = e11 - o2;
    out[2] = e12 + o1;
    out[5] = e12 - o1;
    out[3] = e13 + o0;
    out[4] = e13 - o0;
}

inline W In(int16_t v) {
    return static_cast<W>(static_cast<int32_t>(v));
}

// (v + round) >> shift as a signed 32-bit number.
inline int32_t Descale(W v, W round, int shift) {
    return static_cast<int32_t>(v + round) >> shift;
}

inline int16_t Clamp(int32_t v) {
    return static_cast<int16_t>(v > 127 ? 127 : v < -128 ? -128 : v);
}

} // namespace

void InverseDct(int16_t* block) {
    W out[8];
    // Columns first, then rows: the order whose rounding the reference
    // integer decoder has.
    for (int c = 0; c < 8; ++c) {
        int16_t* col = block + c;
        if ((col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56]) == 0) {
            const int16_t dc = static_cast<int16_t>(static_cast<uint32_t>(col[0]) << 2);
            for (int i = 0; i < 8; ++i) col[8 * i] = dc;
            continue;
        }
        Kernel(In(col[0]), In(col[8]), In(col[16]), In(col[24]), In(col[32]), In(col[40]),
               In(col[48]), In(col[56]), out);
        for (int i = 0; i < 8; ++i)
            col[8 * i] = static_cast<int16_t>(Descale(out[i], kPass1Round, kPass1Shift));
    }
    for (int r = 0; r < 8; ++r) {
        int16_t* row = block + 8 * r;
        Kernel(In(row[0]), In(row[1]), In(row[2]), In(row[3]), In(row[4]), In(row[5]), In(row[6]),
               In(row[7]), out);
        for (int i = 0; i < 8; ++i)
            row[i] = Clamp(static_cast<int16_t>(Descale(out[i], kPass2Round, kPass2Shift)));
    }
}

void DequantizeBlock(int16_t* block, const uint16_t* quant) {
#if defined(__SSE2__) && !defined(TJ_SCALAR)
    // The low 16 bits of each product, eight at a time.
    for (int i = 0; i < 64; i += 8) {
        __m128i* at = reinterpret_cast<__m128i*>(block + i);
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + i));
        _mm_storeu_si128(at, _mm_mullo_epi16(_mm_loadu_si128(at), q));
    }
#else
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<int16_t>(uint32_t{quant[i]} * static_cast<uint32_t>(block[i]));
#endif
}

void IdctRowsScalar(int16_t* blocks, uint32_t count, const uint16_t* quant, uint8_t* const* rows) {
    for (uint32_t b = 0; b < count; ++b) {
        int16_t* block = blocks + 64 * static_cast<size_t>(b);
        DequantizeBlock(block, quant);
        InverseDct(block);
        for (int y = 0; y < 8; ++y) {
            uint8_t* out = rows[y] + 8 * b;
            const int16_t* in = block + 8 * y;
            // A clamped value plus 128 is the sample.
            for (int x = 0; x < 8; ++x) out[x] = static_cast<uint8_t>(in[x] + 128);
        }
    }
}

IdctRowsFn ChooseIdctRows(const CpuFeatures& cpu) {
#if defined(__SSE2__) && !defined(TJ_SCALAR)
    if (cpu.avx2) return &IdctRowsAvx2;
    if (cpu.sse2) return &IdctRowsSse2;
#else
    (void)cpu;
#endif
    return &IdctRowsScalar;
}

int IdctRowsVariants(const CpuFeatures& cpu, IdctRowsVariant* list) {
    int n = 0;
    list[n++] = {"scalar", &IdctRowsScalar};
#if defined(__SSE2__) && !defined(TJ_SCALAR)
    if (cpu.sse2) list[n++] = {"sse2", &IdctRowsSse2};
    if (cpu.avx2) list[n++] = {"avx2", &IdctRowsAvx2};
#else
    (void)cpu;
#endif
    return n;
}

void IdctMcuRow(JpegDecoder* d, int32_t mcuRow, uint32_t firstRow) {
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        const auto blocksPerRow = static_cast<uint32_t>(c.paddedWidth / 8);
        const auto height = static_cast<uint32_t>(c.mcuHeight);
        uint8_t** rows = d->sampleRows[i];
        const uint16_t* quant = d->naturalQuant[c.quantTableNo];
        for (uint32_t r = 0; r < height; ++r)
            d->idctRows(CoefficientRow(d->coef, c.componentIndex,
                                       static_cast<uint32_t>(mcuRow) * height + r),
                        blocksPerRow, quant, rows + firstRow + 8 * r);
    }
}

} // namespace tj
