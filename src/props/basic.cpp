// The basic properties of a directory (its text and size tags and its EXIF
// directory's text tags), and the comments of a JPEG stream, read through the
// host's file object.
#include <cstring>

#include "base/byte_reader.h"
#include "base/output.h"
#include "jpeg/decoder.h"
#include "props/frame.h"
#include "props/props.h"

namespace tj {

namespace {

constexpr uint16_t kTagExif = 34665;
constexpr uint16_t kTagUserComment = 37510;
constexpr uint16_t kTagXmp = 700;

// Decides both the character set BeginProperty is given and which emitter sends the value.
enum class Form { kText, kUnicode, kNumber };

struct BasicTag {
    uint16_t tag;
    const char* name;
    Form form;
};

// The first match wins, so a tag number belongs here once. UserComment is listed as kText because
// EmitTextValue may switch its character set by the code its value starts with.
constexpr BasicTag kBasicTags[] = {
    {270, "ImageDescription", Form::kText},
    {271, "Make", Form::kText},
    {272, "Model", Form::kText},
    {305, "Software", Form::kText},
    {306, "DateTime", Form::kText},
    {315, "Artist", Form::kText},
    {33432, "Copyright", Form::kText},
    {36867, "DateTimeOriginal", Form::kText},
    {37510, "UserComment", Form::kText},
    {40091, "Title", Form::kUnicode},
    {40092, "Comment", Form::kUnicode},
    {40093, "Author", Form::kUnicode},
    {40094, "Keywords", Form::kUnicode},
    {40095, "Subject", Form::kUnicode},
    {256, "ImageWidth", Form::kNumber},
    {257, "ImageLength", Form::kNumber},
    {40962, "PixelXDimension", Form::kNumber},
    {40963, "PixelYDimension", Form::kNumber},
};

const BasicTag* FindBasicTag(uint16_t tag) {
    for (const BasicTag& t : kBasicTags)
        if (t.tag == tag) return &t;
    return nullptr;
}

// Bytes of the stream's file object from a position on, read a chunk at a
// time (the host's failures counted for the stream).
class FileBytes {
public:
    // Only this seek places the file object; refills read on from where it stands, so nothing else
    // may move it while bytes are being taken. A position beyond 32 bits is not sought and leaves
    // ok() false.
    FileBytes(FilterProc* proc, uint64_t position)
        : proc_(proc), ok_(position <= 0xFFFFFFFFu &&
                           HostSeek(proc, HOSTIO_SEEK_SET, static_cast<uint32_t>(position)) == 0) {}
    bool ok() const { return ok_; }
    uint16_t Next() {
        if (at_ == have_) {
            uint32_t got = 0;
            // Once a refill fails or gets nothing, ok_ stays false and no further read is tried;
            // each later call then gives kNoByte.
            if (!ok_ || !HostReadAll(proc_, chunk_, sizeof chunk_, &got) || got == 0) {
                ok_ = false;
                return kNoByte;
            }
            have_ = got;
            at_ = 0;
        }
        return chunk_[at_++];
    }

private:
    FilterProc* proc_;
    bool ok_;
    uint8_t chunk_[256];
    uint32_t at_ = 0, have_ = 0;
};

struct BasicEmission {
    FilterProc* proc;
    uint32_t base;
    bool bigEndian;
    TextBudget budget;
};

// Single-byte text up to its first NUL; 16-bit text in pairs up to a zero unit.
class TextSink {
public:
    TextSink(BasicEmission& e, bool unicode, bool bigEndian)
        : e_(e), unicode_(unicode), pairs_{bigEndian} {}
    // To be called before the first byte is fed: a half unit already held in pairs_ would be
    // completed in the new order.
    void SetUnicode(bool unicode, bool bigEndian) {
        unicode_ = unicode;
        pairs_.bigEndian = bigEndian;
    }
    // False once the text has ended.
    bool Feed(uint8_t byte) {
        if (unicode_) return pairs_.Feed(e_.proc, &e_.budget, byte);
        // The NUL is tested before the budget, so the end of the text costs nothing.
        if (ended_ || byte == 0 || !PutCharBudgeted(e_.proc, &e_.budget, byte)) ended_ = true;
        return !ended_;
    }

private:
    BasicEmission& e_;
    bool unicode_;
    bool ended_ = false;
    UnitPairer pairs_;
};

void EmitTextValue(BasicEmission& e, const TagEntry& entry, bool unicode) {
    // XP tags are little-endian whatever the file's order.
    TextSink sink(e, unicode, false);
    if (entry.count < 5) {
        uint8_t bytes[4];
        std::memcpy(bytes, &entry.valueOrOffset, 4);
        for (uint32_t j = 0; j < entry.count && sink.Feed(bytes[j]); ++j) {}
        return;
    }
    FileBytes bytes(e.proc, static_cast<uint64_t>(e.base) + entry.valueOrOffset);
    uint32_t count = entry.count;
    // The first eight bytes name the character set and are not sent as text: a count of 20 with
    // the UNICODE code leaves 12 bytes, six units, in the file's own byte order. A code other than
    // the two below keeps the single-byte set BeginProperty was given.
    if (bytes.ok() && entry.tag == kTagUserComment && count > 8) {
        uint8_t code[8] = {};
        // If the file ends within the code, ok() turns false and the loop below sends nothing.
        for (uint8_t& c : code) c = static_cast<uint8_t>(bytes.Next());
        count -= 8;
        if (std::memcmp(code, "UNICODE\0", 8) == 0) {
            so::SetCharSet(e.proc, SO_CHARSET_UNICODE);
            sink.SetUnicode(true, e.bigEndian);
        } else if (std::memcmp(code, "JIS\0\0\0\0\0", 8) == 0) {
            so::SetCharSet(e.proc, SO_CHARSET_JIS);
        }
    }
    // The count comes from the file and may be far too large; a missing byte, a zero or a spent
    // budget ends the loop sooner.
    for (uint32_t j = 0; bytes.ok() && j < count; ++j) {
        const uint16_t byte = bytes.Next();
        if (byte == kNoByte || !sink.Feed(static_cast<uint8_t>(byte))) break;
    }
}

void EmitNumberValue(BasicEmission& e, const TagEntry& entry) {
    FilterProc* proc = e.proc;
    // The format takes the identifier after the property's: with nextPropertyId at 7 before the
    // property, the property is 7, its format 8 and the next property 9.
    const uint32_t format = proc->save.nextPropertyId++;
    DefineWholeFormat(proc, format, false);
    // Only the low half counts for a SHORT: 0x00050280 gives 0x0280, which is 640. Types other
    // than SHORT and LONG are sent as 0.
    const uint32_t number = entry.type == kTypeShort  ? entry.valueOrOffset & 0xFFFF
                            : entry.type == kTypeLong ? entry.valueOrOffset
                                                      : 0;
    so::SelectFormat(proc, format);
    so::PutNumber(proc, 1, &number);
}

// Emits one entry; returns the EXIF directory it points to, or 0. An XMP
// packet (tag 700) of the image's own directory goes to the host as the open
// flags ask; `valueAt` is the file position of the entry's value field.
uint32_t EmitBasicEntry(BasicEmission& e, const TagEntry& entry, uint32_t dir, bool imageDirectory,
                        uint64_t valueAt) {
    // A pointer to the directory it stands in counts as none; longer loops are caught by the
    // visited list of EmitBasicProperties.
    if (entry.tag == kTagExif)
        return entry.count != 0 && entry.valueOrOffset != dir ? entry.valueOrOffset : 0;
    if (entry.tag == kTagXmp) {
        // A packet of up to four bytes lies in the entry itself, hence valueAt. The sum is 64-bit
        // so that it cannot wrap past the size check.
        const uint64_t packet = entry.count < 5 ? valueAt : uint64_t(e.base) + entry.valueOrOffset;
        if (imageDirectory && packet + entry.count <= e.proc->fileSize)
            HandOverXmp(e.proc, static_cast<uint32_t>(packet), entry.count);
        return 0;
    }
    const BasicTag* t = FindBasicTag(entry.tag);
    // Tested before the frame is opened, so that an empty text or a zero size leaves no property
    // with a name and no value.
    if (t == nullptr || entry.count == 0 || entry.valueOrOffset == 0) return 0;
    FilterProc* proc = e.proc;
    // Numbers skip this test, as their value is taken from the entry and not followed as an
    // offset. With base 0, offset 1000 and count 100, a file of 1099 bytes fails it, since the
    // text would end at 1100.
    if (t->form != Form::kNumber && entry.count >= 5 &&
        static_cast<uint64_t>(entry.valueOrOffset) + e.base + entry.count > proc->fileSize)
        return 0;
    uint32_t id = 0;
    if (!BeginProperty(proc, &proc->save.nextPropertyId, &id,
                       t->form == Form::kUnicode ? SO_CHARSET_UNICODE : SO_CHARSET_SINGLE_BYTE,
                       t->name))
        return 0;
    if (t->form == Form::kNumber)
        EmitNumberValue(e, entry);
    else
        EmitTextValue(e, entry, t->form == Form::kUnicode);
    EndProperty(proc, &id);
    return 0;
}

} // namespace

void EmitBasicProperties(FilterProc* proc, uint32_t base, uint32_t dirOffset, uint16_t byteOrder) {
    HostIO* io = Io(proc);
    if (io == nullptr || base < proc->baseOffset) return;
    BasicEmission e{proc, base, byteOrder == kOrderMM,
                    TextBudget::ForDocument(proc, proc->fileSize)};
    // Each directory of the EXIF chain is read once, however its pointers run.
    uint32_t visited[16];
    uint32_t visitedCount = 0;
    uint32_t dir = dirOffset;
    while (dir != 0 && visitedCount < 16) {
        bool seen = false;
        for (uint32_t i = 0; i < visitedCount; ++i) seen = seen || visited[i] == dir;
        if (seen) break;
        visited[visitedCount++] = dir;
        // ReadAt counts from baseOffset, while FileBytes and fileSize count from the start of the
        // file. With baseOffset 100, base 130 and dir 8, `at` is 38 and the first entry is at 40,
        // so its value field is at file position 148. The test of base above keeps the subtraction
        // from wrapping.
        const uint64_t at = static_cast<uint64_t>(base - proc->baseOffset) + dir;
        uint16_t count = 0;
        if (at + 2 > 0xFFFFFFFFu || !Ok(ReadAt(proc, static_cast<uint32_t>(at), 2, &count))) break;
        if (byteOrder == kOrderMM) SwapShorts(&count, &count, 2);
        // The EXIF directory is followed only after this one's entries, so its properties come
        // later; if several entries point to one, the last counts.
        uint32_t next = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t position = at + 2 + 12ull * i;
            TagEntry entry;
            // Each entry is read by its own position, because sending the value before it may have
            // moved the file object.
            if (position > 0xFFFFFFFFu ||
                !Ok(ReadTagEntry(proc, byteOrder, static_cast<uint32_t>(position), &entry)))
                break;
            const uint64_t valueAt = proc->baseOffset + position + 8;
            if (const uint32_t pointer = EmitBasicEntry(e, entry, dir, dir == dirOffset, valueAt);
                pointer != 0)
                next = pointer;
            // An entry the end of the file cut off is the directory's last.
            if (proc->baseOffset + position + 12 > proc->fileSize) break;
        }
        dir = next;
    }
}

