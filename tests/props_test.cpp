// Document properties as the host receives them: the frame and identifiers,
// the basic set, the full reader's values and directory order, XMP handed
// over both ways, JPEG comments and EXIF segments, and the bounds that keep
// hostile directories from running on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_peer.h"
#include "stream_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tjhost::Property;
using tjtest::StreamFixture;
using tjtest::TiffBuilder;

// ---- files ----------------------------------------------------------------------------

void Put16(Bytes& v, bool big, uint16_t x) {
    // Converting to uint8_t keeps only the low byte, so no masking is needed. For x = 0x1234 the
    // big-endian form appends 12 34 and the little-endian form 34 12.
    v.push_back(uint8_t(big ? x >> 8 : x));
    v.push_back(uint8_t(big ? x : x >> 8));
}

// Picks the order of the two halves and leaves the order inside each half to Put16. With
// 0x11223344 and big false it passes 0x3344 and then 0x1122, which gives 44 33 22 11.
void Put32(Bytes& v, bool big, uint32_t x) {
    Put16(v, big, uint16_t(big ? x >> 16 : x));
    Put16(v, big, uint16_t(big ? x : x >> 16));
}

// Copies the characters and adds no terminator. Text with zeros inside needs a std::string built
// with an explicit length, since a plain literal would end at its first NUL.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Takes the first part by value, so the caller's vector stays as it was and calls can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One entry of a hand-made directory: `value` holds the bytes in file order
// (inline when they fit); with `fixed` the value field is `field` as given.
struct Entry {
    // The count is written as given and is not checked against the size of `value`. A case can
    // therefore claim 40 characters and supply none.
    uint16_t tag, type;
    uint32_t count;
    Bytes value;
    // Left out of a brace list, the last two members keep these defaults, so the usual four-part
    // entry takes its field from `value`.
    bool fixed = false;
    uint32_t field = 0;
};

// The terminating NUL is part of the count, as TIFF defines it for ASCII. "R98" gives count 4 and
// fits in the entry, while "self" gives 5 and goes out of line.
Entry Ascii(uint16_t tag, const std::string& s) {
    Bytes v = Text(s);
    v.push_back(0);
    return {tag, 2, uint32_t(v.size()), v};
}

// One LONG written through `field` instead of `value`. The byte order is not known here, and
// Directory applies it when it writes the number.
Entry Pointer(uint16_t tag, uint32_t offset) {
    return {tag, 4, 1, {}, true, offset};
}

// A directory at file offset `at`; values that do not fit the entries follow it.
Bytes Directory(bool big, uint32_t at, const std::vector<Entry>& entries) {
    // Entries and out-of-line values grow side by side and are joined at the end, so an entry can
    // name its value's offset before that value is in place.
    Bytes dir, values;
    // Two bytes of entry count, twelve per entry and four for the link to the next directory. One
    // entry at offset 8 puts the first value at 8 + 2 + 12 + 4 = 26.
    const uint32_t valuesAt = at + 2 + 12 * uint32_t(entries.size()) + 4;
    Put16(dir, big, uint16_t(entries.size()));
    for (const Entry& e : entries) {
        Put16(dir, big, e.tag);
        Put16(dir, big, e.type);
        Put32(dir, big, e.count);
        if (e.fixed) {
            // The number goes out untouched and nothing is added to the values, so it may point
            // anywhere, even outside the file.
            Put32(dir, big, e.field);
        } else if (e.value.size() <= 4) {
            // A short value sits at the start of the four-byte field in either byte order, so the
            // padding goes behind it. A big-endian SHORT 5, given as {0, 5}, becomes 0 5 0 0.
            Bytes v = e.value;
            v.resize(4, 0);
            dir.insert(dir.end(), v.begin(), v.end());
        } else {
            // TIFF wants values at even offsets. The directory's own length is even, so for an
            // even `at` it is enough to keep the size of the value block even before each
            // addition.
            if (values.size() % 2) values.push_back(0);
            Put32(dir, big, valuesAt + uint32_t(values.size()));
            values.insert(values.end(), e.value.begin(), e.value.end());
        }
    }
    // A zero link ends the chain: no directory follows this one.
    Put32(dir, big, 0);
    // An even total length lets another directory start at an even offset directly behind this
    // one.
    if (values.size() % 2) values.push_back(0);
    return Cat(dir, values);
}

// A one-pixel grey TIFF whose first directory also holds `extra` (built by
// TiffBuilder) and whose sub-directories `subs` lie from offset 8 on; each
// sub-directory is given the offset it lands at.
struct TiffFile {
    bool big = false;
    // Each function receives the offsets of all the sub-directories, so one can point at another
    // or at itself. It runs twice, and the size of what it returns must not change with the
    // offsets, or the later directories would land elsewhere than computed.
    std::vector<std::function<std::vector<Entry>(const std::vector<uint32_t>&)>> subs;
    // May stay empty. When set, it receives the same offset table, which is how the first
    // directory gets its pointers to the sub-directories.
    std::function<void(TiffBuilder&, const std::vector<uint32_t>&)> extra;

    Bytes Build() const {
        // Offsets first from the sizes, which do not depend on them.
        std::vector<uint32_t> at;
        std::vector<uint32_t> placeholder(subs.size(), 8);
        // A TIFF header is eight bytes long, so this is the first free offset.
        uint32_t next = 8;
        for (const auto& s : subs) {
            at.push_back(next);
            // For example, a directory whose one entry is the text "self" takes 18 bytes, then 5
            // for the value and 1 of padding. That is 24 in all, so the next one starts at 32.
            next += uint32_t(Directory(big, next, s(placeholder)).size());
        }
        Bytes prefix;
        for (size_t i = 0; i < subs.size(); ++i)
            prefix = Cat(prefix, Directory(big, at[i], subs[i](at)));
        // The offsets worked out above hold only when the prefix begins right behind the header,
        // and its parts must be joined in the order in which they were measured.
        TiffBuilder b(big);
        b.Prefix(prefix).Image(1, 1, 8, 1, 1).Strips({{0x80}});
        if (extra) extra(b, at);
        return b.Build();
    }
};

// ---- running -----------------------------------------------------------------------------

