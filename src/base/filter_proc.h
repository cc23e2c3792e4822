// The per-stream instance block and the records it is made of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.h"
#include "base/status.h"
#include "base/image.h"
#include "tiffjfif/tiffjfif.h"

namespace tj {

struct JpegDecoder;
struct ListedBlock;
struct StripCodec;

// How many lines of the image of one directory have been delivered.
struct DeliveredExtent {
    uint32_t dirOffset;
    uint32_t lines;
};

// A limit option's value that stands for no bound.
constexpr uint32_t kNoBound = 0xFFFFFFFFu;

// The stream's whole read position: 100 bytes the host keeps unchanged.
struct SaveBlock {
    uint32_t reserved0;
    uint32_t sectionDirOffset;
    uint32_t nextDirOffset;
    uint32_t linesDone;
    // Fields that the section start clears: lines of this image whose data
    // were missing (delivered as zeros), the boundary code (2 or 3) sent when
    // the image ended, 0 before, and whether JPEG data of the image ran out
    // or a strip's data did not decode.
    uint32_t damagedLines;
    uint16_t endCode;
    uint8_t jpegDamaged;  // a JPEG strip or tile of this image ran out of data
    uint8_t stripDamaged; // a strip or tile of this image held codes that do not decode
    int32_t decoderIndex;
    uint32_t stripIndex;
    uint32_t mcuRowsDone;
    uint16_t contextSet;
    int16_t outputLinesReady;
    int16_t outputLinesSent;
    uint16_t entropyFlags; // JPEG: bit 0, the data of the restart interval ran out
    uint32_t bufferFilePos;
    uint16_t bufferFill;
    uint16_t bufferLeft;
    uint32_t readOffset;
    uint16_t bitsLeft;
    uint16_t reserved58;
    uint32_t bitBuffer;
    uint16_t dcPredictors[4];
    uint32_t bitBufferHigh; // the JPEG bit buffer's upper 32 bits
    uint16_t restartsToGo;
    uint16_t nextRestartNumber;
    uint16_t exifByteOrder;
    uint16_t exifMagic;
    uint32_t exifDirOffset;
    uint32_t exifBase;
    uint32_t nextPropertyId;
    uint32_t optionsRead;
};
static_assert(sizeof(SaveBlock) == TJ_SAVE_BLOCK_SIZE);
static_assert(offsetof(SaveBlock, sectionDirOffset) == 4 &&
              offsetof(SaveBlock, nextDirOffset) == 8 && offsetof(SaveBlock, linesDone) == 12 &&
              offsetof(SaveBlock, damagedLines) == 16 && offsetof(SaveBlock, endCode) == 20 &&
              offsetof(SaveBlock, jpegDamaged) == 22 && offsetof(SaveBlock, decoderIndex) == 24 &&
              offsetof(SaveBlock, stripIndex) == 28 && offsetof(SaveBlock, mcuRowsDone) == 32 &&
              offsetof(SaveBlock, contextSet) == 36 &&
              offsetof(SaveBlock, outputLinesReady) == 38 &&
              offsetof(SaveBlock, outputLinesSent) == 40 &&
              offsetof(SaveBlock, bufferFilePos) == 44 && offsetof(SaveBlock, bufferFill) == 48 &&
              offsetof(SaveBlock, bufferLeft) == 50 && offsetof(SaveBlock, readOffset) == 52 &&
              offsetof(SaveBlock, bitsLeft) == 56 && offsetof(SaveBlock, bitBuffer) == 60 &&
              offsetof(SaveBlock, dcPredictors) == 64 && offsetof(SaveBlock, bitBufferHigh) == 72 &&
              offsetof(SaveBlock, restartsToGo) == 76 &&
              offsetof(SaveBlock, nextRestartNumber) == 78 &&
              offsetof(SaveBlock, exifByteOrder) == 80 && offsetof(SaveBlock, exifMagic) == 82 &&
              offsetof(SaveBlock, exifDirOffset) == 84 && offsetof(SaveBlock, exifBase) == 88 &&
              offsetof(SaveBlock, nextPropertyId) == 92 && offsetof(SaveBlock, optionsRead) == 96);

// Buffered byte input over the host's file object; it is the stream's file handle.
struct ByteReader {
    int32_t bytesLeft;
    uint32_t bytesInBuffer;
    uint64_t bufferPos;
    const uint8_t* next;
    HostIO* io;
    ByteReader* self;
    uint8_t* buffer;
    uint32_t capacity;
    // Calls of the host's file object for this stream that failed (reads,
    // seeks and tells made through the byte input's helpers), streams of the
    // host that failed, and memory that was short where the module goes on
    // without what it wanted to keep. What was read or kept meanwhile may not
    // be the file's: an entry point whose work met one fails.
    uint32_t hostFailures;
};

// Output routine slots by routine id; index 0, 119 and 120 are never used.
struct SoRoutines {
    void* slot[SO_LAST_ID + 1];
};

// What a stream is ready for. Each state is set only once the step it names
// has succeeded; every entry point checks it.
enum class StreamState : uint32_t {
    kIdle = 0,      // not open (never opened, open failed, or closed)
    kOpened,        // header read, no image loaded yet
    kImageReady,    // directory read, buffers and alpha set up, no line delivered
    kReading,       // some lines of the image delivered
    kImageEnded,    // the image is finished and another follows
    kDocumentEnded, // the last image is finished
    kFailed,        // a section start, read or seek failed; a section start (past a failed
                    // image) or a seek may recover
};

// The properties of one document, kept from open to close across its pages,
// so that pages and entries sharing file bytes cannot multiply them: the
// characters of property values still allowed (set at first use), and the
// XMP packets handed over, each byte range once.
struct DocumentProperties {
    static constexpr uint32_t kPacketsRemembered = 16;
    bool budgetSet;
    uint64_t charactersLeft;
    uint32_t packetFirst[kPacketsRemembered]; // the last packets handed over
    uint32_t packetLength[kPacketsRemembered];
    uint32_t packetsHanded; // in all; the last kPacketsRemembered are kept
    uint64_t packetBytes;   // bytes of every packet handed over
};

struct FilterProc {
    SaveBlock save;
    ByteReader* hFile;
    uint16_t fileType;
    uint32_t fileSize;
    uint32_t xmpProperties;
    uint32_t noImageData;
    uint64_t openContext[4];
    uint32_t sectionSeen;
    uint32_t baseOffset;
    uint32_t loadedDirOffset;
    uint16_t byteOrder;
    uint16_t magic;
    uint32_t firstDirOffset;
    ImageDirectory directory;
    ImageDecode decode; // the buffers and host streams of reading `directory`
    StreamState state;
    uint32_t alphaCapacity;
    uint8_t* alphaBuffer;
    // JPEG decoder, stream-wide: the input buffer (push-back room and read
    // area), the full-size and converted rows shared by the stream's images
    // (grown, never shrunk, freed at close) and the decoder blocks.
    uint8_t jpegInputBuffer[4 + 4096];
    ListedBlock* pipeList;
    uint8_t** upsampledRows[4]; // per frame component, upsampledLines rows of upsampledWidth bytes
    uint32_t upsampledWidth;
    uint32_t upsampledLines;
    uint8_t** outputRows; // outputLines rows of outputWidth bytes
    uint32_t outputWidth;
    uint32_t outputLines;
    int32_t currentDecoder;
    JpegDecoder* decoder;
    uint32_t decoderCount;
    JpegDecoder** decoders;
    uint32_t xmpOffset;
    uint32_t xmpLength;
    uint32_t xmpAsData;
    uint32_t xmpToService;
    uint32_t passThrough;
    SoRoutines routines; // open clears every field before this one
    uint64_t user1;
    uint64_t user2;
    FilterProc* self;
    // Directories of the chain seen so far (see GuardDirectoryChain); kept past
    // open's clearing so that the table is never lost, freed by close.
    uint32_t* dirChain;
    uint32_t dirChainCount;
    uint32_t dirChainCapacity;
    // The line the current image was announced with: bytes of one colour line
    // and whether an alpha line goes with it. Every delivery is checked
    // against them, so that a host never reads more than a line holds.
    uint32_t lineBytes;
    uint32_t lineHasAlpha;
    uint32_t lineMismatches; // lines refused for differing from it (a fault of the module's)
    // A save block given with VwSetData waits here for the seek that checks
    // it; the stream's own block is kept, so that a refused one leaves
    // nothing behind.
    SaveBlock keptSave;
    uint32_t restorePending;
    uint32_t loadedNextDirOffset; // the next offset of the loaded directory
    CpuFeatures cpu;              // probed at open; every SIMD stage of the stream is chosen by it
    // The strip reader's operations for the loaded strip image's compression
    // (strips/codec_table.h), chosen when its decoding is set up.
    const StripCodec* stripCodec;
    // The most bytes the coefficients of a whole-image JPEG frame may take
    // (TJ_OPT_MAX_JPEG_COEFFICIENT_KB, set by every open).
    uint64_t maxCoefficientBytes;
    // Subsampled JPEG chroma is interpolated, not repeated
    // (TJ_OPT_SMOOTH_CHROMA, per document or global, set by every open).
    bool smoothChroma;
    // Each image's ICC profile is described to the host after DescribeImage
    // (open flag TJ_OPEN_ICC_AS_DATA, set by every open).
    bool iccAsData;
    // The most pixels of an image: a larger one is refused at its section
    // start (TJ_OPT_MAX_IMAGE_PIXELS, per document or global, set by every
    // open; UINT64_MAX for any size).
    uint64_t maxImagePixels;
    // The last image failed (in its section start or a read): the next
    // section start goes on with the directory after it. Cleared by open,
    // by that section start and by a seek.
    bool imageFailed;
    // What the document's properties may still send, over all its pages
    // (props/; cleared by every open).
    DocumentProperties documentProperties;
    // What the document's images may still deliver, in bytes of lines (set
    // by every open from TJ_OPT_MAX_DELIVERY_RATIO and TJ_OPT_MIN_DELIVERY_KB),
    // and whether a read met the end of it (every later image is refused
    // then). api/work_limits.h.
    uint64_t deliveryLeft;
    bool deliverySpent;
    // How far each image read so far was delivered, so that a line delivered
    // again is not counted twice; freed by close.
    DeliveredExtent* deliveredExtents;
    uint32_t deliveredExtentCount;
    uint32_t deliveredExtentCapacity;
    // The most scans of a whole-image JPEG frame, and the most blocks its
    // scans may visit per byte of the file from its first scan on
    // (TJ_OPT_MAX_JPEG_SCANS, TJ_OPT_MAX_JPEG_SCAN_RATIO, per document or
    // global, set by every open; 0xFFFFFFFF for no bound).
    uint32_t maxJpegScans;
    uint32_t maxJpegScanRatio;
};
static_assert(offsetof(FilterProc, save) == 0, "the save block opens the instance block");

inline FilterProc* AsProc(void* p) {
    return static_cast<FilterProc*>(p);
}
inline HostIO* Io(const FilterProc* proc) {
    return proc->hFile ? proc->hFile->io : nullptr;
}

} // namespace tj
