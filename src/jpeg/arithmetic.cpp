// Arithmetic decoding of DCT data, as ITU-T T.81 describes it: the adaptive
// binary decoder (its Qe table and probability estimation, the interval and
// code registers, byte stuffing and markers), the conditioning of DC
// differences and AC coefficients on the statistics bins, and the four
// kinds of progressive scan. Sequential scans (SOF9) go through
// kSequentialArithmetic, progressive ones (SOF10) through
// kProgressiveArithmetic.
//
// Positions: the statistics bins (over a kilobyte) and the registers do not
// fit an EntropyPosition, so a position names where the decoder can start
// afresh instead: the start of the scan, of a restart interval or of a
// segment, with the MCU it begins at. When the next MCU begins an interval
// (its restart marker not yet read) that is the position itself; otherwise
// it is the start of the interval under way, and the first row decoded
// after a restore decodes the MCUs from there to the row again, storing
// nothing.
#include <cstring>

#include "jpeg/bit_reader.h"
#include "jpeg/decoder.h"

namespace tj {

namespace {

// The next MCU is not known until a row is decoded: a segment began with no
// row yet asked for.
constexpr uint32_t kUnknownMcu = 0xFFFFFFFFu;

} // namespace

// Where the decoder can start afresh: the input there and the MCU, restart
// count and restart number it starts with.
struct ArithmeticResume {
    uint32_t bufferFilePos;
    int16_t bufferFill;
    int16_t bufferLeft;
    uint32_t readOffset;
    uint32_t mcu;
    uint16_t restartsToGo;
    uint16_t nextRestartNumber;
};

// The decoder's registers between calls, its statistics and what the scan
// set up. Bins hold a state of the probability estimation: its Qe index
// times two plus the more probable symbol.
struct ArithmeticState {
    // Code register: its top bits above the `ct` bits read ahead are the
    // decoder's C, compared with the interval A.
    uint64_t c;
    uint32_t a;
    int32_t ct;
    bool started;     // the registers hold a segment's state
    bool markerMet;   // a marker ended the segment's data: zeros stand in for the rest
    uint32_t nextMcu; // MCU of the scan the next call decodes
    ArithmeticResume resume;
    uint8_t dcContext[kMaxComponents]; // by scan component: 0, 4, 8, 12 or 16
    uint8_t dcStats[4][64];            // by DC table: 49 bins are used
    uint8_t acStats[4][256];           // by AC table: 245 bins may be used
    // By scan component, from the scan's tables and the conditioning.
    uint8_t* dc[kMaxComponents];
    uint8_t* ac[kMaxComponents];
    uint8_t kx[kMaxComponents];
    uint16_t zeroBound[kMaxComponents];  // a difference of at most this is "zero"
    uint16_t smallBound[kMaxComponents]; // ... of at most this (and more than zero) "small"
    uint8_t statsUsed;                   // bit t: DC table t; bit 4 + t: AC table t
    // The scan's band and successive approximation.
    uint8_t ss, se, ah, al;
};

namespace {

// ---- probability estimation --------------------------------------------------

// One row of the standard's Qe table: the LPS probability estimate, the
// next index after an LPS and after an MPS renormalisation, and whether an
// LPS exchanges the MPS sense.
struct QeRow {
    uint16_t qe;
    uint8_t nextLps, nextMps;
    bool exchange;
};

constexpr QeRow kQeTable[113] = {
    {0x5A1D, 1, 1, true},      {0x2586, 14, 2, false},    {0x1114, 16, 3, false},
    {0x080B, 18, 4, false},    {0x03D8, 20, 5, false},    {0x01DA, 23, 6, false},
    {0x00E5, 25, 7, false},    {0x006F, 28, 8, false},    {0x0036, 30, 9, false},
    {0x001A, 33, 10, false},   {0x000D, 35, 11, false},   {0x0006, 9, 12, false},
    {0x0003, 10, 13, false},   {0x0001, 12, 13, false},   {0x5A7F, 15, 15, true},
    {0x3F25, 36, 16, false},   {0x2CF2, 38, 17, false},   {0x207C, 39, 18, false},
    {0x17B9, 40, 19, false},   {0x1182, 42, 20, false},   {0x0CEF, 43, 21, false},
    {0x09A1, 45, 22, false},   {0x072F, 46, 23, false},   {0x055C, 48, 24, false},
    {0x0406, 49, 25, false},   {0x0303, 51, 26, false},   {0x0240, 52, 27, false},
    {0x01B1, 54, 28, false},   {0x0144, 56, 29, false},   {0x00F5, 57, 30, false},
    {0x00B7, 59, 31, false},   {0x008A, 60, 32, false},   {0x0068, 62, 33, false},
    {0x004E, 63, 34, false},   {0x003B, 32, 35, false},   {0x002C, 33, 9, false},
    {0x5AE1, 37, 37, true},    {0x484C, 64, 38, false},   {0x3A0D, 65, 39, false},
    {0x2EF1, 67, 40, false},   {0x261F, 68, 41, false},   {0x1F33, 69, 42, false},
    {0x19A8, 70, 43, false},   {0x1518, 72, 44, false},   {0x1177, 73, 45, false},
    {0x0E74, 74, 46, false},   {0x0BFB, 75, 47, false},   {0x09F8, 77, 48, false},
    {0x0861, 78, 49, false},   {0x0706, 79, 50, false},   {0x05CD, 48, 51, false},
    {0x04DE, 50, 52, false},   {0x040F, 50, 53, false},   {0x0363, 51, 54, false},
    {0x02D4, 52, 55, false},   {0x025C, 53, 56, false},   {0x01F8, 54, 57, false},
    {0x01A4, 55, 58, false},   {0x0160, 56, 59, false},   {0x0125, 57, 60, false},
    {0x00F6, 58, 61, false},   {0x00CB, 59, 62, false},   {0x00AB, 61, 63, false},
    {0x008F, 61, 32, false},   {0x5B12, 65, 65, true},    {0x4D04, 80, 66, false},
    {0x412C, 81, 67, false},   {0x37D8, 82, 68, false},   {0x2FE8, 83, 69, false},
    {0x293C, 84, 70, false},   {0x2379, 86, 71, false},   {0x1EDF, 87, 72, false},
    {0x1AA9, 87, 73, false},   {0x174E, 72, 74, false},   {0x1424, 72, 75, false},
    {0x119C, 74, 76, false},   {0x0F6B, 74, 77, false},   {0x0D51, 75, 78, false},
    {0x0BB6, 77, 79, false},   {0x0A40, 77, 48, false},   {0x5832, 80, 81, true},
    {0x4D1C, 88, 82, false},   {0x438E, 89, 83, false},   {0x3BDD, 90, 84, false},
    {0x34EE, 91, 85, false},   {0x2EAE, 92, 86, false},   {0x299A, 93, 87, false},
    {0x2516, 86, 71, false},   {0x5570, 88, 89, true},    {0x4CA9, 95, 90, false},
    {0x44D9, 96, 91, false},   {0x3E22, 97, 92, false},   {0x3824, 99, 93, false},
    {0x32B4, 99, 94, false},   {0x2E17, 93, 86, false},   {0x56A8, 95, 96, true},
    {0x4F46, 101, 97, false},  {0x47E5, 102, 98, false},  {0x41CF, 103, 99, false},
    {0x3C3D, 104, 100, false}, {0x375E, 99, 93, false},   {0x5231, 105, 102, false},
    {0x4C0F, 106, 103, false}, {0x4639, 107, 104, false}, {0x415E, 103, 99, false},
    {0x5627, 105, 106, true},  {0x50E7, 108, 107, false}, {0x4B85, 109, 103, false},
    {0x5597, 110, 109, false}, {0x504F, 111, 107, false}, {0x5A10, 110, 111, true},
    {0x5522, 112, 109, false}, {0x59EB, 112, 111, true},
};

// A bin's value (index << 1 | MPS) with its Qe and the values it takes
// after an MPS and after an LPS decision that renormalises.
struct BinStep {
    uint16_t qe;
    uint8_t afterMps, afterLps;
};

// The bin of decisions coded with a fixed estimate of one half (signs of AC
// coefficients, the bits of successive approximation): Qe 0x5A1D, MPS 0,
// never adapted.
constexpr uint8_t kFixedBin = 226;

struct BinSteps {
    BinStep v[256];
    constexpr BinSteps() : v{} {
        for (int i = 0; i < 113; ++i)
            for (int mps = 0; mps < 2; ++mps) {
                const QeRow& r = kQeTable[i];
                const int lpsSense = r.exchange ? 1 - mps : mps;
                v[2 * i + mps] = {r.qe, static_cast<uint8_t>(2 * r.nextMps + mps),
                                  static_cast<uint8_t>(2 * r.nextLps + lpsSense)};
            }
        v[kFixedBin] = {0x5A1D, kFixedBin, kFixedBin};
        // Values no bin takes act as the fixed bin.
        for (int i = kFixedBin + 1; i < 256; ++i) v[i] = v[kFixedBin];
    }
};
constexpr BinSteps kBinSteps;

// ---- the decoder's registers -------------------------------------------------

// The registers of one call, held in locals so that they stay in registers
// across the decisions of every block; written back before anything else
// reads the input.
struct Coder {
    FilterProc* proc;
    JpegDecoder* d;
    ArithmeticState* s;
    uint64_t c;
    uint32_t a;
    int ct;
    bool markerMet;
    uint8_t* ptr;
    int32_t avail;