struct FullReader {
    // The option is global, so it is tied to an object's lifetime. The destructor clears it on
    // every way out of the scope, and a later run does not inherit the full reader.
    FullReader() { tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1); }
    ~FullReader() { tjhost::ClearGlobalOption(TJ_OPT_FULL_PROPERTIES); }
};

// Holds its own copies, so a test can go on looking at the properties and the trace after the
// fixture that recorded them is gone.
struct Result {
    std::vector<Property> props;
    std::vector<std::string> trace;
    tjhost::RunResult run;
};

// Runs a whole document through a fresh fixture and returns what its recorder saw. The reader is
// chosen by the global option and the rest by the run's own settings, so two calls in one test
// share no recorder.
Result RunFile(const Bytes& file, bool full, uint32_t flags = 0, uint16_t type = TJ_FILE_TIFF) {
    // Declared ahead of the fixture and so destroyed after it: the option stays set for the whole
    // run and while the fixture is torn down.
    std::unique_ptr<FullReader> option;
    if (full) option = std::make_unique<FullReader>();
    StreamFixture f(file);
    f.recorder.QuietLines(true);
    tjhost::RunOptions run;
    run.fileType = type;
    run.openFlags = flags;
    // Only a pointer into the fixture, which therefore has to outlive the call to RunDocument.
    run.options = &f.options;
    Result r;
    r.run = tjhost::RunDocument(tjtest::LinkedModule(), f.io, f.recorder, run);
    r.props = f.recorder.properties();
    r.trace = f.recorder.trace();
    return r;
}

// Returns the first match, or null. The pointer leads into the caller's vector and is valid only
// while that vector lives unchanged. Where a name can occur more than once, as with JPEG comments,
// the tests loop over the properties themselves.
const Property* Named(const std::vector<Property>& props, const std::string& name) {
    for (const Property& p : props)
        if (p.name == name) return &p;
    return nullptr;
}

// The value of the property named `name`, or "<missing>".
std::string ValueOf(const std::vector<Property>& props, const std::string& name) {
    // The marker text makes a missing property show up as an ordinary mismatch in EXPECT_EQ, with
    // no null pointer to follow.
    const Property* p = Named(props, name);
    return p ? p->Utf8() : "<missing>";
}

// Keeps the order and any repeats, so comparing the list checks the sequence and the number of
// properties as well as their names.
std::vector<std::string> Names(const std::vector<Property>& props) {
    std::vector<std::string> out;
    for (const Property& p : props) out.push_back(p.name);
    return out;
}

// The trace lines from the first property frame to the last one's end.
std::vector<std::string> PropertyCalls(const std::vector<std::string>& trace) {
    // The starting values are crossed on purpose: in a trace whose lines include no property
    // frame, `first` stays behind `last` and the result is empty.
    size_t first = trace.size(), last = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        // rfind with position 0 matches only at the start of the line, so this accepts the frame
        // whatever identifier follows. The minimum keeps the earliest opening line, while `last`
        // below is simply overwritten by each later end.
        if (trace[i].rfind("BeginElement 0xa0010004", 0) == 0) first = std::min(first, i);
        if (trace[i].rfind("EndElement 0xa0010004", 0) == 0) last = i;
    }
    if (first > last) return {};
    // The end of the range is exclusive, so the one added here keeps the last frame's closing
    // line.
    return {trace.begin() + ptrdiff_t(first), trace.begin() + ptrdiff_t(last + 1)};
}

// Builds the lines from the start of a property to the end of its name. The property's own closing
// line is left out, because the caller still has to put the value before it. The name's element
// closes with 4294967295, the largest 32-bit value, and not with the identifier it was opened
// with.
std::vector<std::string> FrameCalls(uint32_t id, uint32_t charSet, const std::string& name) {
    char set[32];
    std::snprintf(set, sizeof set, "SetCharSet 0x%x", charSet);
    std::vector<std::string> out = {
        "BeginElement 0xa0010004 " + std::to_string(id) + " var=" + std::to_string(id), set,
        "BeginElement 0x201c0000 " + std::to_string(id) + " var=" + std::to_string(id)};
    for (char c : name) {
        char line[32];
        // Going through uint8_t first stops sign extension. Where char is signed, the byte 0xC3
        // would otherwise print as 0xffffffc3.
        std::snprintf(line, sizeof line, "PutChar 0x%x", unsigned(uint8_t(c)));
        out.push_back(line);
    }
    out.push_back("EndElement 0x201c0000 4294967295");
    return out;
}

// The lines for a text value, one per byte, in the same form that FrameCalls uses for a name.
std::vector<std::string> Chars(const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) {
        char line[32];
        std::snprintf(line, sizeof line, "PutChar 0x%x", unsigned(uint8_t(c)));
        out.push_back(line);
    }
    return out;
}

