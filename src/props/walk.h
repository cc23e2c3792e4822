// The full property reader: every entry of a TIFF directory and of the EXIF,
// GPS and interoperability directories it leads to.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"
#include "props/frame.h"
#include "tiff/directory.h"

namespace tj {

// What one full reading carries from directory to directory.
struct PropertyWalk {
    FilterProc* proc;
    ByteReader* reader;
    uint32_t base;     // file position that the directories' offsets are relative to
    uint32_t fileSize; // in use: measured when the stream did not know it
    bool bigEndian;
    uint32_t nextId;
    TextBudget budget;
};

// Sends the value of one entry: the first number with its format, the first
// rational as numerator, slash and denominator, or the bytes as characters.
void EmitTagValue(PropertyWalk& walk, const TagEntry& entry);

// Reads the TIFF directory at `dirOffset` and the directories it points to;
// returns the identifier the next property takes. The reader's position is
// the same afterwards.
uint32_t ReadTiffProperties(ByteReader* reader, uint32_t base, uint32_t dirOffset,
                            uint32_t fileSize, uint32_t nextId, bool bigEndian, FilterProc* proc);
void ReadExifProperties(PropertyWalk& walk, uint32_t dirOffset);
void ReadGpsProperties(PropertyWalk& walk, uint32_t dirOffset);
void ReadInteropProperties(PropertyWalk& walk, uint32_t dirOffset);

} // namespace tj
