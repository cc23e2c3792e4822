// JPEG data is not decoded by this build yet: JPEG-compressed TIFF images and
// JFIF files are reported as unreadable (status 9), and nothing is allocated.
#include "jpeg/jpeg.h"

namespace tj {

int16_t JfifOpen(FilterProc*) { return 9; }
int16_t JfifSection(FilterProc*) { return 9; }
int16_t PrepareJpegSection(FilterProc*) { return 9; }
int16_t JpegReadStep(FilterProc*) { return 9; }
int16_t RestoreJpegPosition(FilterProc*) { return 9; }
void ReleaseJpegStream(FilterProc*) {}

} // namespace tj