void EmitComments(FilterProc* proc) {
    const JpegDecoder* d = CurrentDecoder(proc);
    HostIO* io = Io(proc);
    if (d == nullptr || io == nullptr || d->commentCount == 0) return;
    TextBudget budget = TextBudget::ForDocument(proc, proc->fileSize);
    // All comments draw on one budget; once it is spent, BeginProperty refuses and the rest are
    // left out.
    for (uint32_t k = 0; k < d->commentCount; ++k) {
        uint32_t id = 0;
        if (!BeginProperty(proc, &proc->save.nextPropertyId, &id, SO_CHARSET_SINGLE_BYTE,
                           "Comment"))
            return;
        FileBytes bytes(proc, d->commentPositions[k]);
        const uint16_t high = bytes.Next(), low = bytes.Next();
        // The two length bytes are big-endian and count themselves, so the text starts at j = 2:
        // 00 07 means five characters. A length that cannot be read, or is below 3, gives a
        // property with an empty value.
        const uint32_t length = high == kNoByte || low == kNoByte ? 0 : (high << 8 | low);
        for (uint32_t j = 2; j < length; ++j) {
            const uint16_t byte = bytes.Next();
            if (byte == kNoByte || !PutCharBudgeted(proc, &budget, byte)) break;
        }
        EndProperty(proc, &id);
    }
}

} // namespace tj
