// Scan-line delivery for images that are not JPEG-compressed.
#include <cstring>

#include "filter/byte_reader.h"
#include "filter/output.h"
#include "filter/stream.h"
#include "jpeg/jpeg.h"
#include "pixels/samples.h"
#include "strips/strip_reader.h"

using namespace tj;

namespace {

// Line `line` of a YCbCr image as RGB: its stored row is read and converted
// once, and the lines it holds are handed out of decode->ycc. The strip
// reader's status goes with the line that read the row.
Status ReadYCbCrLine(FilterProc* proc, const ImageDirectory& d, ImageDecode& decode, uint32_t line,
                     const uint8_t** out) {
    const uint32_t stored = StoredRowOfLine(d, line);
    Status status = Status::kOk;
    if (decode.yccRow != stored || !decode.ycc.held()) {
        if (!decode.ycc.held()) return Status::kIoFailed;
        status = ReadStripLine(proc, &d, &decode, stored, d.rowBytes, decode.row.data);
        if (!Ok(status) && status != Status::kDamaged) return status;
        ConvertYCbCrRow(d, decode, decode.row.data);
        decode.yccRow = stored;
    }
    const uint32_t rps = d.value(kRowsPerStrip);
    const uint32_t inRow = rps != 0 ? (line % rps) % d.lineRows : 0;
    *out = decode.ycc.data + static_cast<size_t>(inRow) * 3 * d.value(kImageWidth);
    return status;
}

// How a decoded row becomes the line that goes out.
enum class LineConversion : uint8_t {
    kAsDecoded,    // the row as decoded (16-bit samples narrowed, 2-bit widened)
    kBitsToBytes,  // 1-bit RGB: every bit a byte
    kCmykToRgb,    // inks to RGB
    kSplitSamples, // extra samples taken out of every pixel
};

struct StripLine {
    LineConversion conversion;
    LineShape shape;
};

// What one line of a strip image is once converted; the section start
// announces it and every delivery hands over exactly that.
StripLine StripLineOf(const FilterProc* proc) {
    const ImageDirectory& d = proc->directory;
    const uint64_t width = d.value(kImageWidth);
    const uint32_t samples = d.shortValue(kSamplesPerPixel);
    const uint32_t bps = DeliveredBitsPerSample(d);
    const bool alpha = d.alphaKind != 0 && proc->alphaBuffer;
    if (bps == 1 && samples == 3) return {LineConversion::kBitsToBytes, {3 * width, false}};
    if (d.shortValue(kPhotometric) == 5)
        return {LineConversion::kCmykToRgb, {3 * width, alpha && bps == 8}};
    if (d.present(kExtraSamples) && bps == 8)
        return {LineConversion::kSplitSamples,
                {(samples - d.slot(kExtraSamples).count) * width, alpha}};
    uint64_t bytes = d.rowBytes;
    if (ConvertsYCbCr(d))
        bytes = 3 * width;
    else if (d.shortValue(kBitsPerSample) == 16)
        bytes = samples * width;
    else if (d.shortValue(kBitsPerSample) == 2)
        bytes = width;
    return {LineConversion::kAsDecoded, {bytes, alpha}};
}

// Hands over one line; `line` is the row buffer, or the strip reader's own
// copy of the line for lines that need no conversion in place. False when
// the line is not the one announced (nothing is sent then).
bool Deliver(FilterProc* proc, const StripLine& out, const uint8_t* line) {
    const ImageDirectory& d = proc->directory;
    ImageDecode& decode = proc->decode;
    uint8_t* row = decode.row.data;
    const uint16_t samples = d.shortValue(kSamplesPerPixel);
    if (!ConvertsYCbCr(d)) {
        if (d.shortValue(kBitsPerSample) == 16)
            NarrowSamples(row, static_cast<size_t>(samples) * d.value(kImageWidth),
                          d.byteOrder == kOrderMM);
        else if (d.shortValue(kBitsPerSample) == 2)
            WidenTwoBitSamples(row, d.value(kImageWidth), d.shortValue(kPhotometric) == 3);
    }
    const auto bytes = static_cast<uint32_t>(out.shape.bytes);
    switch (out.conversion) {
    case LineConversion::kBitsToBytes:
        WidenBits(line, d.rowBytes, decode.bitRgb.data);
        return so::DeliverLine(proc, decode.bitRgb.data, bytes);
    case LineConversion::kCmykToRgb:
        // An alpha sample announced for the image goes out with its line; it
        // is taken before the conversion overwrites the row.
        if (out.shape.alpha) TakeAlpha(d, row, proc->alphaBuffer);
        CmykToRgb(row, d.value(kImageWidth), samples, DeliveredBitsPerSample(d));
        line = row;
        break;
    case LineConversion::kSplitSamples: SplitExtraSamples(d, row, proc->alphaBuffer); break;
    case LineConversion::kAsDecoded: break;
    }
    if (out.shape.alpha)
        return so::DeliverLineWithAlpha(proc, line, proc->alphaBuffer, d.alphaKind, bytes);
    return so::DeliverLine(proc, line, bytes);
}

} // namespace

