// Progressive Huffman decoding (SOF2): the four kinds of scan, each a MCU row
// at a time into the whole-image coefficient stage. A DC scan (Ss = Se = 0)
// codes the DC coefficient of every block of its components, interleaved
// when it has several: first scans the difference to the component's last
// DC, refinement scans one more bit of it. An AC scan codes one component's
// band Ss..Se, a block per MCU: first scans the coefficients with end-of-band
// runs over whole blocks, refinement scans one more bit of every coefficient
// already non-zero (correction bits) and the coefficients that become
// non-zero. Values come scaled by 2^Al. Data that end early are read as
// zero bits for the MCU they end in; the later MCUs of the restart interval
// are left as earlier scans made them.
#include <bit>
#include <cstring>

#include "jpeg/bit_reader.h"
#include "jpeg/coefficients.h"
#include "jpeg/decoder.h"
#include "jpeg/markers.h"

namespace tj {

namespace {

// v * 2^shift in 16 bits, as the stage keeps coefficients.
inline int16_t Scaled(int32_t v, int shift) {
    return static_cast<int16_t>(static_cast<uint32_t>(v) << shift);
}

// The natural position of zig-zag index k; past the block (damaged runs)
// the last position, where such a value lands.
inline int Natural(int k) {
    return kZigzag[k < 63 ? k : 63];
}

// The restart due before an MCU, if any; false when the MCU is left as it is.
[[gnu::always_inline]] inline bool BeginMcu(BitReader& br) {
    JpegDecoder* d = br.d;
    if (d->restartInterval != 0) {
        if (d->restartsToGo == 0) {
            br.Store();
            d->bitsLeft = 0; // the bits before a marker only pad the interval
            // The next interval has data of its own, unless the marker met
            // is left to be read again: then data that ran out stay out.
            if (ReadRestartMarker(br.proc, d)) d->dataExhausted = false;
            std::memset(d->lastDc, 0, sizeof d->lastDc);
            d->eobRun = 0;
            br.Load();
        }
        --d->restartsToGo;
    }
    return !d->dataExhausted;
}

// ---- DC scans ----

[[gnu::always_inline]] inline int32_t DcDifference(BitReader& br, const HuffmanTable* dc) {
    if (br.bits < 32) br.Fill(0);
    if (br.bits >= kFastAcBits) {
        if (const int32_t fast = dc->fast[br.Peek(kFastAcBits)]; fast != 0) {
            br.Skip(fast & 0xFF);
            return fast >> 16;
        }
    }
    const int s = br.Decode(dc);
    const int size = s > 16 ? 16 : s; // only damaged tables have more
    return size > 0 ? Extend(static_cast<int32_t>(br.Take(size)), size) : 0;
}

void DecodeDcRow(BitReader& br, int32_t mcuRow) {
    JpegDecoder* d = br.d;
    int16_t* blocks[kMaxBlocksInMcu];
    size_t step[kMaxBlocksInMcu];
    const int n = FirstMcuBlocks(d, mcuRow, blocks, step);
    const int al = d->scanAl;
    const bool first = d->scanAh == 0;
    const auto bit = static_cast<int16_t>(1 << al);
    for (int32_t m = 0; m < d->mcusPerRow; ++m) {
        if (BeginMcu(br)) {
            for (int b = 0; b < n; ++b) {
                if (first) {
                    const int i = d->mcuMembership[b];
                    const HuffmanTable* dc = d->dcTables[d->scanComponents[i]->dcTableNo];
                    d->lastDc[i] = static_cast<int16_t>(d->lastDc[i] + DcDifference(br, dc));
                    blocks[b][0] = Scaled(d->lastDc[i], al);
                } else if (br.Take(1)) {
                    blocks[b][0] = static_cast<int16_t>(blocks[b][0] | bit);
                }
            }
        }
        for (int b = 0; b < n; ++b) blocks[b] += step[b];
    }
}

// ---- AC scans ----

// A block's last non-zero index after a coefficient was placed at zig-zag
// index `placed` (past the block in damaged runs, where it lands on 63).
inline void RaiseLast(uint8_t* last, int placed) {
    if (placed > *last) *last = static_cast<uint8_t>(placed < 63 ? placed : 63);
}

// The band of one block in a first scan, or one block of an end-of-band run.
[[gnu::always_inline]] inline void AcFirstBlock(BitReader& br, const HuffmanTable* ac,
                                                int16_t* block, uint8_t* last) {
    JpegDecoder* d = br.d;
    if (d->eobRun > 0) {
        --d->eobRun;
        return;
    }
    const int se = d->scanSe, al = d->scanAl;
    const int32_t* fast = ac->fast;
    int placed = 0; // the band's last coefficient placed
    for (int k = d->scanSs; k <= se;) {
        if (br.bits < 32) br.Fill(0);
        // A short code with its value bits, or a run of sixteen zeros, from
        // one lookup; the end of a band needs its run length, and goes the
        // long way.
        if (br.bits >= kFastAcBits) {
            const auto e = static_cast<uint32_t>(fast[br.Peek(kFastAcBits)]);
            const uint32_t stepBy = (e >> 8) & 0xFF;
            if (e != 0 && stepBy != 64) {
                br.Skip(static_cast<int>(e & 0xFF));
                const auto v = static_cast<int32_t>(e) >> 16;
                if (v == 0) { // sixteen zeros
                    k += 16;
                    continue;
                }
                k += static_cast<int>(stepBy) - 1;
                block[Natural(k)] = Scaled(v, al);
                placed = k++;
                continue;
            }
        }
        const int symbol = br.Decode(ac);
        const int r = symbol >> 4, size = symbol & 15;
        if (size != 0) {
            k += r;
            const int32_t v = Extend(static_cast<int32_t>(br.Take(size)), size);
            block[Natural(k)] = Scaled(v, al);
            placed = k++;
        } else if (r == 15) {
            k += 16;
        } else {
            // The end of this band and of the bands of 2^r - 1 + (r bits) more blocks.
            uint32_t run = 1u << r;
            if (r != 0) run += br.Take(r);
            d->eobRun = run - 1;
            break;
        }
    }
    RaiseLast(last, placed);
}

// One correction bit for a coefficient already non-zero: its magnitude
// grows by `bit` when the bit is set (and that bit is not set yet). Without
// a branch, as the bits are as good as random.
[[gnu::always_inline]] inline void Correct(BitReader& br, int16_t* coef, int32_t bit) {
    const int32_t c = *coef;
    const int32_t grow = -static_cast<int32_t>(br.Take(1) & ((c & bit) == 0)) & bit;
    const int32_t sign = c >> 31; // 0 or -1
    *coef = static_cast<int16_t>(c + ((grow ^ sign) - sign));
}

// The band of one block in a refinement scan. Past the block's last
// non-zero coefficient there is nothing to correct and every coefficient
// is a zero of a run.
[[gnu::always_inline]] inline void AcRefineBlock(BitReader& br, const HuffmanTable* ac,
                                                 int16_t* block, uint8_t* last) {
    JpegDecoder* d = br.d;
    const int se = d->scanSe;
    const int32_t bit = 1 << d->scanAl;
    const int end = *last < se ? *last : se;
    int placed = 0;
    int k = d->scanSs;
    if (d->eobRun == 0) {
        for (; k <= se; ++k) {
            const int symbol = br.Decode(ac);
            int r = symbol >> 4;
            const int size = symbol & 15;
            int32_t value = 0;
            if (size != 0) {
                // A newly non-zero coefficient is always of magnitude one.
                if (size != 1) br.proc->save.jpegDamaged = 1;
                value = br.Take(1) ? bit : -bit;
            } else if (r != 15) {
                d->eobRun = 1u << r;
                if (r != 0) d->eobRun += br.Take(r);
                break;
            }
            // Past r zero coefficients (and every non-zero one, which takes a
            // correction bit) to the place of the new one.
            for (; k <= end; ++k) {
                int16_t* coef = block + kZigzag[k];
                if (*coef != 0)
                    Correct(br, coef, bit);
                else if (--r < 0)
                    break;
            }
            // Only zeros after the last non-zero: the new one is r on.
            if (k > end) k = k + r <= se ? k + r : se + 1;
            if (value != 0) {
                block[Natural(k)] = static_cast<int16_t>(value);
                placed = k;
            }
        }
    }
    if (d->eobRun > 0) {
        // Inside an end-of-band run: only correction bits, to the band's end.
        for (; k <= end; ++k)
            if (int16_t* coef = block + kZigzag[k]; *coef != 0) Correct(br, coef, bit);
        --d->eobRun;
    }
    RaiseLast(last, placed);
}

void DecodeAcRow(BitReader& br, int32_t mcuRow) {
    JpegDecoder* d = br.d;
    const ComponentInfo& c = *d->scanComponents[0];
    const HuffmanTable* ac = d->acTables[c.acTableNo];
    const auto row = static_cast<uint32_t>(mcuRow);
    int16_t* block = CoefficientRow(d->coef, c.componentIndex, row);
    uint8_t* last = LastNonZeroRow(d->coef, c.componentIndex, row);
    if (d->scanAh == 0) {
        for (int32_t m = 0; m < d->mcusPerRow; ++m, block += 64, ++last)
            if (BeginMcu(br)) AcFirstBlock(br, ac, block, last);
    } else {
        for (int32_t m = 0; m < d->mcusPerRow; ++m, block += 64, ++last)
            if (BeginMcu(br)) AcRefineBlock(br, ac, block, last);
    }
}

void DecodeProgressiveRow(FilterProc* proc, JpegDecoder* d, int32_t mcuRow) {
    // Without restarts, no later data of the scan can come.
    if (d->dataExhausted && d->restartInterval == 0) return;
    BitReader br(proc, d);
    if (d->scanSs == 0)
        DecodeDcRow(br, mcuRow);
    else
        DecodeAcRow(br, mcuRow);
    br.Store();
}

// Tables of the scan: a DC first scan's DC tables, an AC scan's AC table; a
// DC refinement needs none.
bool StartProgressiveScan(JpegDecoder* d) {
    const bool dc = d->scanSs == 0;
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        if (dc && d->scanAh == 0) {
            HuffmanTable* t = d->dcTables[c.dcTableNo];
            if (!t || !DeriveHuffmanTable(t, false)) return false;
        } else if (!dc) {
            HuffmanTable* t = d->acTables[c.acTableNo];
            if (!t || !DeriveHuffmanTable(t, true)) return false;
        }
    }
    std::memset(d->lastDc, 0, sizeof d->lastDc);
    d->eobRun = 0;
    d->bitsLeft = 0;
    d->bitBuffer = 0;
    d->restartsToGo = d->restartInterval;
    d->nextRestartNumber = 0;
    d->dataExhausted = false;
    return true;
}

void RestartProgressive(JpegDecoder* d) {
    d->bitsLeft = 0;
    d->bitBuffer = 0;
    std::memset(d->lastDc, 0, sizeof d->lastDc);
    d->eobRun = 0;
    d->restartsToGo = d->restartInterval;
    d->nextRestartNumber = 0;
    d->dataExhausted = false;
}

// Positions of a whole-image process are lines of the output: the entropy
// decoder's state never goes into one.
void TakeNoPosition(const JpegDecoder*, EntropyPosition*) {}
bool NoPositionFits(const JpegDecoder*, const EntropyPosition&) {
    return false;
}
void PutNoPosition(JpegDecoder*, const EntropyPosition&) {}

} // namespace

const EntropyDecoder kProgressiveHuffman = {
    &StartProgressiveScan, &DecodeProgressiveRow, &RestartProgressive,
    &TakeNoPosition,       &NoPositionFits,       &PutNoPosition,
};

} // namespace tj
