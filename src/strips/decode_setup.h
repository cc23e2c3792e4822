// Decoding set-up of a strip image and its release.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

// Sets up `decode` for reading `dir`'s strips, and proc->stripCodec for its
// compression; on failure nothing is held. Byte counts that run past the end
// of the file are cut to what it holds first (decode->bytesPastFile).
Status AllocateDirectoryBuffers(FilterProc* proc, ImageDirectory* dir, ImageDecode* decode);
// What every codec that decodes strips sets up (codec_table.h): the coded
// bytes of the largest strip (checked against the file), the scratch of
// chunked reads and the predictor's row, with the strip buffer of `rows`
// stored rows (at most what the largest strip decodes to) or one pair of
// host streams per strip.
Status ReserveStripBuffer(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                          uint32_t rows);
Status ReserveStripStreams(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode);
Status AllocateLzwState(ImageDecode* decode);
void ReleaseLzwState(ImageDecode* decode);
// Releases the host streams and frees every buffer; the state ends zeroed.
void ReleaseImageDecode(ImageDecode* decode);
// Releases a strip's decoding stream and byte-range stream, and clears them.
void ReleaseStripStreams(StripStreams& s);

} // namespace tj
