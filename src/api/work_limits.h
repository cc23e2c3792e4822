// What one image and one document may cost the host: the pixel limit beyond
// which an image is refused at its section start, and the bytes of lines the
// images of one document may deliver in all.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

// Reads the limits of the stream just opened from the host's options and the
// file's size (the JPEG scan limits too); forgets what earlier documents
// delivered.
void SetUpWorkLimits(FilterProc* proc);

// Whether an image of `width` x `height` pixels is within the pixel limit.
bool WithinPixelLimit(const FilterProc* proc, uint64_t width, uint64_t height);

// Counts what the current image delivers against the document's allowance.
// Each image keeps how far it was delivered, so that lines delivered again
// (after a seek back, or a section start on an image already read) cost
// nothing.
class DeliveryMeter {
public:
    // For the image of the directory at `dirOffset` (0 for a JFIF file's).
    DeliveryMeter(FilterProc* proc, uint32_t dirOffset);
    // Whether line `line` of `bytes` bytes may be delivered; counts it when it
    // is delivered for the first time. False when the document's allowance
    // would be passed (every later image is then refused too) or memory for
    // the record ran short (noMemory()).
    bool Admit(uint32_t line, uint64_t bytes);
    bool noMemory() const { return noMemory_; }

private:
    FilterProc* proc_;
    uint32_t extent_ = 0; // index into proc->deliveredExtents
    bool noMemory_ = false;
};

// Frees the record of what the document's images delivered.
void ReleaseDeliveryRecord(FilterProc* proc);

} // namespace tj
