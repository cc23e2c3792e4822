// Whole-image processes (progressive frames, and sequential frames whose
// components lie in several scans): on the first line asked for, every scan
// is decoded into the coefficient stage, which holds the frame's blocks;
// the lines then come from the stage an iMCU row at a time, through the
// transform, upsampling and colour conversion, as a single interleaved scan
// of all the components would give them. A position is a line of the
// output: going back to one transforms its iMCU row again.
#include <algorithm>
#include <cstring>

#include "base/byte_reader.h"
#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"
#include "jpeg/markers.h"

namespace tj {

namespace {

// The frame's layout for the output: every component in frame order, with
// the geometry an interleaved scan of all of them has (a frame of one
// component: its own blocks, one per MCU).
void LayOutFrame(JpegDecoder* d) {
    d->scanComponentCount = d->componentCount;
    for (int i = 0; i < d->componentCount; ++i) d->scanComponents[i] = &d->components[i];
    d->blocksInMcu = 0;
    if (d->componentCount == 1) {
        ComponentInfo& c = d->components[0];
        c.mcuWidth = c.mcuHeight = c.mcuBlocks = 1;
        c.paddedWidth = (c.widthInSamples + 7) / 8 * 8;
        c.paddedHeight = (c.heightInSamples + 7) / 8 * 8;
        d->mcusPerRow = c.paddedWidth / 8;
        d->mcuRows = c.paddedHeight / 8;
        d->mcuRowsPerImcuRow = c.vSamp;
    } else {
        d->mcusPerRow = (d->imageWidth + 8 * d->maxHSamp - 1) / (8 * d->maxHSamp);
        d->mcuRows = (d->imageHeight + 8 * d->maxVSamp - 1) / (8 * d->maxVSamp);
        for (int i = 0; i < d->componentCount; ++i) {
            ComponentInfo& c = d->components[i];
            c.mcuWidth = c.hSamp;
            c.mcuHeight = c.vSamp;
            c.mcuBlocks = static_cast<int16_t>(c.hSamp * c.vSamp);
            c.paddedWidth = d->mcusPerRow * 8 * c.hSamp;
            c.paddedHeight = d->mcuRows * 8 * c.vSamp;
        }
        d->mcuRowsPerImcuRow = 1;
    }
    d->rowsPerImcuRow = static_cast<int16_t>(8 * d->maxVSamp);
}

// Bytes of the file from the frame's first scan on.
uint64_t BytesFromFirstScan(const FilterProc* proc, const JpegDecoder* d) {
    const uint64_t size = KnownFileSize(proc);
    return size > d->firstScanAt ? size - d->firstScanAt : 0;
}

// The frame's blocks against the host's limit and against what the file
// can code: a first DC scan spends at least one bit on every block, so a
// frame has at most 8 blocks per byte of the file from its first scan on.
Status BoundCoefficients(const FilterProc* proc, const JpegDecoder* d) {
    uint64_t bytes = 0;
    for (int i = 0; i < d->componentCount; ++i) {
        BlockCounts n{};
        if (!CoefficientBlockCounts(d, d->components[i], CoefficientSpan::kWholeImage, &n))
            return Status::kUnreadable;
        // The blocks and a byte per block of what refinement scans skip.
        bytes += n.bytes + n.bytes / (64 * sizeof(int16_t)); // each below 2^39: no overflow
    }
    if (bytes > proc->maxCoefficientBytes) return Status::kOverLimit;
    const uint64_t blocks = bytes / (64 * sizeof(int16_t) + 1);
    return blocks > 8 * BytesFromFirstScan(proc, d) ? Status::kOverLimit : Status::kOk;
}

// The blocks the frame's scans may visit in all: a scan visits every block
// of its components whatever its data hold (an end-of-band run, data that
// ran out, arithmetic-coded data that code next to nothing), so that the
// work of many small scans is bound by the host's ratio to the bytes from
// the first scan on, not by the frame's size.
uint64_t VisitAllowance(const FilterProc* proc, const JpegDecoder* d) {
    if (proc->maxJpegScanRatio == kNoBound) return UINT64_MAX;
    // The ratio is below 2^32 and the bytes at most 2^32: no overflow.
    return uint64_t{proc->maxJpegScanRatio} * BytesFromFirstScan(proc, d);
}

// Checks a progressive scan's spectral selection and approximation (a
// scan that breaks them ends the image's scans) and follows each
// coefficient's history, where a scan that does not continue it only
// counts as damage.
bool CheckProgression(FilterProc* proc, JpegDecoder* d) {
    const int ss = d->scanSs, se = d->scanSe, ah = d->scanAh, al = d->scanAl;
    if (ss == 0 ? se != 0 : ss > se || se > 63 || d->scanComponentCount != 1) return false;
    if ((ah != 0 && al != ah - 1) || al > 13) return false;
    for (int i = 0; i < d->scanComponentCount; ++i) {
        int8_t* bits = d->coefBits[d->scanComponents[i]->componentIndex];
        if (ss != 0 && bits[0] < 0) proc->save.jpegDamaged = 1; // AC before any DC
        for (int k = ss; k <= se; ++k) {
            const int before = bits[k] < 0 ? 0 : bits[k];
            if (ah != before) proc->save.jpegDamaged = 1;
            bits[k] = static_cast<int8_t>(al);
        }
    }
    return true;
}

// A component's dequantisation table is the one its first scan found; false
// when that table was never defined (the scans end there, as damage).
bool LatchQuantization(JpegDecoder* d) {
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        if (d->quantLatched[c.componentIndex]) continue;
        if ((d->quantDefined >> c.quantTableNo & 1) == 0) return false;
        for (int k = 0; k < 64; ++k)
            d->componentQuant[c.componentIndex][kZigzag[k]] = d->quantTables[c.quantTableNo][k];
        d->quantLatched[c.componentIndex] = true;
    }
    return true;
}

// The data of the scan ran out, and the input stands at a marker that no
// restart can pass: the scan's later MCUs stay as they are.
bool ScanCutOff(const JpegDecoder* d) {
    return d->dataExhausted && d->bufferLeft >= 2 && d->readPtr[0] == marker::kPrefix &&
           !marker::IsRestart(d->readPtr[1]) && d->readPtr[1] != 0;
}

// Every scan from the first, into the stage, up to the host's number of
// scans and while their blocks stay within the allowance (StartStoredScan);
// false when the scans did not end with the image's end marker (damage):
// a limit met ends them as data that run out do, keeping what the scans
// before stored.
bool DecodeScans(FilterProc* proc, JpegDecoder* d) {
    EmptyJpegInput(proc, d, d->firstScanAt);
    d->inputEnded = false;
    d->visitsLeft = VisitAllowance(proc, d);
    for (uint32_t scans = 0;; ++scans) {
        const int32_t code = ReadMarkers(proc, d);
        if (code != marker::kSos) return code == marker::kEoi && !d->inputEnded;
        if (proc->maxJpegScans != kNoBound && scans >= proc->maxJpegScans) return false;
        if (!Ok(ReadScanHeader(proc, d)) || !Ok(PrepareScan(proc, d))) return false;
        for (int32_t row = 0; row < d->mcuRows && !ScanCutOff(d); ++row)
            d->entropy->decodeMcuRow(proc, d, row);
    }
}

} // namespace

