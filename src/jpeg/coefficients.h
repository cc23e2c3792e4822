// The coefficient stage: the DCT coefficient blocks of a frame's components,
// between the entropy decoder, which fills them, and the inverse DCT, which
// reads them. A process decoded in one scan holds one MCU row of the scan's
// components, cleared at the start of each row; a process whose scans refine
// or add to one another holds the whole frame, every block kept from the
// first scan to the transform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tj {

constexpr int kMaxComponents = 4;

// The natural position (row by row in the block) of the k-th coefficient in
// the order the data code them.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// What the stage holds.
enum class CoefficientSpan : uint8_t {
    kMcuRow = 0, // the current MCU row of the scan's components
    kWholeImage, // every block of every component of the frame
};

// The blocks of one component: `rows` block rows of `blocksPerRow` blocks of
// 64 coefficients in natural order, the first of them the component's block
// row `firstRow`.
struct ComponentBlocks {
    int16_t* blocks;
    // The whole frame only: for each block, a zig-zag index at or past its
    // last non-zero coefficient, which refinement scans need not look past.
    uint8_t* lastNonZero;
    uint32_t blocksPerRow;
    uint32_t rows;
    uint32_t firstRow;
};

struct CoefficientStage {
    CoefficientSpan span;
    ComponentBlocks components[kMaxComponents]; // by the component's place in the frame
};

struct JpegDecoder;
struct ComponentInfo;

// The blocks across and the block rows the stage holds of component `c` for
// its span (the scan's MCU layout for kMcuRow, the frame's for kWholeImage),
// and their size in bytes; false when a count or the size does not fit.
struct BlockCounts {
    uint32_t perRow;
    uint32_t rows;
    size_t bytes;
};
bool CoefficientBlockCounts(const JpegDecoder* d, const ComponentInfo& c, CoefficientSpan span,
                            BlockCounts* counts);

// Allocates the blocks (zeroed) through the decoder's memory for the span
// the process chose: the scan's components for kMcuRow; every component of
// the frame for kWholeImage, once for all the frame's scans. False when a
// size does not fit or memory is short.
bool PrepareCoefficients(JpegDecoder* d);

// Readies MCU row `mcuRow` for the entropy decoder, which stores only the
// coefficients it decodes: kMcuRow makes the held row that row, all zero;
// kWholeImage keeps what earlier scans left.
void BeginCoefficientRow(JpegDecoder* d, int32_t mcuRow);

// Block row `blockRow` of a component (counted in the whole component);
// it must be one the stage holds.
inline int16_t* CoefficientRow(const CoefficientStage& stage, int component, uint32_t blockRow) {
    const ComponentBlocks& b = stage.components[component];
    return b.blocks + static_cast<size_t>(blockRow - b.firstRow) * b.blocksPerRow * 64;
}

// The last-non-zero indexes of block row `blockRow` of a component in a
// whole-frame stage.
inline uint8_t* LastNonZeroRow(const CoefficientStage& stage, int component, uint32_t blockRow) {
    const ComponentBlocks& b = stage.components[component];
    return b.lastNonZero + static_cast<size_t>(blockRow - b.firstRow) * b.blocksPerRow;
}

// The blocks of the first MCU of the scan's MCU row `mcuRow` in the stage,
// and the coefficients each moves on by from one MCU to the next (its
// component's mcuWidth blocks); the number of blocks.
int FirstMcuBlocks(const JpegDecoder* d, int32_t mcuRow, int16_t** blocks, size_t* step);

} // namespace tj
