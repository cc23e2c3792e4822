// The JPEG decoder's state: one JpegDecoder per JPEG image (a JFIF file, a
// compression-6 page, the current strip of a compression-7 page), and the
// stages that read markers, decode the entropy-coded data, transform,
// upsample and convert it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.h"
#include "base/byte_reader.h"
#include "jpeg/coefficients.h"
#include "tiff/directory.h"

namespace tj {

constexpr int kFastAcBits = 11;
constexpr int kMaxBlocksInMcu = 10;
constexpr uint32_t kJpegPushBack = 4;    // bytes before the read area for pushed-back bytes
constexpr uint32_t kJpegReadArea = 4096; // bytes each refill asks for
static_assert(kJpegPushBack + kJpegReadArea == sizeof(FilterProc::jpegInputBuffer));

// What created a decoder block; a block is reused only by an image of its kind.
enum JpegKind : uint16_t {
    kJpegJfif = 1,    // a JFIF file
    kJpegInterchange, // TIFF compression 6 at JPEGInterchangeFormat
    kJpegRaw,         // TIFF compression 6 from the table tags
    kJpegStrips,      // TIFF compression 7
};

// Colour transform codes.
enum ColorTransform : uint16_t {
    kTransformUnknown = 0,
    kTransformGrey = 1,
    kTransformCopyFirst = 2,
    kTransformYcc = 3,
    kTransformFirstOfThree = 4, // three components numbered 1, 4, 5 (not YCbCr): the first, as grey
    kTransformCmyk = 5,
    kTransformNone = 6,
    kTransformYcck = 7,
    kTransformAdobeOther = 8, // an Adobe transform code other than 0 and 2: YCbCr of three
                              // components, YCCK of four
};

struct HuffmanTable {
    uint8_t bits[17];     // bits[l]: codes of length l; bits[0] is 0
    uint8_t huffval[256]; // symbols by increasing code length
    uint16_t symbols;     // number of symbols
    // Indexed by code length 1 to 16; entry 17 ends every search.
    int32_t mincode[18];
    int32_t maxcode[18];
    int32_t valptr[18];
    uint8_t lookNbits[256]; // length of the code the next 8 bits begin with, 0 for longer
    uint8_t lookSym[256];
    // For the next kFastAcBits bits: a code and its value bits that both lie
    // in them, 0 when they do not. A DC table's entry is value << 16 | bits
    // used; an AC table's is value << 16 | step << 8 | bits used, where step
    // is the positions it advances past (run + 1, 16 for a run of sixteen
    // zeros, 64 for the end of the block).
    int32_t fast[1 << kFastAcBits];
};

struct ComponentInfo {
    uint16_t componentId;
    uint16_t componentIndex; // place in the frame
    int16_t hSamp, vSamp;
    int16_t quantTableNo, dcTableNo, acTableNo;
    int32_t widthInSamples, heightInSamples;
    int16_t mcuWidth, mcuHeight, mcuBlocks;
    int32_t paddedWidth, paddedHeight;
};

struct JpegDecoder;
struct ArithmeticState; // arithmetic.cpp
using ColorConvertFn = void (*)(uint32_t lines, uint32_t width, uint8_t* const* const* rows,
                                uint8_t* const* out, uint32_t outOffset, const FilterProc* proc);
using UpsampleFn = void (*)(const JpegDecoder& d, const ComponentInfo& c, uint8_t* const* in,
                            uint8_t* const* out);
// Dequantises and transforms `count` consecutive blocks of a block row, block
// b's samples going to rows[y][8 * b + x]. The SIMD ones leave the blocks as
// they were; the scalar one leaves them changed (IdctRowsKeepBlocks).
// A row of the kMcuRow stage is cleared before it is filled again; the
// kWholeImage stage's rows go through a copy when the transform changes them.
using IdctRowsFn = void (*)(int16_t* blocks, uint32_t count, const uint16_t* quant,
                            uint8_t* const* rows);

// The entropy decoder's position; taken at the start of every iMCU row so
// that a saved position can decode that row again.
struct EntropyPosition {
    int32_t mcuRow; // MCU rows decoded before it
    uint32_t bufferFilePos;
    int16_t bufferFill;
    int16_t bufferLeft;
    uint32_t readOffset; // from the start of jpegInputBuffer
    uint16_t bitsLeft;
    uint64_t bitBuffer;
    int16_t lastDc[4];
    uint16_t restartsToGo;
    uint16_t nextRestartNumber;
    bool dataExhausted;
};

// The entropy decoder of a frame's process, chosen by BeginImage from the
// frame marker. Between MCU rows its state lies in the decoder block; an
// EntropyPosition holds it in the save block's terms.
struct EntropyDecoder {
    // Readies the scan just read (d->scanComponents): derives its tables and
    // resets the predictors and restart count; false when a table is unusable.
    bool (*startScan)(JpegDecoder* d);
    // Decodes MCU row `mcuRow` of the scan into the coefficient stage, which
    // holds that row; a row of many MCUs per call keeps the reader's state in
    // registers across them.
    void (*decodeMcuRow)(FilterProc* proc, JpegDecoder* d, int32_t mcuRow);
    // Starts afresh, as after a restart marker, with no marker read: a new
    // entropy-coded segment (a strip or tile) begins at the input's position.
    void (*restart)(JpegDecoder* d);
    // The decoder's state into a position, and back; fits tells whether a
    // position (say, from a block given back) is one the decoder could have.
    void (*takePosition)(const JpegDecoder* d, EntropyPosition* p);
    bool (*fits)(const JpegDecoder* d, const EntropyPosition& p);
    void (*putPosition)(JpegDecoder* d, const EntropyPosition& p);
};

// One heap block on a decoder's list; the data follow the header.
struct ListedBlock {
    ListedBlock* next;
};

// One APP2 "ICC_PROFILE" chunk: where its profile bytes lie in the file and
// what its header says (sequence number from 1, and the count of chunks).
struct IccChunk {
    uint32_t position; // file position of the first profile byte
    uint16_t bytes;
    uint8_t sequence;
    uint8_t count;
};
constexpr uint32_t kMaxIccChunks = 255;

struct JpegDecoder {
    uint16_t kind; // JpegKind
    uint32_t stripIndex;
    uint32_t stripFirstLine;
    int32_t imageHeight, imageWidth; // 1 to 65535
    uint16_t xDensity, yDensity;
    uint16_t restartInterval;
    int16_t componentCount;
    ComponentInfo* components; // componentCount records, owned
    ComponentInfo* scanComponents[kMaxComponents];
    uint16_t colorTransform;
    uint16_t restartsToGo, nextRestartNumber;
    int16_t maxHSamp, maxVSamp;
    int16_t outputComponents; // bytes per delivered pixel
    int16_t scanComponentCount;
    uint32_t quantDefined; // bit t: quantisation table t has been defined
    uint16_t quantTables[4][64];
    uint16_t naturalQuant[4][64]; // the same tables in natural order, for dequantising blocks
    HuffmanTable* dcTables[4];
    HuffmanTable* acTables[4];
    // Conditioning of arithmetic coding from DAC segments, by table number:
    // a DC table's U << 4 | L, an AC table's Kx. conditioningSet has bit t
    // for DC table t and bit 4 + t for AC table t once a segment set it;
    // the others keep L = 0, U = 1, Kx = 5.
    uint8_t dcConditioning[4];
    uint8_t acConditioning[4];
    uint8_t conditioningSet;
    ArithmeticState* arithmetic; // its registers and statistics, from the first scan
    int32_t mcusPerRow, mcuRows;
    int16_t blocksInMcu;
    int16_t mcuMembership[kMaxBlocksInMcu];
    int32_t mcuRowsDone; // MCU rows decoded
    int16_t rowsPerImcuRow;
    int16_t mcuRowsPerImcuRow; // G: vSamp of a single-component scan, else 1
    ListedBlock* allocList;
    const EntropyDecoder* entropy; // chosen by BeginImage (or the raw set-up)
    CoefficientStage coef;
    uint8_t** sampleRows[kMaxComponents]; // 8 x vSamp rows of paddedWidth bytes
    // Input: the read area lies in the instance block's jpegInputBuffer.
    // The next refill reads from nextReadAt, wherever others have moved the
    // file object meanwhile.
    uint32_t nextReadAt;
    uint32_t bufferFilePos;
    int16_t bufferFill;
    int16_t bufferLeft;
    uint8_t* readPtr;
    int16_t bitsLeft;
    uint64_t bitBuffer;
    int16_t lastDc[4];
    uint32_t commentCount;
    uint32_t* commentPositions;
    EntropyPosition rowStart; // where the iMCU row now in the output rows began
    ColorConvertFn colorConvert;
    UpsampleFn upsample[kMaxComponents];
    IdctRowsFn idctRows; // chosen for the stream's processor by PrepareScan
    bool begun;          // BeginImage (or the raw set-up) succeeded
    bool stripwise;      // compression 6 whose strips are coded one by one
    // The data of this restart interval have run out: its later MCUs are
    // left empty instead of being decoded from zeros.
    bool dataExhausted;
    bool inputEnded; // a refill found no more data and supplied an EOI
    bool jfifSeen;   // a JFIF segment: three components are YCbCr, whatever Adobe says
    // A failure that is not the file's: a refill met a failure of the host
    // (its seek or read; the EOI it supplied stands for no end of the data),
    // or memory for a table or state was short. Decoding from there fails;
    // cleared when the input is moved to a position again.
    bool failed;
    // A single component delivered as it is: its sample rows are the lines,
    // with no upsampling or conversion copies.
    bool samplesAreLines;
    // YCbCr converted straight from the sample rows: luma at full size,
    // chroma at full or half width and any whole height factor, each
    // chroma row standing for the lines it covers.
    bool directYcc;
    // Whole-image processes (coef.span kWholeImage: progressive frames, and
    // sequential frames whose first scan lacks some components).
    bool progressive;  // scans refine one another (SOF2, SOF10)
    bool scansDecoded; // every scan has been decoded into the stage
    // The scan header's spectral selection (Ss to Se, zig-zag indices) and
    // successive approximation (bits Ah before this scan, Al after it).
    uint8_t scanSs, scanSe, scanAh, scanAl;
    uint32_t eobRun;      // progressive Huffman AC scans: blocks left of an end-of-band run
    uint32_t firstScanAt; // file position of the first SOS marker
    // The blocks the frame's later scans may still visit (whole_image.cpp:
    // TJ_OPT_MAX_JPEG_SCAN_RATIO), from the allowance the scan loop starts with.
    uint64_t visitsLeft;
    uint32_t frameDirOffset; // the section (directory) the frame was begun for
    // Per component and coefficient: the Al of its last scan, -1 before any.
    int8_t coefBits[kMaxComponents][64];
    // The quantisation table (natural order) as it was at the component's
    // first scan, which a later DQT segment does not change.
    bool quantLatched[kMaxComponents];
    uint16_t componentQuant[kMaxComponents][64];
    int16_t* transformRow; // a block row's copy, for a transform that changes the blocks
    // Smooth chroma (the host's TJ_OPT_SMOOTH_CHROMA, taken by BeginImage).
    bool smoothChroma;
    // An upsampler interpolates down: the lines of iMCU row k need the last
    // sample rows of row k - 1 and the first of row k + 1. The rows are
    // decoded one ahead of the lines into three sets of sample rows (row r in
    // set r % 3, sampleRows pointing at the one being decoded or upsampled),
    // and contextRow is the next iMCU row whose lines are made ready. A
    // position is the start of iMCU row contextRow - 1 (contextStarts), from
    // which a restore decodes that row again for its last sample rows.
    bool contextRows;
    int32_t contextRow;
    uint8_t** contextSets[3][kMaxComponents];
    EntropyPosition contextStarts[3];
    uint16_t* smoothSums; // one row of vertical sums, widthInSamples of the widest component
    // The APP2 "ICC_PROFILE" chunks, in file order: kept up to
    // kMaxIccChunks (a chunk's sequence number is one byte), more mark the
    // set as broken.
    IccChunk* iccChunks;
    uint32_t iccChunkCount;
    bool iccTooMany;
};

// Whether the image has iMCU rows whose lines are still to be made ready.
inline bool ImcuRowsLeft(const JpegDecoder* d) {
    return d->contextRows ? d->contextRow < d->mcuRows : d->mcuRowsDone < d->mcuRows;
}

// ---- memory ----
void* AllocListed(ListedBlock** list, size_t bytes);
void FreeListedAll(ListedBlock** list);
// A zeroed array of `rows` row pointers over one block of rows * width bytes.
uint8_t** AllocSampleArray(ListedBlock** list, size_t width, uint32_t rows);
Status AddJpegDecoder(FilterProc* proc, uint16_t kind);
void ReleaseJpegDecoder(JpegDecoder* d);
// Releases the block and clears it for reuse, keeping its kind.
void ResetJpegDecoder(JpegDecoder* d);
JpegDecoder* CurrentDecoder(const FilterProc* proc);
// Grows the stream's upsampled and output rows for the current decoder.
bool PreparePipelineBuffers(FilterProc* proc);
// The sample rows of the scan's components (8 x vSamp rows of paddedWidth bytes each).
bool PrepareSampleRows(JpegDecoder* d);

// ---- input ----
uint8_t RefillJpegInput(FilterProc* proc, JpegDecoder* d);
inline uint8_t NextJpegByte(FilterProc* proc, JpegDecoder* d) {
    if (--d->bufferLeft >= 0) return *d->readPtr++;
    return RefillJpegInput(proc, d);
}
uint16_t ReadWord(FilterProc* proc, JpegDecoder* d);
uint8_t NextMarker(FilterProc* proc, JpegDecoder* d);
void SkipBytes(FilterProc* proc, JpegDecoder* d, int32_t count);
void SkipSegment(FilterProc* proc, JpegDecoder* d);
// Reads the restart marker due (resynchronising when the data are damaged)
// and counts it: restartsToGo starts again and nextRestartNumber moves on.
// False when the resynchronisation left a marker to be read again (a later
// restart, EOI): the interval due has no data of its own.
bool ReadRestartMarker(FilterProc* proc, JpegDecoder* d);
// Walks marker segments; the marker that ended the walk (frame header, SOI,
// EOI or SOS), or a segment reader's non-zero status as a negative number.
int32_t ReadMarkers(FilterProc* proc, JpegDecoder* d);
bool FindWrappedJpeg(FilterProc* proc, JpegDecoder* d);
// Empties the read area for reading from `offset` of the TIFF data; false
// when the position cannot be reached.
bool SeekJpegInput(FilterProc* proc, JpegDecoder* d, uint32_t offset);
// Gives the byte just taken back to the input.
inline void GiveBackByte(JpegDecoder* d) {
    ++d->bufferLeft;
    --d->readPtr;
}
// Puts a marker (0xFF and its code) back in front of the next byte; the 0xFF
// lands in the push-back room when the code came with a refill.
inline void PushBackMarker(JpegDecoder* d, uint8_t code) {
    d->readPtr[-1] = code;
    d->readPtr[-2] = 0xFF;
    d->readPtr -= 2;
    d->bufferLeft = static_cast<int16_t>(d->bufferLeft + 2);
}
// Empties the read area, so that the next byte comes from file position
// `position`; a failure met before is forgotten.
inline void EmptyJpegInput(FilterProc* proc, JpegDecoder* d, uint32_t position) {
    d->bufferLeft = 0;
    d->readPtr = proc->jpegInputBuffer + kJpegPushBack;
    d->nextReadAt = position;
    d->failed = false;
}
// File position of the next byte to be taken.
inline uint32_t JpegInputPosition(const JpegDecoder* d) {
    return d->bufferFilePos + static_cast<uint32_t>(d->bufferFill) -
           static_cast<uint32_t>(d->bufferLeft);
}

// ---- segments ----
Status ReadHuffmanSegment(FilterProc* proc, JpegDecoder* d);
Status ReadConditioningSegment(FilterProc* proc, JpegDecoder* d);
Status ReadQuantSegment(FilterProc* proc, JpegDecoder* d);
Status ReadRestartSegment(FilterProc* proc, JpegDecoder* d);
Status ReadJfifSegment(FilterProc* proc, JpegDecoder* d);
Status ReadAdobeSegment(FilterProc* proc, JpegDecoder* d);
Status ReadCommentSegment(FilterProc* proc, JpegDecoder* d);
Status ReadApp1Segment(FilterProc* proc, JpegDecoder* d);
// Records an APP2 segment that carries a chunk of an ICC profile.
Status ReadApp2Segment(FilterProc* proc, JpegDecoder* d);
Status ReadJpegTables(FilterProc* proc, JpegDecoder* d);
// A table slot of a class, allocated on first use; null when memory is short.
HuffmanTable* HuffmanSlot(JpegDecoder* d, bool ac, int number);
// A scan names table `number` of a class: one never defined takes the JPEG
// standard's typical table (0 luminance, 1 chrominance). False when the
// table is neither defined nor typical, or memory is short.
bool ReadyHuffmanTable(JpegDecoder* d, bool ac, int number);

// ---- frame, scan and the start of an image ----
Status BeginImage(FilterProc* proc, JpegDecoder* d);
bool SetupSampling(JpegDecoder* d);
// MCU layout of the scan, dequantisation tables, upsamplers, coefficient
// stage and sample rows, and the entropy decoder's start; 0, 9 or 14.
Status PrepareScan(FilterProc* proc, JpegDecoder* d);

// ---- entropy decoding ----
bool DeriveHuffmanTable(HuffmanTable* t, bool ac);
// Baseline and extended sequential Huffman decoding (SOF0, SOF1).
extern const EntropyDecoder kSequentialHuffman;
// Arithmetic decoding of sequential frames (SOF9); a position is where the
// decoder can start afresh (arithmetic.cpp).
extern const EntropyDecoder kSequentialArithmetic;
// Arithmetic decoding of progressive frames (SOF10), into the whole-image stage.
extern const EntropyDecoder kProgressiveArithmetic;
// Whether the frame's data are arithmetic-coded: its scans name
// conditioning, not Huffman tables.
bool UsesArithmeticCoding(const JpegDecoder* d);
// Progressive Huffman decoding (SOF2), into the whole-image stage.
extern const EntropyDecoder kProgressiveHuffman;

// ---- whole-image processes (whole_image.cpp) ----
// A whole-image decoder's decodeMcuRow is called for MCU rows 0 to
// mcuRows - 1 of each scan in turn, once each, after PrepareScan has laid out
// the scan and called startScan. The scan's header is on the decoder:
// scanComponents[0..scanComponentCount), scanSs, scanSe, scanAh, scanAl (for
// a progressive frame checked by the loop: a DC scan has Ss = Se = 0, an AC
// scan one component and Ss <= Se <= 63, a refinement Al = Ah - 1, Al <= 13).
// An interleaved scan's MCU row `r` covers block rows r * vSamp to
// r * vSamp + vSamp - 1 of each component (mcusPerRow MCUs of
// mcuMembership's blocks); a scan of one component has MCUs of one block,
// and its MCU row `r` is the component's block row `r`, of mcusPerRow =
// ceil(component width / 8) blocks, mcuRows = ceil(component height / 8)
// rows (the component's own size, not the interleaved padding). Blocks are
// found with CoefficientRow and hold what earlier scans stored: a decoder
// stores only what its scan codes, scaled by 2^Al. Data that run out set
// dataExhausted (and the save block's jpegDamaged); the loop stops a scan
// whose data ran out at a marker no restart passes.
// Readies a whole-image frame after its first scan header: the output
// layout, the bound of its blocks (kOverLimit past the host's limit or what
// the file can code), the stage, upsamplers, transform and sample rows.
Status BeginWholeImage(FilterProc* proc, JpegDecoder* d);
// PrepareScan's part for a whole-image scan after its layout: the scan's
// blocks against what the frame's scans may still visit (kOverLimit past
// it), the progression's checks, the components' quantisation and startScan.
Status StartStoredScan(FilterProc* proc, JpegDecoder* d);
// Every scan of the frame from firstScanAt into the stage, then the output
// layout again; damage when the scans end other than with the end marker,
// or when the host's limits on scans (TJ_OPT_MAX_JPEG_SCANS) or on the
// blocks they visit per byte of the file (TJ_OPT_MAX_JPEG_SCAN_RATIO) end
// them: the image then comes from the scans decoded.
void DecodeWholeImageScans(FilterProc* proc, JpegDecoder* d);
// Gives up what the scans stored (after a failure that was not the file's):
// the stage is cleared, and the next row decodes every scan again.
void ForgetWholeImageScans(JpegDecoder* d);
// The transform of MCU row `mcuRow` of the output layout from the stage
// into the sample rows from row `firstRow`, leaving the blocks as they are.
void TransformStoredRow(JpegDecoder* d, int32_t mcuRow, uint32_t firstRow);
// Whether a block-row transform leaves the blocks as it found them.
bool IdctRowsKeepBlocks(IdctRowsFn fn);
// The save block's entropyFlags of a whole-image position (a line of the
// output: mcuRowsDone and the output lines, every entropy field zero).
constexpr uint16_t kWholeImagePosition = 2;
// Puts the decoder at the whole-image position of the save block; false for
// a block that is not one, or that does not fit the frame.
bool PutWholeImagePosition(FilterProc* proc, JpegDecoder* d);
// Reads a scan header into scanComponents and the scan fields.
Status ReadScanHeader(FilterProc* proc, JpegDecoder* d);

// ---- inverse DCT ----
// Multiplies each coefficient of a block by its quantisation value (natural
// order), keeping the low 16 bits of each product.
void DequantizeBlock(int16_t* block, const uint16_t* quant);
void InverseDct(int16_t* block);
// InverseDct of `block` (which it may leave changed, transformed or not),
// its values + 128 stored as bytes at rows[y][column + x]; SSE2 where available.
void IdctBlockToRows(int16_t* block, uint8_t* const* rows, uint32_t column);
// Transforms MCU row `mcuRow` of the coefficient stage into sample rows, from
// row `firstRow` of each component's.
void IdctMcuRow(JpegDecoder* d, int32_t mcuRow, uint32_t firstRow);
// Block rows: DequantizeBlock, InverseDct and the store; the same bytes with
// SSE2, or AVX2 (only on CPUs that have it).
void IdctRowsScalar(int16_t* blocks, uint32_t count, const uint16_t* quant, uint8_t* const* rows);
void IdctRowsSse2(int16_t* blocks, uint32_t count, const uint16_t* quant, uint8_t* const* rows);
void IdctRowsAvx2(int16_t* blocks, uint32_t count, const uint16_t* quant, uint8_t* const* rows);
// The fastest block-row transform this build has and a processor with `cpu` runs.
IdctRowsFn ChooseIdctRows(const CpuFeatures& cpu);
struct IdctRowsVariant {
    const char* name;
    IdctRowsFn fn;
};
// The block-row transforms this build may choose for `cpu`, scalar first; at most 3.
int IdctRowsVariants(const CpuFeatures& cpu, IdctRowsVariant* list);

// ---- upsampling and colour ----
// False when a component's factors do not divide the frame's.
bool ChooseUpsamplers(JpegDecoder* d);
// YCbCr rows go through the fastest row converter a processor with `cpu` runs.
void ChooseColorConversion(JpegDecoder* d, bool compression7, const CpuFeatures& cpu);
// Converts YCbCr as TIFF defines it, with the directory's reference black and
// white and luma coefficients (set up again by every call), instead of JPEG's.
void UseTiffYcc(FilterProc* proc, JpegDecoder* d);
// One row of YCbCr samples to `width` packed RGB pixels (3 * width bytes).
using YccRowFn = void (*)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                          uint32_t width);
void YccToRgbRowScalar(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                       uint32_t width);
// The same bytes with SSE2, SSSE3 or AVX2; the last two only on CPUs that have them.
void YccToRgbRowSse2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                     uint32_t width);
void YccToRgbRowSsse3(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                      uint32_t width);
void YccToRgbRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                     uint32_t width);
// The same with chroma rows of half width, each sample standing for two pixels.
void YccHalfToRgbRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                         uint32_t width);
struct YccRowVariant {
    const char* name;
    YccRowFn fn;
};
// The row converters this build may choose for `cpu`, scalar first; at most 4.
int YccToRgbRowVariants(const CpuFeatures& cpu, YccRowVariant* list);
// A row of `width` samples, each twice, to 2 * width bytes; SSE2 where available.
void UpsampleRow2(const uint8_t* src, uint8_t* dst, uint32_t width);