Status BeginWholeImage(FilterProc* proc, JpegDecoder* d) {
    LayOutFrame(d);
    if (const Status status = BoundCoefficients(proc, d); !Ok(status)) return status;
    if (!ChooseUpsamplers(d)) return Status::kRefused;
    d->idctRows = ChooseIdctRows(proc->cpu);
    std::memset(d->coefBits, -1, sizeof d->coefBits);
    std::memset(d->quantLatched, 0, sizeof d->quantLatched);
    if (!PrepareCoefficients(d) || !PrepareSampleRows(d)) return Status::kNoMemory;
    // A transform that changes the blocks works on a copy of each block row.
    d->transformRow = nullptr;
    if (!IdctRowsKeepBlocks(d->idctRows)) {
        size_t most = 0;
        for (int i = 0; i < d->componentCount; ++i)
            most = std::max<size_t>(most, d->coef.components[i].blocksPerRow);
        d->transformRow =
            static_cast<int16_t*>(AllocListed(&d->allocList, most * 64 * sizeof(int16_t)));
        if (!d->transformRow) return Status::kNoMemory;
    }
    d->scansDecoded = false;
    d->mcuRowsDone = d->contextRow = 0;
    return Status::kOk;
}

Status StartStoredScan(FilterProc* proc, JpegDecoder* d) {
    // The scan visits every block of its layout, however few bytes it has.
    const uint64_t blocks = uint64_t{static_cast<uint32_t>(d->mcuRows)} *
                            static_cast<uint32_t>(d->mcusPerRow) *
                            static_cast<uint32_t>(d->blocksInMcu);
    if (blocks > d->visitsLeft) return Status::kOverLimit;
    d->visitsLeft -= blocks;
    if (d->progressive && !CheckProgression(proc, d)) return Status::kUnreadable;
    if (!LatchQuantization(d) || !d->entropy->startScan(d)) return Status::kUnreadable;
    d->mcuRowsDone = 0;
    return Status::kOk;
}

