// The lines of a strip image (strips, tiles, separate planes; not JPEG data)
// as a line source: a row from the strip reader, converted into the line
// the image was announced with.
#pragma once

#include <cstdint>

#include "base/line_source.h"

namespace tj {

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

// What one line of the loaded strip image is once converted; the section
// start announces it and every delivery hands over exactly that.
StripLine StripLineOf(const FilterProc* proc);
inline LineShape StripLineShape(const FilterProc* proc) {
    return StripLineOf(proc).shape;
}

class StripLines {
public:
    explicit StripLines(FilterProc* proc);
    LineStep Start(Status*) { return LineStep::kLine; }
    uint32_t Lines() const;
    LineStep Next(SourceLine* line, Status* failure);
    void Pause() {}
    void Finish() {}
    // An image longer than a read status counts (2^31 lines or more) is
    // reported unreadable at the end of every read.
    Status ReadStatus(Status status) const;

private:
    const uint8_t* Convert(const uint8_t* line);
    FilterProc* proc_;
    StripLine out_;
    bool inPlace_; // converted in the row buffer itself
    bool ycc_;     // YCbCr blocks converted to RGB lines
    bool lends_;   // rows decoded straight into memory the host lends
};
static_assert(LineSource<StripLines>);

} // namespace tj
