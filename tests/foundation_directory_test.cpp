// The tag store, directory reading and validation, and the directory buffers.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/stream.h"
#include "foundation_fixture.h"

namespace {

using ftest::Stream;
using tjtest::TiffBuilder;
using BuildFn = std::function<void(TiffBuilder&)>;

// Builds small TIFF files in memory with TiffBuilder, opens them through the Stream fixture and
// checks what the tj directory code makes of them. The usual path is Build, then ReadDir at a
// directory offset, then a look at the status, the tag slots and save.nextDirOffset. Tests of
// buffers go on to Allocate, which relies on a directory that ReadDir accepted, and the release
// tests end with ReleaseImage. A few tests skip the file and hand StoreTag or GetTagElement a
// zeroed ImageDirectory. Most checks are tables of cases run by one parameterised body, so a new
// case is a new row.
std::vector<uint8_t> Pixels(size_t n) {
    std::vector<uint8_t> v(n);
    // The cast keeps the low eight bits, so the pattern starts 1, 8, 15 and wraps at index 37,
    // where 37 * 7 + 1 = 260 is stored as 4. Neighbouring bytes differ, and the same length gives
    // the same bytes in each call.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// A 4 x 2 grey image in one strip.
void Grey(TiffBuilder& b) {
    // The arguments are width, length, bits per sample, samples per pixel and photometric; an
    // optional sixth is the compression. Four pixels by two rows of one byte each need the 8 bytes
    // passed to Strips, so the strip holds exactly the image.
    b.Image(4, 2, 8, 1, 1).Strips({Pixels(8)});
}

// Turns a case's C string into the std::string that GoogleTest wants from a name generator. The
// names become part of the test names, so within one suite they must be unique, not empty, and
// made of letters, digits and underscores only.
std::string Name(const char* n) {
    return n;
}

// ---- tag store -----------------------------------------------------------------

TEST(FoundationTagStore, RepeatedTagKeepsTheLaterOneAndFreesTheEarlierArray) {
    struct Case {
        std::vector<uint32_t> first, second;
    };
    // The three cases cover each change of storage: array to single value, single value to array,
    // and array to array. An earlier array that is not freed changes no expectation below; it
    // shows only under a leak checker.
    for (const Case& c :
         {Case{{100, 200}, {640}}, Case{{640}, {300, 400, 500}}, Case{{1, 2}, {3, 4}}}) {
        TiffBuilder b;
        b.Long(256, c.first).Long(256, c.second).Long(257, {2}).Strips({Pixels(8)});
        Stream s(b.Build());
        ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
        const tj::TagRecord& w = s.dir().slot(tj::kImageWidth);
        EXPECT_EQ(w.count, c.second.size());
        // The value field holds the first element even when an array is owned: for {300, 400, 500}
        // it is 300 with count 3 and ownsValues 1, while {640} gives 640 with count 1 and
        // ownsValues 0.
        EXPECT_EQ(w.value, c.second[0]);
        EXPECT_EQ(w.ownsValues, c.second.size() > 1 ? 1u : 0u);
        for (uint32_t i = 0; i < c.second.size(); ++i)
            EXPECT_EQ(s.Element(tj::kImageWidth, i), c.second[i]);
    }
}

TEST(FoundationTagStore, UnsupportedTagsAreDroppedWithoutTrace) {
    TiffBuilder plain, extra;
    Grey(plain);
    Grey(extra);
    // The added tags differ in form: text, a LONG array, 40 undefined bytes, and an entry with tag
    // 0 whose value 0x7777 is written as it stands. Each must leave the slots as they are in the
    // plain file, and none may make ReadDir fail.
    extra.Ascii(305, "a rather long software name")
        .Long(33432, {1, 2, 3})
        .Raw(37500, 7, 40, std::vector<uint8_t>(40, 9))
        .Field(0, 4, 3, 0x7777);
    Stream a(plain.Build()), b(extra.Build());
    ASSERT_EQ(a.ReadDir(a.proc()->firstDirOffset), 0);
    ASSERT_EQ(b.ReadDir(b.proc()->firstDirOffset), 0);
    for (int k = 0; k < tj::kSlotCount; ++k) {
        SCOPED_TRACE("slot " + std::to_string(k));
        const tj::TagRecord& x = a.dir().slot(k);
        const tj::TagRecord& y = b.dir().slot(k);
        EXPECT_EQ(x.present, y.present);
        EXPECT_EQ(x.tag, y.tag);
        EXPECT_EQ(x.type, y.type);
        EXPECT_EQ(x.count, y.count);
        if (k != tj::kStripOffsets) {
            EXPECT_EQ(x.value, y.value); // the strip itself moves
        }
    }
    // The loop compares the two directories only with each other, so a slot wrongly set in both
    // would pass it. This line checks one slot's state outright.
    EXPECT_FALSE(b.dir().present(tj::kUnusedSlot17));
}

// One row of the conversion table: what the file holds, and what the slot must hold after reading.
// The type here is the one found in the slot (3 is SHORT, 4 is LONG), not the one written to the
// file.
struct StoredCase {
    const char* name;
    // Must supply ImageWidth, because the common part of the test leaves tag 256 out so that the
    // width cases can write it in their own type.
    BuildFn add;
    int slot;
    uint16_t type;
    std::vector<uint32_t> elements; // read back through GetTagElement
};

class FoundationTagStoreTypes : public ::testing::TestWithParam<StoredCase> {};

// Reads a directory made of a common part plus the case's own tags. A case may repeat a tag of the
// common part, as BitsAsLongArray does with 258, because the later entry replaces the earlier one.
// The widest case is 640 pixels of one byte, so two rows take the 1280 bytes given.
TEST_P(FoundationTagStoreTypes, StoresInTheSlotType) {
    const StoredCase& c = GetParam();
    TiffBuilder b;
    // Data for two rows of the widest case: a row the file could not hold is refused.
    b.Long(257, {2}).Short(258, {8}).Strips({Pixels(1280)});
    c.add(b);
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    const tj::TagRecord& r = s.dir().slot(c.slot);
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.type, c.type);
    ASSERT_EQ(r.count, c.elements.size());
    // Elements are compared through GetTagElement, so one loop serves single values kept in the
    // record and arrays kept outside it. The count was asserted before, since an index past the
    // count would leave the output unwritten.
    for (uint32_t i = 0; i < c.elements.size(); ++i) EXPECT_EQ(s.Element(c.slot, i), c.elements[i]);
}

// The rows show how values are converted to the slot's type. Byte 200 becomes LONG 200, and a
// rational is divided, so 72/1 gives 72. A LONG too big for a SHORT slot is clamped and not
// truncated: orientation 70000 becomes 65535, where dropping the high bits would have given 4464.
INSTANTIATE_TEST_SUITE_P(
    FoundationSlots, FoundationTagStoreTypes,
    ::testing::Values(
        StoredCase{
            "WidthAsShort", [](TiffBuilder& b) { b.Short(256, {640}); }, tj::kImageWidth, 4, {640}},
        StoredCase{"WidthAsByte",
                   [](TiffBuilder& b) { b.Bytes(256, 1, {200}); },
                   tj::kImageWidth,
                   4,
                   {200}},
        StoredCase{"XResolution72",
                   [](TiffBuilder& b) {
                       b.Long(256, {4}).Rational(282, {{72, 1}});
                   },
                   tj::kXResolution,
                   4,
                   {72}},
        StoredCase{"YResolutionThird",
                   [](TiffBuilder& b) {
                       // Integer division drops the fraction: 1/3 is stored as 0. The directory is
                       // still accepted, so code that uses a resolution has to expect 0 even when
                       // the file gave a positive one.
                       b.Long(256, {4}).Rational(283, {{1, 3}});
                   },
                   tj::kYResolution,
                   4,
                   {0}},
        StoredCase{"ReferenceBlackWhite",
                   [](TiffBuilder& b) {
                       // Six rationals become six LONG elements, one quotient each; the
                       // denominators are not kept. YCbCrCoefficients is treated differently and
                       // keeps its pairs, as RationalAndUndefinedSlotsKeepTheirForm checks.
                       b.Long(256, {4}).Rational(
                           532, {{0, 1}, {255, 1}, {128, 1}, {255, 1}, {128, 1}, {255, 1}});
                   },
                   tj::kReferenceBlackWhite,
                   4,
                   {0, 255, 128, 255, 128, 255}},
        StoredCase{"OrientationAsLong",
                   [](TiffBuilder& b) { b.Long(256, {4}).Long(274, {70000}); },
                   tj::kOrientation,
                   3,
                   {65535}},
        StoredCase{"PredictorAsRational",
                   [](TiffBuilder& b) {
                       b.Long(256, {4}).Rational(317, {{2, 1}});
                   },
                   tj::kPredictor,
                   3,
                   {2}},
        StoredCase{"BitsAsLongArray",
                   [](TiffBuilder& b) {
                       b.Long(256, {4}).Long(258, {8, 8, 8});
                   },
                   tj::kBitsPerSample,
                   3,
                   {8, 8, 8}},
        StoredCase{"ExtraSamplesPair",
                   [](TiffBuilder& b) {
                       // SamplesPerPixel has to be raised to 3 here, since validation refuses a
                       // directory whose ExtraSamples count is not below its sample count. Two
                       // extra samples out of three pass.
                       b.Long(256, {4}).Short(277, {3}).Short(338, {0, 2});
                   },
                   tj::kExtraSamples,
                   3,
                   {0, 2}}),
    [](const auto& p) { return Name(p.param.name); });

// The counterpart of the conversion table: for these pairs of slot and type there is no
// conversion, and the whole directory fails with status 1 instead of just losing the tag.
// Unsupported tags, by contrast, are dropped and the read goes on.
TEST(FoundationTagStore, TypesThatCannotReachTheSlotFailTheDirectory) {
    struct Case {
        const char* name;
        BuildFn add;
    };
    const Case cases[] = {
        {"YCbCrCoefficientsAsShort",
         [](TiffBuilder& b) {
             b.Short(529, {299, 587, 114});
         }},
        {"YCbCrCoefficientsAsLong", [](TiffBuilder& b) { b.Long(529, {1}); }},
        {"JpegTablesAsByte",
         [](TiffBuilder& b) { b.Bytes(347, 1, std::vector<uint8_t>(100, 0xFF)); }},
        {"JpegTablesAsLong", [](TiffBuilder& b) { b.Long(347, {5}); }},
        {"WidthAsAscii", [](TiffBuilder& b) { b.Ascii(256, "640"); }},
        {"StripOffsetsAsUndefined", [](TiffBuilder& b) { b.Raw(273, 7, 0, {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        b.Long(257, {2});
        // The width is left out for WidthAsAscii so that the text entry is the only tag 256 in the
        // file. The status expected is still 1 and not the 4 of a missing width, so a failed store
        // is reported ahead of the check for required tags.
        if (std::string(c.name) != "WidthAsAscii") b.Long(256, {4});
        b.Strips({Pixels(8)});
        // Added after Strips, so StripOffsetsAsUndefined puts a second tag 273 behind a good one.
        // The bad entry must fail the directory even though a usable value was stored before it.
        c.add(b);
        Stream s(b.Build());
        EXPECT_EQ(s.ReadDir(s.proc()->firstDirOffset), 1);
    }
}

// Two slots are exempt from conversion to integers. Coefficients stay as numerator and denominator
// pairs, because 299/1000 would divide to 0. JPEG tables keep the entry's own count and offset,
// and their bytes are not loaded.
TEST(FoundationTagStore, RationalAndUndefinedSlotsKeepTheirForm) {
    TiffBuilder b;
    Grey(b);
    // Field writes the entry raw, as tag, type, count and value, so 0x1234 is only an offset with
    // no table behind it. The read succeeds nonetheless, which shows that ReadDir does not follow
    // it.
    b.Rational(529, {{299, 1000}, {587, 1000}, {114, 1000}}).Field(347, 7, 100, 0x1234);
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    const tj::TagRecord& coeff = s.dir().slot(tj::kYCbCrCoefficients);
    EXPECT_EQ(coeff.type, tj::kTypeRational);
    // Has to hold before the cast below, which reads six uint32 values from the array: three
    // rationals at two words each.
    ASSERT_EQ(coeff.ownsValues, 1u);
    const auto* q = static_cast<const uint32_t*>(coeff.values);
    EXPECT_EQ(std::vector<uint32_t>(q, q + 6),
              (std::vector<uint32_t>{299, 1000, 587, 1000, 114, 1000}));
    const tj::TagRecord& tables = s.dir().slot(tj::kJpegTables);
    EXPECT_TRUE(tables.present);
    EXPECT_EQ(tables.type, tj::kTypeUndefined);
    EXPECT_EQ(tables.count, 100u);
    EXPECT_EQ(tables.value, 0x1234u);
    EXPECT_EQ(tables.values, nullptr);
}

struct MarkerCase {
    const char* name;
    uint16_t compression, samples;
    // Matters because the sample check uses whatever Compression and SamplesPerPixel are stored at
    // the moment the marker arrives. Seen first, the marker meets the defaults of 1 and 1 and
    // passes, even for a file that is refused in the other order.
    bool markerFirst; // tag 32934 comes before Compression and SamplesPerPixel
    int16_t status;
};

class FoundationTagStoreMarker : public ::testing::TestWithParam<MarkerCase> {};

// Writes the entries in a chosen order and expects -1 when tag 32934 follows JPEG compression (6
// or 7) with a sample count other than 1 or 3. The same four samples pass when the compression is
// 1.
TEST_P(FoundationTagStoreMarker, RefusesJpegWithOddSampleCounts) {
    const MarkerCase& c = GetParam();
    TiffBuilder b;
    // The test depends on entry order. Sorted by tag number, 32934 would come after 259 and 277 in
    // each case, and MarkerBeforeCompression would no longer differ from Jpeg7Samples4.
    b.KeepOrder();
    if (c.markerFirst) b.Long(32934, {1, 2, 3});
    // Picks a photometric value that fits the sample count: 2 (RGB) for three, 5 (CMYK) for four,
    // otherwise 1. The cases expected to read well would fail validation if the two disagreed.
    const uint16_t photometric = c.samples == 3 ? 2 : c.samples == 4 ? 5 : 1;
    b.Long(256, {4}).Long(257, {2}).Short(258, std::vector<uint16_t>(c.samples, 8));
    b.Short(259, {c.compression}).Short(262, {photometric}).Short(277, {c.samples});
    if (!c.markerFirst) b.Long(32934, {1, 2, 3});
    b.Strips({Pixels(8 * c.samples)});
    Stream s(b.Build());
    EXPECT_EQ(s.ReadDir(s.proc()->firstDirOffset), c.status);
}

INSTANTIATE_TEST_SUITE_P(FoundationCases, FoundationTagStoreMarker,
                         ::testing::Values(MarkerCase{"Jpeg7Samples4", 7, 4, false, -1},
                                           MarkerCase{"Jpeg6Samples2", 6, 2, false, -1},
                                           MarkerCase{"Jpeg7Samples3", 7, 3, false, 0},
                                           MarkerCase{"Jpeg7Samples1", 7, 1, false, 0},
                                           MarkerCase{"Uncompressed4", 1, 4, false, 0},
                                           MarkerCase{"MarkerBeforeCompression", 7, 4, true, 0}),
                         [](const auto& p) { return Name(p.param.name); });

TEST(FoundationTagStore, MarkerWithoutCompressionUsesTheDefaults) {
    // Defaults are Compression 1 and SamplesPerPixel 1: the marker is harmless.
    tj::ImageDirectory* dir =
        static_cast<tj::ImageDirectory*>(std::calloc(1, sizeof(tj::ImageDirectory)));
    // Only the value is set and present stays 0, which is the state of a default that no tag has
    // replaced. StoreTag therefore has to look at the value and not at the present flag.
    dir->slots[tj::kCompression].value = 1;
    dir->slots[tj::kSamplesPerPixel].value = 1;
    tj::TagRecord marker{};
    marker.present = 1;
    marker.tag = 32934;
    marker.type = tj::kTypeLong;
    marker.count = 1;
    EXPECT_EQ(tj::ToInt(tj::StoreTag(&marker, dir)), 0);
    // The record passed in is cleared as part of the call, although the tag itself is dropped.
    // That is why present is set to 1 again before the second call; without it the second call
    // would not be handed a present tag.
    EXPECT_EQ(marker.present, 0u);
    for (const tj::TagRecord& r : dir->slots) EXPECT_FALSE(r.present);
    // With Compression 7 and four samples stored first it refuses.
    dir->slots[tj::kCompression].value = 7;
    dir->slots[tj::kSamplesPerPixel].value = 4;
    marker.present = 1;
    EXPECT_EQ(tj::ToInt(tj::StoreTag(&marker, dir)), -1);
    std::free(dir);
}

// ---- GetTagElement ------------------------------------------------------------------

struct ElementCase {
    const char* name;
    // Put straight into the record, so it can be a type that reading a file would not leave in
    // this slot. GetTagElement is expected to go by the record's type and not by the slot's usual
    // one.
    uint16_t type;
    uint32_t count;
    uint32_t value;
    std::vector<uint8_t> array; // empty: values in `value`
    uint32_t index;
    // Status 0 does not mean that something was written: an index at or past the count gives 0 as
    // well. Only a type that cannot be read as an integer gives -1.
    int16_t status;
    uint32_t out; // 0xEEEEEEEE: left untouched
};

class FoundationGetTagElement : public ::testing::TestWithParam<ElementCase> {};

// Fills one slot of a zeroed directory by hand and reads a single element. Checking both the
// status and the output separates the three outcomes: value written, index out of range with
// status 0, and unreadable type with status -1.
TEST_P(FoundationGetTagElement, ReadsOneElementInsideTheSlot) {
    const ElementCase& c = GetParam();
    auto* dir = static_cast<tj::ImageDirectory*>(std::calloc(1, sizeof(tj::ImageDirectory)));
    tj::TagRecord& r = dir->slots[tj::kExtraSamples];
    r.present = 1;
    r.type = c.type;
    r.count = c.count;
    r.value = c.value;
    std::vector<uint8_t> array = c.array;
    if (!array.empty()) {
        r.values = array.data();
        // Marks the values as held in an array. The memory still belongs to the local vector;
        // std::free(dir) releases only the directory structure and does not follow the pointer, so
        // the bytes are not freed twice.
        r.ownsValues = 1;
    }
    // A filler that none of the cases has as a real element, so any write to the output can be
    // told from no write.
    uint32_t out = 0xEEEEEEEE;
    EXPECT_EQ(tj::ToInt(tj::GetTagElement(dir, tj::kExtraSamples, c.index, &out)), c.status);
    EXPECT_EQ(out, c.out);
    std::free(dir);
}

constexpr uint32_t kUntouched = 0xEEEEEEEE;

// Small elements are packed from the low end of the value. For 0x00020001 as SHORT, index 0 gives
// 1 and index 1 gives 2; for 0x44332211 as bytes, index 2 gives 0x33. Type 6 is read in 16-bit
// halves like SHORT, so 0xBEEF0001 gives 0xBEEF at index 1. Arrays are little-endian: the bytes 4,
// 3, 2, 1 read as 0x01020304.
INSTANTIATE_TEST_SUITE_P(
    FoundationCases, FoundationGetTagElement,
    ::testing::Values(
        ElementCase{"LongInline", 4, 1, 0x01020304, {}, 0, 0, 0x01020304},
        ElementCase{"IndexAtCount", 4, 1, 7, {}, 1, 0, kUntouched},
        ElementCase{"ShortLowHalf", 3, 2, 0x00020001, {}, 0, 0, 1},
        ElementCase{"ShortHighHalf", 3, 2, 0x00020001, {}, 1, 0, 2},
        ElementCase{"Type6HighHalf", 6, 2, 0xBEEF0001, {}, 1, 0, 0xBEEF},
        ElementCase{"ShortPastCount", 3, 1, 0x00020001, {}, 1, 0, kUntouched},
        ElementCase{"ByteThird", 1, 4, 0x44332211, {}, 2, 0, 0x33},
        ElementCase{"AsciiFourth", 2, 4, 0x44332211, {}, 3, 0, 0x44},
        ElementCase{"ShortArray", 3, 3, 0, {1, 0, 2, 0, 0xFF, 0xFF}, 2, 0, 0xFFFF},
        ElementCase{"LongArray", 4, 2, 0, {1, 0, 0, 0, 4, 3, 2, 1}, 1, 0, 0x01020304},
        ElementCase{"ByteArray", 1, 6, 0, {9, 8, 7, 6, 5, 4}, 5, 0, 4},
        ElementCase{"ArrayPastCount", 3, 3, 0, {1, 0, 2, 0, 3, 0}, 3, 0, kUntouched},
        ElementCase{"RationalArray", 5, 1, 0, {1, 0, 0, 0, 1, 0, 0, 0}, 0, -1, kUntouched},
        ElementCase{"UndefinedInline", 7, 100, 0x1234, {}, 0, -1, kUntouched},
        ElementCase{"Type32768Array", 32768, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0, -1, kUntouched},
        ElementCase{"TypeZeroInline", 0, 1, 5, {}, 0, -1, kUntouched}),
    [](const auto& p) { return Name(p.param.name); });

// Gathers the requests that succeed without writing: an index at the count, an absent slot, slot
// numbers just outside the table on both sides, and a null output pointer. Since the status is 0
// each time, a caller has to set its variable beforehand, as later tests do with count = 0.
TEST(FoundationGetTagElementEdges, AbsentSlotsBadIndexesAndNoOutputWriteNothing) {
    TiffBuilder b;
    Grey(b);
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    uint32_t out = kUntouched;
    EXPECT_EQ(tj::ToInt(tj::GetTagElement(&s.dir(), tj::kStripOffsets, 1, &out)), 0); // count 1
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(tj::ToInt(tj::GetTagElement(&s.dir(), tj::kColorMap, 0, &out)), 0); // absent
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(tj::ToInt(tj::GetTagElement(&s.dir(), -1, 0, &out)), 0);
    EXPECT_EQ(tj::ToInt(tj::GetTagElement(&s.dir(), tj::kSlotCount, 0, &out)), 0);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(tj::ToInt(tj::GetTagElement(&s.dir(), tj::kStripOffsets, 0, nullptr)), 0);
}

// ---- validation ----------------------------------------------------------------

struct StatusCase {
    const char* name;
    BuildFn build;
    // The exact code and not just failure, so a row with two faults also fixes which check comes
    // first.
    int16_t status;
};

class FoundationValidation : public ::testing::TestWithParam<StatusCase> {};

// Builds the file, reads its first directory and compares the status. The open status is asserted
// first, so that a file which could not be opened is not taken for one that failed validation.
TEST_P(FoundationValidation, FirstFailingCheckGivesTheStatus) {
    TiffBuilder b;
    GetParam().build(b);
    Stream s(b.Build());
    ASSERT_EQ(s.openStatus, 0);
    EXPECT_EQ(s.ReadDir(s.proc()->firstDirOffset), GetParam().status);
}

// Two tiles of 8 rows each, so a one-column layout fits an image of 16 rows. The offsets both
// point at 8, just behind the file header, and the counts are 4; these tests check the layout and
// do not decode tile data.
void Tiles(TiffBuilder& b, uint32_t tileWidth) {
    b.Long(322, {tileWidth}).Long(323, {8}).Long(324, {8, 8}).Long(325, {4, 4});
}

// Rows with two faults pin the order of the checks. Missing width and length gives 4, not 5. Bits
// 3 with photometric 4 gives 12, while bits 2 with photometric 4 gives 9, since 2 bits pass.
// Photometric 4 with predictor 3 gives 9, not 10. Moving a check in the validator can therefore
// change these statuses even if each check stays the same.
INSTANTIATE_TEST_SUITE_P(
    FoundationStatuses, FoundationValidation,
    ::testing::Values(
        StatusCase{"Valid", Grey, 0},
        StatusCase{"NoEntries", [](TiffBuilder&) {}, 4},
        StatusCase{"NoWidth", [](TiffBuilder& b) { b.Long(257, {2}).Strips({Pixels(8)}); }, 4},
        StatusCase{"NoWidthNoLength", [](TiffBuilder& b) { b.Strips({Pixels(8)}); }, 4},
        StatusCase{"NoLength", [](TiffBuilder& b) { b.Long(256, {4}).Strips({Pixels(8)}); }, 5},
        StatusCase{"ZeroWidth", [](TiffBuilder& b) { b.Image(0, 2, 8, 1, 1).Strips({Pixels(8)}); }, 16},
        StatusCase{"ZeroWidthAndBits2", [](TiffBuilder& b) { b.Image(0, 2, 2, 1, 1).Strips({Pixels(8)}); }, 16},
        StatusCase{"ZeroLength", [](TiffBuilder& b) { b.Image(4, 0, 8, 1, 1).Strips({Pixels(8)}); }, 17},
        // Tiles wider or narrower than the image are read; layouts the
        // tiles do not fill, or of codecs other than the strips', are not.
        StatusCase{"TileWidthNotImageWidth",
                   [](TiffBuilder& b) { b.Image(8, 16, 8, 1, 1); Tiles(b, 16); }, 0},
        StatusCase{"TilesNarrowerThanTheImage",
                   [](TiffBuilder& b) { b.Image(32, 16, 8, 1, 1); Tiles(b, 16); }, 37},
        StatusCase{"TilesNarrowerTwoByTwo",
                   [](TiffBuilder& b) {
                       // An image of 32 x 16 in tiles of 16 x 8 needs 2 columns by 2 rows, so four
                       // offsets and four counts. The case above has the same geometry but only
                       // the two tiles of the helper, and gets 37.
                       b.Image(32, 16, 8, 1, 1).Long(322, {16}).Long(323, {8}).Long(324, {8, 8, 8, 8})
                           .Long(325, {4, 4, 4, 4});
                   },
                   0},
        StatusCase{"TilesOfNoWidth", [](TiffBuilder& b) { b.Image(8, 16, 8, 1, 1); Tiles(b, 0); }, 37},
        StatusCase{"TilesOffByteBoundaries",
                   [](TiffBuilder& b) { b.Image(8, 16, 1, 1, 1); Tiles(b, 4); }, 37},
        StatusCase{"CcittTilesNarrowerThanTheImage",
                   [](TiffBuilder& b) {
                       // Two columns by one row need two tiles and two are given, so the number of
                       // tiles is right. The 37 comes from the combination of compression 4 with
                       // tiles narrower than the image.
                       b.Image(32, 8, 1, 1, 0, 4).Long(322, {16}).Long(323, {8}).Long(324, {8, 8}).Long(325, {4, 4});
                   },
                   37},
        StatusCase{"TooManyTileColumns",
                   [](TiffBuilder& b) { b.Image(4097 * 16, 8, 8, 1, 1, 8); Tiles(b, 16); }, 37},
        StatusCase{"NoStripsNoTiles", [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 1); }, 6},
        StatusCase{"TilesWithoutByteCounts",
                   [](TiffBuilder& b) {
                       // Tile offsets alone do not count as a layout: the status is the same 6 as
                       // for a file with neither strips nor tiles.
                       b.Image(8, 16, 8, 1, 1).Long(322, {8}).Long(323, {8}).Long(324, {8, 8});
                   },
                   6},
        StatusCase{"Jpeg6WithoutStrips", [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 1, 6); }, 24},
        StatusCase{"Bits2", [](TiffBuilder& b) { b.Image(4, 2, 2, 1, 1).Strips({Pixels(8)}); }, 0},
        StatusCase{"Bits2Palette", [](TiffBuilder& b) { b.Image(4, 2, 2, 1, 3).Strips({Pixels(8)}); }, 0},
        StatusCase{"Bits2Rgb", [](TiffBuilder& b) { b.Image(4, 2, 2, 3, 2).Strips({Pixels(8)}); }, 12},
        StatusCase{"Bits3", [](TiffBuilder& b) { b.Image(4, 2, 3, 1, 1).Strips({Pixels(8)}); }, 12},
        StatusCase{"Bits16", [](TiffBuilder& b) { b.Image(4, 2, 16, 1, 1).Strips({Pixels(16)}); }, 0},
        StatusCase{"Bits16Palette", [](TiffBuilder& b) { b.Image(4, 2, 16, 1, 3).Strips({Pixels(16)}); }, 12},
        StatusCase{"Bits16YCbCr", [](TiffBuilder& b) { b.Image(4, 2, 16, 3, 6).Strips({Pixels(48)}); }, 12},
        StatusCase{"Bits32", [](TiffBuilder& b) { b.Image(4, 2, 32, 1, 1).Strips({Pixels(32)}); }, 12},
        StatusCase{"Bits3AndPhotometric4",
                   [](TiffBuilder& b) { b.Image(4, 2, 3, 1, 4).Strips({Pixels(8)}); }, 12},
        StatusCase{"Bits2AndPhotometric4",
                   [](TiffBuilder& b) { b.Image(4, 2, 2, 1, 4).Strips({Pixels(8)}); }, 9},
        StatusCase{"YCbCrSubsampling3",
                   [](TiffBuilder& b) { b.Image(6, 2, 8, 3, 6).Short(530, {3, 1}).Strips({Pixels(30)}); }, 9},
        StatusCase{"YCbCrSubsampled",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 3, 6).Short(530, {2, 2}).Strips({Pixels(12)}); }, 0},
        StatusCase{"YCbCrWithExtraSample",
                   [](TiffBuilder& b) {
                       // Subsampling is 1 x 1 and the 32 bytes match 4 x 2 pixels of four samples,
                       // so the fourth sample is the only thing left to refuse. It is reported as
                       // 12, the status also given for unsupported bit depths.
                       b.Image(4, 2, 8, 4, 6).Short(530, {1, 1}).Short(338, {0}).Strips({Pixels(32)});
                   },
                   12},
        StatusCase{"Predictor2SubsampledYCbCr",
                   [](TiffBuilder& b) {
                       // With 2 x 2 subsampling the image takes 8 luma bytes and 2 + 2 chroma
                       // bytes, which are the 12 given. The size is right, and 18 reports the
                       // predictor.
                       b.Image(4, 2, 8, 3, 6).Short(530, {2, 2}).Short(317, {2}).Strips({Pixels(12)});
                   },
                   18},
        StatusCase{"Predictor2Bits16",
                   [](TiffBuilder& b) { b.Image(4, 2, 16, 1, 1).Short(317, {2}).Strips({Pixels(16)}); }, 0},
        StatusCase{"TileWidthNotImageWidthInStripTags",
                   [](TiffBuilder& b) {
                       // Has tile dimensions but keeps its offsets in the strip tags. One column
                       // of 16-pixel tiles covers the 8-pixel width and two tiles of 8 rows cover
                       // the 16 rows, so two strips of 16 * 8 = 128 bytes are enough.
                       b.Image(8, 16, 8, 1, 1).Long(322, {16}).Long(323, {8}).Strips({Pixels(128), Pixels(128)});
                   },
                   0},
        StatusCase{"NarrowTilesInStripTagsTooFew",
                   [](TiffBuilder& b) {
                       // The same two strips as above, but a 32-pixel width needs two columns and
                       // so four tiles in all. Tile rules apply even though the offsets stand in
                       // the strip tags.
                       b.Image(32, 16, 8, 1, 1).Long(322, {16}).Long(323, {8}).Strips({Pixels(128), Pixels(128)});
                   },
                   37},
        StatusCase{"FullWidthTilesInStripTags",
                   [](TiffBuilder& b) {
                       b.Image(16, 16, 8, 1, 1).Long(322, {16}).Long(323, {8}).Strips({Pixels(128), Pixels(128)});
                   },
                   0},
        StatusCase{"Bits6", [](TiffBuilder& b) { b.Image(4, 2, 6, 1, 1).Strips({Pixels(8)}); }, 0},
        StatusCase{"SeparatePlanes",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 3, 2).Short(284, {2}).Strips({Pixels(24)}); },
                   11},
        StatusCase{"SeparatePlanesStripPerPlane",
                   [](TiffBuilder& b) {
                       // Separate planes need a strip for each plane: three samples, each with 4 x
                       // 2 bytes. The case above offers one strip of 24 bytes, the same amount of
                       // data, and is refused with 11.
                       b.Image(4, 2, 8, 3, 2).Short(284, {2}).Strips({Pixels(8), Pixels(8), Pixels(8)});
                   },
                   0},
        StatusCase{"SeparatePlanes4Bit",
                   [](TiffBuilder& b) {
                       // Each plane row is 4 pixels of 4 bits, or 2 bytes, so 4 bytes per plane
                       // are right and the strip count fits too. The depth alone leads to 11.
                       b.Image(4, 2, 4, 3, 2).Short(284, {2}).Strips({Pixels(4), Pixels(4), Pixels(4)});
                   },
                   11},
        StatusCase{"SeparatePlanesSubsampledYCbCr",
                   [](TiffBuilder& b) {
                       // No tag 530 is written, so TIFF's default subsampling of 2 x 2 applies.
                       // The full-size chroma planes in the file do not change that, and the
                       // directory is refused.
                       b.Image(4, 2, 8, 3, 6).Short(284, {2}).Strips({Pixels(8), Pixels(8), Pixels(8)});
                   },
                   11},
        StatusCase{"SeparatePlanesPlanar3",
                   [](TiffBuilder& b) {
                       b.Image(4, 2, 8, 3, 2).Short(284, {3}).Strips({Pixels(8), Pixels(8), Pixels(8)});
                   },
                   11},
        StatusCase{"SeparatePlanesOneSample",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 1).Short(284, {2}).Strips({Pixels(8)}); },
                   0},
        StatusCase{"SeparatePlanesJpeg6",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 3, 6, 6).Short(284, {2}).Strips({Pixels(24)}); },
                   0},
        StatusCase{"Photometric4", [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 4).Strips({Pixels(8)}); }, 9},
        StatusCase{"Photometric7", [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 7).Strips({Pixels(8)}); }, 9},
        StatusCase{"Photometric32844",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 32844).Strips({Pixels(8)}); }, 9},
        StatusCase{"Photometric4AndPredictor3",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 4).Short(317, {3}).Strips({Pixels(8)}); }, 9},
        StatusCase{"Predictor2Bits4",
                   [](TiffBuilder& b) { b.Image(4, 2, 4, 1, 1).Short(317, {2}).Strips({Pixels(4)}); }, 18},
        StatusCase{"Predictor3", [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 1).Short(317, {3}).Strips({Pixels(8)}); }, 10},
        StatusCase{"Predictor2Bits8",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 1).Short(317, {2}).Strips({Pixels(8)}); }, 0},
        StatusCase{"MultiStripNoByteCounts",
                   [](TiffBuilder& b) {
                       // The false leaves out StripByteCounts. A missing count is filled in for a
                       // single strip only; with two strips the directory fails with 24.
                       b.Image(4, 2, 8, 1, 1).Long(278, {1}).Strips({Pixels(4), Pixels(4)}, false);
                   },
                   24},
        StatusCase{"MultiStripNoByteCountsBadExtraSamples",
                   [](TiffBuilder& b) {
                       // One ExtraSamples entry with one sample per pixel would give 21 on its
                       // own. The missing byte counts are found first, so 24 wins.
                       b.Image(4, 2, 8, 1, 1).Short(338, {2}).Long(278, {1}).Strips(
                           {Pixels(4), Pixels(4)}, false);
                   },
                   24},
        StatusCase{"ExtraSamplesNotBelowSamples",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 1).Short(338, {2}).Strips({Pixels(8)}); }, 21},
        StatusCase{"ExtraSamplesBits4",
                   [](TiffBuilder& b) { b.Image(4, 2, 4, 2, 1).Short(338, {2}).Strips({Pixels(8)}); }, 21},
        StatusCase{"ExtraSamplesBelowSamples",
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 2, 1).Short(338, {2}).Strips({Pixels(16)}); }, 0},
        StatusCase{"RgbAlphaWithOneSampleClaimed",
                   // SamplesPerPixel 1 becomes 3 for RGB before ExtraSamples is checked.
                   [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 2).Short(338, {2}).Strips({Pixels(24)}); }, 0}),
    [](const auto& p) { return Name(p.param.name); });