// Callers name T explicitly, since it cannot be deduced from nested braces. The parts are laid end
// to end in the order given.
template <class T>
std::vector<T> Join(std::vector<std::vector<T>> parts) {
    std::vector<T> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- the frame and the identifiers --------------------------------------------------------

// A text property and a number property, call by call: the number's format
// takes the identifier after its property's.
TEST(PropertyFrame, TextAndNumberCallByCall) {
    // An image of 640 by 1 makes the two numbers differ, so width and height cannot be swapped
    // unnoticed.
    TiffBuilder b;
    b.Short(256, {640}).Short(257, {1}).Short(258, {8}).Short(259, {1}).Short(262, {1});
    b.Short(277, {1}).Bytes(270, 2, {'H', 'i', 0}).Strips({Bytes(640, 0)});
    const Result r = RunFile(b.Build(), false);
    // The expected format of a number is the same code thirteen times. Both numbers below share
    // this list.
    std::vector<std::string> digits(13, "PutFormatCode 0x101");
    // A number property uses two identifiers and a text only one: width takes 500 with format 501,
    // length 502 with 503, and the description just 504. The NUL counted in the description's
    // three bytes is not sent.
    const std::vector<std::string> want = Join<std::string>({
        FrameCalls(500, 0x30100, "ImageWidth"),
        {"BeginElement 0xa0100000 501 var=null"},
        digits,
        {"EndElement 0xa0100000 501", "SelectFormat 2 0 501", "PutNumber 1 640",
         "EndElement 0xa0010004 500"},
        FrameCalls(502, 0x30100, "ImageLength"),
        {"BeginElement 0xa0100000 503 var=null"},
        digits,
        {"EndElement 0xa0100000 503", "SelectFormat 2 0 503", "PutNumber 1 1",
         "EndElement 0xa0010004 502"},
        FrameCalls(504, 0x30100, "ImageDescription"),
        Chars("Hi"),
        {"EndElement 0xa0010004 504"},
    });
    // Comparing whole vectors means that an extra, missing or reordered call fails the test.
    EXPECT_EQ(PropertyCalls(r.trace), want);
}

// Identifiers run on across the pages of a stream, and a restored position
// numbers its page's properties as the first reading did.
TEST(PropertyFrame, IdentifiersAcrossPagesAndRestoredPositions) {
    TiffBuilder b;
    b.Image(1, 1, 8, 1, 1).Ascii(271, "one").Strips({{1}});
    b.Page().Image(1, 1, 8, 1, 1).Ascii(271, "two").Strips({{2}});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    // Saved after the first page has been read and before the second is entered, so restoring
    // leads back to the start of the second page.
    const tjhost::SavedPosition second = f.stream->Save();
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    std::vector<std::pair<uint32_t, std::string>> got;
    for (const Property& p : f.recorder.properties())
        got.emplace_back(p.id, p.name + "=" + p.Utf8());
    // Each page uses five identifiers, two for each number and one for the text. The first page
    // takes 500 to 504, and the second starts at 505.
    const std::vector<std::pair<uint32_t, std::string>> want = {
        {500, "ImageWidth=1"}, {502, "ImageLength=1"}, {504, "Make=one"},
        {505, "ImageWidth=1"}, {507, "ImageLength=1"}, {509, "Make=two"}};
    EXPECT_EQ(got, want);
    // The recorder keeps its six earlier properties, and the repeated page adds three, so index 8
    // is the repeated Make. It must carry 509 again; numbering that simply ran on would give 514.
    ASSERT_EQ(f.stream->Restore(second), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    ASSERT_EQ(f.recorder.properties().size(), 9u);
    EXPECT_EQ(f.recorder.properties()[8].id, 509u);
    EXPECT_EQ(f.recorder.properties()[8].Utf8(), "two");
}

// ---- the basic set ----------------------------------------------------------------------------

struct ValueCase {
    const char* name;
    // Only a recipe: the bytes are made when the test calls Build, so the static table holds
    // functions and not finished files.
    TiffFile file;
    const char* property;
    uint32_t charSet;
    std::vector<uint16_t> units; // the value's characters as sent
};

// The count is the number of bytes, which is right only for types whose elements are one byte
// long.
Entry Undefined(uint16_t tag, const Bytes& v, uint16_t type = 7) {
    return {tag, type, uint32_t(v.size()), v};
}

// A file whose EXIF directory holds `entries`.
TiffFile WithExif(bool big, std::vector<Entry> entries) {
    // The entries are captured by value because the function runs later, inside Build, when the
    // argument no longer exists. They cannot depend on offsets; a directory that needs them sets
    // `subs` itself.
    TiffFile t;
    t.big = big;
    t.subs = {[entries](const std::vector<uint32_t>&) { return entries; }};
    t.extra = [](TiffBuilder& b, const std::vector<uint32_t>& at) { b.Long(34665, {at[0]}); };
    return t;
}

// With no sub-directories the offset table is empty, so the wrapper drops it and callers give a
// function of the builder alone.
TiffFile WithMain(std::function<void(TiffBuilder&)> extra) {
    TiffFile t;
    t.extra = [extra](TiffBuilder& b, const std::vector<uint32_t>&) { extra(b); };
    return t;
}

// Widens each char to one unit, which is right for the ASCII texts used here.
std::vector<uint16_t> Units(const std::string& s) {
    return std::vector<uint16_t>(s.begin(), s.end());
}

// Values of up to four bytes test the inline field, longer ones an offset. XP texts are BYTE
// entries holding 16-bit units, low byte first: 41 30 is 0x3041. A user comment begins with an
// eight-byte code name that picks the character set, so seven bytes cannot hold one and count as
// plain text. The Unicode cases expect the same units from 30 42 in a Motorola file as from 42 30
// in an Intel one. The LONG 20 03 00 00 is 0x320, or 800.
const ValueCase kBasicCases[] = {
    {"XpTitleAtAnOffset",
     WithMain([](TiffBuilder& b) {
         b.Bytes(40091, 1, {0x41, 0, 0x42, 0, 0, 0});
     }),
     "Title",
     tjhost::kCharSetUnicode,
     {0x41, 0x42}},
    {"XpOddCountDropsTheLastByte",
     WithMain([](TiffBuilder& b) {
         b.Bytes(40092, 1, {0x41, 0, 0x42, 0, 0x43});
     }),
     "Comment",
     tjhost::kCharSetUnicode,
     {0x41, 0x42}},
    {"XpInTheEntry",
     WithMain([](TiffBuilder& b) {
         b.Bytes(40093, 1, {0x41, 0x30, 0x42, 0});
     }),
     "Author",
     tjhost::kCharSetUnicode,
     {0x3041, 0x42}},
    {"XpStopsAtAZeroUnit",
     WithMain([](TiffBuilder& b) {
         b.Bytes(40094, 1, {0x41, 0, 0, 0, 0x42, 0});
     }),
     "Keywords",
     tjhost::kCharSetUnicode,
     {0x41}},
    {"TextWithoutNulKeepsItsLastCharacter",
     WithMain([](TiffBuilder& b) { b.Bytes(270, 2, Text("Hello")); }), "ImageDescription",
     tjhost::kCharSetSingleByte, Units("Hello")},
    {"ShortTextWithoutNul", WithMain([](TiffBuilder& b) { b.Bytes(271, 2, Text("abc")); }), "Make",
     tjhost::kCharSetSingleByte, Units("abc")},
    {"TextEndsAtItsNul",
     WithMain([](TiffBuilder& b) { b.Bytes(272, 2, Text(std::string("ab\0cdef", 7))); }), "Model",
     tjhost::kCharSetSingleByte, Units("ab")},
    {"UserCommentJis",
     WithExif(false, {Undefined(37510, Text(std::string("JIS\0\0\0\0\0ABCDEFGH", 16)))}),
     "UserComment", tjhost::kCharSetJis, Units("ABCDEFGH")},
    {"UserCommentUnicodeMotorola",
     WithExif(true,
              {Undefined(37510, Cat(Text(std::string("UNICODE\0", 8)), {0x30, 0x42, 0, 0x43}))}),
     "UserComment",
     tjhost::kCharSetUnicode,
     {0x3042, 0x43}},
    {"UserCommentUnicodeIntel",
     WithExif(false,
              {Undefined(37510, Cat(Text(std::string("UNICODE\0", 8)), {0x42, 0x30, 0x43, 0}))}),
     "UserComment",
     tjhost::kCharSetUnicode,
     {0x3042, 0x43}},
    {"UserCommentAscii",
     WithExif(false, {Undefined(37510, Text(std::string("ASCII\0\0\0hi", 10)))}), "UserComment",
     tjhost::kCharSetSingleByte, Units("hi")},
    {"ShortUserCommentIsPlainText", WithExif(false, {Undefined(37510, Text("ABCDEFG"))}),
     "UserComment", tjhost::kCharSetSingleByte, Units("ABCDEFG")},
    {"ExifDate", WithExif(false, {Ascii(36867, "2024:01:02 03:04:05")}), "DateTimeOriginal",
     tjhost::kCharSetSingleByte, Units("2024:01:02 03:04:05")},
    {"PixelDimensionLong", WithExif(false, {{40962, 4, 1, {0x20, 3, 0, 0}}}), "PixelXDimension",
     tjhost::kCharSetSingleByte, Units("800")},
};

class BasicValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(BasicValues, AsSent) {
    const ValueCase& c = GetParam();
    const Result r = RunFile(c.file.Build(), false);
    const Property* p = Named(r.props, c.property);
    // Stops here on a missing property, because the checks below dereference the pointer. The
    // message lists the names that did arrive.
    ASSERT_NE(p, nullptr) << testing::PrintToString(Names(r.props));
    EXPECT_EQ(p->charSet, c.charSet);
    EXPECT_EQ(p->units, c.units);
    EXPECT_EQ(r.run.aborted, false);
}

INSTANTIATE_TEST_SUITE_P(Props, BasicValues, ::testing::ValuesIn(kBasicCases), tjtest::CaseName{});

// The basic set passes over everything else, and a text lying past the end
// of the file gives no property at all.
TEST(BasicSet, OnlyItsTagsAndOnlyTextsInTheFile) {
    // The entries for 269 and 282 are sound but outside the basic set. Tag 315 claims 40
    // characters at offset 0x00FFFF00, about 16.7 million, in a file far smaller than that.
    TiffFile t = WithMain([](TiffBuilder& b) {
        b.Ascii(305, "sw").Ascii(269, "a document name").Field(315, 2, 40, 0x00FFFF00);
        b.Rational(282, {{72, 1}});
    });
    const Result r = RunFile(t.Build(), false);
    EXPECT_EQ(Names(r.props), (std::vector<std::string>{"ImageWidth", "ImageLength", "Software"}));
}

// EXIF pointers that lead back are followed once: into itself, and in a
// cycle of two directories.
TEST(BasicSet, ExifPointerCyclesEnd) {
    TiffFile self = WithExif(false, {Ascii(36867, "self")});
    // Replaces the directory made by WithExif with one that points at its own offset, while the
    // main directory's pointer to it stays in place.
    self.subs = {[](const std::vector<uint32_t>& at) {
        return std::vector<Entry>{Pointer(34665, at[0]), Ascii(36867, "self")};
    }};
    EXPECT_EQ(Names(RunFile(self.Build(), false).props),
              (std::vector<std::string>{"ImageWidth", "ImageLength", "DateTimeOriginal"}));

    // The main directory points at the first directory, which points at the second, which points
    // back at the first.
    TiffFile pair;
    pair.subs = {[](const std::vector<uint32_t>& at) {
                     return std::vector<Entry>{Pointer(34665, at[1]), Ascii(36867, "first")};
                 },
                 [](const std::vector<uint32_t>& at) {
                     return std::vector<Entry>{Pointer(34665, at[0]), Ascii(36867, "second")};
                 }};
    pair.extra = [](TiffBuilder& b, const std::vector<uint32_t>& at) { b.Long(34665, {at[0]}); };
    const Result r = RunFile(pair.Build(), false);
    std::vector<std::string> dates;
    for (const Property& p : r.props)
        if (p.name == "DateTimeOriginal") dates.push_back(p.Utf8());
    // Each date comes out once. "first" precedes "second" although the pointer is the earlier
    // entry of its directory, so a directory's own entries are reported before the one it points
    // to.
    EXPECT_EQ(dates, (std::vector<std::string>{"first", "second"}));
}

// ---- the full reader ----------------------------------------------------------------------------

struct FullCase {
    const char* name;
    bool big;
    // The value bytes must already be in the byte order that `big` names, as nothing converts them
    // later.
    Entry entry;          // in the first directory
    const char* property; // null: the entry gives no property
    Property::Kind kind;
    const char* value;
};

Bytes Le32(uint32_t v) {
    Bytes b;
    Put32(b, false, v);
    return b;
}
Bytes Be32(uint32_t v) {
    Bytes b;
    Put32(b, true, v);
    return b;
}

// Copies the bits out with memcpy, which avoids the aliasing rules, and shifts from the top byte
// down. The result is big-endian on any host.
Bytes Be64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    Bytes b;
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(bits >> (8 * i)));
    return b;
}

