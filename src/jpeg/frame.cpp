// Frame and scan headers, the colour arrangement, and the set-up of one
// image's decoding from its first scan.
#include <cstdlib>
#include <cstring>

#include "jpeg/decoder.h"
#include "jpeg/markers.h"

namespace tj {

namespace {

Status ReadFrameHeader(FilterProc* proc, JpegDecoder* d) {
    const uint16_t length = ReadWord(proc, d);
    const uint8_t precision = NextJpegByte(proc, d);
    d->imageHeight = ReadWord(proc, d);
    d->imageWidth = ReadWord(proc, d);
    const uint8_t count = NextJpegByte(proc, d);
    d->componentCount = count;
    // A header cut short by the end of the data is malformed, whatever the
    // inserted end marker reads as.
    if (d->inputEnded) return Status::kUnreadable;
    if (precision != 8) return Status::kUnreadable;
    if (d->imageHeight < 1 || d->imageWidth < 1 || count < 1 || count > kMaxComponents)
        return Status::kRefused;
    if (length < 8 + 3 * count) return Status::kUnreadable;
    std::free(d->components);
    d->components = static_cast<ComponentInfo*>(std::calloc(count, sizeof(ComponentInfo)));
    if (!d->components) return Status::kNoMemory;
    for (int i = 0; i < count; ++i) {
        ComponentInfo& c = d->components[i];
        c.componentIndex = static_cast<uint16_t>(i);
        c.componentId = NextJpegByte(proc, d);
        const uint8_t sampling = NextJpegByte(proc, d);
        c.hSamp = sampling >> 4;
        c.vSamp = sampling & 15;
        c.quantTableNo = NextJpegByte(proc, d);
        if (c.quantTableNo > 3) return Status::kUnreadable;
    }
    return Status::kOk;
}

} // namespace

Status ReadScanHeader(FilterProc* proc, JpegDecoder* d) {
    const int32_t length = ReadWord(proc, d);
    const uint8_t count = NextJpegByte(proc, d);
    d->scanComponentCount = count;
    int32_t skip = length - 3;
    Status status = Status::kOk;
    if (count < 1 || count > kMaxComponents || skip < 2 * count + 3) {
        status = Status::kUnsupported;
    } else {
        for (int j = 0; j < count && Ok(status); ++j) {
            const uint8_t id = NextJpegByte(proc, d);
            const uint8_t tables = NextJpegByte(proc, d);
            skip -= 2;
            ComponentInfo* found = nullptr;
            for (int i = 0; i < d->componentCount && !found; ++i)
                if (d->components[i].componentId == id) found = &d->components[i];
            // A component named twice would be decoded into the same rows twice.
            for (int k = 0; k < j && found; ++k)
                if (d->scanComponents[k] == found) found = nullptr;
            const int dc = tables >> 4, ac = tables & 15;
            // A table never defined is the typical one (motion-JPEG frames
            // come without DHT segments). Arithmetic-coded scans name
            // conditioning, which always has values.
            const bool ready = UsesArithmeticCoding(d) ? dc <= 3 && ac <= 3
                                                       : ReadyHuffmanTable(d, false, dc) &&
                                                             ReadyHuffmanTable(d, true, ac);
            if (!found || !ready) {
                status = Status::kUnsupported;
                break;
            }
            found->dcTableNo = static_cast<int16_t>(dc);
            found->acTableNo = static_cast<int16_t>(ac);
            d->scanComponents[j] = found;
        }
    }
    if (Ok(status)) {
        // Spectral selection and successive approximation (checked by the
        // process that uses them).
        d->scanSs = NextJpegByte(proc, d);
        d->scanSe = NextJpegByte(proc, d);
        const uint8_t approximation = NextJpegByte(proc, d);
        d->scanAh = approximation >> 4;
        d->scanAl = approximation & 15;
        skip -= 3;
    }
    SkipBytes(proc, d, skip);
    return status;
}

namespace {

// The colour arrangement by component count (JFIF files and interchange-format
// streams); 0 or 14. Three components are YCbCr with a JFIF segment, whatever
// an Adobe segment says; without either, three named 'R', 'G', 'B' are RGB;
// four need an Adobe segment, whose codes other than 0 (no transform) and 2
// are taken as YCCK.
Status ChooseTransformByComponents(JpegDecoder* d) {
    const ComponentInfo* c = d->components;
    auto named = [c](int a, int b, int e) {
        return c[0].componentId == a && c[1].componentId == b && c[2].componentId == e;
    };
    switch (d->componentCount) {
    case 1: d->colorTransform = kTransformGrey; return Status::kOk;
    case 3:
        if (d->jfifSeen)
            d->colorTransform = kTransformYcc;
        else if (d->colorTransform == kTransformUnknown && named('R', 'G', 'B'))
            d->colorTransform = kTransformNone;
        else if (d->colorTransform == kTransformUnknown || d->colorTransform == kTransformYcck ||
                 d->colorTransform == kTransformAdobeOther)
            d->colorTransform = named(1, 4, 5) ? kTransformFirstOfThree : kTransformYcc;
        return Status::kOk;
    case 4:
        if (d->colorTransform == kTransformAdobeOther) d->colorTransform = kTransformYcck;
        return d->colorTransform == kTransformNone || d->colorTransform == kTransformYcck
                   ? Status::kOk
                   : Status::kRefused;
    default: return Status::kRefused;
    }
}

// Compression 7: the arrangement follows PhotometricInterpretation, and the
// frame must have the components and the width the directory announced.
Status ChooseTransformByPhotometric(const FilterProc* proc, JpegDecoder* d) {
    const ImageDirectory& dir = proc->directory;
    int wanted = 0;
    switch (dir.shortValue(kPhotometric)) {
    case 0:
    case 1:
        d->colorTransform = kTransformGrey;
        wanted = 1;
        break;
    case 2:
        // RGB, with any extra samples (alpha) as further components.
        d->colorTransform = kTransformNone;
        wanted = dir.shortValue(kSamplesPerPixel) >= 3 ? dir.shortValue(kSamplesPerPixel) : 3;
        break;
    case 5:
        d->colorTransform = kTransformCmyk;
        wanted = 4;
        break;
    case 6:
        d->colorTransform = kTransformYcc;
        wanted = 3;
        break;
    default: return Status::kRefused;
    }
    if (d->componentCount != wanted) return Status::kRefused;
    // A tile's frame is as wide as the tile.
    const uint32_t width = dir.tileWidth != 0 ? dir.tileWidth : dir.value(kImageWidth);
    if (static_cast<uint32_t>(d->imageWidth) != width) return Status::kRefused;
    return Status::kOk;
}

} // namespace

bool SetupSampling(JpegDecoder* d) {
    d->maxHSamp = d->maxVSamp = 1;
    for (int i = 0; i < d->componentCount; ++i) {
        const ComponentInfo& c = d->components[i];
        if (c.hSamp < 1 || c.hSamp > 4 || c.vSamp < 1 || c.vSamp > 4) return false;
        if (c.hSamp > d->maxHSamp) d->maxHSamp = c.hSamp;
        if (c.vSamp > d->maxVSamp) d->maxVSamp = c.vSamp;
    }
    for (int i = 0; i < d->componentCount; ++i) {
        ComponentInfo& c = d->components[i];
        c.widthInSamples = (d->imageWidth * c.hSamp + d->maxHSamp - 1) / d->maxHSamp;
        c.heightInSamples = (d->imageHeight * c.vSamp + d->maxVSamp - 1) / d->maxVSamp;
    }
    return true;
}

namespace {

// The process of a frame marker: its entropy decoder and what the
// coefficient stage holds; 0, 9 for JPG, 14 for the processes not decoded
// here (lossless and hierarchical).
Status ChooseProcess(JpegDecoder* d, int32_t frameMarker) {
    switch (frameMarker) {
    case marker::kSof0:
    case marker::kSof1:
        d->entropy = &kSequentialHuffman;
        // One scan of all the components: an MCU row at a time.
        d->coef.span = CoefficientSpan::kMcuRow;
        return Status::kOk;
    case marker::kSof9:
        d->entropy = &kSequentialArithmetic;
        d->coef.span = CoefficientSpan::kMcuRow;
        return Status::kOk;
    case marker::kSof2:
        d->entropy = &kProgressiveHuffman;
        // Scans that refine one another: the whole frame's blocks.
        d->coef.span = CoefficientSpan::kWholeImage;
        d->progressive = true;
        return Status::kOk;
    case marker::kSof10:
        d->entropy = &kProgressiveArithmetic;
        d->coef.span = CoefficientSpan::kWholeImage;
        d->progressive = true;
        return Status::kOk;
    case marker::kJpg: return Status::kUnreadable;
    default: return Status::kRefused;
    }
}

// The quantisation tables in the blocks' natural order, for the transform;
// false when a component of the scan names a table never defined.
bool PrepareDequantization(JpegDecoder* d) {
    for (int i = 0; i < d->scanComponentCount; ++i)
        if ((d->quantDefined >> d->scanComponents[i]->quantTableNo & 1) == 0) return false;
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 64; ++k) d->naturalQuant[t][kZigzag[k]] = d->quantTables[t][k];
    return true;
}

} // namespace