TEST(FoundationValidationEdges, UnreadableCountOrEntriesAreMinusOne) {
    TiffBuilder b;
    Grey(b);
    auto built = ftest::Build(b);
    Stream s(built.bytes);
    // Set to something other than 0 so that the check below proves ReadDir cleared it. A value
    // left over from an earlier directory would send the caller to a page that this directory did
    // not name.
    s.proc()->save.nextDirOffset = 1234;
    // An offset equal to the file size points just past the last byte, so not even the two-byte
    // entry count can be read.
    EXPECT_EQ(s.ReadDir(static_cast<uint32_t>(built.bytes.size())), -1);
    EXPECT_EQ(s.proc()->save.nextDirOffset, 0u);
    EXPECT_EQ(s.ReadDir(0x7FFFFFF0u), -1);

    // The count says more entries than the file holds.
    std::vector<uint8_t> cut = built.bytes;
    const uint32_t ifd = built.ifds[0];
    // Keeps the two-byte count, three whole 12-byte entries and 5 bytes of the fourth, 43 bytes in
    // all from the start of the directory. The count can still be read, so the failure comes from
    // the entries.
    cut.resize(ifd + 2 + 12 * 3 + 5);
    Stream t(cut);
    EXPECT_EQ(t.ReadDir(ifd), -1);
    EXPECT_EQ(t.proc()->save.nextDirOffset, 0u);
}

