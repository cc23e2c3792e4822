// Document properties of a TIFF directory.
#pragma once

#include <cstdint>

#include "filter/filter_proc.h"

namespace tj {

// Emits the properties of the directory at `dirOffset` (relative to `base`).
void EmitDirectoryProperties(FilterProc* proc, uint32_t base, uint32_t dirOffset);

} // namespace tj