    Coder(FilterProc* p, JpegDecoder* dec) : proc(p), d(dec), s(dec->arithmetic) { Load(); }
    void Load() {
        c = s->c;
        a = s->a;
        ct = s->ct;
        markerMet = s->markerMet;
        ptr = d->readPtr;
        avail = d->bufferLeft;
    }
    void Store() const {
        s->c = c;
        s->a = a;
        s->ct = ct;
        s->markerMet = markerMet;
        d->readPtr = ptr;
        d->bufferLeft = static_cast<int16_t>(avail);
    }

    [[gnu::always_inline]] inline uint8_t NextByte() {
        if (--avail >= 0) return *ptr++;
        const Refilled r = RefillAt(proc, d);
        ptr = r.ptr;
        avail = r.avail;
        return r.byte;
    }

    // The next byte of coded data: a stuffed 0xFF stands for itself; at a
    // marker, which is given back to the input, and after it, zeros.
    __attribute__((noinline)) uint8_t NextDataByte() {
        if (markerMet) return 0;
        const uint8_t byte = NextByte();
        if (byte != 0xFF) return byte;
        const uint8_t next = NextByte();
        if (next == 0) return 0xFF;
        ptr[-1] = next;
        ptr[-2] = 0xFF;
        ptr -= 2;
        avail += 2;
        markerMet = true;
        // The end of the data before the end of the image: damage, kept in
        // the save block so that it outlasts the strip and follows restores.
        if (d->inputEnded) proc->save.jpegDamaged = 1;
        return 0;
    }

