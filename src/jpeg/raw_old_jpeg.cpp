// Compression 6 without an interchange-format stream: the tables come from
// the JPEGQTables, JPEGDCTables and JPEGACTables tags, the frame and the scan
// from the directory, and the entropy-coded data start at the first strip.
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "jpeg/decoder.h"

namespace tj {

namespace {

// The tables a tag lists, at most 4.
uint32_t TablesListed(const ImageDirectory& dir, int slot) {
    const uint32_t n = dir.present(slot) ? dir.slot(slot).count : 0;
    return n < 4 ? n : 4;
}

void ReadTiffQuantTables(FilterProc* proc, JpegDecoder* d) {
    const ImageDirectory& dir = proc->directory;
    const uint32_t n = TablesListed(dir, kJpegQTables);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t offset = 0;
        if (!Ok(GetTagElement(&dir, kJpegQTables, i, &offset)) || !SeekJpegInput(proc, d, offset))
            continue;
        for (uint16_t& q : d->quantTables[i]) q = NextJpegByte(proc, d);
        d->quantDefined |= 1u << i;
    }
}

// 0, or 9 for a table of more than 256 codes or no memory; *read is the
// number of tables read.
Status ReadTiffHuffmanTables(FilterProc* proc, JpegDecoder* d, bool ac, int* read) {
    const ImageDirectory& dir = proc->directory;
    const int slot = ac ? kJpegACTables : kJpegDCTables;
    const uint32_t n = TablesListed(dir, slot);
    int& next = *read;
    next = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t offset = 0;
        if (!Ok(GetTagElement(&dir, slot, i, &offset)) || !SeekJpegInput(proc, d, offset)) continue;
        uint8_t bits[17] = {};
        uint32_t total = 0;
        for (int l = 1; l <= 16; ++l) total += bits[l] = NextJpegByte(proc, d);
        if (total > 256) return Status::kUnreadable;
        HuffmanTable* t = HuffmanSlot(d, ac, next);
        if (!t) return Status::kUnreadable;
        std::memcpy(t->bits, bits, sizeof bits);
        for (uint32_t k = 0; k < total; ++k) t->huffval[k] = NextJpegByte(proc, d);
        t->symbols = static_cast<uint16_t>(total);
        ++next;
    }
    return Status::kOk;
}

// How many tables of each kind the tags gave.
struct TablesGiven {
    int quant = 0, dc = 0, ac = 0;
};

// Every table the directory points at; 0 or 9.
Status ReadTiffTables(FilterProc* proc, JpegDecoder* d, TablesGiven* given) {
    if (Status status = ReadTiffHuffmanTables(proc, d, false, &given->dc); !Ok(status))
        return status;
    if (Status status = ReadTiffHuffmanTables(proc, d, true, &given->ac); !Ok(status))
        return status;
    ReadTiffQuantTables(proc, d);
    given->quant = static_cast<int>(TablesListed(proc->directory, kJpegQTables));
    return Status::kOk;
}

// Component i's table when `given` were given: a page that lists fewer
// tables than it has components uses the last one for the rest.
int16_t TableOf(int i, int given) {
    return static_cast<int16_t>(given == 0 || i < given ? i : given - 1);
}

// The components and colour arrangement PhotometricInterpretation gives; 0
// or 14.
Status ChooseRawArrangement(const ImageDirectory& dir, JpegDecoder* d, int* count) {
    switch (dir.shortValue(kPhotometric)) {
    case 0:
    case 1:
        *count = 1;
        d->colorTransform = kTransformGrey;
        return Status::kOk;
    case 2:
        *count = 3;
        d->colorTransform = kTransformNone;
        return Status::kOk;
    case 3:
        *count = 3;
        d->colorTransform = kTransformCopyFirst;
        return Status::kOk;
    case 5:
        *count = 4;
        d->colorTransform = kTransformCmyk;
        return Status::kOk;
    case 6:
        *count = 3;
        d->colorTransform = kTransformYcc;
        return Status::kOk;
    default: return Status::kRefused;
    }
}