TEST(FoundationValidationEdges, DefaultsFillTheMissingTags) {
    TiffBuilder b;
    b.Long(256, {10}).Long(257, {3}).Strips({Pixels(30)});
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    const tj::ImageDirectory& d = s.dir();
    EXPECT_EQ(d.shortValue(tj::kBitsPerSample), 1);
    // Defaults fill in the value but leave present at 0, so later code can tell a given tag from
    // an assumed one. Compression is the exception checked further down.
    EXPECT_FALSE(d.present(tj::kBitsPerSample));
    EXPECT_EQ(d.shortValue(tj::kSamplesPerPixel), 1);
    EXPECT_FALSE(d.present(tj::kSamplesPerPixel));
    EXPECT_EQ(d.shortValue(tj::kPredictor), 1);
    EXPECT_EQ(d.shortValue(tj::kPhotometric), 0);
    // With no RowsPerStrip tag, the whole image of 3 rows counts as one strip.
    EXPECT_EQ(d.value(tj::kRowsPerStrip), 3u);
    // Compression becomes a stored SHORT 1.
    const tj::TagRecord& c = d.slot(tj::kCompression);
    EXPECT_TRUE(c.present);
    EXPECT_EQ(c.type, tj::kTypeShort);
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.value, 1u);
    EXPECT_EQ(d.alphaSample, tj::kNoAlpha);
    EXPECT_EQ(d.stripCount, 1u);
    EXPECT_EQ(d.rowBytes, 2u); // 10 one-bit pixels
    EXPECT_EQ(d.byteOrder, tj::kOrderII);
    EXPECT_EQ(d.magic, 42);
    EXPECT_EQ(d.dirOffset, s.proc()->firstDirOffset);
}