// The float's bit pattern as an integer, so that Le32 can put it in file order. 1.5f gives
// 0x3FC00000.
uint32_t BitsOf(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Tags without a name of their own appear as TIFF_ and the number. A single value is rendered by
// its type: the signed byte 0x80 is -128, and 300/2 stays unreduced. Three SHORTs give no
// property, and neither does a value past the end of the file, but a count of zero gives one
// without a value. XpOddCount shows that XP text is read low byte first in a Motorola file too.
// Where the property is null, the kind and value are not looked at.
const FullCase kFullCases[] = {
    {"Short", false, {50000, 3, 1, {5, 0}}, "TIFF_50000", Property::Kind::kNumber, "5"},
    {"ShortMotorola", true, {50000, 3, 1, {0, 5}}, "TIFF_50000", Property::Kind::kNumber, "5"},
    {"ManyShortsGiveNothing",
     false,
     {50012, 3, 3, {8, 0, 8, 0, 8, 0}},
     nullptr,
     Property::Kind::kNone,
     ""},
    {"Byte", false, {50001, 1, 1, {200}}, "TIFF_50001", Property::Kind::kNumber, "200"},
    {"SignedByte", false, {50002, 6, 1, {0x80}}, "TIFF_50002", Property::Kind::kNumber, "-128"},
    {"SignedShort",
     false,
     {50003, 8, 1, {0xFF, 0xFF}},
     "TIFF_50003",
     Property::Kind::kNumber,
     "-1"},
    {"SignedShortMotorola",
     true,
     {50003, 8, 1, {0xFF, 0xFE}},
     "TIFF_50003",
     Property::Kind::kNumber,
     "-2"},
    {"Long",
     false,
     {50004, 4, 1, Le32(4000000000u)},
     "TIFF_50004",
     Property::Kind::kNumber,
     "4000000000"},
    {"SignedLong",
     true,
     {50005, 9, 1, Be32(uint32_t(-70000))},
     "TIFF_50005",
     Property::Kind::kNumber,
     "-70000"},
    {"DirectoryOffsetTypeMotorola",
     true,
     {50013, 13, 1, Be32(1234)},
     "TIFF_50013",
     Property::Kind::kNumber,
     "1234"},
    {"Rational",
     false,
     {282, 5, 1, Cat(Le32(72), Le32(1))},
     "TIFF_282",
     Property::Kind::kRational,
     "72/1"},
    {"RationalUnreduced",
     true,
     {283, 5, 1, Cat(Be32(300), Be32(2))},
     "TIFF_283",
     Property::Kind::kRational,
     "300/2"},
    {"SignedRational",
     false,
     {50006, 10, 1, Cat(Le32(uint32_t(-1)), Le32(3))},
     "TIFF_50006",
     Property::Kind::kRational,
     "-1/3"},
    {"FloatFixed",
     false,
     {50007, 11, 1, Le32(BitsOf(1.5f))},
     "TIFF_50007",
     Property::Kind::kNumber,
     "1.5"},
    {"FloatExponent",
     false,
     {50008, 11, 1, Le32(BitsOf(3e10f))},
     "TIFF_50008",
     Property::Kind::kNumber,
     "3e+10"},
    {"DoubleMotorola",
     true,
     {50009, 12, 1, Be64(0.1)},
     "TIFF_50009",
     Property::Kind::kNumber,
     "0.1"},
    {"Ascii",
     false,
     {305, 2, 6, Text(std::string("tools\0", 6))},
     "Software",
     Property::Kind::kText,
     "tools"},
    {"CountZero", false, {50010, 2, 0, {}}, "TIFF_50010", Property::Kind::kNone, ""},
    {"OneUndefinedByte", false, {50011, 7, 1, {'x'}}, "TIFF_50011", Property::Kind::kText, "x"},
    {"XpTitle",
     false,
     {40091, 1, 6, {0x41, 0, 0x42, 0, 0, 0}},
     "Title",
     Property::Kind::kText,
     "AB"},
    {"XpOddCount",
     true,
     {40095, 1, 5, {0x41, 0, 0x42, 0, 0x43}},
     "Subject",
     Property::Kind::kText,
     "AB"},
    {"TextPastTheEnd",
     false,
     {270, 2, 40, {}, true, 0x00FFFF00},
     nullptr,
     Property::Kind::kNone,
     ""},
    {"RationalPastTheEnd",
     false,
     {282, 5, 1, {}, true, 0x00FFFF00},
     nullptr,
     Property::Kind::kNone,
     ""},
};

class FullValues : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullValues, AsRendered) {
    const FullCase& c = GetParam();
    TiffFile t;
    t.big = c.big;
    const Entry e = c.entry;
    t.extra = [e](TiffBuilder& b, const std::vector<uint32_t>&) {
        // Fixed entries hand over the field as a number for the builder to store; the others hand
        // over bytes already in file order.
        if (e.fixed)
            b.Field(e.tag, e.type, e.count, e.field);
        else
            b.Raw(e.tag, e.type, e.count, e.value);
    };
    const Result r = RunFile(t.Build(), true);
    // An entry that should give nothing is looked up by its generic name, so ManyShortsGiveNothing
    // searches for TIFF_50012.
    const std::string name = c.property ? c.property : "TIFF_" + std::to_string(e.tag);
    const Property* p = Named(r.props, c.property ? c.property : name);
    if (c.property == nullptr) {
        EXPECT_EQ(p, nullptr);
        // And nothing by the entry's table name either.
        for (const Property& q : r.props) EXPECT_NE(q.name, "ImageDescription");
        return;
    }
    ASSERT_NE(p, nullptr) << testing::PrintToString(Names(r.props));
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->Utf8(), c.value);
}

