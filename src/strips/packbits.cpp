// PackBits (Compression 32773) strip decoding.
#include <cstddef>
#include <cstring>

#include "strips/codecs.h"
#include "strips/packbits_row.h"

namespace tj {

bool PackBitsRowScalar(const uint8_t* in, uint32_t left, uint8_t* out, uint32_t rowBytes,
                       uint32_t* used, uint32_t* held) {
    return DecodePackBitsRow<PlainMoves>(in, left, out, rowBytes, used, held);
}

bool PackBitsRow(const uint8_t* in, uint32_t left, uint8_t* out, uint32_t rowBytes, uint32_t* used,
                 uint32_t* held) {
#if defined(__x86_64__) && !defined(TJ_SCALAR)
    if (__builtin_cpu_supports("avx2")) return PackBitsRowAvx2(in, left, out, rowBytes, used, held);
#endif
    return PackBitsRowScalar(in, left, out, rowBytes, used, held);
}

int PackBitsRowVariants(PackBitsRowVariant* list) {
    int n = 0;
    list[n++] = {"scalar", &PackBitsRowScalar};
#if defined(__x86_64__) && !defined(TJ_SCALAR)
    if (__builtin_cpu_supports("avx2")) list[n++] = {"avx2", &PackBitsRowAvx2};
#endif
    return n;
}

Status PackBitsDecode(const uint8_t* coded, uint8_t* destination, uint32_t rowBytes, uint32_t rows,
                       uint32_t codedBytes, uint32_t* producedBytes) {
    if (producedBytes) *producedBytes = 0;
    if (rows == 0 || coded == nullptr || destination == nullptr) return Status::kOk;
    uint32_t consumed = 0; // coded bytes taken by complete rows
    uint64_t produced = 0; // bytes of the destination the data wrote
    for (uint32_t row = 0; row < rows; ++row) {
        uint32_t used = 0, held = 0;
        const bool more = PackBitsRow(coded + consumed, codedBytes - consumed,
                                      destination + static_cast<size_t>(row) * rowBytes, rowBytes,
                                      &used, &held);
        if (held > 0) produced = static_cast<uint64_t>(row) * rowBytes + held;
        if (!more) break; // coded data used up: no later row has any
        consumed += used;
    }
    if (producedBytes) *producedBytes = static_cast<uint32_t>(produced);
    return Status::kOk;
}

} // namespace tj
