// Sequential Huffman decoding of one scan, a MCU row at a time into the
// coefficient stage, with an 8-bit lookahead, zero fill on markers and
// restart-marker handling: the entropy decoder of SOF0 and SOF1 frames.
#include <bit>
#include <cstring>

#include "jpeg/bit_reader.h"
#include "jpeg/decoder.h"
#include "jpeg/markers.h"

namespace tj {

namespace {

// kZigzag shifted by one: the natural position of the (k-1)-th coefficient,
// for a step that ends with k the next position to fill.
constexpr struct ZigzagBefore {
    uint8_t v[65];
    constexpr ZigzagBefore() : v() {
        for (int k = 1; k <= 64; ++k) v[k] = static_cast<uint8_t>(kZigzag[k - 1]);
    }
} kZigzagBefore;

void ProcessRestart(FilterProc* proc, JpegDecoder* d) {
    d->bitsLeft = 0; // the bits left before a marker only pad the interval
    // The next interval brings data of its own, unless the marker met is
    // left to be read again: then it has none, and once the data have run
    // out they stay out (its MCUs are left empty rather than decoded from
    // zeros).
    if (ReadRestartMarker(proc, d)) d->dataExhausted = false;
    std::memset(d->lastDc, 0, sizeof d->lastDc);
}

// The next kFastAcBits bits of the buffer, which holds at least that many.
[[gnu::always_inline]] inline uint32_t Peek(const BitReader& br) {
    return static_cast<uint32_t>(br.top >> (64 - kFastAcBits));
}

// The restart due before an MCU, if any; false when the MCU stays empty.
// Once the data have run out, the MCUs up to the next restart stay empty
// (flat blocks): decoding zeros would only give a pattern of noise, at the
// cost of every coefficient of every block.
[[gnu::always_inline]] inline bool BeginMcu(BitReader& br) {
    JpegDecoder* d = br.d;
    if (d->restartInterval != 0) {
        if (d->restartsToGo == 0) {
            br.Store();
            ProcessRestart(br.proc, d);
            br.Load();
        }
        --d->restartsToGo;
    }
    return !d->dataExhausted;
}

// A block's DC difference; the code and its value bits come from one lookup
// when both are short.
[[gnu::always_inline]] inline int32_t DecodeDcDifference(BitReader& br, const HuffmanTable* dc) {
    if (br.bits < 55) br.Fill(0);
    const int32_t fast = br.bits >= kFastAcBits ? dc->fast[Peek(br)] : 0;
    if (fast != 0) {
        br.Skip(fast & 0xFF);
        return fast >> 16;
    }
    const int s = br.Decode(dc);
    // Categories above 15 occur only in damaged data; 16 bits are all a DC
    // difference can have.
    const int size = s > 16 ? 16 : s;
    return size > 0 ? Extend(static_cast<int32_t>(br.Take(size)), size) : 0;
}

// How an AC step ended: more of the block to come, a code the fast table
// does not hold, or the end of the block.
enum class AcStep { kNext, kSlow, kEnd };

// A short code with its value bits, from one lookup in the fast table; the
// buffer holds at least kFastAcBits bits. k is the next position to fill; a
// step past position 64 (the end of the block, or a run past position 63 in
// damaged data) stores nothing.
[[gnu::always_inline]] inline AcStep FastAcStep(BitReader& br, const int32_t* fast, int16_t* block,
                                                ptrdiff_t& k) {
    const auto e = static_cast<uint32_t>(fast[Peek(br)]);
    if (__builtin_expect(e == 0, 0)) return AcStep::kSlow;
    br.Skip(e & 0xFF);
    k += (e >> 8) & 0xFF;
    if (k >= 64) {
        if (k == 64) block[kZigzag[63]] = static_cast<int16_t>(e >> 16);
        return AcStep::kEnd;
    }
    block[kZigzagBefore.v[k]] = static_cast<int16_t>(e >> 16);
    return AcStep::kNext;
}

// N fast steps with no check of the buffer between them: a step takes at
// most kFastAcBits bits, and the caller has N times that.
template <int N>
[[gnu::always_inline]] inline AcStep FastAcSteps(BitReader& br, const int32_t* fast, int16_t* block,
                                                 ptrdiff_t& k) {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        if (const AcStep step = FastAcStep(br, fast, block, k); step != AcStep::kNext) return step;
    return AcStep::kNext;
}

// A long code, or a short one whose value bits are long: kNext or kEnd.
[[gnu::always_inline]] inline AcStep SlowAcStep(BitReader& br, const HuffmanTable* ac,
                                                int16_t* block, ptrdiff_t& k) {
    const int symbol = br.Decode(ac);
    const int r = symbol >> 4, size = symbol & 15;
    if (size == 0) {
        // The end of the block, or a run of sixteen zeros.
        if (r != 15) return AcStep::kEnd;
        k += 16;
        return k >= 64 ? AcStep::kEnd : AcStep::kNext;
    }
    k += r;
    const int32_t v = Extend(static_cast<int32_t>(br.Take(size)), size);
    if (k < 64) block[kZigzag[k]] = static_cast<int16_t>(v);
    return ++k >= 64 ? AcStep::kEnd : AcStep::kNext;
}

// A block's AC coefficients. The fast steps go in bursts between refills:
// after a refill the buffer holds at least 55 bits, five steps' worth.
[[gnu::always_inline]] inline void DecodeAc(BitReader& br, const HuffmanTable* ac, int16_t* block) {
    const int32_t* fast = ac->fast;
    ptrdiff_t k = 1;
    // The DC lookup left at least 44 bits after its refill: four steps.
    AcStep step =
        __builtin_expect(br.bits >= 44, 1) ? FastAcSteps<4>(br, fast, block, k) : AcStep::kNext;
    for (;;) {
        if (step == AcStep::kSlow) step = SlowAcStep(br, ac, block, k);
        if (step == AcStep::kEnd) return;
        if (br.bits < 55) br.Fill(0);
        if (__builtin_expect(br.bits >= 55, 1))
            step = FastAcSteps<5>(br, fast, block, k);
        else // near a marker: one step at a time, each checked
            step = br.bits >= kFastAcBits ? FastAcStep(br, fast, block, k) : AcStep::kSlow;
    }
}

// Decodes the blocks of one MCU into the stage's blocks (all zero but for
// what it stores). Everything above is inlined into it and it into the row
// loop, so that the bit buffer stays in registers across the DC and AC codes
// of every block of the row.
[[gnu::always_inline]] inline void DecodeMcu(BitReader& br, int16_t* const* blocks) {
    JpegDecoder* d = br.d;
    if (!BeginMcu(br)) return;
    for (int b = 0; b < d->blocksInMcu; ++b) {
        const int i = d->mcuMembership[b];
        const ComponentInfo& c = *d->scanComponents[i];
        d->lastDc[i] =
            static_cast<int16_t>(d->lastDc[i] + DecodeDcDifference(br, d->dcTables[c.dcTableNo]));
        // Blocks hold the values as decoded; the transform dequantises them.
        blocks[b][0] = d->lastDc[i];
        // Without an AC table the block keeps its cleared AC positions.
        if (const HuffmanTable* ac = d->acTables[c.acTableNo]) DecodeAc(br, ac, blocks[b]);
    }
}

} // namespace

bool DeriveHuffmanTable(HuffmanTable* t, bool ac) {
    // Code lengths in order; a table whose codes do not fit their lengths
    // (over-subscribed) cannot be used.
    uint8_t sizes[257];
    int n = 0;
    for (int l = 1; l <= 16; ++l)
        for (int i = 0; i < t->bits[l]; ++i) {
            if (n >= 256) return false;
            sizes[n++] = static_cast<uint8_t>(l);
        }
    sizes[n] = 0;
    uint16_t codes[256];
    uint32_t code = 0;
    int size = n > 0 ? sizes[0] : 0;
    for (int k = 0; k < n;) {
        while (k < n && sizes[k] == size) {
            codes[k++] = static_cast<uint16_t>(code);
            ++code;
        }
        // All codes of this length must fit it.
        if (code > (1u << size)) return false;
        code <<= 1;
        ++size;
    }
    int p = 0;
    for (int l = 1; l <= 16; ++l) {
        if (t->bits[l]) {
            t->valptr[l] = p;
            t->mincode[l] = codes[p];
            p += t->bits[l];
            t->maxcode[l] = codes[p - 1];
        } else {
            t->valptr[l] = 0;
            t->mincode[l] = 0;
            t->maxcode[l] = -1;
        }
    }
    t->maxcode[17] = 0xFFFFF;
    std::memset(t->lookNbits, 0, sizeof t->lookNbits);
    p = 0;
    for (int l = 1; l <= 8; ++l)
        for (int i = 0; i < t->bits[l]; ++i, ++p) {
            const uint32_t prefix = static_cast<uint32_t>(codes[p]) << (8 - l);
            for (uint32_t e = 0; e < (1u << (8 - l)); ++e) {
                t->lookNbits[prefix + e] = static_cast<uint8_t>(l);
                t->lookSym[prefix + e] = t->huffval[p];
            }
        }
    std::memset(t->fast, 0, sizeof t->fast);
    p = 0;
    for (int l = 1; l <= kFastAcBits; ++l)
        for (int i = 0; i < t->bits[l]; ++i, ++p) {
            const int symbol = t->huffval[p];
            // A DC symbol is the value's bit count; an AC symbol is run << 4 | bit count.
            const int run = ac ? symbol >> 4 : 0, bitsOfValue = ac ? symbol & 15 : symbol;
            if (l + bitsOfValue > kFastAcBits) continue;
            int32_t step = 0;
            if (ac) step = bitsOfValue > 0 ? run + 1 : run == 15 ? 16 : 64;
            const uint32_t prefix = static_cast<uint32_t>(codes[p]) << (kFastAcBits - l);
            for (uint32_t e = 0; e < (1u << (kFastAcBits - l)); ++e) {
                const uint32_t index = prefix + e;
                int32_t v = 0;
                if (bitsOfValue > 0) {
                    const int32_t raw = static_cast<int32_t>(
                        (index >> (kFastAcBits - l - bitsOfValue)) & ((1u << bitsOfValue) - 1));
                    v = Extend(raw, bitsOfValue);
                }
                t->fast[index] = static_cast<int32_t>(static_cast<uint32_t>(v) << 16) | step << 8 |
                                 (l + bitsOfValue);
            }
        }
    t->symbols = static_cast<uint16_t>(n);
    return true;
}

namespace {

bool StartHuffmanScan(JpegDecoder* d) {
    d->bitsLeft = 0;
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        HuffmanTable* dc = d->dcTables[c.dcTableNo];
        if (!dc || !DeriveHuffmanTable(dc, false)) return false;
        HuffmanTable* ac = d->acTables[c.acTableNo];
        if (ac && !DeriveHuffmanTable(ac, true)) return false;
        d->lastDc[i] = 0;
    }
    d->restartsToGo = d->restartInterval;
    d->nextRestartNumber = 0;
    d->dataExhausted = false;
    d->bitBuffer = 0;
    return true;
}

void DecodeHuffmanRow(FilterProc* proc, JpegDecoder* d, int32_t mcuRow) {
    int16_t* blocks[kMaxBlocksInMcu];
    size_t step[kMaxBlocksInMcu];
    const int n = FirstMcuBlocks(d, mcuRow, blocks, step);
    // Without restarts, no later data can come: the row stays empty.
    if (d->dataExhausted && d->restartInterval == 0) return;
    BitReader br(proc, d);
    // A scan of one component, MCUs of one block, apart: its loop moves one
    // pointer (measured faster, on grey images, than the loop over blocks).
    if (n == 1) {
        for (int m = 0; m < d->mcusPerRow; ++m) {
            DecodeMcu(br, blocks);
            blocks[0] += 64;
        }
    } else {
        for (int m = 0; m < d->mcusPerRow; ++m) {
            DecodeMcu(br, blocks);
            for (int b = 0; b < n; ++b) blocks[b] += step[b];
        }
    }
    br.Store();
}

void RestartHuffman(JpegDecoder* d) {
    d->bitsLeft = 0;
    d->bitBuffer = 0;
    std::memset(d->lastDc, 0, sizeof d->lastDc);
    d->restartsToGo = d->restartInterval;
    d->nextRestartNumber = 0;
    d->dataExhausted = false;
}

// The bit buffer, the DC predictors, the restart count and whether the
// interval's data have run out.
void TakeHuffmanPosition(const JpegDecoder* d, EntropyPosition* p) {
    p->bitsLeft = static_cast<uint16_t>(d->bitsLeft);
    p->bitBuffer = d->bitBuffer;
    std::memcpy(p->lastDc, d->lastDc, sizeof p->lastDc);
    p->restartsToGo = d->restartsToGo;
    p->nextRestartNumber = d->nextRestartNumber;
    p->dataExhausted = d->dataExhausted;
}

bool HuffmanPositionFits(const JpegDecoder* d, const EntropyPosition& p) {
    return p.bitsLeft <= 64 && p.restartsToGo <= d->restartInterval && p.nextRestartNumber <= 7;
}

void PutHuffmanPosition(JpegDecoder* d, const EntropyPosition& p) {
    d->bitsLeft = static_cast<int16_t>(p.bitsLeft);
    d->bitBuffer = p.bitBuffer;
    std::memcpy(d->lastDc, p.lastDc, sizeof d->lastDc);
    d->restartsToGo = p.restartsToGo;
    d->nextRestartNumber = p.nextRestartNumber;
    d->dataExhausted = p.dataExhausted;
}

} // namespace

const EntropyDecoder kSequentialHuffman = {
    &StartHuffmanScan,    &DecodeHuffmanRow,    &RestartHuffman,
    &TakeHuffmanPosition, &HuffmanPositionFits, &PutHuffmanPosition,
};

} // namespace tj
