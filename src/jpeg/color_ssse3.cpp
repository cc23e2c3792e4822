// YCbCr to packed RGB rows with SSSE3: SSE2's arithmetic, the bytes put in
// place with pshufb (color_simd.h). Chosen at run time on processors that
// have SSSE3.
#include "jpeg/color_simd.h"

#if defined(__SSE2__)

namespace tj {

using namespace ycc;

__attribute__((target("ssse3"))) void YccToRgbRowSsse3(const uint8_t* y, const uint8_t* cb,
                                                       const uint8_t* cr, uint8_t* out,
                                                       uint32_t width) {
    YccBlocksOf16<&Interleave16Ssse3>(y, cb, cr, out, 0, width);
}

} // namespace tj

#endif // __SSE2__
