// Sequential Huffman decoding of one scan, a MCU row at a time, with an
// 8-bit lookahead, zero fill on markers and restart-marker handling.
#include <bit>
#include <cstring>

#include "jpeg/decoder.h"
#include "jpeg/markers.h"

namespace tj {

namespace {

// Natural position of the k-th coefficient in zig-zag order.
constexpr int16_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// kZigzag shifted by one: the natural position of the (k-1)-th coefficient,
// for a step that ends with k the next position to fill.
constexpr struct ZigzagBefore {
    uint8_t v[65];
    constexpr ZigzagBefore() : v() {
        for (int k = 1; k <= 64; ++k) v[k] = static_cast<uint8_t>(kZigzag[k - 1]);
    }
} kZigzagBefore;

// A value r of `size` bits as the signed difference it codes.
inline int32_t Extend(int32_t r, int size) {
    return r < (1 << (size - 1)) ? r - (1 << size) + 1 : r;
}

// The bit reader of one MCU row, held in locals so that the compiler keeps
// it in registers; it is written back to the decoder before anything else
// reads the input (restarts, the end of the row).
#define Inline inline __attribute__((always_inline))

struct Refilled {
    uint8_t* ptr;
    int32_t avail;
    uint8_t byte;
};

// Refills the read area; the reader's copies of its fields come back by value
// so that nothing of the reader escapes to memory.
__attribute__((noinline)) Refilled RefillAt(FilterProc* proc, JpegDecoder* d) {
    const uint8_t byte = RefillJpegInput(proc, d);
    return {d->readPtr, d->bufferLeft, byte};
}

struct BitReader {
    FilterProc* proc;
    JpegDecoder* d;
    // The valid bits are the top `bits`, the oldest highest, and zeros follow
    // them: a code is read off the top and shifted out. The decoder keeps
    // them as the low `bits` of its bitBuffer.
    uint64_t top;
    int bits;
    uint8_t* ptr;  // next byte of the read area
    int32_t avail; // bytes of the read area not yet taken

    BitReader(FilterProc* p, JpegDecoder* dec) : proc(p), d(dec) { Load(); }
    void Store() const {
        d->bitBuffer = bits > 0 ? top >> (64 - bits) : 0;
        d->bitsLeft = static_cast<int16_t>(bits);
        d->readPtr = ptr;
        d->bufferLeft = static_cast<int16_t>(avail);
    }
    void Load() {
        bits = d->bitsLeft; // at most 64
        top = bits > 0 ? d->bitBuffer << (64 - bits) : 0;
        ptr = d->readPtr;
        avail = d->bufferLeft;
    }
    Inline uint8_t NextByte() {
        if (--avail >= 0) return *ptr++;
        const Refilled r = RefillAt(proc, d);
        ptr = r.ptr;
        avail = r.avail;
        return r.byte;
    }

    // Tops up the buffer to more than 56 bits. A marker is given back to the
    // input and, when fewer than `need` bits are left, zeros stand in for the
    // data: a damaged or truncated segment decodes on zero bits.
    Inline void Fill(int need) {
        // Whole bytes at once when none of the next eight is 0xFF (a marker
        // or a stuffed byte), which is nearly always.
        if (avail >= 8) {
            uint64_t word;
            std::memcpy(&word, ptr, 8);
            if constexpr (std::endian::native == std::endian::little)
                word = __builtin_bswap64(word);
            constexpr uint64_t kLow = 0x0101010101010101ull, kHigh = kLow << 7;
            const int n = (63 - bits) >> 3; // bytes that fit, at most 7
            // A byte of all ones is a zero byte of ~word.
            if (((~word - kLow) & word & kHigh) == 0 && n > 0) {
                top |= (word & ~0ull << (64 - 8 * n)) >> bits;
                bits += 8 * n;
                ptr += n;
                avail -= n;
                return;
            }
        }
        FillSlow(need);
    }

    Inline void FillSlow(int need) {
        while (bits <= 56) {
            uint64_t byte = NextByte();
            if (byte == 0xFF) {
                const uint8_t next = NextByte();
                if (next != 0) {
                    ptr[-1] = next;
                    ptr[-2] = 0xFF;
                    ptr -= 2;
                    avail += 2;
                    if (bits >= need) return;
                    byte = 0;
                    // Damage of the image, kept in the save block so that it
                    // outlasts the strip or tile and follows restores.
                    proc->save.jpegDamaged = 1;
                    d->dataExhausted = true;
                }
            }
            top |= byte << (56 - bits);
            bits += 8;
        }
    }