INSTANTIATE_TEST_SUITE_P(Props, FullValues, ::testing::ValuesIn(kFullCases), tjtest::CaseName{});

// A float goes out with its three formats, the threshold 1e10 in the first.
TEST(FullReader, FloatFormatsCallByCall) {
    TiffFile t = WithMain([](TiffBuilder& b) { b.Raw(50007, 11, 1, Le32(BitsOf(2.5f))); });
    const Result r = RunFile(t.Build(), true);
    const auto at =
        std::find(r.trace.begin(), r.trace.end(), "BeginElement 0xa0100000 4293918722 var=null");
    // Must hold before the next line, which steps six lines on from the place found.
    ASSERT_NE(at, r.trace.end());
    const std::vector<std::string> head(at, at + 6);
    // The format takes three identifiers in a row, 4293918722 to 4293918724, far above the
    // property identifiers that start at 500. The threshold is sent after each of the two
    // descriptions.
    EXPECT_EQ(head,
              (std::vector<std::string>{"BeginElement 0xa0100000 4293918722 var=null",
                                        "DescribeData 128 2 1 4293918723", "PutNumber 2 1e+10",
                                        "DescribeData 128 4 1 4293918724", "PutNumber 2 1e+10",
                                        "EndElement 0xa0100000 4293918722"}));
    // Counted from the format's start to the end of the trace, so the exponent code may appear in
    // only one of the formats.
    const auto exponent = std::count(at, r.trace.end(), "PutFormatCode 0x10b");
    EXPECT_EQ(exponent, 1);
    EXPECT_NE(std::find(at, r.trace.end(), "PutNumber 2 2.5"), r.trace.end());
}