TEST(FoundationValidationEdges, OldJpegSubsamplingDefaultsToTwoByTwo) {
    struct Case {
        std::vector<uint16_t> given; // empty: no tag
        uint32_t value;
    };
    // The pair is packed with the first number in the low half, and each 0 is replaced by 2 on its
    // own. So {1, 0} becomes 0x00020001 and {0, 1} becomes 0x00010002, while {4, 2} stays as
    // given.
    for (const Case& c : {Case{{}, 0x00020002}, Case{{1, 0}, 0x00020001}, Case{{0, 1}, 0x00010002},
                          Case{{4, 2}, 0x00020004}}) {
        TiffBuilder b;
        b.Image(4, 2, 8, 3, 6, 6).Strips({Pixels(24)});
        if (!c.given.empty()) b.Short(530, c.given);
        Stream s(b.Build());
        ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
        EXPECT_EQ(s.dir().value(tj::kYCbCrSubSampling), c.value);
        EXPECT_EQ(s.dir().present(tj::kYCbCrSubSampling), !c.given.empty());
    }
}

// One row of the row-size table. The size is width times bits times samples, rounded up to whole
// bytes, where samples means the count after correction.
struct RowCase {
    const char* name;
    uint32_t width;
    uint16_t bits, samples, photometric;
    // Differs from samples only for RGB that claims one sample, which is read as three. A palette
    // image with one sample keeps it.
    uint16_t samplesAfter;
    uint32_t rowBytes;
};

