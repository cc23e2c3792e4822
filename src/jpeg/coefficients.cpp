// The coefficient stage: block counts, allocation through the decoder's
// memory, and the clearing of the held row.
#include "jpeg/coefficients.h"

#include <cstring>

#include "jpeg/decoder.h"

namespace tj {

namespace {

constexpr size_t kBlockBytes = 64 * sizeof(int16_t);

// `n` divided by `unit`, rounded up; unit > 0.
uint64_t DivideUp(uint64_t n, uint64_t unit) {
    return n / unit + (n % unit != 0 ? 1 : 0);
}

// Fills `counts` from 64-bit counts; false when they are zero or do not fit.
bool SetCounts(uint64_t perRow, uint64_t rows, BlockCounts* counts) {
    if (perRow == 0 || rows == 0 || perRow > UINT32_MAX || rows > UINT32_MAX) return false;
    if (perRow > SIZE_MAX / rows) return false;
    const size_t blocks = static_cast<size_t>(perRow) * static_cast<size_t>(rows);
    if (blocks > SIZE_MAX / kBlockBytes) return false;
    counts->perRow = static_cast<uint32_t>(perRow);
    counts->rows = static_cast<uint32_t>(rows);
    counts->bytes = blocks * kBlockBytes;
    return true;
}

} // namespace

bool CoefficientBlockCounts(const JpegDecoder* d, const ComponentInfo& c, CoefficientSpan span,
                            BlockCounts* counts) {
    if (span == CoefficientSpan::kMcuRow) {
        // The scan's MCU row: mcuHeight rows of the padded width (PrepareScan).
        if (c.paddedWidth < 8 || c.mcuHeight < 1) return false;
        return SetCounts(static_cast<uint64_t>(c.paddedWidth) / 8,
                         static_cast<uint64_t>(c.mcuHeight), counts);
    }
    if (c.widthInSamples < 1 || c.heightInSamples < 1 || d->imageWidth < 1 || d->imageHeight < 1 ||
        c.hSamp < 1 || c.vSamp < 1 || d->maxHSamp < 1 || d->maxVSamp < 1)
        return false;
    // A frame of one component is coded block by block; with more, every
    // component fills whole MCUs of the interleaved layout, which also holds
    // every block a scan of the component alone codes.
    if (d->componentCount == 1)
        return SetCounts(DivideUp(static_cast<uint64_t>(c.widthInSamples), 8),
                         DivideUp(static_cast<uint64_t>(c.heightInSamples), 8), counts);
    const uint64_t mcusAcross =
        DivideUp(static_cast<uint64_t>(d->imageWidth), 8 * static_cast<uint64_t>(d->maxHSamp));
    const uint64_t mcusDown =
        DivideUp(static_cast<uint64_t>(d->imageHeight), 8 * static_cast<uint64_t>(d->maxVSamp));
    return SetCounts(mcusAcross * static_cast<uint64_t>(c.hSamp),
                     mcusDown * static_cast<uint64_t>(c.vSamp), counts);
}

bool PrepareCoefficients(JpegDecoder* d) {
    CoefficientStage& stage = d->coef;
    const bool whole = stage.span == CoefficientSpan::kWholeImage;
    const int count = whole ? d->componentCount : d->scanComponentCount;
    for (int i = 0; i < count; ++i) {
        const ComponentInfo& c = whole ? d->components[i] : *d->scanComponents[i];
        ComponentBlocks& b = stage.components[c.componentIndex];
        // The frame's blocks serve all its scans.
        if (whole && b.blocks) continue;
        BlockCounts n{};
        if (!CoefficientBlockCounts(d, c, stage.span, &n)) return false;
        b.blocks = static_cast<int16_t*>(AllocListed(&d->allocList, n.bytes));
        if (!b.blocks) return false;
        if (whole) {
            b.lastNonZero =
                static_cast<uint8_t*>(AllocListed(&d->allocList, n.bytes / kBlockBytes));
            if (!b.lastNonZero) return false;
        }
        b.blocksPerRow = n.perRow;
        b.rows = n.rows;
        b.firstRow = 0;
    }
    return true;
}

void BeginCoefficientRow(JpegDecoder* d, int32_t mcuRow) {
    CoefficientStage& stage = d->coef;
    if (stage.span != CoefficientSpan::kMcuRow) return;
    // One pass over the row: measured as fast as a transform clearing each
    // block after it, and faster than clearing each MCU's blocks in the
    // decoder's loop.
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        ComponentBlocks& b = stage.components[c.componentIndex];
        b.firstRow = static_cast<uint32_t>(mcuRow) * static_cast<uint32_t>(c.mcuHeight);
        std::memset(b.blocks, 0, static_cast<size_t>(b.blocksPerRow) * b.rows * kBlockBytes);
    }
}

// The blocks of the first MCU of MCU row `mcuRow` in the stage, and the
// coefficients each moves on by from one MCU to the next (its component's
// mcuWidth blocks); the number of blocks.
int FirstMcuBlocks(const JpegDecoder* d, int32_t mcuRow, int16_t** blocks, size_t* step) {
    int n = 0;
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        const auto height = static_cast<uint32_t>(c.mcuHeight);
        for (uint32_t r = 0; r < height; ++r) {
            int16_t* blockRow = CoefficientRow(d->coef, c.componentIndex,
                                               static_cast<uint32_t>(mcuRow) * height + r);
            for (int col = 0; col < c.mcuWidth; ++col) {
                blocks[n] = blockRow + static_cast<size_t>(col) * 64;
                step[n++] = static_cast<size_t>(c.mcuWidth) * 64;
            }
        }
    }
    return n;
}

} // namespace tj