// The sub-directories follow the main directory: EXIF with its
// interoperability directory, then GPS; multi-valued entries give nothing.
TEST(FullReader, DirectoryOrderAndEntriesOfEachKind) {
    // Both byte orders must give the same names and values, so the expectations below do not
    // depend on `big`.
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        auto r32 = [big](uint32_t n, uint32_t d) {
            return big ? Cat(Be32(n), Be32(d)) : Cat(Le32(n), Le32(d));
        };
        TiffFile t;
        t.big = big;
        // The position in this list is the index in `at`: 0 is EXIF, 1 interoperability and 2 GPS.
        // The pointers here and in `extra` rely on that order.
        t.subs = {
            [=](const std::vector<uint32_t>& at) {
                // The 1000 undefined bytes of 37500 are expected to give no property, while the
                // four of 36864 come out as text.
                return std::vector<Entry>{{33434, 5, 1, r32(1, 160)},
                                          Ascii(36867, "2020:02:02 02:02:02"),
                                          Undefined(36864, Text("0230")),
                                          Undefined(37500, Bytes(1000, 7)),
                                          {40962, 4, 1, big ? Be32(800) : Le32(800)},
                                          Pointer(40965, at[1])};
            },
            [](const std::vector<uint32_t>&) {
                return std::vector<Entry>{Ascii(1, "R98"), Undefined(2, Text("0100"))};
            },
            [=](const std::vector<uint32_t>&) {
                // Tag 2 holds three rationals, as a GPS latitude does, and so gives nothing. Tags
                // 5 and 6 hold one value each and are reported.
                return std::vector<Entry>{Ascii(1, "N"),
                                          {2, 5, 3, Cat(r32(51, 1), Cat(r32(30, 1), r32(0, 1)))},
                                          {5, 1, 1, {1}},
                                          {6, 5, 1, r32(1234, 10)}};
            },
        };
        t.extra = [](TiffBuilder& b, const std::vector<uint32_t>& at) {
            b.Ascii(305, "sw").Long(34665, {at[0]}).Long(34853, {at[2]});
        };
        const Result r = RunFile(t.Build(), true);
        std::vector<std::string> tail;
        std::vector<std::string> names = Names(r.props);
        // The image tags come first and are not the subject here, so the comparison starts at
        // Software.
        const auto from = std::find(names.begin(), names.end(), "Software");
        ASSERT_NE(from, names.end());
        tail.assign(from, names.end());
        // The pointer entries are properties themselves and are listed with their own directory.
        // The directories follow once the main one is finished, and the interoperability entries
        // come straight after the EXIF ones, ahead of GPS.
        EXPECT_EQ(tail, (std::vector<std::string>{"Software", "TIFF_34665", "TIFF_34853",
                                                  "EXIF_33434", "DateTimeOriginal", "EXIF_36864",
                                                  "PixelXDimension", "EXIF_40965", "EXIF_INTEROP_1",
                                                  "EXIF_GPS_1", "EXIF_GPS_5", "EXIF_GPS_6"}));
        EXPECT_EQ(ValueOf(r.props, "EXIF_33434"), "1/160");
        EXPECT_EQ(ValueOf(r.props, "EXIF_36864"), "0230");
        EXPECT_EQ(ValueOf(r.props, "PixelXDimension"), "800");
        EXPECT_EQ(ValueOf(r.props, "EXIF_INTEROP_1"), "R98");
        EXPECT_EQ(ValueOf(r.props, "EXIF_GPS_1"), "N");
        EXPECT_EQ(ValueOf(r.props, "EXIF_GPS_6"), "1234/10");
        // Each property took one identifier, in order.
        for (size_t i = 0; i < r.props.size(); ++i) EXPECT_EQ(r.props[i].id, 500 + i);
    }
}

// The walk's failure rules: a directory outside the file gives nothing and
// the identifiers go on; the end of the data inside a directory keeps what
// was read and still follows the pointers found.
TEST(FullReader, DirectoriesOutsideTheFileOrCutShort) {
    // The GPS pointer aims at 0x00FFFFF0, far beyond the end of this small file. Software must
    // still arrive, and no GPS name may appear.
    TiffFile outside =
        WithMain([](TiffBuilder& b) { b.Long(34853, {0x00FFFFF0}).Ascii(305, "after"); });
    const Result a = RunFile(outside.Build(), true);
    ASSERT_NE(Named(a.props, "Software"), nullptr);
    for (const Property& p : a.props) EXPECT_EQ(p.name.rfind("EXIF_GPS_", 0), std::string::npos);

    // An EXIF directory at the end of the file that claims 50 entries and
    // holds two: it does not fit the file and gives nothing.
    TiffBuilder b;
    // The pointer is zero for now, as the directory is appended to the finished file and its
    // offset is known only then.
    b.Image(1, 1, 8, 1, 1).Strips({{0x80}}).Ascii(305, "sw").Long(34665, {0});
    Bytes file = b.Build();
    const uint32_t at = uint32_t(file.size());
    Bytes dir;
    // Fifty entries would need 600 bytes after the count, but only two, 24 bytes, are written.
    Put16(dir, false, 50);
    for (int i = 0; i < 2; ++i) {
        Put16(dir, false, uint16_t(41000 + i));
        Put16(dir, false, 3);
        Put32(dir, false, 1);
        // A SHORT written as a 32-bit number is right only because the file is little-endian: the
        // value then falls in the first two bytes of the field.
        Put32(dir, false, uint32_t(i + 1));
    }
    file = Cat(file, dir);
    // The first eight bytes of the pointer entry in little-endian form: tag 0x8769, which is
    // 34665, type 4 and count 1. The four bytes behind them are the offset to patch.
    const Bytes pointer = {0x69, 0x87, 4, 0, 1, 0, 0, 0};
    const auto entry = std::search(file.begin(), file.end(), pointer.begin(), pointer.end());
    ASSERT_NE(entry, file.end());
    // Stores the offset low byte first, matching the file's byte order.
    for (int k = 0; k < 4; ++k) *(entry + 8 + k) = uint8_t(at >> (8 * k));
    const Result c = RunFile(file, true);
    // 50 entries do not fit in the file: the directory is refused whole.
    EXPECT_EQ(Named(c.props, "EXIF_41000"), nullptr);
    // Refusing the directory does not remove the entry that points to it, and the run goes on to
    // its end.
    EXPECT_NE(Named(c.props, "TIFF_34665"), nullptr);
    EXPECT_FALSE(c.run.aborted);
}

