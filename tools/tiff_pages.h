// The directory chain of a TIFF file as the command sees it, to name pages by
// their position and to say why the module passed a page over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tjtool {

struct TiffDirectory {
    uint32_t offset = 0; // relative to the TIFF data
    std::string notRead; // why the module does not read it ("" when it should)
};

struct TiffChain {
    bool ok = false;      // a TIFF header was found
    bool bigTiff = false; // a BigTIFF header (64-bit offsets)
    std::vector<TiffDirectory> directories;
    // 1-based position of the directory at `offset`, 0 when it is not in the chain.
    uint32_t Position(uint32_t offset) const;
};

// Walks the directory chain of a TIFF file, or of the TIFF preview of a
// binary EPS file (at the offset in its byte 20), reading only the header and
// the directories; a loop or a directory outside the file ends it.
TiffChain ReadTiffChain(const std::string& path, bool eps);

} // namespace tjtool
