// PackBits (Compression 32773) strip decoding: the plain row stage, the
// choice between it and the AVX2 one (packbits_avx2.cpp), and whole strips.
#include <cstddef>
#include <cstring>

#include "strips/codecs.h"
#include "strips/packbits_row.h"

namespace tj {

bool PackBitsRowScalar(const uint8_t* in, uint32_t left, uint8_t* out, uint32_t rowBytes,
                       uint32_t* used, uint32_t* held) {
    return DecodePackBitsRow<PlainMoves>(in, left, out, rowBytes, used, held);
}

PackBitsRowFn ChoosePackBitsRow(const CpuFeatures& cpu) {
#if defined(__x86_64__) && !defined(TJ_SCALAR)
    if (cpu.avx2) return &PackBitsRowAvx2;
#else
    (void)cpu;
#endif
    return &PackBitsRowScalar;
}

int PackBitsRowVariants(const CpuFeatures& cpu, PackBitsRowVariant* list) {
    int n = 0;
    list[n++] = {"scalar", &PackBitsRowScalar};
#if defined(__x86_64__) && !defined(TJ_SCALAR)
    if (cpu.avx2) list[n++] = {"avx2", &PackBitsRowAvx2};
#else
    (void)cpu;
#endif
    return n;
}

Status PackBitsDecode(PackBitsRowFn decodeRow, const uint8_t* coded, uint8_t* destination,
                      uint32_t rowBytes, uint32_t rows, uint32_t codedBytes,
                      uint32_t* producedBytes) {
    if (producedBytes) *producedBytes = 0;
    if (rows == 0 || coded == nullptr || destination == nullptr) return Status::kOk;
    uint32_t consumed = 0; // coded bytes taken by complete rows
    uint64_t produced = 0; // bytes of the destination the data wrote
    for (uint32_t row = 0; row < rows; ++row) {
        uint32_t used = 0, held = 0;
        const bool more =
            decodeRow(coded + consumed, codedBytes - consumed,
                      destination + static_cast<size_t>(row) * rowBytes, rowBytes, &used, &held);
        if (held > 0) produced = static_cast<uint64_t>(row) * rowBytes + held;
        if (!more) break; // coded data used up: no later row has any
        consumed += used;
    }
    if (producedBytes) *producedBytes = static_cast<uint32_t>(produced);
    return Status::kOk;
}

} // namespace tj
