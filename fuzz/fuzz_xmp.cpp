// Fuzz target: the host's XMP service on a packet. Whatever the packet holds
// (entities, nesting, long text, broken UTF-8), the properties it sends are
// well-formed frames of 16-bit text with paired surrogates, identifiers in
// the service's own space and never used twice, and no more characters than
// its limit; expat's amplification guard stops entity expansion early.
//
// Input: byte 0 the limits, then the packet.
//   bit 0  a small character limit (4096) instead of the default
//   bit 1  a shallow depth (8) instead of the default
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "harness.h"
#include "tiffjfif/routines.h"
#include "xmp_service.h"

namespace {

using tjfuzz::Require;

struct Frames {
    bool inProperty = false, inName = false;
    uint32_t property = 0;
    std::unordered_set<uint32_t> ids;
    uint64_t units = 0;
    bool highSurrogate = false; // the last value unit began a pair
    uint32_t properties = 0;
};

Frames* Of(SoUser u1) {
    return reinterpret_cast<Frames*>(u1);
}

int32_t PutChar(uint16_t unit, SoUser u1, SoUser) {
    Frames* f = Of(u1);
    Require(f->inProperty);
    ++f->units;
    if (f->inName) return 0;
    const bool high = unit >= 0xD800 && unit < 0xDC00, low = unit >= 0xDC00 && unit < 0xE000;
    Require(low == f->highSurrogate);
    f->highSurrogate = high;
    return 0;
}

int32_t BeginElement(uint32_t kind, uint32_t id, uint32_t* idVar, SoUser u1, SoUser) {
    Frames* f = Of(u1);
    if (kind == SO_ELEMENT_PROPERTY) {
        Require(!f->inProperty && id > SO_ELEMENT_XMP_ID && f->ids.insert(id).second);
        Require(idVar != nullptr && *idVar == id);
        f->inProperty = true;
        f->property = id;
        ++f->properties;
    } else if (kind == SO_ELEMENT_PROPERTY_NAME) {
        Require(f->inProperty && !f->inName && id == f->property);
        f->inName = true;
    } else {
        Require(false);
    }
    return 0;
}

int32_t EndElement(uint32_t kind, uint32_t id, SoUser u1, SoUser) {
    Frames* f = Of(u1);
    if (kind == SO_ELEMENT_PROPERTY) {
        Require(f->inProperty && !f->inName && id == f->property && !f->highSurrogate);
        f->inProperty = false;
    } else if (kind == SO_ELEMENT_PROPERTY_NAME) {
        Require(f->inName);
        f->inName = false;
    } else {
        Require(false);
    }
    return 0;
}

int32_t SetCharSet(uint32_t charSet, SoUser, SoUser) {
    Require(charSet == SO_CHARSET_UNICODE);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    tjhost::XmpLimits limits;
    if (data[0] & 1) limits.maxCharacters = 4096;
    if (data[0] & 2) limits.maxDepth = 8;
    std::vector<void*> slots(SO_LAST_ID + 1, nullptr);
    slots[SO_PUT_CHAR] = reinterpret_cast<void*>(&PutChar);
    slots[SO_BEGIN_ELEMENT] = reinterpret_cast<void*>(&BeginElement);
    slots[SO_END_ELEMENT] = reinterpret_cast<void*>(&EndElement);
    slots[SO_SET_CHAR_SET] = reinterpret_cast<void*>(&SetCharSet);
    Frames frames;
    const tjhost::XmpOutcome outcome =
        tjhost::DeliverXmpProperties(std::vector<uint8_t>(data + 1, data + size), slots.data(),
                                     reinterpret_cast<SoUser>(&frames), 0, limits);
    Require(!frames.inProperty);
    Require(frames.units <= limits.maxCharacters);
    Require(outcome.characters == frames.units && outcome.properties == frames.properties);
    Require(!(outcome.complete && outcome.overLimit));
    return 0;
}