class FoundationRowBytes : public ::testing::TestWithParam<RowCase> {};

TEST_P(FoundationRowBytes, FollowsBitsSamplesAndWidth) {
    const RowCase& c = GetParam();
    TiffBuilder b;
    b.Long(256, {c.width}).Long(257, {2}).Short(258, {c.bits}).Short(262, {c.photometric});
    // 64 bytes hold two rows of the widest case, CMYK with 5 * 4 = 20 bytes a row. With too little
    // data a row could be refused before its size is compared.
    b.Short(277, {c.samples}).Strips({Pixels(64)});
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    EXPECT_EQ(s.dir().shortValue(tj::kSamplesPerPixel), c.samplesAfter);
    EXPECT_EQ(s.dir().rowBytes, c.rowBytes);
}

// Rounding shows in the narrow formats: 10 one-bit pixels take 2 bytes, 3 pixels of 4 bits are 12
// bits and take 2, and 7 pixels of three one-bit samples are 21 bits and take 3. RGB that claims
// one sample gets 5 * 3 = 15 bytes, the same as RGB that states three.
INSTANTIATE_TEST_SUITE_P(FoundationFormats, FoundationRowBytes,
                         ::testing::Values(RowCase{"Bilevel10", 10, 1, 1, 0, 1, 2},
                                           RowCase{"Grey4Bit3", 3, 4, 1, 1, 1, 2},
                                           RowCase{"Grey6Bit3", 3, 6, 1, 1, 1, 3},
                                           RowCase{"RgbClaimingOneSample", 5, 8, 1, 2, 3, 15},
                                           RowCase{"Rgb", 5, 8, 3, 2, 3, 15},
                                           RowCase{"Rgb1Bit7", 7, 1, 3, 2, 3, 3},
                                           RowCase{"PaletteOneSampleStays", 5, 8, 1, 3, 1, 5},
                                           RowCase{"Cmyk", 5, 8, 4, 5, 4, 20}),
                         [](const auto& p) { return Name(p.param.name); });

struct RowsCase {
    const char* name;
    // An empty optional writes no tag 278 at all, which is a different case from a tag that holds
    // 0.
    std::optional<uint32_t> rowsPerStrip;
    size_t strips;
    uint32_t expected; // the image is 10 rows long
};

class FoundationRowsPerStrip : public ::testing::TestWithParam<RowsCase> {};

// Reads an image of 10 rows with a given RowsPerStrip and number of strips. A value of 0, a value
// above the length, or any value with only one strip ends up as 10; with several strips a smaller
// value such as 4 is kept.
TEST_P(FoundationRowsPerStrip, IsCorrectedToTheImageLength) {
    const RowsCase& c = GetParam();
    TiffBuilder b;
    b.Image(4, 10, 8, 1, 1);
    if (c.rowsPerStrip) b.Long(278, {*c.rowsPerStrip});
    b.Strips(std::vector<std::vector<uint8_t>>(c.strips, Pixels(16)));
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    EXPECT_EQ(s.dir().value(tj::kRowsPerStrip), c.expected);
    // The strip count follows the number of offsets in the file, not a division of length by rows.
    // With RowsPerStrip corrected from 20 to 10 it stays 3, although one strip of 10 rows would
    // cover the image.
    EXPECT_EQ(s.dir().stripCount, c.strips);
}

INSTANTIATE_TEST_SUITE_P(FoundationCases, FoundationRowsPerStrip,
                         ::testing::Values(RowsCase{"Absent", std::nullopt, 1, 10},
                                           RowsCase{"Zero", 0u, 3, 10},
                                           RowsCase{"AboveLength", 20u, 3, 10},
                                           RowsCase{"SingleStrip", 4u, 1, 10},
                                           RowsCase{"Kept", 4u, 3, 4}),
                         [](const auto& p) { return Name(p.param.name); });

TEST(FoundationTiles, FullWidthTilesAreReadAsStrips) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        TiffBuilder b(big);
        // Strip tags that contradict the tiles: 99 rows per strip and byte counts 1, 2, 3. They
        // must be replaced, not merged, so a leftover value shows up in the checks below.
        b.Image(8, 10, 8, 1, 1).Long(278, {99}).Long(279, {1, 2, 3});
        // Tiles of 4 rows cover 10 rows in three pieces. The first two hold 8 * 4 = 32 bytes; the
        // last holds only rows 8 and 9, so 16 bytes. The tile length 4 is what RowsPerStrip has to
        // become.
        b.Long(322, {8}).Long(323, {4}).Long(324, {100, 132, 164}).Long(325, {32, 32, 16});
        Stream s(b.Build());
        ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
        const tj::ImageDirectory& d = s.dir();
        EXPECT_EQ(d.stripCount, 3u);
        EXPECT_EQ(d.value(tj::kRowsPerStrip), 4u);
        ASSERT_EQ(d.slot(tj::kStripOffsets).count, 3u);
        ASSERT_EQ(d.slot(tj::kStripByteCounts).count, 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(s.Element(tj::kStripOffsets, i), 100 + 32 * i);
            EXPECT_EQ(s.Element(tj::kStripByteCounts, i), i == 2 ? 16u : 32u);
        }
        // The tile slots must come out empty once the strip slots hold their data. If an array
        // were owned from two slots, releasing the directory would free it twice.
        for (int k : {tj::kTileOffsets, tj::kTileByteCounts, tj::kTileLength}) {
            EXPECT_FALSE(d.present(k)) << k;
            EXPECT_EQ(d.slot(k).values, nullptr) << k;
            EXPECT_EQ(d.slot(k).ownsValues, 0u) << k;
        }
    }
}

