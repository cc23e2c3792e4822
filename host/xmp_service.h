// The host's XMP property service, behind XMPSPutDocPropsImp.
#pragma once

#include <cstdint>
#include <vector>

namespace tjhost {

// What one packet may make the service do. A packet is untrusted input: its
// internal entities can expand a few hundred bytes into gigabytes of text.
struct XmpLimits {
    // expat's amplification guard: the most bytes that parsing (entity
    // expansion included) may make of each byte of the packet, checked once
    // a parse has made `amplificationThreshold` bytes. Packets without
    // entities stay near 1.
    float maxAmplification = 4.0f;
    uint64_t amplificationThreshold = uint64_t(64) << 10;
    // The most characters of one packet: UTF-16 units of the names and values
    // sent, and bytes of text held while elements are open.
    uint64_t maxCharacters = uint64_t(1) << 20;
    // Elements nested deeper than this are passed over (no property lies so
    // deep), so that the parse holds a bounded stack.
    uint32_t maxDepth = 256;
};

// The limits DeliverXmpProperties uses when given none (XMPSPutDocPropsImp):
// the defaults above until a host sets others, for every thread.
XmpLimits XmpServiceLimits();
void SetXmpServiceLimits(const XmpLimits& limits);

// What became of one packet.
struct XmpOutcome {
    uint32_t properties = 0; // properties sent
    uint64_t characters = 0; // UTF-16 units sent, names and values
    bool complete = false;   // the packet parsed to its end
    bool overLimit = false;  // stopped by a limit (amplification or characters)
};

// Parses `packet` and sends its simple properties through `routines` (the
// module's routine table, one slot per routine id; empty slots are skipped),
// each as a property with 16-bit text, numbered from 0x10000001. A packet
// that is damaged or passes a limit gives the properties completed before.
XmpOutcome DeliverXmpProperties(const std::vector<uint8_t>& packet, void* routines, uint64_t user1,
                                uint64_t user2, const XmpLimits& limits = XmpServiceLimits());

} // namespace tjhost