Status PrepareScan(FilterProc* proc, JpegDecoder* d) {
    // The scan's MCU layout: a scan of one component has MCUs of one block
    // over the component's own size; an interleaved scan's MCUs cover the
    // frame.
    if (d->scanComponentCount == 1) {
        ComponentInfo& c = *d->scanComponents[0];
        c.mcuWidth = c.mcuHeight = c.mcuBlocks = 1;
        c.paddedWidth = (c.widthInSamples + 7) / 8 * 8;
        c.paddedHeight = (c.heightInSamples + 7) / 8 * 8;
        d->mcusPerRow = c.paddedWidth / 8;
        d->mcuRows = c.paddedHeight / 8;
        d->blocksInMcu = 1;
        d->mcuMembership[0] = 0;
        d->mcuRowsPerImcuRow = c.vSamp;
    } else {
        d->mcusPerRow = (d->imageWidth + 8 * d->maxHSamp - 1) / (8 * d->maxHSamp);
        d->mcuRows = (d->imageHeight + 8 * d->maxVSamp - 1) / (8 * d->maxVSamp);
        d->blocksInMcu = 0;
        for (int i = 0; i < d->scanComponentCount; ++i) {
            ComponentInfo& c = *d->scanComponents[i];
            c.mcuWidth = c.hSamp;
            c.mcuHeight = c.vSamp;
            c.mcuBlocks = static_cast<int16_t>(c.hSamp * c.vSamp);
            // Every MCU holds mcuWidth blocks of the component across.
            c.paddedWidth = d->mcusPerRow * 8 * c.hSamp;
            c.paddedHeight = d->mcuRows * 8 * c.vSamp;
            if (d->blocksInMcu + c.mcuBlocks > kMaxBlocksInMcu) return Status::kRefused;
            for (int b = 0; b < c.mcuBlocks; ++b)
                d->mcuMembership[d->blocksInMcu++] = static_cast<int16_t>(i);
        }
        d->mcuRowsPerImcuRow = 1;
    }
    // A scan of a whole-image frame goes into the stage BeginWholeImage made.
    if (d->coef.span == CoefficientSpan::kWholeImage) return StartStoredScan(proc, d);
    d->rowsPerImcuRow = static_cast<int16_t>(8 * d->maxVSamp);
    if (!ChooseUpsamplers(d)) return Status::kRefused;
    d->idctRows = ChooseIdctRows(proc->cpu);
    if (!PrepareDequantization(d)) return Status::kUnreadable;
    if (!PrepareCoefficients(d) || !PrepareSampleRows(d)) return Status::kNoMemory;
    // The raw compression-6 set-up has no frame marker: its data are
    // sequential Huffman.
    if (!d->entropy) d->entropy = &kSequentialHuffman;
    if (!d->entropy->startScan(d)) return Status::kUnreadable;
    d->mcuRowsDone = d->contextRow = 0;
    return Status::kOk;
}

