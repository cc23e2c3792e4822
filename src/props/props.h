// Document properties: what the section starts call.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

// The properties of the directory at `dirOffset` (relative to `base`, the
// file position of its TIFF header) in `byteOrder`: every entry through the
// full reader when the host asked for it, else the basic set. The host file
// object's position is the same afterwards.
void EmitDirectoryProperties(FilterProc* proc, uint32_t base, uint32_t dirOffset,
                             uint16_t byteOrder);

// One "Comment" property per COM segment of the current JPEG stream.
void EmitComments(FilterProc* proc);

// Hands the XMP packet of `length` bytes at file position `position` to the
// host, as the open flags ask: described as data, or read by the host's XMP
// service through a byte-range stream. An empty packet is not handed over,
// nor one the document handed over already (each byte range once, and all
// packets together at most the file's bytes).
void HandOverXmp(FilterProc* proc, uint32_t position, uint32_t length);

// Describes the ICC profile of the image just described to the host, when
// the open flags ask for it: the TIFF page's tag 34675, or a JPEG file's
// APP2 chunks in sequence order. A profile that is there but broken is
// described with no bytes; an image without one sends nothing.
void HandOverIccProfile(FilterProc* proc);

} // namespace tj
