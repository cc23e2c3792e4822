// Shared pieces of the stream entry points.
#pragma once

#include <cstdint>

#include "base/line_source.h"

namespace tj {

// The value of a global option, 0 when the host does not answer.
uint32_t GlobalOption(uint32_t id);
// The value of a per-document option, 0 when there is no handle or no answer.
uint32_t DocumentOption(FilterProc* proc, uint32_t id);

// Records that the directory at `offset` was read and drops a next-directory
// offset that leads back into the chain already seen, so that a looping chain
// ends instead of repeating its images forever. False (and no next offset)
// when memory for the record is short.
bool GuardDirectoryChain(FilterProc* proc, uint32_t offset);

// Frees the loaded image (its tag arrays, buffers and host streams): no image
// is loaded afterwards.
void ReleaseImage(FilterProc* proc);

// Reads the directory named by sectionDirOffset into `directory`, after
// releasing the image held. The image counts as loaded only once its decoding
// is set up as well (MarkImageLoaded).
Status ReadSectionDirectory(FilterProc* proc);

// Sets up the decode buffers and the alpha split of the directory just read:
// kOk, kUnreadable or kNoMemory.
Status PrepareStripImage(FilterProc* proc);
// The host error for a directory that cannot be read: one refused for its
// photometric or its tile layout has its own, and so has one memory was
// short for.
AbortCode AbortCodeFor(Status status);
// Whether a section start passes over a directory that failed with `status`
// for the next one: not one the host failed to deliver (kHostFailed), nor
// one memory was short for. Those pages are there, and fail.
bool PassesOver(Status status);
// The host error for a failed PrepareStripImage.
inline AbortCode StripAbortCode(Status status) {
    return status == Status::kNoMemory ? AbortCode::kNoMemory : AbortCode::kUnreadable;
}

// The directory at sectionDirOffset is read and ready for reading.
void MarkImageLoaded(FilterProc* proc);
bool ImageLoaded(const FilterProc* proc);

// Marks the stream failed, frees the image when `release` is set, and reports
// `code` to the host. Returns `status`.
Status FailStream(FilterProc* proc, AbortCode code, Status status, bool release);
// FailStream for an image that cannot be read (in its section start or while
// its lines are read): only that image is given up, and the next section
// start goes on with the directory after it, or ends the document when none
// follows (a JFIF file's image is its only one).
Status FailImage(FilterProc* proc, AbortCode code, Status status, bool release);
// The section start after a failed image: false when the document ends
// there (NotifyBoundary(2) sent), true with sectionDirOffset naming the
// directory after the failed one.
bool PassFailedImage(FilterProc* proc);

// The image is finished: the next section or the end of the document is
// announced, and the state says which.
void EndImage(FilterProc* proc);

// Takes the save block the host gave back (VwSetData) as the stream's
// position: its fields are checked against the file and the loaded image,
// the image is loaded and the decoder put where it says. A block that does
// not fit is refused: the stream's own block comes back, the stream fails
// and the host hears of it. Returns the seek's status.
Status AdoptRestoredBlock(FilterProc* proc);

// Frees everything the stream holds (the close of a stream).
void ReleaseStream(FilterProc* proc);

// Fills `info` with the loaded image's description, as DescribeImage sends
// it, and makes its line the one every delivery is checked against. False
// when the lines its decoder delivers could not be the ones the description
// announces: such an image is refused before it is described.
bool DescribeLoadedImage(FilterProc* proc, ImageInfo* info);

// Finds the directory's alpha sample, sizes the alpha buffer and sets the alpha
// kind from the pixel format; false when memory for the buffer is short.
bool SetUpAlpha(FilterProc* proc);

} // namespace tj