// Entries pointing at one long text many times over cannot make a small
// file send more characters than a bound tied to its size.
TEST(FullReader, OverlappingTextsAreBounded) {
    // With its NUL the text takes 20001 bytes once, while the entries together ask for 400 times
    // 20000, or 8 million characters.
    const std::string text(20000, 'x');
    TiffFile t;
    // A GPS directory of 400 entries that all name the text of another
    // directory's one entry (its value follows that directory's 18 bytes).
    t.subs = {[text](const std::vector<uint32_t>&) { return std::vector<Entry>{Ascii(1, text)}; },
              [text](const std::vector<uint32_t>& at) {
                  std::vector<Entry> many;
                  for (int i = 0; i < 400; ++i)
                      many.push_back(
                          {uint16_t(1000 + i), 2, uint32_t(text.size() + 1), {}, true, at[0] + 18});
                  return many;
              }};
    // Only the GPS directory is linked. The first sub-directory is reached by no pointer and
    // serves just as the place where the shared text lies.
    t.extra = [](TiffBuilder& b, const std::vector<uint32_t>& at) { b.Long(34853, {at[1]}); };
    const Bytes file = t.Build();
    const Result r = RunFile(file, true);
    // Characters are summed over all properties, and texts counts just those named as GPS entries.
    // The upper limit is the file's size plus 2 MiB, about 2.1 million characters, which is room
    // for roughly a hundred of the 400 texts.
    size_t chars = 0, texts = 0;
    for (const Property& p : r.props) {
        chars += p.units.size();
        texts += p.name.rfind("EXIF_GPS_", 0) == 0;
    }
    // The entries the document's budget has room for are properties, the
    // last one cut short; the rest, names included, are left out.
    EXPECT_GT(texts, 10u);
    EXPECT_LT(texts, 400u);
    EXPECT_GT(chars, 20000u * 10);              // many of the texts arrive whole
    EXPECT_LT(chars, file.size() + (2u << 20)); // but not 400 times the file
}

// ---- XMP ---------------------------------------------------------------------------------------

const std::string kPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"maker 1.0\">"
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">A t\xC3\xADtle</rdf:li></rdf:Alt></dc:title>"
    "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>"
    "<xmp:CreateDate>2021-05-06T07:08:09</xmp:CreateDate>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// Keeps just the properties marked as coming from XMP, in order, so the file's own tags do not
// disturb the comparison.
std::vector<std::pair<std::string, std::string>> XmpProperties(const std::vector<Property>& props) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Property& p : props)
        if (p.fromXmp) out.emplace_back(p.name, p.Utf8());
    return out;
}

// In the packet's order: the attribute on the description comes before its child elements. The two
// creators are joined with "; ", the title is the text of its one alternative, and its accented
// letter stays as two UTF-8 bytes.
const std::vector<std::pair<std::string, std::string>> kPacketProperties = {
    {"xmp:CreatorTool", "maker 1.0"},
    {"dc:title", "A t\xC3\xADtle"},
    {"dc:creator", "Ann; Bob"},
    {"xmp:CreateDate", "2021-05-06T07:08:09"}};

