// The directory walk of the full property reader and its four readers.
#include "props/walk.h"

#include <cstdio>
#include <cstring>

#include "base/byte_reader.h"
#include "base/output.h"
#include "props/props.h"
#include "props/tag_reader.h"

namespace tj {

namespace {

constexpr uint16_t kTagXmp = 700;
constexpr uint16_t kTagExif = 34665;
constexpr uint16_t kTagGps = 34853;
constexpr uint16_t kTagInterop = 40965;
constexpr uint16_t kTagUserComment = 37510;

struct TagName {
    uint16_t tag;
    const char* name;
};

constexpr TagName kTiffNames[] = {
    {256, "ImageWidth"},  {257, "ImageLength"}, {270, "ImageDescription"}, {271, "Make"},
    {272, "Model"},       {305, "Software"},    {306, "DateTime"},         {315, "Artist"},
    {33432, "Copyright"}, {40091, "Title"},     {40092, "Comment"},        {40093, "Author"},
    {40094, "Keywords"},  {40095, "Subject"},
};
constexpr TagName kExifNames[] = {
    {36867, "DateTimeOriginal"},
    {37510, "UserComment"},
    {40962, "PixelXDimension"},
    {40963, "PixelYDimension"},
};

// The first match in the table gives the name; any other tag gets the prefix and its decimal
// number, so 282 under TIFF_ becomes TIFF_282.
template <size_t N>
void NameTag(char (&name)[32], const TagName (&table)[N], const char* prefix, uint16_t tag) {
    for (const TagName& t : table) {
        if (t.tag == tag) {
            std::snprintf(name, sizeof name, "%s", t.name);
            return;
        }
    }
    std::snprintf(name, sizeof name, "%s%d", prefix, tag);
}

bool IsXpTag(uint16_t tag) {
    return tag >= 40091 && tag <= 40095;
}

// Whether a value stored at an offset lies inside the file. Values inside
// the entry always do.
bool ValueInFile(const PropertyWalk& w, const TagEntry& e) {
    // Type codes TIFF does not define are read as text, a byte per element.
    const int size = PropertyTypeSize(e.type);
    // In 64 bits, so a large count cannot wrap. Ten shorts at offset 1000 with base 0 take 20
    // bytes and pass when the file has at least 1020; a value that ends exactly at the end of the
    // file is accepted.
    const uint64_t length = static_cast<uint64_t>(e.count) * (size == 0 ? 1 : size);
    if (length < 5) return true;
    return static_cast<uint64_t>(w.base) + e.valueOrOffset + length <= w.fileSize;
}

// One property whose value is sent by EmitTagValue.
void EmitEntryProperty(PropertyWalk& w, const TagEntry& e, const char* name) {
    uint32_t id = 0;
    if (!BeginProperty(w.proc, &w.nextId, &id, SO_CHARSET_SINGLE_BYTE, name)) return;
    EmitTagValue(w, e);
    EndProperty(w.proc, &id);
}

// An XP tag: 16-bit little-endian text, whatever the file's byte order.
void EmitXpProperty(PropertyWalk& w, const TagEntry& e, const char* name) {
    uint32_t id = 0;
    if (!BeginProperty(w.proc, &w.nextId, &id, SO_CHARSET_UNICODE, name)) return;
    UnitPairer pairs{false};
    if (e.count < 5) {
        uint8_t bytes[4];
        std::memcpy(bytes, &e.valueOrOffset, 4);
        for (uint32_t j = 0; j < e.count && pairs.Feed(w.proc, &w.budget, bytes[j]); ++j) {}
    } else {
        ByteReader* reader = w.reader;
        const uint64_t saved = ReaderTell(reader);
        if (ReaderSeek(reader, static_cast<uint64_t>(w.base) + e.valueOrOffset) == 0) {
            for (uint32_t j = 0; j < e.count; ++j) {
                const uint16_t byte = NextByte(reader);
                if (byte == kNoByte || !pairs.Feed(w.proc, &w.budget, static_cast<uint8_t>(byte)))
                    break;
            }
        }
        // Needed after an early end of the text too, since WalkDirectory reads the next entry from
        // wherever the reader stands.
        ReaderSeek(reader, saved);
    }
    EndProperty(w.proc, &id);
}

// The directory walk: `entry` is called for each entry read; `after` once
// the entries are done, unless the walk failed before the first entry.
template <class Entry, class After>
void WalkDirectory(PropertyWalk& w, uint32_t dirOffset, Entry entry, After after) {
    ByteReader* reader = w.reader;
    const uint64_t saved = ReaderTell(reader);
    // The checks below measure against the file size, so a size of 0 or above 0x7FFFFFFF ends the
    // walk before any callback.
    bool failed = w.fileSize == 0 || w.fileSize > 0x7FFFFFFFu;
    const uint64_t at = static_cast<uint64_t>(w.base) + dirOffset;
    uint16_t count = 0;
    if (!failed) failed = ReaderSeek(reader, at) != 0;
    if (!failed) {
        count = GetShort(reader, w.bigEndian);
        // A count whose entries cannot fit rejects the directory whole: 20 entries at position 8
        // give 8 + 240 = 248, too much for a file of 200 bytes.
        failed = at + 12ull * count > w.fileSize;
    }
    if (!failed) {
        for (uint32_t i = 0; i < count; ++i) {
            TagEntry e;
            const uint64_t entryAt = ReaderTell(reader);
            NextTagEntry(reader, &e, w.bigEndian);
            if (e.type == 0xFFFF || e.count == 0xFFFFFFFFu) break;
            // The value field follows 8 bytes of tag, type and count. The callback must leave the
            // reader where it found it, as the next entry is read from there.
            entry(e, entryAt + 8);
            if (ReaderTell(reader) > w.fileSize) break;
        }
        // Runs after an early break too, so directory pointers found before the entry that ended
        // the loop are still followed.
        after();
    }
    ReaderSeek(reader, saved);
}

} // namespace

uint32_t ReadTiffProperties(ByteReader* reader, uint32_t base, uint32_t dirOffset,
                            uint32_t fileSize, uint32_t nextId, bool bigEndian, FilterProc* proc) {
    PropertyWalk w{proc, reader, base, fileSize, bigEndian, nextId, {}};
    if (fileSize == 0) {
        // Measure the file: its end, through the reader's own position.
        HostIO* io = reader->io;
        const uint64_t saved = ReaderTell(reader);
        uint32_t end = 0;
        w.fileSize = 0;
        // All three steps must succeed. Otherwise the size stays 0, WalkDirectory refuses the
        // directory and the caller gets its nextId back unchanged.
        if (HostSeek(io, HOSTIO_SEEK_END, 0) == 0 && HostTell(io, &end) == 0 &&
            ReaderSeek(reader, end) == 0)
            w.fileSize = static_cast<uint32_t>(ReaderTell(reader));
        ReaderSeek(reader, saved);
    }
    w.budget = TextBudget::ForDocument(proc, w.fileSize);
    // The pointers are only noted during the entries and followed afterwards, so the properties of
    // the directories they lead to come after those of this one. 0 means none, and the last of
    // several duplicates counts.
    uint32_t exif = 0, gps = 0;
    WalkDirectory(
        w, dirOffset,
        [&](const TagEntry& e, uint64_t valueAt) {
            char name[32] = {};
            if (e.tag == kTagXmp) {
                const uint64_t packet = e.count < 5 ? valueAt : uint64_t(base) + e.valueOrOffset;
                if (packet + e.count <= w.fileSize)
                    HandOverXmp(proc, static_cast<uint32_t>(packet), e.count);
            } else {
                NameTag(name, kTiffNames, "TIFF_", e.tag);
                if (e.tag == kTagExif) exif = e.valueOrOffset;
                if (e.tag == kTagGps) gps = e.valueOrOffset;
            }
            if (!ValueInFile(w, e)) return;
            // EmitTagValue would send just the first of several numbers, so arrays are left out. A
            // count of 0 gives a property with a name and no value.
            if (e.type == kTypeAscii || e.count < 2)
                EmitEntryProperty(w, e, name);
            else if (IsXpTag(e.tag))
                EmitXpProperty(w, e, name);
        },
        [&] {
            if (exif != 0) ReadExifProperties(w, exif);
            if (gps != 0) ReadGpsProperties(w, gps);
        });
    return w.nextId;
}

void ReadExifProperties(PropertyWalk& w, uint32_t dirOffset) {
    uint32_t interop = 0;
    WalkDirectory(
        w, dirOffset,
        [&](const TagEntry& e, uint64_t) {
            char name[32] = {};
            NameTag(name, kExifNames, "EXIF_", e.tag);
            if (e.tag == kTagInterop) interop = e.valueOrOffset;
            // EXIF stores these as undefined bytes (type 7) with a count above 1, which the rule
            // for arrays would drop. An ExifVersion (36864) of the four bytes 0230 stands in the
            // entry and goes out as those four characters.
            const bool always = e.tag == kTagUserComment || e.tag == 36864 || e.tag == 40960;
            if ((e.type == kTypeAscii || e.count < 2 || always) && ValueInFile(w, e))
                EmitEntryProperty(w, e, name);
        },
        [&] {
            if (interop != 0) ReadInteropProperties(w, interop);
        });
}

namespace {

// No directory is followed from here, so the walks nest at most three deep (TIFF, EXIF,
// interoperability), and a file whose offsets point in a circle still comes to an end.
void ReadPrefixedProperties(PropertyWalk& w, uint32_t dirOffset, const char* prefix) {
    WalkDirectory(
        w, dirOffset,
        [&](const TagEntry& e, uint64_t) {
            // A GPS latitude (tag 2) of three rationals is passed over, while its reference (tag
            // 1), two ASCII bytes in the entry, is sent as EXIF_GPS_1.
            if ((e.type != kTypeAscii && e.count >= 2) || !ValueInFile(w, e)) return;
            char name[32] = {};
            std::snprintf(name, sizeof name, "%s%d", prefix, e.tag);
            EmitEntryProperty(w, e, name);
        },
        [] {});
}

} // namespace

void ReadGpsProperties(PropertyWalk& w, uint32_t dirOffset) {
    ReadPrefixedProperties(w, dirOffset, "EXIF_GPS_");
}

void ReadInteropProperties(PropertyWalk& w, uint32_t dirOffset) {
    ReadPrefixedProperties(w, dirOffset, "EXIF_INTEROP_");
}

} // namespace tj
