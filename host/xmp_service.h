// The host's XMP property service, behind XMPSPutDocPropsImp.
#pragma once

#include <cstdint>
#include <vector>

namespace tjhost {

// Parses `packet` and sends its simple properties through `routines` (the
// module's routine table, one slot per routine id; empty slots are skipped),
// each as a property with 16-bit text, numbered from 0x10000001.
void DeliverXmpProperties(const std::vector<uint8_t>& packet, void* routines, uint64_t user1,
                          uint64_t user2);

} // namespace tjhost
