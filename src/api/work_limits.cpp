// The pixel limit and the document's delivery allowance.
#include "api/work_limits.h"

#include <cstdlib>

#include "api/stream.h"
#include "jpeg/jpeg.h"

namespace tj {

namespace {

// TJ_OPT_MAX_IMAGE_PIXELS when the host does not answer: the size at which
// Pillow refuses an image as a decompression bomb (twice the size it warns
// at), a 4:3 image of about 15400 x 11600.
constexpr uint32_t kDefaultMaxImagePixels = 178956970;
// TJ_OPT_MAX_DELIVERY_RATIO when the host does not answer: bytes of lines per
// byte of the file. Deflate makes at most 1032 bytes of a byte, LZW about
// 1300, a JPEG frame of blank 4:2:0 blocks about 190; blank CCITT rows make
// more, and a document of nothing else is covered by the minimum below.
constexpr uint32_t kDefaultDeliveryRatio = 4096;
// TJ_OPT_MIN_DELIVERY_KB when the host does not answer: 16 MiB, a 5.5
// megapixel RGB image from a file of any size.
constexpr uint32_t kDefaultMinDeliveryKb = 16384;

// The document's value of option `id`, else the global one, else `fallback`.
uint32_t LimitOption(FilterProc* proc, uint32_t id, uint32_t fallback) {
    uint32_t value = DocumentOption(proc, id);
    if (value == 0) value = GlobalOption(id);
    return value != 0 ? value : fallback;
}

// The allowance in bytes: ratio x file bytes + minimum KiB, with 0xFFFFFFFF
// in either for no bound. A file whose size is not known has it measured at
// open, so fileSize is what the file holds.
uint64_t DeliveryAllowance(uint32_t ratio, uint32_t minimumKb, uint64_t fileBytes) {
    if (ratio == kNoBound || minimumKb == kNoBound) return UINT64_MAX;
    // Both factors are below 2^32, so the product fits; the sum may not.
    const uint64_t perFile = static_cast<uint64_t>(ratio) * fileBytes;
    const uint64_t minimum = static_cast<uint64_t>(minimumKb) << 10;
    return perFile > UINT64_MAX - minimum ? UINT64_MAX : perFile + minimum;
}

bool GrowExtents(FilterProc* proc) {
    const uint32_t capacity =
        proc->deliveredExtentCapacity ? proc->deliveredExtentCapacity * 2 : 16;
    if (capacity <= proc->deliveredExtentCapacity) return false;
    auto* grown = static_cast<DeliveredExtent*>(std::realloc(
        proc->deliveredExtents, sizeof(DeliveredExtent) * static_cast<size_t>(capacity)));
    if (!grown) return false;
    proc->deliveredExtents = grown;
    proc->deliveredExtentCapacity = capacity;
    return true;
}

} // namespace

void SetUpWorkLimits(FilterProc* proc) {
    const uint32_t pixels = LimitOption(proc, TJ_OPT_MAX_IMAGE_PIXELS, kDefaultMaxImagePixels);
    proc->maxImagePixels = pixels == kNoBound ? UINT64_MAX : pixels;
    proc->deliveryLeft = DeliveryAllowance(
        LimitOption(proc, TJ_OPT_MAX_DELIVERY_RATIO, kDefaultDeliveryRatio),
        LimitOption(proc, TJ_OPT_MIN_DELIVERY_KB, kDefaultMinDeliveryKb), proc->fileSize);
    proc->deliverySpent = false;
    proc->deliveredExtentCount = 0;
    proc->maxJpegScans = LimitOption(proc, TJ_OPT_MAX_JPEG_SCANS, kDefaultMaxJpegScans);
    proc->maxJpegScanRatio =
        LimitOption(proc, TJ_OPT_MAX_JPEG_SCAN_RATIO, kDefaultMaxJpegScanRatio);
}

bool WithinPixelLimit(const FilterProc* proc, uint64_t width, uint64_t height) {
    // Both are at most 2^32 - 1, so the product fits.
    return width * height <= proc->maxImagePixels;
}

DeliveryMeter::DeliveryMeter(FilterProc* proc, uint32_t dirOffset) : proc_(proc) {
    // Pages are mostly read in order: the last record is the likeliest.
    for (uint32_t i = proc->deliveredExtentCount; i-- > 0;) {
        if (proc->deliveredExtents[i].dirOffset == dirOffset) {
            extent_ = i;
            return;
        }
    }
    if (proc->deliveredExtentCount == proc->deliveredExtentCapacity && !GrowExtents(proc)) {
        noMemory_ = true;
        return;
    }
    extent_ = proc->deliveredExtentCount++;
    proc->deliveredExtents[extent_] = {dirOffset, 0};
}

bool DeliveryMeter::Admit(uint32_t line, uint64_t bytes) {
    if (noMemory_) return false;
    DeliveredExtent& extent = proc_->deliveredExtents[extent_];
    if (line < extent.lines) return true; // delivered before
    if (bytes > proc_->deliveryLeft) {
        proc_->deliverySpent = true;
        return false;
    }
    proc_->deliveryLeft -= bytes;
    extent.lines = line + 1;
    return true;
}

void ReleaseDeliveryRecord(FilterProc* proc) {
    std::free(proc->deliveredExtents);
    proc->deliveredExtents = nullptr;
    proc->deliveredExtentCount = proc->deliveredExtentCapacity = 0;
}

} // namespace tj