// ---- the row loop and positions ----
void SaveJpegPosition(FilterProc* proc);
EntropyPosition TakeEntropyPosition(const FilterProc* proc, const JpegDecoder* d);
// Puts the decoder back at a position; false for one it could not have had.
bool PutEntropyPosition(FilterProc* proc, JpegDecoder* d, const EntropyPosition& p);
// Decodes the next iMCU row into the output rows: 0, or a status.
Status DecodeImcuRow(FilterProc* proc, JpegDecoder* d);
// Begins the image of strip `strip` of a compression-7 page in the current decoder.
Status StartStrip(FilterProc* proc, uint32_t strip);

// The entropy decoder starts afresh at `offset` of the TIFF data, passing
// over a scan header there: 0, or 9 when the offset cannot be reached.
Status EnterSegment(FilterProc* proc, JpegDecoder* d, uint32_t offset);
// A compression-7 RGB page's fourth component goes out as its alpha sample.
bool DeliversAlpha(const FilterProc* proc, const JpegDecoder* d);
// Brings a tiled page back to the line held in the save block.
Status RestoreJpegTiles(FilterProc* proc, JpegDecoder* d);

// Strips of RowsPerStrip lines begin on iMCU-row boundaries.
bool StripsFitImcuRows(const FilterProc* proc, const JpegDecoder* d);

// ---- raw compression 6 ----
Status SetUpRawOldJpeg(FilterProc* proc);

// ---- resolution ----
// Dots per centimetre as dots per inch, computed in 32 bits, at most 65535.
inline uint16_t InchesFromCentimetres(uint32_t density) {
    const uint64_t dpi = uint64_t{density} * 254 / 100;
    return static_cast<uint16_t>(dpi > 65535 ? 65535 : dpi);
}

// Dots per inch from a density in TIFF's resolution units (2 inch, 3
// centimetre); 0 for any other unit. JFIF's units are TIFF's less one.
inline uint16_t DotsPerInchOfUnit(uint32_t density, uint32_t tiffUnit) {
    if (tiffUnit == 2) return static_cast<uint16_t>(density);
    return tiffUnit == 3 ? InchesFromCentimetres(density) : 0;
}
// The resolution of a JFIF file from its EXIF structure.
void ReadApp1Resolution(FilterProc* proc, uint32_t header, uint32_t dirOffset, uint16_t order);

} // namespace tj