    // Reads ahead to at least 16 bits below C, which has fewer: the most
    // one renormalisation shifts out is 15.
    [[gnu::always_inline]] inline void Fill() {
        if (avail >= 4 && !markerMet) {
            uint32_t word;
            std::memcpy(&word, ptr, 4);
            word = __builtin_bswap32(word);
            // Four bytes at once when none is 0xFF (stuffing or a marker);
            // C has fewer than 32 bits above them, so they fit.
            if (((~word - 0x01010101u) & word & 0x80808080u) == 0) {
                c = c << 32 | word;
                ct += 32;
                ptr += 4;
                avail -= 4;
                return;
            }
        }
        do {
            c = c << 8 | NextDataByte();
            ct += 8;
        } while (ct < 16);
    }

    // The decoder's initialisation: A is 1 (0x10000) and C the first two
    // bytes, with the bytes after them read ahead.
    void Begin() {
        a = 0x10000;
        c = 0;
        ct = -16;
        markerMet = false;
        do {
            c = c << 8 | NextDataByte();
            ct += 8;
        } while (ct < 16);
    }

    // One decision with the estimate in `*bin`, which it adapts.
    [[gnu::always_inline]] inline int Decide(uint8_t* bin) {
        const uint8_t v = *bin;
        const BinStep step = kBinSteps.v[v];
        const uint32_t qe = step.qe;
        const int mps = v & 1;
        a -= qe;
        int bit;
        if (static_cast<uint32_t>(c >> ct) < a) {
            if (a >= 0x8000) return mps;
            // The MPS interval has become the smaller: the senses exchange.
            if (a < qe) {
                bit = mps ^ 1;
                *bin = step.afterLps;
            } else {
                bit = mps;
                *bin = step.afterMps;
            }
        } else {
            c -= static_cast<uint64_t>(a) << ct;
            if (a < qe) {
                bit = mps;
                *bin = step.afterMps;
            } else {
                bit = mps ^ 1;
                *bin = step.afterLps;
            }
            a = qe;
        }
        // Renormalisation: A doubles until it is at least one half again.
        const int n = __builtin_clz(a) - 16;
        a <<= n;
        ct -= n;
        if (ct < 16) Fill();
        return bit;
    }