TEST(FoundationTiles, SingleFullWidthTileIsOneStripOfTheWholeImage) {
    TiffBuilder b;
    // The tile is 16 rows high but the image has 10. RowsPerStrip has to be the image length and
    // not the tile length, and 8 * 10 = 80 is the byte count of the rows that exist.
    b.Image(8, 10, 8, 1, 1).Long(322, {8}).Long(323, {16}).Long(324, {8}).Long(325, {80});
    // Puts 200 bytes behind the header so that the tile at offset 8 lies wholly inside the file.
    // Otherwise the byte count of 80 could be cut, and the last check would test something else.
    b.Prefix(Pixels(200));
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    EXPECT_EQ(s.dir().stripCount, 1u);
    EXPECT_EQ(s.dir().value(tj::kRowsPerStrip), 10u);
    EXPECT_EQ(s.Element(tj::kStripByteCounts, 0), 80u);
}

// ---- single-strip byte counts --------------------------------------------------

struct RepairCase {
    const char* name;
    // Decides what bounds a missing count. A strip in front of the directory can reach only up to
    // it, while one behind it can run to the end of the file.
    bool stripAfterDirectory;
    std::optional<uint32_t> byteCount; // the file's StripByteCounts, none when absent
    bool asShort;
    // Expected count: `keep` when set, else the bytes up to the file end (after)
    // or up to the directory (before, absent count).
    std::optional<uint32_t> keep;
};

class FoundationStripRepair : public ::testing::TestWithParam<RepairCase> {};

// Places one strip before or after the directory, writes a byte count that is missing, zero, too
// large or fitting, and checks the count that ReadDir leaves. The strip offset is written as a raw
// field, so the test decides exactly where the strip starts.
TEST_P(FoundationStripRepair, SingleStripByteCountIsMadeToFit) {
    const RepairCase& c = GetParam();
    constexpr uint32_t kTail = 100;  // bytes from an after-directory strip to the end
    constexpr uint32_t kStripAt = 8; // a before-directory strip right after the header
    auto make = [&](uint32_t at) {
        TiffBuilder b;
        b.Image(4, 2, 8, 1, 1).Field(273, 4, 1, at);
        if (!c.stripAfterDirectory) b.Prefix(Pixels(40));
        if (c.byteCount) {
            if (c.asShort)
                b.Short(279, {static_cast<uint16_t>(*c.byteCount)});
            else
                b.Long(279, {*c.byteCount});
        }
        return b;
    };
    uint32_t at = kStripAt;
    if (c.stripAfterDirectory) {
        // A strip behind the directory starts where the file ends, which is known only after a
        // build. The trial build uses offset 0; the offset sits inside its entry, so the second
        // build has the same size, and the assertion further down confirms it.
        TiffBuilder probe = make(0);
        at = static_cast<uint32_t>(probe.Build().size());
    }
    TiffBuilder b = make(at);
    auto built = ftest::Build(b);
    if (c.stripAfterDirectory) {
        ASSERT_EQ(built.bytes.size(), at);
        // Appends the strip itself, so exactly kTail bytes lie between its offset and the end of
        // the file. A count of 100 is then the largest that fits, and 101 is one too many.
        built.bytes.resize(at + kTail, 0x77);
    }
    const uint32_t fileEnd = static_cast<uint32_t>(built.bytes.size());
    Stream s(built.bytes);
    ASSERT_EQ(s.ReadDir(built.ifds[0]), 0);
    // A count that was given but is 0 or too large becomes the distance to the end of the file,
    // even for a strip in front of the directory. Only a missing count in front stops at the
    // directory. So with the strip at 8, the zero case and the absent case expect different
    // numbers.
    uint32_t want = 0;
    if (c.keep)
        want = *c.keep;
    else if (c.stripAfterDirectory || c.byteCount)
        want = fileEnd - at;
    else
        want = built.ifds[0] - at;
    const tj::TagRecord& counts = s.dir().slot(tj::kStripByteCounts);
    EXPECT_TRUE(counts.present);
    // The slot is LONG whatever the file used: the TooLargeAsShort case writes 60000 as a SHORT
    // and still has to end up with a LONG count.
    EXPECT_EQ(counts.type, tj::kTypeLong);
    EXPECT_EQ(counts.count, 1u);
    EXPECT_EQ(s.Element(tj::kStripByteCounts, 0), want);
}

INSTANTIATE_TEST_SUITE_P(
    FoundationCases, FoundationStripRepair,
    ::testing::Values(RepairCase{"AbsentAfterDirectory", true, std::nullopt, false, std::nullopt},
                      RepairCase{"AbsentBeforeDirectory", false, std::nullopt, false, std::nullopt},
                      RepairCase{"ZeroAfterDirectory", true, 0u, false, std::nullopt},
                      RepairCase{"ZeroBeforeDirectory", false, 0u, false, std::nullopt},
                      RepairCase{"TooLargeAfterDirectory", true, 101u, false, std::nullopt},
                      RepairCase{"TooLargeBeforeDirectory", false, 1000000u, false, std::nullopt},
                      RepairCase{"TooLargeAsShort", false, 60000u, true, std::nullopt},
                      RepairCase{"ExactlyToTheEnd", true, 100u, false, 100u},
                      RepairCase{"ShorterKept", false, 20u, false, 20u}),
    [](const auto& p) { return Name(p.param.name); });

// The repair applies to single strips. With two strips, ReadDir keeps a count of 0 and one far
// beyond the file just as they are; cutting the counts to the file is left to Allocate, as
// ByteCountsPastTheFileAreCutToWhatItHolds shows.
TEST(FoundationStripRepairEdges, MultiStripByteCountsStayAsGiven) {
    TiffBuilder b;
    b.Image(4, 2, 8, 1, 1).Long(278, {1}).Long(273, {8, 12}).Long(279, {0, 1000000});
    b.Prefix(Pixels(8));
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    EXPECT_EQ(s.Element(tj::kStripByteCounts, 0), 0u);
    EXPECT_EQ(s.Element(tj::kStripByteCounts, 1), 1000000u);
}

// ---- the next directory ---------------------------------------------------------

uint32_t NextField(const ftest::Built& built, int page) {
    const uint32_t ifd = built.ifds[page];
    // Assembles the entry count low byte first, so the helper works only for files built in
    // little-endian order, as its callers here do.
    const uint16_t n = static_cast<uint16_t>(built.bytes[ifd] | built.bytes[ifd + 1] << 8);
    // The next-directory field follows the two-byte count and the 12-byte entries. With 7 entries
    // it lies 86 bytes after the start of the directory; with none, 2 bytes after it.
    return ifd + 2 + 12u * n;
}

TEST(FoundationNextDirectory, ReportsTheSuccessorInEitherByteOrder) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        TiffBuilder b(big);
        Grey(b);
        b.Page();
        Grey(b);
        auto built = ftest::Build(b);
        Stream s(built.bytes);
        ASSERT_EQ(s.ReadDir(built.ifds[0]), 0);
        EXPECT_EQ(s.proc()->save.nextDirOffset, built.ifds[1]);
        ASSERT_EQ(s.ReadDir(built.ifds[1]), 0);
        EXPECT_EQ(s.proc()->save.nextDirOffset, 0u);
    }
}

TEST(FoundationNextDirectory, FailedDirectoriesStillReportTheirSuccessor) {
    // The three fail at different points: a missing width, an unsupported bit depth, and a tag
    // that cannot be stored. The successor has to be known in each case, so a caller can still
    // reach the good page behind a bad one.
    const BuildFn failing[] = {
        [](TiffBuilder& b) { b.Long(257, {2}).Strips({Pixels(8)}); },                   // 4
        [](TiffBuilder& b) { b.Image(4, 2, 3, 1, 1).Strips({Pixels(8)}); },             // 12
        [](TiffBuilder& b) { b.Ascii(256, "640").Long(257, {2}).Strips({Pixels(8)}); }, // 1
    };
    for (const BuildFn& first : failing) {
        TiffBuilder b;
        first(b);
        b.Page();
        Grey(b);
        auto built = ftest::Build(b);
        Stream s(built.bytes);
        EXPECT_NE(s.ReadDir(built.ifds[0]), 0);
        EXPECT_EQ(s.proc()->save.nextDirOffset, built.ifds[1]);
    }
}

TEST(FoundationNextDirectory, DirectoryWithoutEntriesEndsTheChain) {
    TiffBuilder b;
    b.Page(); // the first directory has no entries but points at the second
    Grey(b);
    auto built = ftest::Build(b);
    // Makes sure that the first directory really has an entry count of 0, since the test would
    // prove nothing if the builder had written an entry of its own.
    ASSERT_EQ(NextField(built, 0), built.ifds[0] + 2);
    Stream s(built.bytes);
    EXPECT_EQ(s.ReadDir(built.ifds[0]), 4);
    EXPECT_EQ(s.proc()->save.nextDirOffset, 0u);
}

