// PackBits strip decoding: the plain row stage, the choice between it and
// the AVX2 one (packbits_avx2.cpp), whole strips, and the strip reader's
// operations: a strip's coded bytes are kept and its rows decoded one at a
// time.
#include <cstddef>
#include <cstring>

#include "strips/codec_table.h"
#include "strips/codecs.h"
#include "strips/decode_setup.h"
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

namespace {

// Decodes the loaded strip's rows up to `row` into the strip buffer, which
// then holds that row alone (decode->stripHeld of its bytes), or with
// `into`, row `row` into that memory instead, each through `decodeRow`.
// Reading rows in order decodes each once; an earlier row starts again from
// the top.
void PackBitsLine(PackBitsRowFn decodeRow, const ImageDirectory* dir, ImageDecode* decode,
                  uint32_t row, uint8_t* into = nullptr) {
    if (row < decode->packRow) {
        decode->packRow = 0;
        decode->packUsed = 0;
    }
    // The buffer holds a row, or less when no strip's data can fill one: the
    // data never write more than they can decode to.
    while (decode->packRow <= row) {
        // Rows after the data ran out hold nothing.
        uint32_t used = 0, held = 0;
        uint8_t* out = into && decode->packRow == row ? into : decode->strip.data;
        if (decode->packUsed < decode->packBytes)
            decodeRow(decode->packCoded + decode->packUsed, decode->packBytes - decode->packUsed,
                      out, dir->rowBytes, &used, &held);
        decode->packUsed += used;
        decode->stripHeld = held;
        ++decode->packRow;
    }
}

} // namespace

Status SetUpPackBits(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode) {
    // Rows go through the row stage for the processor the stream probed.
    decode->packRowStage = ChoosePackBitsRow(proc->cpu);
    // Rows are decoded one at a time: the strip buffer holds one.
    return ReserveStripBuffer(proc, dir, decode, 1);
}

// The coded bytes are decoded where the host's memory view holds them,
// unless their bits need reversing.
Status LoadPackBitsStrip(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                         uint32_t strip) {
    const uint8_t* coded = nullptr;
    uint32_t delivered = 0;
    if (Status status = ReadCodedStrip(proc, dir, decode, strip, true, &coded, &delivered);
        !Ok(status))
        return status;
    decode->packCoded = coded;
    decode->packBytes = delivered;
    decode->packRow = 0;
    decode->packUsed = 0;
    return Status::kOk;
}

Status ReadPackBitsRow(FilterProc*, const ImageDirectory* dir, ImageDecode* decode,
                       const StripRow& at) {
    const PackBitsRowFn decodeRow = decode->packRowStage;
    if (at.into) {
        PackBitsLine(decodeRow, dir, decode, at.row, at.out);
        return ZeroMissing(at.out, decode->stripHeld, at.byteCount);
    }
    PackBitsLine(decodeRow, dir, decode, at.row);
    return ReadDecodedRow(dir, decode, 0, at);
}

} // namespace tj
