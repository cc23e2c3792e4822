// Decoding set-up of a strip image and its release.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

// Sets up `decode` for reading `dir`'s strips; on failure nothing is held.
Status AllocateDirectoryBuffers(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode);
Status AllocateLzwState(ImageDecode* decode);
void ReleaseLzwState(ImageDecode* decode);
// Releases the host streams and frees every buffer; the state ends zeroed.
void ReleaseImageDecode(ImageDecode* decode);
// Releases a strip's decoding stream and byte-range stream, and clears them.
void ReleaseStripStreams(StripStreams& s);

} // namespace tj