TEST(FoundationNextDirectory, OffsetIsKeptOnlyWhenTheBytesFourPastItCanBeRead) {
    struct Case {
        int64_t fromEnd; // next offset = file size - fromEnd
        bool kept;
    };
    // The deciding byte is the one at next + 4. With next four bytes before the end, that byte
    // would lie at the file size and does not exist, so the offset becomes 0. Five before the end,
    // it is the last byte of the file and the offset is kept. A distance of -10 points beyond the
    // end.
    for (const Case& c : {Case{4, false}, Case{5, true}, Case{100, true}, Case{-10, false}}) {
        TiffBuilder b;
        Grey(b);
        auto built = ftest::Build(b);
        // The subtraction is done in 64 signed bits because fromEnd may be negative, which moves
        // the offset past the end of the file.
        const uint32_t next =
            static_cast<uint32_t>(static_cast<int64_t>(built.bytes.size()) - c.fromEnd);
        b.Patch32(built.bytes, NextField(built, 0), next);
        Stream s(built.bytes);
        ASSERT_EQ(s.ReadDir(built.ifds[0]), 0);
        EXPECT_EQ(s.proc()->save.nextDirOffset, c.kept ? next : 0u) << "from end " << c.fromEnd;
    }
}

// ---- directory buffers ---------------------------------------------------------

constexpr unsigned kRow = 1, kBitRgb = 2, kStrip = 4, kCoded = 8, kChunk = 16, kPredRow = 64,
                   kLzw = 128, kStreams = 256;

// Folds the state of all eight buffers into one number, so a single comparison catches a buffer
// that is missing as well as one that was not needed. Names defined with this function's bits are
// used as the expected value in the table below.
unsigned Held(const tj::ImageDecode& d) {
    return (d.row.held() ? kRow : 0) | (d.bitRgb.held() ? kBitRgb : 0) |
           (d.strip.held() ? kStrip : 0) | (d.coded.held() ? kCoded : 0) |
           (d.chunk.held() ? kChunk : 0) | (d.predictorRow.held() ? kPredRow : 0) |
           (d.lzw ? kLzw : 0) | (d.streams ? kStreams : 0);
}

struct BufferCase {
    const char* name;
    BuildFn build;
    int16_t status;
    // The exact set of buffers, not a minimum. A codec that starts to need another buffer has to
    // have its row changed here.
    unsigned held;
};

class FoundationBuffers : public ::testing::TestWithParam<BufferCase> {};

// Reads the directory and then allocates, in that order, since the buffers depend on the
// compression, predictor and byte counts that ReadDir stored. After a successful call no strip may
// count as loaded, or old buffer contents could be taken for decoded rows.
TEST_P(FoundationBuffers, AllocatesWhatTheCompressionNeeds) {
    const BufferCase& c = GetParam();
    TiffBuilder b;
    c.build(b);
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    EXPECT_EQ(s.Allocate(), c.status);
    EXPECT_EQ(Held(s.decode()), c.held);
    if (c.status == 0) {
        EXPECT_EQ(s.decode().loadedStrip, tj::kNoStrip);
    }
}

// An image of two one-row strips, whose coded sizes the caller picks; the list should therefore
// have two entries. The bytes are the Pixels pattern and not real coded data, which is enough
// because the tests here do not decode them.
void Packed(TiffBuilder& b, uint16_t compression, std::vector<size_t> strips) {
    b.Image(4, 2, 8, 1, 1, compression).Long(278, {1});
    std::vector<std::vector<uint8_t>> data;
    for (size_t n : strips) data.push_back(Pixels(n));
    b.Strips(data);
}

// PackBits and LZW decode through a strip buffer and a coded buffer, and LZW adds its own state.
// CCITT and Deflate have per-strip streams in place of the strip buffer. Predictor 2 adds a row
// buffer for PackBits and LZW, but not for uncompressed data, and one-bit RGB needs a buffer of
// its own.
INSTANTIATE_TEST_SUITE_P(
    FoundationCompressions, FoundationBuffers,
    ::testing::Values(
        BufferCase{"Uncompressed", Grey, 0, kRow},
        BufferCase{
            "UncompressedPredictor2",
            [](TiffBuilder& b) { b.Image(4, 2, 8, 1, 1).Short(317, {2}).Strips({Pixels(8)}); }, 0,
            kRow},
        BufferCase{"Uncompressed1BitRgb",
                   [](TiffBuilder& b) { b.Image(16, 2, 1, 3, 2).Strips({Pixels(12)}); }, 0,
                   kRow | kBitRgb},
        BufferCase{
            "UncompressedHugeStripCount",
            // Uncompressed data needs no coded buffer, so no length check either.
            [](TiffBuilder& b) {
                b.Image(4, 2, 8, 1, 1).Long(278, {1}).Long(273, {8, 12}).Long(279, {4, 900000});
            },
            0, kRow},
        BufferCase{"PackBits",
                   [](TiffBuilder& b) {
                       Packed(b, 32773, {5, 6});
                   },
                   0, kRow | kStrip | kCoded},
        BufferCase{"PackBitsPredictor2",
                   [](TiffBuilder& b) {
                       Packed(b, 32773, {5, 6});
                       b.Short(317, {2});
                   },
                   0, kRow | kStrip | kCoded | kPredRow},
        BufferCase{"Lzw",
                   [](TiffBuilder& b) {
                       Packed(b, 5, {5, 6});
                   },
                   0, kRow | kStrip | kCoded | kLzw},
        BufferCase{"Ccitt3",
                   [](TiffBuilder& b) {
                       b.Image(8, 2, 1, 1, 0, 3).Strips({Pixels(3), Pixels(3)});
                   },
                   0, kRow | kCoded | kStreams},
        BufferCase{"Deflate",
                   [](TiffBuilder& b) {
                       Packed(b, 8, {5, 6});
                   },
                   0, kRow | kCoded | kStreams},
        // Counts past the end of the file are cut to it (ByteCountsPastTheFile).
        BufferCase{
            "LargestStripBeyondFile",
            [](TiffBuilder& b) {
                b.Image(4, 2, 8, 1, 1, 5).Long(278, {1}).Long(273, {8, 12}).Long(279, {4, 5000});
                b.Short(317, {2});
            },
            0, kRow | kStrip | kCoded | kPredRow | kLzw},
        BufferCase{
            "LargestStripBeyondFileCcitt",
            [](TiffBuilder& b) {
                b.Image(8, 2, 1, 1, 0, 4).Long(278, {1}).Long(273, {8, 12}).Long(279, {4, 5000});
            },
            0, kRow | kCoded | kStreams},
        BufferCase{
            "StripBufferCappedByWhatItsDataCanDecodeTo",
            // 65537 x 65535 bytes would not fit 32 bits; 10 PackBits bytes give at most 704.
            [](TiffBuilder& b) { b.Image(1000, 65535, 8, 1, 1, 32773).Strips({Pixels(10)}); }, 0,
            kRow | kStrip | kCoded}),
    [](const auto& p) { return Name(p.param.name); });

TEST(FoundationBuffersEdges, SizesFollowTheImage) {
    TiffBuilder b;
    // Strips of 7 and 9 bytes with 4 rows each. The coded buffer must follow the larger one, 9 +
    // 16 = 25 bytes, and not the first or the sum.
    b.Image(5, 6, 8, 3, 2, 32773).Long(278, {4}).Short(317, {2}).Strips({Pixels(7), Pixels(9)});
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    ASSERT_EQ(s.Allocate(), 0);
    const tj::ImageDecode& d = s.decode();
    EXPECT_EQ(s.dir().rowBytes, 15u);
    EXPECT_GE(d.row.size, 15u);
    // A PackBits run yields at most 128 bytes, so a run that begins within the 15-byte row still
    // ends inside the buffer of 143.
    EXPECT_EQ(d.strip.size, 15u + 128); // PackBits rows are decoded one at a time
    EXPECT_EQ(d.coded.size, 9u + 16);
    for (uint32_t i = 0; i < d.coded.size; ++i) ASSERT_EQ(d.coded.data[i], 0) << i;
}

