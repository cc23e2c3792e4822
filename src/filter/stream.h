// Shared pieces of the stream entry points.
#pragma once

#include <cstdint>

#include "filter/filter_proc.h"

namespace tj {

// The value of a global option, 0 when the host does not answer.
uint32_t GlobalOption(uint32_t id);
// The value of a per-document option, 0 when there is no handle or no answer.
uint32_t DocumentOption(FilterProc* proc, uint32_t id);

// Records that the directory at `offset` was read and drops a next-directory
// offset that leads back into the chain already seen, so that a looping chain
// ends instead of repeating its images forever.
void GuardDirectoryChain(FilterProc* proc, uint32_t offset);

// Loads the directory named by sectionDirOffset (after releasing the one held).
int16_t LoadSectionDirectory(FilterProc* proc);

// Finds the directory's alpha sample, sizes the alpha buffer and sets the alpha
// kind from the pixel format; false when memory for the buffer is short.
bool SetUpAlpha(FilterProc* proc);

} // namespace tj