    [[gnu::always_inline]] inline int DecideFixed() {
        uint8_t bin = kFixedBin;
        return Decide(&bin);
    }

    // The rest of a magnitude less one, Sz, whose top bit so far is m: its
    // category from X bin `x` on (each decides whether Sz reaches the next
    // power of two), then its bits below the top one from the category's M
    // bin, 14 bins on. False when the category passes 15 (damaged data).
    [[gnu::always_inline]] inline bool Category(uint8_t* x, uint32_t m, uint32_t* sz) {
        while (Decide(x)) {
            m <<= 1;
            if (m == 0x8000) return false;
            ++x;
        }
        uint32_t v = m;
        uint8_t* bits = x + 14;
        while (m >>= 1)
            if (Decide(bits)) v |= m;
        *sz = v;
        return true;
    }
};

// ---- coefficients ----------------------------------------------------------------

// The DC difference of a block of scan component `i`, conditioned on the
// category of the difference before it, which it replaces; false for
// damaged data.
[[gnu::always_inline]] inline bool DcDifference(Coder& k, int i, int32_t* diff) {
    ArithmeticState* s = k.s;
    uint8_t* stats = s->dc[i];
    uint8_t* bins = stats + s->dcContext[i];
    *diff = 0;
    if (!k.Decide(bins)) {
        s->dcContext[i] = 0;
        return true;
    }
    const int sign = k.Decide(bins + 1);
    // SP or SN decides whether Sz is at least 1, X1 (bin 20) whether 2.
    uint32_t sz = 0;
    if (k.Decide(bins + 2 + sign) && !k.Category(stats + 20, 1, &sz)) return false;
    const uint32_t magnitude = sz + 1;
    s->dcContext[i] = static_cast<uint8_t>(magnitude <= s->zeroBound[i]    ? 0
                                           : magnitude <= s->smallBound[i] ? 4 + 4 * sign
                                                                           : 12 + 4 * sign);
    *diff = sign ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
    return true;
}

// The AC coefficients of a block from position `ss` to `se` (zigzag order),
// each times 2^al: a first scan of the band, or all of a sequential block;
// false for damaged data (what was decoded stays).
[[gnu::always_inline]] inline bool AcFirst(Coder& k, int i, int16_t* block, int ss, int se,
                                           int al) {
    uint8_t* stats = k.s->ac[i];
    const int kx = k.s->kx[i];
    for (int pos = ss; pos <= se; ++pos) {
        uint8_t* bins = stats + 3 * (pos - 1);
        if (k.Decide(bins)) return true; // the end of the block
        while (!k.Decide(bins + 1)) {
            bins += 3;
            if (++pos > se) return false; // a run of zeros past the band
        }
        const int sign = k.DecideFixed();
        // The SP/SN bin decides whether Sz is at least 1, and then 2; X2
        // (bin 189, or 217 past Kx) whether 4.
        uint32_t sz = 0;
        if (k.Decide(bins + 2)) {
            if (!k.Decide(bins + 2))
                sz = 1;
            else if (!k.Category(stats + (pos <= kx ? 189 : 217), 2, &sz))
                return false;
        }
        const uint32_t v = (sz + 1) << al;
        block[kZigzag[pos]] = static_cast<int16_t>(sign ? 0u - v : v);
    }
    return true;
}

// The next bit of every coefficient of the band already non-zero, and the
// coefficients that become non-zero at this bit; false for damaged data.
[[gnu::always_inline]] inline bool AcRefine(Coder& k, int i, int16_t* block, int ss, int se,
                                            int al) {
    uint8_t* stats = k.s->ac[i];
    const auto p1 = static_cast<int16_t>(1 << al);
    const auto m1 = static_cast<int16_t>(-(1 << al));
    // The band's end in the scans before: past it every position first
    // decides whether the block ends.
    int end = se;
    while (end > 0 && block[kZigzag[end]] == 0) --end;
    for (int pos = ss; pos <= se; ++pos) {
        uint8_t* bins = stats + 3 * (pos - 1);
        if (pos > end && k.Decide(bins)) return true;
        for (;;) {
            int16_t& coef = block[kZigzag[pos]];
            if (coef != 0) {
                if (k.Decide(bins + 2)) coef = static_cast<int16_t>(coef + (coef < 0 ? m1 : p1));
                break;
            }
            if (k.Decide(bins + 1)) {
                coef = k.DecideFixed() ? m1 : p1;
                break;
            }
            bins += 3;
            if (++pos > se) return false;
        }
    }
    return true;
}

// ---- segments and restarts ---------------------------------------------------------

// Starts a segment at the input's position: statistics and predictors
// reset, the registers initialised, and the point recorded for positions.
void StartSegment(Coder& k) {
    ArithmeticState* s = k.s;
    JpegDecoder* d = k.d;
    s->resume = {d->bufferFilePos,
                 d->bufferFill,
                 static_cast<int16_t>(k.avail),
                 static_cast<uint32_t>(k.ptr - k.proc->jpegInputBuffer),
                 s->nextMcu,
                 d->restartsToGo,
                 d->nextRestartNumber};
    for (int t = 0; t < 4; ++t) {
        if (s->statsUsed & (1u << t)) std::memset(s->dcStats[t], 0, sizeof s->dcStats[t]);
        if (s->statsUsed & (16u << t)) std::memset(s->acStats[t], 0, sizeof s->acStats[t]);
    }
    std::memset(s->dcContext, 0, sizeof s->dcContext);
    std::memset(d->lastDc, 0, sizeof d->lastDc);
    d->dataExhausted = false;
    k.Begin();
    s->started = true;
}

// The restart due before an MCU, and the start of a segment not yet begun;
// false when the MCU stays empty (its interval's data were damaged).
[[gnu::always_inline]] inline bool BeginMcu(Coder& k) {
    JpegDecoder* d = k.d;
    if (d->restartInterval != 0) {
        if (d->restartsToGo == 0) {
            k.Store();
            // Whether the marker came or was left for later, the interval
            // starts afresh: a marker met at once gives it zeros.
            ReadRestartMarker(k.proc, d);
            k.Load();
            k.s->started = false;
        }
        if (!k.s->started) StartSegment(k);
        --d->restartsToGo;
    } else if (!k.s->started) {
        StartSegment(k);
    }
    return !d->dataExhausted;
}

// Damaged data: the MCUs up to the next restart stay empty.
void MarkDamaged(Coder& k) {
    k.d->dataExhausted = true;
    k.proc->save.jpegDamaged = 1;
}

// ---- MCUs --------------------------------------------------------------------------

// One MCU of the scan into `blocks`, as the scan's kind codes it.
enum class ScanKind { kSequential, kDcFirst, kDcRefine, kAcFirst, kAcRefine };

template <ScanKind kKind>
[[gnu::always_inline]] inline void DecodeMcu(Coder& k, int16_t* const* blocks) {
    JpegDecoder* d = k.d;
    if (!BeginMcu(k)) return;
    const ArithmeticState* s = k.s;
    for (int b = 0; b < d->blocksInMcu; ++b) {
        const int i = d->mcuMembership[b];
        int16_t* block = blocks[b];
        bool ok = true;
        if constexpr (kKind == ScanKind::kSequential || kKind == ScanKind::kDcFirst) {
            int32_t diff = 0;
            ok = DcDifference(k, i, &diff);
            if (ok) {
                d->lastDc[i] = static_cast<int16_t>(d->lastDc[i] + diff);
                if constexpr (kKind == ScanKind::kSequential)
                    block[0] = d->lastDc[i];
                else
                    block[0] = static_cast<int16_t>(static_cast<uint32_t>(d->lastDc[i]) << s->al);
            }
            if (kKind == ScanKind::kSequential && ok) ok = AcFirst(k, i, block, 1, 63, 0);
        } else if constexpr (kKind == ScanKind::kDcRefine) {
            if (k.DecideFixed()) block[0] = static_cast<int16_t>(block[0] | (1 << s->al));
        } else if constexpr (kKind == ScanKind::kAcFirst) {
            ok = AcFirst(k, i, block, s->ss, s->se, s->al);
        } else {
            ok = AcRefine(k, i, block, s->ss, s->se, s->al);
        }
        if (!ok) {
            MarkDamaged(k);
            return;
        }
    }
}

// MCUs from the decoder's next one up to `first`, decoded and dropped: the
// way back to a row from the segment start a restore put the decoder at.
// Only sequential rows come here (a refinement needs the blocks before it).
void CatchUp(Coder& k, uint32_t first) {
    int16_t scratch[kMaxBlocksInMcu][64];
    int16_t* blocks[kMaxBlocksInMcu];
    for (int b = 0; b < kMaxBlocksInMcu; ++b) blocks[b] = scratch[b];
    for (; k.s->nextMcu < first; ++k.s->nextMcu) DecodeMcu<ScanKind::kSequential>(k, blocks);
}

// Decodes MCU row `mcuRow` of the scan: the hot loop, everything above
// inlined into it so that the registers stay in registers.
template <ScanKind kKind>
void DecodeRow(FilterProc* proc, JpegDecoder* d, int32_t mcuRow) {
    ArithmeticState* s = d->arithmetic;
    if (!s || mcuRow < 0) return;
    const uint32_t first = static_cast<uint32_t>(mcuRow) * static_cast<uint32_t>(d->mcusPerRow);
    if (s->nextMcu == kUnknownMcu) s->nextMcu = first;
    Coder k(proc, d);
    if (kKind == ScanKind::kSequential && s->nextMcu < first) CatchUp(k, first);
    if (s->nextMcu != first) {
        // A row the decoder cannot reach from where it stands stays empty.
        k.Store();
        proc->save.jpegDamaged = 1;
        s->nextMcu = first + static_cast<uint32_t>(d->mcusPerRow);
        return;
    }
    int16_t* blocks[kMaxBlocksInMcu];
    size_t step[kMaxBlocksInMcu];
    const int n = FirstMcuBlocks(d, mcuRow, blocks, step);
    for (int m = 0; m < d->mcusPerRow; ++m) {
        // The MCU a segment starting here begins with.
        s->nextMcu = first + static_cast<uint32_t>(m);
        DecodeMcu<kKind>(k, blocks);
        for (int b = 0; b < n; ++b) blocks[b] += step[b];
    }
    s->nextMcu = first + static_cast<uint32_t>(d->mcusPerRow);
    k.Store();
}

// ---- the slot ------------------------------------------------------------------------

// The conditioning of the scan's components (the DAC values or L = 0,
// U = 1, Kx = 5); false when a value is out of its range.
bool SetUpConditioning(JpegDecoder* d, ArithmeticState* s) {
    s->statsUsed = 0;
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        const int dc = c.dcTableNo, ac = c.acTableNo;
        if (dc < 0 || dc > 3 || ac < 0 || ac > 3) return false;
        const uint8_t bounds = (d->conditioningSet >> dc & 1) ? d->dcConditioning[dc] : 0x10;
        const int low = bounds & 15, high = bounds >> 4;
        const uint8_t kx = (d->conditioningSet >> (4 + ac) & 1) ? d->acConditioning[ac] : 5;
        if (low > high || kx < 1 || kx > 63) return false;
        s->dc[i] = s->dcStats[dc];
        s->ac[i] = s->acStats[ac];
        s->kx[i] = kx;
        s->zeroBound[i] = static_cast<uint16_t>((1u << low) >> 1);
        s->smallBound[i] = static_cast<uint16_t>(1u << high);
        s->statsUsed = static_cast<uint8_t>(s->statsUsed | 1u << dc | 16u << ac);
    }
    return true;
}

// Readies a scan whose band and approximation are given; false when they,
// or the conditioning, cannot be decoded.
bool StartScan(JpegDecoder* d, int ss, int se, int ah, int al) {
    if (!d->arithmetic)
        d->arithmetic =
            static_cast<ArithmeticState*>(AllocListed(&d->allocList, sizeof(ArithmeticState)));
    ArithmeticState* s = d->arithmetic;
    if (!s) d->failed = true; // memory, not the file, failed the scan
    if (!s || !SetUpConditioning(d, s)) return false;
    if (ss < 0 || se > 63 || ss > se || al < 0 || al > 13 || ah < 0 || ah > 13) return false;
    s->ss = static_cast<uint8_t>(ss);
    s->se = static_cast<uint8_t>(se);
    s->ah = static_cast<uint8_t>(ah);
    s->al = static_cast<uint8_t>(al);
    s->started = false;
    s->nextMcu = 0;
    d->restartsToGo = d->restartInterval;
    d->nextRestartNumber = 0;
    d->dataExhausted = false;
    std::memset(d->lastDc, 0, sizeof d->lastDc);
    return true;
}

bool StartSequentialScan(JpegDecoder* d) {
    return StartScan(d, 0, 63, 0, 0);
}

// A progressive scan: a DC scan (of any components) or an AC scan of one.
bool StartProgressiveScan(JpegDecoder* d) {
    if (d->scanSs == 0 ? d->scanSe != 0 : d->scanComponentCount != 1) return false;
    return StartScan(d, d->scanSs, d->scanSe, d->scanAh, d->scanAl);
}

void DecodeProgressiveRow(FilterProc* proc, JpegDecoder* d, int32_t mcuRow) {
    const ArithmeticState* s = d->arithmetic;
    if (!s) return;
    if (s->ss == 0)
        (s->ah == 0 ? DecodeRow<ScanKind::kDcFirst> : DecodeRow<ScanKind::kDcRefine>)(proc, d,
                                                                                      mcuRow);
    else
        (s->ah == 0 ? DecodeRow<ScanKind::kAcFirst> : DecodeRow<ScanKind::kAcRefine>)(proc, d,
                                                                                      mcuRow);
}

void RestartArithmetic(JpegDecoder* d) {
    ArithmeticState* s = d->arithmetic;
    if (!s) return;
    s->started = false;
    s->nextMcu = kUnknownMcu;
    d->restartsToGo = d->restartInterval;
    d->nextRestartNumber = 0;
    d->dataExhausted = false;
    std::memset(d->lastDc, 0, sizeof d->lastDc);
}

// Where the decoder can start afresh for the row about to be decoded: here,
// before a segment has begun or before a restart marker is due; else the
// start of the segment under way. The MCU goes in bitBuffer.
void TakeArithmeticPosition(const JpegDecoder* d, EntropyPosition* p) {
    const ArithmeticState* s = d->arithmetic;
    p->bitsLeft = 0;
    std::memset(p->lastDc, 0, sizeof p->lastDc);
    p->dataExhausted = false;
    if (!s) return;
    if (!s->started || (d->restartInterval != 0 && d->restartsToGo == 0)) {
        // The input fields are the input's position already.
        p->bitBuffer = s->nextMcu != kUnknownMcu ? s->nextMcu
                                                 : static_cast<uint64_t>(p->mcuRow) *
                                                       static_cast<uint32_t>(d->mcusPerRow);
        p->restartsToGo = d->restartsToGo;
        p->nextRestartNumber = d->nextRestartNumber;
        return;
    }
    const ArithmeticResume& r = s->resume;
    p->bufferFilePos = r.bufferFilePos;
    p->bufferFill = r.bufferFill;
    p->bufferLeft = r.bufferLeft;
    p->readOffset = r.readOffset;
    p->bitBuffer = r.mcu;
    p->restartsToGo = r.restartsToGo;
    p->nextRestartNumber = r.nextRestartNumber;
}

bool ArithmeticPositionFits(const JpegDecoder* d, const EntropyPosition& p) {
    const uint64_t row =
        static_cast<uint64_t>(p.mcuRow < 0 ? 0 : p.mcuRow) * static_cast<uint32_t>(d->mcusPerRow);
    return d->arithmetic && p.bitsLeft == 0 && p.bitBuffer <= row &&
           p.restartsToGo <= d->restartInterval && p.nextRestartNumber <= 7 && !p.dataExhausted;
}

// A progressive frame's positions are lines of its output (whole_image.cpp):
// nothing of the decoder's goes in them.
void TakeNoPosition(const JpegDecoder*, EntropyPosition*) {}
bool NoPositionFits(const JpegDecoder*, const EntropyPosition&) {
    return false;
}
void PutNoPosition(JpegDecoder*, const EntropyPosition&) {}

void PutArithmeticPosition(JpegDecoder* d, const EntropyPosition& p) {
    ArithmeticState* s = d->arithmetic;
    s->started = false;
    s->nextMcu = static_cast<uint32_t>(p.bitBuffer);
    d->restartsToGo = p.restartsToGo;
    d->nextRestartNumber = p.nextRestartNumber;
    d->dataExhausted = false;
    std::memset(d->lastDc, 0, sizeof d->lastDc);
}

} // namespace

bool UsesArithmeticCoding(const JpegDecoder* d) {
    return d->entropy == &kSequentialArithmetic || d->entropy == &kProgressiveArithmetic;
}

const EntropyDecoder kSequentialArithmetic = {
    &StartSequentialScan,    &DecodeRow<ScanKind::kSequential>, &RestartArithmetic,
    &TakeArithmeticPosition, &ArithmeticPositionFits,           &PutArithmeticPosition,
};

const EntropyDecoder kProgressiveArithmetic = {
    &StartProgressiveScan, &DecodeProgressiveRow, &RestartArithmetic,
    &TakeNoPosition,       &NoPositionFits,       &PutNoPosition,
};

} // namespace tj