Status BeginImage(FilterProc* proc, JpegDecoder* d) {
    d->xDensity = d->yDensity = 0;
    d->smoothChroma = proc->smoothChroma;
    int32_t marker = ReadMarkers(proc, d);
    if (marker < marker::kSofFirst || marker > marker::kSofLast) return Status::kUnreadable;
    if (Status status = ChooseProcess(d, marker); !Ok(status)) return status;
    if (Status status = ReadFrameHeader(proc, d); !Ok(status)) return status;
    const bool strips = d->kind == kJpegStrips;
    if (Status status =
            strips ? ChooseTransformByPhotometric(proc, d) : ChooseTransformByComponents(d);
        !Ok(status))
        return status;
    marker = ReadMarkers(proc, d);
    if (marker != 0xDA) return Status::kUnreadable;
    // The scan loop of a whole-image frame starts again at this marker.
    d->firstScanAt = d->bufferFilePos == 0xFFFFFFFFu ? 0 : JpegInputPosition(d) - 2;
    if (!Ok(ReadScanHeader(proc, d))) return Status::kUnreadable;
    if (!SetupSampling(d)) return Status::kUnreadable;
    // A sequential frame whose first scan lacks some of its components has
    // them in later scans: the whole frame is held.
    if (d->scanComponentCount < d->componentCount) d->coef.span = CoefficientSpan::kWholeImage;
    ChooseColorConversion(d, strips, proc->cpu);
    d->frameDirOffset = proc->save.sectionDirOffset;
    if (d->coef.span == CoefficientSpan::kWholeImage && d->firstScanAt == 0)
        return Status::kUnreadable; // no position to come back to
    if (Status status = d->coef.span == CoefficientSpan::kWholeImage ? BeginWholeImage(proc, d)
                                                                     : PrepareScan(proc, d);
        !Ok(status))
        return status;
    if (strips) d->stripFirstLine = proc->save.linesDone;
    d->rowStart = TakeEntropyPosition(proc, d);
    d->begun = true;
    SaveJpegPosition(proc);
    return Status::kOk;
}

} // namespace tj
