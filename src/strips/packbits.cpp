// PackBits (Compression 32773) strip decoding.
#include <cstddef>
#include <cstring>

#include "strips/codecs.h"

namespace tj {

int16_t PackBitsDecode(const uint8_t* coded, uint8_t* destination, uint32_t rowBytes, uint32_t rows,
                       uint32_t codedBytes, uint32_t* producedBytes) {
    if (producedBytes) *producedBytes = 0;
    if (rows == 0 || coded == nullptr || destination == nullptr) return 0;
    uint8_t* written = destination; // end of the bytes the data wrote
    uint32_t consumed = 0;          // coded bytes taken by complete rows
    uint8_t* rowStart = destination;
    for (uint32_t row = 0; row < rows; ++row, rowStart += rowBytes) {
        const uint8_t* in = coded + consumed;
        const uint32_t left = codedBytes - consumed;
        uint8_t* out = rowStart;
        uint64_t produced = 0; // may pass rowBytes by the part of a run that is cut
        uint32_t used = 0;
        while (produced < rowBytes && used < left) {
            const int n = static_cast<int8_t>(in[used++]);
            if (n == -128) continue;
            const uint32_t room = static_cast<uint32_t>(rowBytes - produced);
            if (n < 0) {
                uint32_t count = static_cast<uint32_t>(1 - n);
                produced += count;
                if (count > room) count = room;
                // A run whose byte is missing writes nothing but still moves on.
                if (used < left) {
                    std::memset(out, in[used++], count);
                    written = out + count;
                }
                out += count;
            } else {
                uint32_t count = static_cast<uint32_t>(n) + 1;
                produced += count;
                if (count > room) count = room;
                if (count > left - used) count = left - used;
                // Full 128-byte literals (the common case for busy images) as
                // a fixed-size copy, which compiles to a few vector moves.
                if (count == 128)
                    std::memcpy(out, in + used, 128);
                else
                    std::memcpy(out, in + used, count);
                used += count;
                out += count;
                written = out;
            }
        }
        if (used >= left) break; // coded data used up: this row is not counted
        consumed += used;
    }
    if (producedBytes) *producedBytes = static_cast<uint32_t>(written - destination);
    return 0;
}

} // namespace tj
