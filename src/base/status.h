// Results of the module's operations, and the error codes it reports to the
// host. The two are apart on purpose: a status goes back to the caller (and
// out of the entry points as a signed 16-bit number), an abort code goes to
// the host's AbortWithError routine; the types keep one from standing in for
// the other.
#pragma once

#include <cstdint>

#include "tiffjfif/routines.h"
#include "tiffjfif/tiffjfif.h"

namespace tj {

enum class Status : int16_t {
    kOk = 0,
    kIoFailed = -1,               // a read or seek of the host's file object failed
    kBadEntry = -2,               // a directory entry of an unusable field type: passed over
    kDamaged = TJ_STATUS_DAMAGED, // data the file does not hold were filled in
    kHostFailed = -4,             // the host failed a read or seek: no end of the data
    kUnsupported = 1,             // a compression, predictor or tag type that is not read
    kNoTagMemory = 2,             // out of memory for tag values
    // Directory validation.
    kNoImageWidth = 4,
    kNoImageLength = 5,
    kNoStripOffsets = 6,
    kBadPhotometric = 9, // a PhotometricInterpretation that is not read
    kBadSubsampling = 9, // YCbCr subsampling factors other than 1, 2 and 4
    kBadPredictor = 10,
    kBadPlanes = 11,     // separate planes that are not read
    kBadSampleSize = 12, // BitsPerSample that is not read with the image's other tags
    kZeroWidth = 16,     // also: a row too long to address
    kZeroLength = 17,
    kPredictorSampleSize = 18,
    kBadExtraSamples = 21,
    kNoStripByteCounts = 24,
    kByteCountsPastFile = 36,
    kBadTileLayout = 37,
    kNoSamples = 38,     // SamplesPerPixel 0
    kCcittDepth = 39,    // CCITT data with BitsPerSample other than 1
    kCcittGeometry = 40, // a CCITT image wider or longer than the host's 16-bit geometry
    kRowBeyondData = 41, // one row needs more bytes than the whole file can produce
    // Streams and decoding.
    kUnreadable = TJ_STATUS_UNREADABLE, // the file or image cannot be read
    kNoMemory = TJ_STATUS_NO_MEMORY,
    kRefused = TJ_STATUS_REFUSED, // a JPEG frame that is not decoded, or a JFIF file refused
    kOutOfOrder = TJ_STATUS_OUT_OF_ORDER,
    // A whole-image JPEG frame whose coefficients pass the host's limit or
    // what its file can code.
    kOverLimit = TJ_STATUS_OVER_LIMIT,
    kOverPixelLimit = TJ_STATUS_OVER_PIXEL_LIMIT,       // an image beyond the host's pixel limit
    kOverDeliveryLimit = TJ_STATUS_OVER_DELIVERY_LIMIT, // the document's delivery allowance met
    kNoBufferMemory = 1001, // out of memory for a directory's decode buffers
    kLzwNoState = 1002,     // LZW decoding without its table or coded buffer
    kLzwBadCode = 2001,     // an LZW code above the next free entry
    kLzwNoCodes = 2002,     // an LZW strip without codes
    // A section start that fails with a host error of its own returns its code.
    kLzwRefused = SO_ERR_LZW_REFUSED,
    kPhotometricRefused = SO_ERR_PHOTOMETRIC,
};

constexpr int16_t ToInt(Status s) {
    return static_cast<int16_t>(s);
}
constexpr bool Ok(Status s) {
    return s == Status::kOk;
}

// Codes of the host's AbortWithError routine.
enum class AbortCode : int32_t {
    kUnreadable = SO_ERR_UNREADABLE,
    kNoMemory = SO_ERR_NO_MEMORY,
    kTileLayout = SO_ERR_TILE_LAYOUT,
    kNoMemoryJpeg = SO_ERR_NO_MEMORY_JPEG,
    kLzwRefused = SO_ERR_LZW_REFUSED,
    kPhotometric = SO_ERR_PHOTOMETRIC,
};

constexpr int32_t ToInt(AbortCode c) {
    return static_cast<int32_t>(c);
}
// The status a failed section start returns along with its host error: the
// same number.
constexpr Status StatusOf(AbortCode c) {
    return static_cast<Status>(static_cast<int16_t>(c));
}

} // namespace tj