// The frame of `count` components, `width` x `height`, that the directory
// describes, with one scan of them all; 0, 9 or 14.
Status DescribeRawFrame(FilterProc* proc, JpegDecoder* d, uint32_t width, uint32_t height,
                        int count, const TablesGiven& given) {
    const ImageDirectory& dir = proc->directory;
    d->components =
        static_cast<ComponentInfo*>(std::calloc(static_cast<size_t>(count), sizeof(ComponentInfo)));
    if (!d->components) return Status::kUnreadable;
    d->componentCount = static_cast<int16_t>(count);
    d->imageWidth = static_cast<int32_t>(width);
    d->imageHeight = static_cast<int32_t>(height);
    d->restartInterval = static_cast<uint16_t>(dir.value(kJpegRestartInterval));
    d->scanComponentCount = static_cast<int16_t>(count);
    // Luma of YCbCr data takes the subsampling factors, chroma and every other
    // arrangement's components are full size; factors are 1, 2 or 4.
    const uint32_t sub = dir.value(kYCbCrSubSampling);
    int h = static_cast<int>(sub & 0xFFFF), v = static_cast<int>(sub >> 16);
    if (dir.shortValue(kPhotometric) != 6) h = v = 1;
    auto factorOk = [](int f) { return f == 1 || f == 2 || f == 4; };
    if (!factorOk(h) || !factorOk(v)) return Status::kRefused;
    for (int i = 0; i < count; ++i) {
        ComponentInfo& c = d->components[i];
        c.componentId = static_cast<uint16_t>(i + 1);
        c.componentIndex = static_cast<uint16_t>(i);
        c.hSamp = static_cast<int16_t>(i == 0 ? h : 1);
        c.vSamp = static_cast<int16_t>(i == 0 ? v : 1);
        c.quantTableNo = TableOf(i, given.quant);
        c.dcTableNo = TableOf(i, given.dc);
        c.acTableNo = TableOf(i, given.ac);
        // A component without a DC table would be decoded through nothing.
        if (!d->dcTables[c.dcTableNo]) return Status::kUnreadable;
        d->scanComponents[i] = &c;
    }
    return SetupSampling(d) ? Status::kOk : Status::kUnreadable;
}

// The entropy-coded data begin at the first strip (or tile); the decoder is
// made ready to decode them. 0 or 9.
Status StartRawScan(FilterProc* proc, JpegDecoder* d, bool tiled) {
    const ImageDirectory& dir = proc->directory;
    uint32_t start = 0;
    if (!Ok(GetTagElement(&dir, kStripOffsets, 0, &start)) || !SeekJpegInput(proc, d, start))
        return Status::kUnreadable;
    // The read area holds the strip's first bytes before the position of
    // the first iMCU row is taken: a position restored from it refills
    // from there, not from where the tables were read.
    NextJpegByte(proc, d);
    GiveBackByte(d);
    if (Status prepared = PrepareScan(proc, d); !Ok(prepared)) return prepared;
    d->stripwise = !tiled && dir.stripCount > 1 && StripsFitImcuRows(proc, d);
    d->rowStart = TakeEntropyPosition(proc, d);
    // Begun once its rows have their buffers: a decoder left without them
    // is set up again, never decoded into nothing.
    if (!PreparePipelineBuffers(proc)) return Status::kUnreadable;
    d->begun = true;
    SaveJpegPosition(proc);
    return Status::kOk;
}

} // namespace

Status SetUpRawOldJpeg(FilterProc* proc) {
    const ImageDirectory& dir = proc->directory;
    // A tiled page's frame is one tile; each tile is a segment of its own.
    const bool tiled = dir.tileWidth != 0;
    const uint32_t width = tiled ? dir.tileWidth : dir.value(kImageWidth);
    const uint32_t height = tiled ? dir.tileLength : dir.value(kImageLength);
    // A frame's sizes are 16-bit.
    if (width > 65535 || height > 65535) return Status::kRefused;
    Status status = AddJpegDecoder(proc, kJpegRaw);
    if (!Ok(status)) return Status::kUnreadable;
    JpegDecoder* d = proc->decoder;
    proc->save.linesDone = 0;
    EmptyJpegInput(proc, d, 0);
    TablesGiven given;
    if (!Ok(status = ReadTiffTables(proc, d, &given))) return status;
    int count = 1;
    if (!Ok(status = ChooseRawArrangement(dir, d, &count))) return status;
    if (!Ok(status = DescribeRawFrame(proc, d, width, height, count, given))) return status;
    ChooseColorConversion(d, false, proc->cpu);
    // The samples are YCbCr of the TIFF kind: its reference black and white
    // and coefficients hold, not JPEG's full-range ones.
    if (d->colorTransform == kTransformYcc) UseTiffYcc(proc, d);
    return StartRawScan(proc, d, tiled);
}

} // namespace tj