void DecodeWholeImageScans(FilterProc* proc, JpegDecoder* d) {
    const int32_t outputRow = d->mcuRowsDone;
    const uint32_t failures = HostFailures(proc);
    d->scansDecoded = true;
    if (!DecodeScans(proc, d)) proc->save.jpegDamaged = 1;
    // Scans the host failed to deliver (or memory failed to hold) are not the
    // frame's: the stage is not kept for a restore, and the rows made from
    // it fail (DecodeImcuRow).
    if (HostFailures(proc) != failures) d->failed = true;
    LayOutFrame(d);
    d->mcuRowsDone = outputRow;
}

void ForgetWholeImageScans(JpegDecoder* d) {
    d->scansDecoded = false;
    for (int i = 0; i < d->componentCount; ++i) {
        const ComponentBlocks& b = d->coef.components[i];
        const size_t blocks = static_cast<size_t>(b.blocksPerRow) * b.rows;
        if (b.blocks) std::memset(b.blocks, 0, blocks * 64 * sizeof(int16_t));
        if (b.lastNonZero) std::memset(b.lastNonZero, 0, blocks);
    }
    std::memset(d->coefBits, -1, sizeof d->coefBits);
    std::memset(d->quantLatched, 0, sizeof d->quantLatched);
}

void TransformStoredRow(JpegDecoder* d, int32_t mcuRow, uint32_t firstRow) {
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        const auto blocksPerRow = static_cast<uint32_t>(c.paddedWidth / 8);
        const auto height = static_cast<uint32_t>(c.mcuHeight);
        // A component no scan reached has no table, and only zero blocks.
        const uint16_t* quant = d->quantLatched[c.componentIndex]
                                    ? d->componentQuant[c.componentIndex]
                                    : d->naturalQuant[c.quantTableNo];
        for (uint32_t r = 0; r < height; ++r) {
            int16_t* blocks = CoefficientRow(d->coef, c.componentIndex,
                                             static_cast<uint32_t>(mcuRow) * height + r);
            if (d->transformRow) {
                std::memcpy(d->transformRow, blocks, blocksPerRow * 64 * sizeof(int16_t));
                blocks = d->transformRow;
            }
            d->idctRows(blocks, blocksPerRow, quant, d->sampleRows[i] + firstRow + 8 * r);
        }
    }
}

bool IdctRowsKeepBlocks(IdctRowsFn fn) {
    // The SIMD transforms read the blocks into registers; the scalar one
    // dequantises and transforms them in place.
    return fn != &IdctRowsScalar;
}

bool PutWholeImagePosition(FilterProc* proc, JpegDecoder* d) {
    const SaveBlock& s = proc->save;
    // Nothing of the entropy decoder's state is in such a position.
    if (s.entropyFlags != kWholeImagePosition || s.bufferFilePos != 0 || s.bufferFill != 0 ||
        s.bufferLeft != 0 || s.readOffset != 0 || s.bitsLeft != 0 || s.bitBuffer != 0 ||
        s.bitBufferHigh != 0 || s.restartsToGo != 0 || s.nextRestartNumber != 0)
        return false;
    for (const uint16_t dc : s.dcPredictors)
        if (dc != 0) return false;
    const auto g = static_cast<uint32_t>(d->mcuRowsPerImcuRow);
    const auto rows = static_cast<uint32_t>(d->mcuRows);
    if (g == 0 || s.mcuRowsDone > rows || (s.mcuRowsDone % g != 0 && s.mcuRowsDone != rows))
        return false;
    // The lines delivered are those of the iMCU rows before it (and of the
    // one pending), up to the frame's last.
    const uint32_t imcuRow = (s.mcuRowsDone + g - 1) / g;
    const uint64_t line = uint64_t{imcuRow} * static_cast<uint32_t>(d->rowsPerImcuRow) +
                          static_cast<uint32_t>(s.outputLinesSent);
    const uint64_t frameLines = static_cast<uint32_t>(d->imageHeight);
    if (d->kind != kJpegStrips && s.linesDone != std::min(line, frameLines)) return false;
    d->mcuRowsDone = static_cast<int32_t>(s.mcuRowsDone);
    return true;
}

} // namespace tj