// The length and checksum together show that the packet arrived complete and unchanged without its
// text being in the trace.
std::string CrcLine(const std::string& packet) {
    char line[80];
    std::snprintf(line, sizeof line, "XMPSPutDocPropsImp len=%zu crc=%08x", packet.size(),
                  tjhost::Crc32(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
    return line;
}

// The file offset of `needle` in `file`.
size_t OffsetOf(const Bytes& file, const std::string& text) {
    const Bytes needle = Text(text);
    const auto at = std::search(file.begin(), file.end(), needle.begin(), needle.end());
    // Zero stands for not found. That is unambiguous for the packets searched here, since a TIFF
    // or JPEG file starts with its own header bytes.
    return at == file.end() ? 0 : size_t(at - file.begin());
}

// Tag 700 of a TIFF directory: described as data, or read whole by the
// service, from either reader.
TEST(Xmp, TiffTagBothWays) {
    // The packet is stored as BYTE values, one of the types that tag 700 is written with.
    TiffFile t = WithMain([](TiffBuilder& b) { b.Bytes(700, 1, Text(kPacket)); });
    const Bytes file = t.Build();
    const size_t at = OffsetOf(file, kPacket);
    ASSERT_NE(at, 0u);

    const Result data = RunFile(file, true, TJ_OPEN_FLAG_80);
    const auto d = std::find(data.trace.begin(), data.trace.end(), "ObtainDataId -> 1");
    ASSERT_NE(d, data.trace.end());
    // Four neighbouring lines are compared, so no other call may come between them. The
    // description carries the packet's offset and length in the file, not its contents.
    EXPECT_EQ(std::vector<std::string>(d, d + 4),
              (std::vector<std::string>{"ObtainDataId -> 1",
                                        "DescribeData 193 8 " + std::to_string(at) + " " +
                                            std::to_string(kPacket.size()),
                                        "DescribeData 194 0 0 0", "AttachData 1 0"}));
    // With this flag the packet is only described, so no properties are taken from it.
    EXPECT_TRUE(XmpProperties(data.props).empty());
    EXPECT_EQ(Named(data.props, ""), nullptr); // a packet of many bytes is no property itself

    const Result service = RunFile(file, true, TJ_OPEN_FLAG_100);
    const auto s = std::find(service.trace.begin(), service.trace.end(),
                             "BeginElement 0x80400000 268435456 var=null");
    ASSERT_NE(s, service.trace.end());
    // The hand-over must be the very next call after the element opens.
    EXPECT_EQ(*(s + 1), CrcLine(kPacket));
    EXPECT_NE(std::find(s, service.trace.end(), "EndElement 0x80400000 268435456"),
              service.trace.end());
    EXPECT_EQ(XmpProperties(service.props), kPacketProperties);

    // The basic reader hands it over as well, as it does a JPEG's packet.
    const Result basic = RunFile(file, false, TJ_OPEN_FLAG_100);
    EXPECT_NE(std::find(basic.trace.begin(), basic.trace.end(), CrcLine(kPacket)),
              basic.trace.end());
    EXPECT_EQ(XmpProperties(basic.props), kPacketProperties);

    // A host without either flag does not get the packet.
    for (const Result& r : {RunFile(file, false, 0), RunFile(file, true, 0)}) {
        // Looks at every line for both ways of passing a packet, since either one would break the
        // rule.
        for (const std::string& line : r.trace) {
            EXPECT_EQ(line.rfind("XMPSPutDocPropsImp", 0), std::string::npos);
            EXPECT_EQ(line.rfind("DescribeData 193", 0), std::string::npos);
        }
    }
}

// ---- JPEG ---------------------------------------------------------------------------------------

Bytes Segment(uint8_t marker, const Bytes& body) {
    // A JPEG segment's length is big-endian and counts its own two bytes but not the marker.
    // "first" has five bytes, so the field is 00 07. The body can be at most 65533 bytes, or the
    // 16-bit length would wrap.
    Bytes s = {0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)};
    return Cat(s, body);
}

// A small JPEG with `segments` right after its SOI.
Bytes Jpeg(const std::vector<Bytes>& segments) {
    tjjpeg::Encoding e;
    e.jpegSpace = JCS_GRAYSCALE;
    Bytes f = tjjpeg::Encode(tjjpeg::Photo(16, 8, 1, 3), e);
    // The SOI marker is the first two bytes. The segments go between it and the rest of the
    // encoded file, in the order given.
    Bytes head(f.begin(), f.begin() + 2);
    for (const Bytes& s : segments) head = Cat(head, s);
    return Cat(head, Bytes(f.begin() + 2, f.end()));
}

// Wraps a small TIFF structure in an APP1 segment behind the six-byte Exif identifier. Offsets
// inside the structure count from its own header, so it can be built alone and placed anywhere.
Bytes ExifSegment(bool big, const std::function<void(TiffBuilder&)>& tags, bool validMagic = true) {
    TiffBuilder b(big);
    tags(b);
    Bytes tiff = b.Build();
    // The header's magic number 42 takes bytes 2 and 3, with the low byte last in a big-endian
    // file and first in a little-endian one. Setting that byte to 43 spoils the header and leaves
    // the rest intact.
    if (!validMagic) tiff[big ? 3 : 2] = 43;
    return Segment(0xE1, Cat(Text(std::string("Exif\0\0", 6)), tiff));
}

Bytes XmpSegment(const std::string& packet) {
    // The identifier is 28 characters and its terminating NUL, so the explicit length of 29 is
    // needed to keep that zero before the packet.
    return Segment(0xE1,
                   Cat(Text(std::string("http://ns.adobe.com/xap/1.0/\0", 29)), Text(packet)));
}

TEST(JpegProperties, CommentsEachAProperty) {
    // The last comment has no body at all. It still counts as a property with an empty value,
    // unlike an empty XMP packet, which is skipped.
    const Bytes file =
        Jpeg({Segment(0xFE, Text("first")), Segment(0xFE, Text("second one")), Segment(0xFE, {})});
    for (const bool full : {false, true}) {
        const Result r = RunFile(file, full, 0, TJ_FILE_JFIF);
        std::vector<std::string> got;
        for (const Property& p : r.props) got.push_back(p.name + "=" + p.Utf8());
        EXPECT_EQ(got,
                  (std::vector<std::string>{"Comment=first", "Comment=second one", "Comment="}));
    }
}

// The EXIF structure's tags, in either byte order; a later EXIF segment with
// an invalid header changes nothing.
TEST(JpegProperties, ExifSegmentAndAnInvalidSecondOne) {
    for (const bool big : {false, true}) {
        const Bytes good =
            ExifSegment(big, [](TiffBuilder& b) { b.Ascii(271, "Maker").Ascii(272, "M1"); });
        // Differs from the good segment in byte order as well as in its magic number, and names
        // another maker, so any influence on the result would be visible.
        const Bytes bad = ExifSegment(
            !big, [](TiffBuilder& b) { b.Ascii(271, "Other"); }, false);
        for (const bool full : {false, true}) {
            const Result r = RunFile(Jpeg({good, bad}), full, 0, TJ_FILE_JFIF);
            ASSERT_NE(Named(r.props, "Make"), nullptr) << big << full;
            EXPECT_EQ(ValueOf(r.props, "Make"), "Maker");
            EXPECT_EQ(ValueOf(r.props, "Model"), "M1");
        }
    }
}

// An XMP segment's packet reaches the service whole, on either reader; an
// empty one is not handed over.
TEST(JpegProperties, XmpSegmentWholeAndEmptySkipped) {
    const Bytes file = Jpeg({XmpSegment(kPacket)});
    // The flag decides how the packet is passed on, and the choice of reader must make no
    // difference to it.
    for (const bool full : {false, true}) {
        const Result r = RunFile(file, full, TJ_OPEN_FLAG_100, TJ_FILE_JFIF);
        EXPECT_NE(std::find(r.trace.begin(), r.trace.end(), CrcLine(kPacket)), r.trace.end());
        EXPECT_EQ(XmpProperties(r.props), kPacketProperties);
    }
    const Result data = RunFile(file, false, TJ_OPEN_FLAG_80, TJ_FILE_JFIF);
    // The offset is that of the packet in the whole JPEG file, past the segment's header and
    // identifier.
    const std::string want = "DescribeData 193 8 " + std::to_string(OffsetOf(file, kPacket)) + " " +
                             std::to_string(kPacket.size());
    EXPECT_NE(std::find(data.trace.begin(), data.trace.end(), want), data.trace.end());

    // The segment holds the identifier and nothing after it. No hand-over may appear in the trace,
    // and the run must still finish normally.
    const Result empty = RunFile(Jpeg({XmpSegment("")}), false, TJ_OPEN_FLAG_100, TJ_FILE_JFIF);
    for (const std::string& line : empty.trace)
        EXPECT_EQ(line.find("XMPSPutDocPropsImp"), std::string::npos);
    EXPECT_FALSE(empty.run.aborted);
}

} // namespace
