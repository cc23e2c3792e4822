// Strip image lines: a stored row from the strip reader (or a line of the
// YCbCr row it holds), then the sample conversions that make it the
// announced line.
#include "strips/strip_lines.h"

#include "base/byte_reader.h"
#include "pixels/samples.h"
#include "strips/strip_reader.h"
#include "tiff/compression.h"

namespace tj {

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

} // namespace

StripLine StripLineOf(const FilterProc* proc) {
    const ImageDirectory& d = proc->directory;
    const uint64_t width = d.value(kImageWidth);
    const uint32_t samples = d.shortValue(kSamplesPerPixel);
    const uint32_t bps = DeliveredBitsPerSample(d);
    const bool alpha = d.alphaKind != 0 && proc->alphaBuffer;
    if (bps == 1 && samples == 3) return {LineConversion::kBitsToBytes, {3 * width, false}};
    if (d.shortValue(kPhotometric) == photometric::kSeparated)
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

StripLines::StripLines(FilterProc* proc) : proc_(proc), out_(StripLineOf(proc)) {
    const ImageDirectory& d = proc->directory;
    // 16- and 2-bit samples are narrowed or widened in the row buffer, inks
    // and extra samples too.
    const uint16_t bps = d.shortValue(kBitsPerSample);
    inPlace_ = bps == 16 || bps == 2 || out_.conversion == LineConversion::kCmykToRgb ||
               out_.conversion == LineConversion::kSplitSamples;
    ycc_ = ConvertsYCbCr(d);
    // Rows that go out as decoded may be decoded straight into memory the
    // host lends for the line, which it then need not copy.
    lends_ = out_.conversion == LineConversion::kAsDecoded && !inPlace_ && !ycc_ &&
             DecodesIntoLentLine(proc, d, proc->decode);
}

uint32_t StripLines::Lines() const {
    return proc_->directory.value(kImageLength);
}

Status StripLines::ReadStatus(Status status) const {
    return static_cast<int32_t>(Lines()) <= 0 ? Status::kUnreadable : status;
}

LineStep StripLines::Next(SourceLine* out, Status* failure) {
    const ImageDirectory& d = proc_->directory;
    ImageDecode& decode = proc_->decode;
    const uint32_t at = proc_->save.linesDone;
    const uint8_t* line = decode.row.data;
    uint8_t* lent = lends_ ? LendLine(proc_, d.rowBytes) : nullptr;
    Status status;
    if (lent) {
        status = ReadStripLineInto(proc_, &d, &decode, at, lent);
        line = lent;
    } else if (ycc_) {
        status = ReadYCbCrLine(proc_, d, decode, at, &line);
    } else {
        status = ReadStripLine(proc_, &d, &decode, at, d.rowBytes, decode.row.data,
                               inPlace_ ? nullptr : &line);
    }
    if (status == Status::kDamaged) {
        // Missing data are zeros (the pixel limit and the document's delivery
        // allowance bound how many).
        ++proc_->save.damagedLines;
    } else if (!Ok(status)) {
        *failure = status;
        return LineStep::kFailed;
    }
    out->colour = Convert(line);
    out->alpha = out_.shape.alpha ? proc_->alphaBuffer : nullptr;
    out->alphaKind = d.alphaKind;
    out->bytes = static_cast<uint32_t>(out_.shape.bytes);
    return status == Status::kDamaged ? LineStep::kDamagedLine : LineStep::kLine;
}

// Converts the row just read into the announced line; `line` is the row
// buffer, or the strip reader's own copy of the line for lines that need no
// conversion in place.
const uint8_t* StripLines::Convert(const uint8_t* line) {
    const ImageDirectory& d = proc_->directory;
    ImageDecode& decode = proc_->decode;
    uint8_t* row = decode.row.data;
    const uint16_t samples = d.shortValue(kSamplesPerPixel);
    if (!ycc_) {
        if (d.shortValue(kBitsPerSample) == 16)
            NarrowSamples(row, static_cast<size_t>(samples) * d.value(kImageWidth),
                          d.byteOrder == kOrderMM);
        else if (d.shortValue(kBitsPerSample) == 2)
            WidenTwoBitSamples(row, d.value(kImageWidth),
                               d.shortValue(kPhotometric) == photometric::kPalette);
    }
    switch (out_.conversion) {
    case LineConversion::kBitsToBytes:
        WidenBits(line, d.rowBytes, decode.bitRgb.data);
        return decode.bitRgb.data;
    case LineConversion::kCmykToRgb:
        // An alpha sample announced for the image goes out with its line; it
        // is taken before the conversion overwrites the row.
        if (out_.shape.alpha) TakeAlpha(d, row, proc_->alphaBuffer);
        CmykToRgb(row, d.value(kImageWidth), samples, DeliveredBitsPerSample(d));
        return row;
    case LineConversion::kSplitSamples: SplitExtraSamples(d, row, proc_->alphaBuffer); break;
    case LineConversion::kAsDecoded: break;
    }
    return line;
}

} // namespace tj