// A byte count that runs past the end of the file is cut to what the file
// holds from its offset on, and the image is marked damaged; buffers follow
// the cut counts, so a count larger than the file takes no more memory.
TEST(FoundationBuffersEdges, ByteCountsPastTheFileAreCutToWhatItHolds) {
    struct Case {
        const char* name;
        uint16_t compression;
        std::vector<uint32_t> counts; // of strips at offsets 8 and 12
        bool past;
    };
    const Case cases[] = {
        {"within the file", 5, {4, 4}, false},
        {"the last strip runs past the end", 5, {4, 5000}, true},
        {"a count larger than the file", 32773, {0xFFFFFFF0u, 4}, true},
        {"uncompressed", 1, {4, 900000}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        // Offsets and counts are written directly instead of through Strips, so the counts need
        // not match any data. Both offsets lie in the file, which leaves the counts as the only
        // thing out of range.
        b.Image(4, 2, 8, 1, 1, c.compression).Long(278, {1}).Long(273, {8, 12});
        b.Long(279, c.counts);
        const std::vector<uint8_t> file = b.Build();
        Stream s(file);
        ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
        ASSERT_EQ(s.Allocate(), 0);
        EXPECT_EQ(s.decode().bytesPastFile, c.past);
        for (uint32_t i = 0; i < 2; ++i) {
            const uint32_t offset = 8 + 4 * i;
            uint32_t count = 0;
            tj::GetTagElement(&s.dir(), tj::kStripByteCounts, i, &count);
            // The limit is taken for each strip from its own offset: the second strip may use file
            // size minus 12 bytes, the first file size minus 8. A count that fits, such as 4,
            // stays unchanged even when the other one is cut.
            EXPECT_EQ(count, std::min<uint64_t>(c.counts[i], file.size() - offset)) << i;
        }
        // Uncompressed data has no coded buffer, yet its counts are cut and the image is marked
        // damaged just the same.
        if (s.decode().coded.held()) {
            EXPECT_LE(s.decode().coded.size, file.size() + 16);
        }
    }
}

TEST(FoundationBuffersEdges, CodedChunkOnlyWhenTheCodedBufferPassesSixtyFourKilobytes) {
    // The two sizes sit on either side of the limit. 65519 + 16 = 65535 needs no chunk buffer,
    // while 65520 + 16 = 65536 does.
    for (uint32_t largest : {65519u, 65520u}) {
        TiffBuilder b;
        Packed(b, 32773, {10, largest});
        Stream s(b.Build());
        ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
        ASSERT_EQ(s.Allocate(), 0);
        EXPECT_EQ(s.decode().coded.size, largest + 16);
        EXPECT_EQ(s.decode().chunk.held(), largest + 16 > 65535) << largest;
        if (s.decode().chunk.held()) {
            for (uint32_t i = 0; i < tj::kChunkScratch; ++i) ASSERT_EQ(s.decode().chunk.data[i], 0);
        }
    }
}

// A file object that cannot seek to its end still has its size measured (by
// reads), so the bounds that need it hold: a strip near 2^32 bytes is cut to
// what the file holds, and its buffers are as small as with a size told.
TEST(FoundationBuffersEdges, LargestStripNearTwoToThe32IsCutWithoutASeekToTheEnd) {
    tjhost::IoFaults faults;
    faults.failSeekToEnd = true;
    // Both counts would wrap in 32 bits once the 16 spare bytes are added: 0xFFFFFFF0 + 16 becomes
    // 0 and 0xFFFFFFFF + 16 becomes 15. Cutting the count to the file has to come before the
    // buffer size is worked out.
    for (uint32_t largest : {0xFFFFFFF0u, 0xFFFFFFFFu}) {
        TiffBuilder b;
        b.Image(4, 2, 8, 1, 1, 32773).Long(278, {1}).Long(273, {8, 12}).Long(279, {4, largest});
        const std::vector<uint8_t> file = b.Build();
        Stream s(file, faults);
        // The later checks rest on this: without a known size there would be nothing to cut the
        // counts to.
        ASSERT_EQ(s.proc()->fileSize, file.size());
        ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
        ASSERT_EQ(s.Allocate(), 0);
        EXPECT_TRUE(s.decode().bytesPastFile);
        uint32_t count = 0;
        tj::GetTagElement(&s.dir(), tj::kStripByteCounts, 1, &count);
        EXPECT_EQ(count, file.size() - 12);
        EXPECT_LE(s.decode().coded.size, file.size() + 16);
    }
}

TEST(FoundationBuffersEdges, LzwStateStartsWithTheSingleByteCodes) {
    TiffBuilder b;
    Packed(b, 5, {5, 6});
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    ASSERT_EQ(s.Allocate(), 0);
    const tj::LzwState* lzw = s.decode().lzw;
    ASSERT_NE(lzw, nullptr);
    ASSERT_NE(lzw->table, nullptr);
    ASSERT_NE(lzw->codes, nullptr);
    EXPECT_EQ(lzw->codeCapacity, 8092u);
    // Each of the first 256 entries stands for its own byte: a string of length 1 whose last byte
    // is the index, with the same link value in all. Decoding builds longer strings on these, so
    // they must be in place as soon as Allocate returns.
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(lzw->table[i].suffix, i);
        ASSERT_EQ(lzw->table[i].length, 1);
        ASSERT_EQ(lzw->table[i].link, 65535);
    }
    EXPECT_EQ(lzw->table[256].length, 1);
}

TEST(FoundationBuffersEdges, RowOverflowIsRefusedWhileValidating) {
    struct Case {
        uint32_t width;
        uint16_t samples, bits;
    };
    // These widths are where 32-bit sums go wrong. 0x55555556 * 3 wraps to 2 bytes, 0x20000000 * 8
    // wraps to 0 bits although the byte count would fit, and 0xFFFFFFFF one-bit pixels wrap when 7
    // is added to round up. All must give 16, the status that a zero width gets, before any buffer
    // is allocated.
    for (const Case& c : {Case{0x80000000u, 3, 8}, Case{0x20000000u, 1, 8}, Case{0xFFFFFFFFu, 1, 1},
                          Case{0x55555556u, 3, 8}, Case{0xFFFFFFFFu, 4, 8}}) {
        TiffBuilder b;
        b.Image(c.width, 2, c.bits, c.samples, c.samples == 1 ? 1 : 2).Strips({Pixels(8)});
        Stream s(b.Build());
        EXPECT_EQ(s.ReadDir(s.proc()->firstDirOffset), 16) << std::hex << c.width;
    }
}

// A host stream whose release appends its name to a log.
struct LoggedStream {
    // Must stay the first member, because Release turns the HostIO pointer it is given back into a
    // LoggedStream pointer. Another member in front of it, or a virtual function in this struct,
    // would make that cast wrong.
    HostIO ops{};
    std::string* log;
    char name;
    LoggedStream(std::string* l, char n) : log(l), name(n) { ops.release = &Release; }
    static int32_t Release(HostIO* io) {
        // Only the name is logged and nothing is freed, since the objects live on the test's
        // stack.
        auto* self = reinterpret_cast<LoggedStream*>(io);
        self->log->push_back(self->name);
        return 0;
    }
};

TEST(FoundationRelease, FreesEverythingAndReleasesStripStreamsDecoderFirst) {
    TiffBuilder b;
    b.Image(8, 2, 1, 1, 0, 3).Long(278, {1}).Strips({Pixels(3), Pixels(3)});
    Stream s(b.Build());
    ASSERT_EQ(s.ReadDir(s.proc()->firstDirOffset), 0);
    ASSERT_EQ(s.Allocate(), 0);
    ASSERT_NE(s.decode().streams, nullptr);
    std::string log;
    LoggedStream r0(&log, 'r'), d0(&log, 'd'), r1(&log, 'R');
    // The first member of the pair is the stream read from and the second the decoder on top of
    // it. The decoder has to go first, while the stream below it still exists, so the log must
    // start with d and then r.
    s.decode().streams[0] = {&r0.ops, &d0.ops};
    // A strip without a decoder: the null entry has to be skipped and the other stream still
    // released, which adds the R.
    s.decode().streams[1] = {&r1.ops, nullptr};
    // Has to run inside the test, because s is declared before the logged streams and outlives
    // them. Pointers left in its stream table would dangle once r0, d0 and r1 go out of scope.
    tj::ReleaseImage(s.proc());
    EXPECT_EQ(log, "drR");
    EXPECT_EQ(Held(s.decode()), 0u);
    for (const tj::TagRecord& r : s.dir().slots) {
        EXPECT_EQ(r.ownsValues, 0u);
        EXPECT_EQ(r.values, nullptr);
    }
    tj::ReleaseImage(s.proc()); // a second release is harmless
    EXPECT_EQ(log, "drR");
}

TEST(FoundationRelease, ReadingAgainReleasesTheHeldDirectory) {
    TiffBuilder b;
    Packed(b, 5, {5, 6});
    // The predictor adds one more buffer, so the first directory holds five kinds: row, strip,
    // coded, predictor row and LZW state. The second page is uncompressed and would need only one.
    b.Short(317, {2});
    b.Page();
    Grey(b);
    auto built = ftest::Build(b);
    Stream s(built.bytes);
    // ReadSectionDirectory takes its offset from this field and not as an argument, so the field
    // has to be set before each call.
    s.proc()->save.sectionDirOffset = built.ifds[0];
    ASSERT_EQ(tj::ToInt(tj::ReadSectionDirectory(s.proc())), 0);
    ASSERT_EQ(s.Allocate(), 0);
    // The leak checker reports the first directory's buffers if they stay behind.
    s.proc()->save.sectionDirOffset = built.ifds[1];
    ASSERT_EQ(tj::ToInt(tj::ReadSectionDirectory(s.proc())), 0);
    // Nothing has been allocated for the second directory yet, so an empty mask shows that the
    // first one's buffers did not carry over. A caller has to run Allocate again after each new
    // directory.
    EXPECT_EQ(Held(s.decode()), 0u);
    EXPECT_EQ(s.dir().shortValue(tj::kCompression), 1);
}

} // namespace