LineShape tj::StripLineShape(const FilterProc* proc) {
    return StripLineOf(proc).shape;
}

namespace {

Status ReadLines(FilterProc* proc) {
    // A block given back without a seek is checked before it is used.
    if (proc->restorePending) {
        if (const Status status = AdoptRestoredBlock(proc); !Ok(status)) return status;
    }
    if (proc->state == StreamState::kFailed) return Status::kUnreadable;
    if (proc->state != StreamState::kImageReady && proc->state != StreamState::kReading)
        return Status::kOutOfOrder;
    if (proc->noImageData || proc->passThrough) {
        EndImage(proc);
        return Status::kOk;
    }
    const ImageDirectory& d = proc->directory;
    ImageDecode& decode = proc->decode;
    const uint16_t compression = d.shortValue(kCompression);
    if (proc->fileType == TJ_FILE_JFIF || IsJpeg(compression)) return JpegReadStep(proc);

    const uint32_t length = d.value(kImageLength);
    if (proc->save.linesDone >= length) { // a position restored at the image's end
        EndImage(proc);
        return Status::kOk;
    }
    proc->state = StreamState::kReading;
    Status status = Status::kOk;
    // Every line of the image is converted and checked the same way.
    const StripLine shape = StripLineOf(proc);
    // Lines converted in the row buffer itself: 16- and 2-bit samples are
    // narrowed or widened there, inks and extra samples too.
    const uint16_t bps = d.shortValue(kBitsPerSample);
    const bool inPlace = bps == 16 || bps == 2 || shape.conversion == LineConversion::kCmykToRgb ||
                         shape.conversion == LineConversion::kSplitSamples;
    const bool ycc = ConvertsYCbCr(d);
    // Rows that go out as decoded may be decoded straight into memory the
    // host lends for the line, which it then need not copy.
    const bool lends = shape.conversion == LineConversion::kAsDecoded && !inPlace && !ycc &&
                       DecodesIntoLentLine(d, decode);
    while (proc->save.linesDone < length) {
        const uint8_t* line = decode.row.data;
        uint8_t* lent = lends ? LendLine(proc, d.rowBytes) : nullptr;
        if (lent) {
            status = ReadStripLineInto(proc, &d, &decode, proc->save.linesDone, lent);
            line = lent;
        } else if (ycc) {
            status = ReadYCbCrLine(proc, d, decode, proc->save.linesDone, &line);
        } else {
            status = ReadStripLine(proc, &d, &decode, proc->save.linesDone, d.rowBytes,
                                   decode.row.data, inPlace ? nullptr : &line);
        }
        if (status == Status::kDamaged) {
            // Missing data are zeros, but only as many as the file could have
            // produced: past that the image ends, keeping the lines before.
            const uint64_t missing =
                (static_cast<uint64_t>(proc->save.damagedLines) + 1) * d.rowBytes;
            if (missing > decode.damageBudget) {
                EndImage(proc);
                return Status::kDamaged;
            }
            ++proc->save.damagedLines;
        } else if (!Ok(status)) {
            return FailStream(proc, AbortCode::kUnreadable, status, false);
        }
        ++proc->save.linesDone;
        if (!Deliver(proc, shape, line))
            return FailStream(proc, AbortCode::kUnreadable, Status::kUnreadable, false);
        if (proc->save.linesDone == length) {
            so::NotifyBoundary(proc, SO_BOUNDARY_LINE);
            EndImage(proc);
            break;
        }
        if (so::NotifyBoundary(proc, SO_BOUNDARY_LINE) != 0) break;
    }
    if (static_cast<int32_t>(length) <= 0) return Status::kUnreadable;
    return status;
}

} // namespace

extern "C" int16_t VwStreamRead(VwHandle handle, void* block) {
    FilterProc* proc = AsProc(block);
    proc->hFile = static_cast<ByteReader*>(handle);
    return ToInt(ReadLines(proc));
}