    Inline uint32_t Take(int n) {
        if (bits < n) Fill(n);
        const auto v = static_cast<uint32_t>(top >> (64 - n));
        Skip(n);
        return v;
    }

    // Drops the next n bits, 0 < n < 64, of those the buffer holds.
    Inline void Skip(int n) {
        top <<= n;
        bits -= n;
    }

    Inline int DecodeSlow(const HuffmanTable* t, int l) {
        int32_t code = static_cast<int32_t>(Take(l));
        while (l <= 16 && code > t->maxcode[l]) {
            code = code << 1 | static_cast<int32_t>(Take(1));
            ++l;
        }
        if (l > 16) return 0; // no code of any length: damaged data
        const int32_t index = t->valptr[l] + code - t->mincode[l];
        return index >= 0 && index < t->symbols ? t->huffval[index] : 0;
    }

    Inline int Decode(const HuffmanTable* t) {
        if (bits < 8) {
            Fill(0);
            if (bits < 8) return DecodeSlow(t, 1);
        }
        const auto peek = static_cast<uint32_t>(top >> 56);
        const int length = t->lookNbits[peek];
        if (length > 0) {
            Skip(length);
            return t->lookSym[peek];
        }
        return DecodeSlow(t, 9);
    }
};

void ResyncToRestart(FilterProc* proc, JpegDecoder* d, uint8_t marker) {
    const int n = d->nextRestartNumber;
    for (;;) {
        if (marker < marker::kSofFirst) {
            marker = NextMarker(proc, d);
            continue;
        }
        if (!marker::IsRestart(marker)) {
            PushBackMarker(d, marker);
            return;
        }
        const int k = marker - marker::kRst0;
        if (k == ((n + 1) & 7) || k == ((n + 2) & 7)) {
            PushBackMarker(d, marker);
            return;
        }
        if (k == ((n - 1) & 7) || k == ((n - 2) & 7)) {
            marker = NextMarker(proc, d);
            continue;
        }
        return; // taken as the expected restart
    }
}

void ProcessRestart(FilterProc* proc, JpegDecoder* d) {
    d->bitsLeft = 0;
    const uint8_t marker = NextMarker(proc, d);
    if (marker != marker::kRst0 + d->nextRestartNumber) ResyncToRestart(proc, d, marker);
    std::memset(d->lastDc, 0, sizeof d->lastDc);
    d->restartsToGo = d->restartInterval;
    d->nextRestartNumber = static_cast<uint16_t>((d->nextRestartNumber + 1) & 7);
    d->dataExhausted = false; // the next interval brings data of its own
}

// The next kFastAcBits bits of the buffer, which holds at least that many.
Inline uint32_t Peek(const BitReader& br) {
    return static_cast<uint32_t>(br.top >> (64 - kFastAcBits));
}

// Decodes the blocks of one MCU. One function on purpose: it is the hot loop
// of Huffman decoding, and the bit buffer stays in registers across the DC
// and AC codes of every block.
Inline void DecodeMcu(BitReader& br, int16_t* const* blocks) {
    JpegDecoder* d = br.d;
    if (d->restartInterval != 0) {
        if (d->restartsToGo == 0) {
            br.Store();
            ProcessRestart(br.proc, d);
            br.Load();
        }
        --d->restartsToGo;
    }
    // Once the data have run out, the MCUs up to the next restart stay empty
    // (flat blocks): decoding zeros would only give a pattern of noise, at
    // the cost of every coefficient of every block.
    if (d->dataExhausted) return;
    for (int b = 0; b < d->blocksInMcu; ++b) {
        const int i = d->mcuMembership[b];
        const ComponentInfo& c = *d->scanComponents[i];
        int16_t* block = blocks[b];
        // The DC code and its value bits from one lookup when both are short.
        if (br.bits < 55) br.Fill(0);
        int32_t diff;
        const int32_t fastDc =
            br.bits >= kFastAcBits ? d->dcTables[c.dcTableNo]->fast[Peek(br)] : 0;
        if (fastDc != 0) {
            br.Skip(fastDc & 0xFF);
            diff = fastDc >> 16;
        } else {
            const int s = br.Decode(d->dcTables[c.dcTableNo]);
            // Categories above 15 occur only in damaged data; 16 bits are all a
            // DC difference can have.
            const int size = s > 16 ? 16 : s;
            diff = size > 0 ? Extend(static_cast<int32_t>(br.Take(size)), size) : 0;
        }
        d->lastDc[i] = static_cast<int16_t>(d->lastDc[i] + diff);
        // Blocks hold the values as decoded; the transform dequantises them.
        block[0] = d->lastDc[i];
        const HuffmanTable* ac = d->acTables[c.acTableNo];
        if (!ac) continue; // the block keeps its cleared AC positions
        const int32_t* fast = ac->fast;
        // k: the next position to fill. A short code with its value bits comes
        // from one lookup; with 55 bits in the buffer, five such lookups need
        // no further check. A step past position 64 (the end of the block, or
        // a run past position 63 in damaged data) stores nothing.
        ptrdiff_t k = 1;
#define TJ_FAST_AC_STEP                                                                            \
    {                                                                                              \
        const auto e = static_cast<uint32_t>(fast[Peek(br)]);                                      \
        if (__builtin_expect(e == 0, 0)) goto slow;                                                \
        br.Skip(e & 0xFF);                                                                         \
        k += (e >> 8) & 0xFF;                                                                      \
        if (k >= 64) {                                                                             \
            if (k == 64) block[kZigzag[63]] = static_cast<int16_t>(e >> 16);                       \
            goto done;                                                                             \
        }                                                                                          \
        block[kZigzagBefore.v[k]] = static_cast<int16_t>(e >> 16);                                 \
    }
        // The DC lookup left at least 44 bits after a refill: four lookups.
        if (__builtin_expect(br.bits >= 44, 1)) {
            TJ_FAST_AC_STEP
            TJ_FAST_AC_STEP
            TJ_FAST_AC_STEP
            TJ_FAST_AC_STEP
        }
        for (;;) {
            if (br.bits < 55) br.Fill(0);
            if (__builtin_expect(br.bits >= 55, 1)) {
                TJ_FAST_AC_STEP
                TJ_FAST_AC_STEP
                TJ_FAST_AC_STEP
                TJ_FAST_AC_STEP
                TJ_FAST_AC_STEP
#undef TJ_FAST_AC_STEP
                continue;
            }
            // Near a marker: one step at a time, each checked.
            if (br.bits >= kFastAcBits) {
                const int32_t e = fast[Peek(br)];
                if (e != 0) {
                    br.Skip(e & 0xFF);
                    k += (e >> 8) & 0xFF;
                    if (k <= 64) block[kZigzagBefore.v[k]] = static_cast<int16_t>(e >> 16);
                    if (k >= 64) goto done;
                    continue;
                }
            }
        slow:
            // A long code, or a short one whose value bits are long.
            {
                const int symbol = br.Decode(ac);
                const int r = symbol >> 4, sz = symbol & 15;
                if (sz > 0) {
                    k += r;
                    const int32_t v = Extend(static_cast<int32_t>(br.Take(sz)), sz);
                    if (k < 64) block[kZigzag[k]] = static_cast<int16_t>(v);
                    if (++k >= 64) goto done;
                } else {
                    if (r != 15) goto done;
                    k += 16;
                    if (k >= 64) goto done;
                }
            }
        }
    done:;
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

bool StartHuffmanScan(JpegDecoder* d) {
    // The quantisation tables in the blocks' natural order, for the transform.
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 64; ++k) d->naturalQuant[t][kZigzag[k]] = d->quantTables[t][k];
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
    return true;
}

void DecodeMcuRow(FilterProc* proc, JpegDecoder* d) {
    // Without restarts, no later data can come: the row stays empty.
    if (d->dataExhausted && d->restartInterval == 0) return;
    BitReader br(proc, d);
    int16_t* blocks[kMaxBlocksInMcu];
    // The coefficient rows are all zero: allocated so, and left so by the
    // transform of the row before.
    if (d->scanComponentCount == 1) {
        int16_t* row = d->coefRows[0];
        for (int m = 0; m < d->mcusPerRow; ++m) {
            blocks[0] = row + static_cast<size_t>(m) * 64;
            DecodeMcu(br, blocks);
        }
        br.Store();
        return;
    }
    for (int m = 0; m < d->mcusPerRow; ++m) {
        int n = 0;
        for (int i = 0; i < d->scanComponentCount; ++i) {
            const ComponentInfo& c = *d->scanComponents[i];
            const size_t perRow = static_cast<size_t>(c.paddedWidth / 8);
            for (int r = 0; r < c.mcuHeight; ++r)
                for (int col = 0; col < c.mcuWidth; ++col)
                    blocks[n++] = d->coefRows[i] +
                                  (r * perRow + static_cast<size_t>(c.mcuWidth) * m + col) * 64;
        }
        DecodeMcu(br, blocks);
    }
    br.Store();
}

} // namespace tj
