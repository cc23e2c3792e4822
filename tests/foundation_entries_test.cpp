// Directory entries and tag records: reading entries in either byte order,
// loading value arrays, and converting records to a slot's type.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation_fixture.h"

namespace {

using ftest::PatternFile;
using ftest::Stream;
using tjtest::TiffBuilder;

// These tests check how directory entries are read from a TIFF file, how their values are loaded
// into tag records, and how a record's values are converted to another type. Small helpers spell
// out expected values as little-endian bytes, which are then compared with the raw memory of a
// record. A record holds up to four bytes of values in `value`; longer ones sit in an array it
// owns, with `value` repeating the first four bytes. The packing test runs the whole path from
// built file to entry to record, while the load and conversion tests start from hand-made entries
// and records. Records that own an array are handed to FreeTagRecord at the end.
std::vector<uint8_t> L(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
std::vector<uint8_t> S(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}
// Numerator first, then denominator, eight bytes in all: R(300, 1) gives 2C 01 00 00 01 00 00 00.
// A single rational therefore never fits in a record's four inline bytes.
std::vector<uint8_t> R(uint32_t n, uint32_t d) {
    std::vector<uint8_t> v = L(n), b = L(d);
    v.insert(v.end(), b.begin(), b.end());
    return v;
}
// Joins the parts in order with no padding, so Cat({S(7), S(8)}) is 07 00 08 00.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Copies the field as it lies in memory, so two packed shorts or four single bytes can be compared
// with the S, L and R strings without regard to the type.
std::vector<uint8_t> ValueBytes(const tj::TagRecord& r) {
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &r.value, 4);
    return v;
}
// The record does not tell its byte length here, so the caller must pass an `n` no larger than the
// array and must have ruled out a null `values` first.
std::vector<uint8_t> ArrayBytes(const tj::TagRecord& r, size_t n) {
    const auto* p = static_cast<const uint8_t*>(r.values);
    return std::vector<uint8_t>(p, p + n);
}

// ---- entry packing ------------------------------------------------------------

struct Packed {
    uint16_t tag, type;
    // Counts elements, not bytes: one rational has count 1 although it takes eight bytes.
    uint32_t count;
    uint32_t value;             // host order
    std::vector<uint8_t> array; // empty when the values sit in `value`
};

// The same directory written in either byte order must give the same records.
class FoundationEntryPacking : public ::testing::TestWithParam<bool> {};

// Builds one directory in the order under test, then reads and loads each entry in turn. The
// expected table is shared by both orders, so a value that is swapped wrongly, or not swapped,
// fails in one of them.
TEST_P(FoundationEntryPacking, RecordsAreTheSameInBothByteOrders) {
    const bool big = GetParam();
    TiffBuilder b(big);
    // Raw entries get ready-made bytes, so the 16-bit elements of type 6 are written through the
    // builder to land in the file's own order.
    std::vector<uint8_t> type6;
    b.Put16(type6, 5);
    b.Put16(type6, 6);
    std::vector<uint8_t> type6Array;
    for (uint16_t v : {7, 8, 0x1234}) b.Put16(type6Array, v);
    // The entries must stay in the same sequence as `want` below, because the loop finds the entry
    // for want[i] by its position in the directory and not by its tag.
    b.Short(1000, {1, 2})
        .Ascii(1001, "abc")
        .Short(1002, {7, 8, 9})
        .Bytes(1003, 1, {1, 2, 3})
        .Long(1004, {0x11223344})
        .Rational(1005, {{300, 1}})
        .Raw(1006, 6, 2, type6)
        .Raw(1007, 32768, 2, {1, 2, 3, 4, 5, 6, 7, 8})
        .Long(1008, {10, 0x01020304})
        .Bytes(1009, 1, {9, 8, 7, 6})
        .Short(1010, {0xBEEF})
        .Rational(1011, {{1, 2}, {3, 4}})
        .Raw(1012, 6, 3, type6Array)
        .Ascii(1013, "hello");
    // The first element lies in the low bytes of `value`: shorts 1 and 2 give 0x00020001. Where
    // there is an array, `value` holds its first four bytes, so 300/1 gives 300 and "hello" gives
    // 68 65 6C 6C, read as 0x6C6C6568. Type 32768 is the one raw case whose bytes are expected
    // unswapped in both orders.
    const std::vector<Packed> want = {
        {1000, 3, 2, 0x00020001, {}},
        {1001, 2, 4, 0x00636261, {}},
        {1002, 3, 3, 0x00080007, Cat({S(7), S(8), S(9)})},
        {1003, 1, 3, 0x00030201, {}},
        {1004, 4, 1, 0x11223344, {}},
        {1005, 5, 1, 300, R(300, 1)},
        {1006, 6, 2, 0x00060005, {}},
        {1007, 32768, 2, 0x04030201, {1, 2, 3, 4, 5, 6, 7, 8}},
        {1008, 4, 2, 10, Cat({L(10), L(0x01020304)})},
        {1009, 1, 4, 0x06070809, {}},
        {1010, 3, 1, 0x0000BEEF, {}},
        {1011, 5, 2, 1, Cat({R(1, 2), R(3, 4)})},
        {1012, 6, 3, 0x00080007, Cat({S(7), S(8), S(0x1234)})},
        {1013, 2, 6, 0x6C6C6568, {'h', 'e', 'l', 'l', 'o', 0}},
    };
    auto built = ftest::Build(b);
    Stream s(built.bytes);
    ASSERT_EQ(s.openStatus, 0);
    ASSERT_EQ(s.proc()->byteOrder, big ? tj::kOrderMM : tj::kOrderII);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(want[i].tag));
        tj::TagEntry entry{};
        // A directory starts with a two-byte entry count followed by entries of twelve bytes, so
        // the third entry (i = 2) lies 2 + 24 = 26 bytes after the directory's start.
        ASSERT_EQ(
            tj::ToInt(tj::ReadTagEntry(s.proc(), s.proc()->byteOrder,
                                       built.ifds[0] + 2 + 12 * static_cast<uint32_t>(i), &entry)),
            0);
        EXPECT_EQ(entry.tag, want[i].tag);
        EXPECT_EQ(entry.type, want[i].type);
        EXPECT_EQ(entry.count, want[i].count);
        tj::TagRecord r;
        ASSERT_EQ(tj::ToInt(tj::LoadTagRecord(s.proc(), s.proc()->byteOrder, entry, &r)), 0);
        EXPECT_EQ(r.present, 1u);
        EXPECT_EQ(r.tag, want[i].tag);
        EXPECT_EQ(r.type, want[i].type);
        EXPECT_EQ(r.count, want[i].count);
        EXPECT_EQ(r.value, want[i].value);
        // Ownership goes with size: five bytes or more means an owned array, four or fewer means
        // inline values and a null pointer.
        EXPECT_EQ(r.ownsValues, want[i].array.empty() ? 0u : 1u);
        if (want[i].array.empty()) {
            EXPECT_EQ(r.values, nullptr);
        } else {
            EXPECT_EQ(ArrayBytes(r, want[i].array.size()), want[i].array);
        }
        // Called for inline records as well as for those with an array, so it has to accept both.
        tj::FreeTagRecord(&r);
    }
}

INSTANTIATE_TEST_SUITE_P(FoundationOrders, FoundationEntryPacking, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "MM" : "II"; });

// Leaves a recognisable pattern where the next call's locals will be.
[[gnu::noinline]] void DirtyStack() {
    // Without volatile the compiler could drop these stores, since nothing reads the array. Being
    // kept out of line gives the function its own stack frame, whose memory the next call is
    // likely to reuse.
    volatile uint8_t junk[4096];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xAB;
}

// Cuts the file in the middle of its only entry. Leftover stack bytes showing up in the result
// would mean that the missing part was not cleared.
TEST(FoundationEntryTruncated, MissingBytesOfAnEntryReadAsZero) {
    for (bool big : {false, true}) {
        // An entry is tag (2 bytes), type (2), count (4) and value (4). Keeping 2 leaves just the
        // tag, 6 ends halfway through the count, and 9 ends after the first value byte.
        for (uint32_t keep : {2u, 6u, 9u}) { // bytes of the entry that the file still holds
            SCOPED_TRACE(std::string(big ? "MM" : "II") + " keep " + std::to_string(keep));
            TiffBuilder b(big);
            b.Long(256, {0x01020304});
            auto built = ftest::Build(b);
            const uint32_t at = built.ifds[0] + 2;
            built.bytes.resize(at + keep);
            Stream s(built.bytes);
            ASSERT_EQ(s.openStatus, 0);
            tj::TagEntry entry;
            // Filled with a nonzero pattern so that a field the call never wrote cannot pass for a
            // zero.
            std::memset(&entry, 0xCD, sizeof entry);
            DirtyStack();
            const int16_t status =
                tj::ToInt(tj::ReadTagEntry(s.proc(), s.proc()->byteOrder, at, &entry));
            if (keep < 5) {
                EXPECT_EQ(status, -1); // the count and value field are missing entirely
                continue;
            }
            ASSERT_EQ(status, 0);
            EXPECT_EQ(entry.tag, 256);
            EXPECT_EQ(entry.type, 4);
            // keep 6: two bytes of the count; keep 9: the count and one value byte.
            const uint32_t count = keep == 6 ? (big ? 0u : 1u) : 1u;
            // The count 1 is stored as 01 00 00 00 or 00 00 00 01. With only two bytes kept, the
            // little-endian file still yields 1, but the big-endian one has lost its significant
            // byte and yields 0.
            EXPECT_EQ(entry.count, count);
            // The one surviving value byte is 04 in a little-endian file, where it is the lowest,
            // and 01 in a big-endian file, where it is the highest. With six bytes kept, no value
            // byte is left and the result is 0.
            const uint32_t value = keep == 9 ? (big ? 0x01000000u : 0x04u) : 0u;
            EXPECT_EQ(entry.valueOrOffset, value);
        }
    }
}

// ---- LoadTagRecord ---------------------------------------------------------------

struct LoadCase {
    const char* name;
    uint16_t tag, type;
    // `field` is the entry's last four bytes: the values themselves when they fit, otherwise the
    // file offset of the array.
    uint32_t count, field;
    int16_t status;
    // Not simply the opposite of failure: an unknown type gives status -2 but still leaves the
    // record present, while a bad offset or size clears it.
    uint32_t present;
    uint32_t value;             // inline value, checked when the record is usable
    std::vector<uint8_t> array; // expected array, empty for none (then `value` is its
                                // first four bytes)
};

class FoundationLoadTagRecord : public ::testing::TestWithParam<LoadCase> {};

// A 1000-byte file: byte i is i % 251 (after the header).
std::vector<uint8_t> Slice(size_t from, size_t n, size_t zeros = 0) {
    // `from + n` must stay within the 1000 bytes, as the iterators are not checked. The `zeros`
    // argument adds the bytes expected where an array runs past the file's end.
    const std::vector<uint8_t> f = PatternFile(1000);
    std::vector<uint8_t> v(f.begin() + from, f.begin() + from + n);
    v.resize(n + zeros, 0);
    return v;
}

// Loads one hand-made entry against a 1000-byte file and checks the record after success and after
// refusal alike, since callers can look at its fields in both cases.
TEST_P(FoundationLoadTagRecord, ChecksSizesOffsetsAndTheFileEnd) {
    const LoadCase& c = GetParam();
    Stream s(PatternFile(1000));
    ASSERT_EQ(s.openStatus, 0);
    ASSERT_EQ(s.proc()->fileSize, 1000u);
    const tj::TagEntry entry{c.tag, c.type, c.count, c.field};
    tj::TagRecord r;
    // With garbage in the record beforehand, the checks below pass only if the call sets presence,
    // tag, count, ownership and pointer itself, even when it refuses the entry.
    std::memset(&r, 0xCD, sizeof r);
    EXPECT_EQ(tj::ToInt(tj::LoadTagRecord(s.proc(), tj::kOrderII, entry, &r)), c.status);
    EXPECT_EQ(r.present, c.present);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.ownsValues, c.array.empty() ? 0u : 1u);
    if (c.array.empty()) {
        EXPECT_EQ(r.values, nullptr);
    } else {
        ASSERT_NE(r.values, nullptr);
        EXPECT_EQ(ArrayBytes(r, c.array.size()), c.array);
        // Taking the first four bytes needs an array of at least four, which holds because shorter
        // values are never put in an array.
        EXPECT_EQ(ValueBytes(r), std::vector<uint8_t>(c.array.begin(), c.array.begin() + 4));
    }
    if (c.status == 0 && c.array.empty()) {
        EXPECT_EQ(r.value, c.value);
    }
    tj::FreeTagRecord(&r);
}

// The end check adds the count, not the byte length, to the offset. Eight shorts at 990 pass
// because 990 + 8 = 998, though their 16 bytes run to 1006, so the last six read as zero; at 993
// the sum is 1001 and the entry is refused. Byte lengths that overflow 32 bits are refused too:
// 0x40000001 longs would wrap to 4, 0x40000000 longs to 0, and 0x30000000 rationals to 0x80000000,
// which still exceeds the count.
INSTANTIATE_TEST_SUITE_P(
    FoundationEntries, FoundationLoadTagRecord,
    ::testing::Values(
        LoadCase{"JpegTablesUndefinedKeepsOffsetAndCount", 347, 7, 100, 200, 0, 1, 200, {}},
        LoadCase{"OtherUndefinedSkipped", 700, 7, 100, 200, -2, 0, 0, {}},
        LoadCase{"UndefinedCountZeroKept", 700, 7, 0, 200, 0, 1, 200, {}},
        LoadCase{"LongByteLengthWraps", 273, 4, 0x40000001u, 100, -2, 0, 0, {}},
        LoadCase{"LongByteLengthWrapsToZero", 273, 4, 0x40000000u, 100, -2, 0, 0, {}},
        LoadCase{"RationalByteLengthWrapsAboveCount", 282, 5, 0x30000000u, 100, -2, 0, 0, {}},
        LoadCase{"ZeroOffset", 258, 3, 3, 0, -2, 0, 0, {}},
        LoadCase{"OffsetPastFileSize", 258, 3, 3, 1001, -2, 0, 0, {}},
        LoadCase{"OffsetPlusCountPastFileSize", 258, 3, 3, 998, -2, 0, 0, {}},
        LoadCase{"CountPastFileSize", 305, 2, 1001, 8, -2, 0, 0, {}},
        LoadCase{"EndWithinSizeBytesRunPast", 258, 3, 8, 990, 0, 1, 0, Slice(990, 10, 6)},
        LoadCase{"EndOneBeyondSize", 258, 3, 8, 993, -2, 0, 0, {}},
        LoadCase{"ShortArray", 258, 3, 3, 100, 0, 1, 0, Slice(100, 6)},
        LoadCase{"InlineShorts", 258, 3, 2, 0x00020001u, 0, 1, 0x00020001u, {}},
        LoadCase{"Type32768Array", 700, 32768, 2, 100, 0, 1, 0, Slice(100, 8)},
        LoadCase{"UnknownType", 256, 9, 1, 5, -2, 1, 0, {}},
        LoadCase{"TypeZero", 256, 0, 1, 5, -2, 1, 0, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// A file object that cannot seek to its end (or tell where that is) has its
// size measured by reads at open: arrays are checked against it as against a
// size the object told, and none runs past the file's end.
TEST(FoundationLoadTagRecordEdges, ArraysAreCheckedAgainstASizeMeasuredByReads) {
    tjhost::IoFaults seekToEnd, tell;
    seekToEnd.failSeekToEnd = true;
    tell.failTell = true;
    for (const tjhost::IoFaults& faults : {seekToEnd, tell}) {
        Stream s(PatternFile(1000), faults);
        ASSERT_EQ(s.openStatus, 0);
        ASSERT_EQ(s.proc()->fileSize, 1000u);
        // Each entry breaks the limit of 1000 in its own way: one starts exactly at the end, one
        // starts far beyond it, and one starts inside but reaches 900 + 200 = 1100.
        for (const tj::TagEntry& entry :
             {tj::TagEntry{273, 4, 300, 1000u}, tj::TagEntry{273, 4, 300, 5000u},
              tj::TagEntry{273, 1, 200, 900u}}) {
            tj::TagRecord r;
            EXPECT_EQ(tj::ToInt(tj::LoadTagRecord(s.proc(), tj::kOrderII, entry, &r)), -2);
            EXPECT_EQ(r.present, 0u);
            EXPECT_EQ(r.ownsValues, 0u);
            EXPECT_EQ(r.values, nullptr);
        }
        tj::TagRecord r;
        // 900 + 100 is exactly 1000, so an array ending on the file's last byte has to be
        // accepted.
        ASSERT_EQ(tj::ToInt(tj::LoadTagRecord(s.proc(), tj::kOrderII, {273, 1, 100, 900}, &r)), 0);
        EXPECT_EQ(ArrayBytes(r, 100), Slice(900, 100));
        tj::FreeTagRecord(&r);
    }
}

// ---- ConvertTagRecord ------------------------------------------------------------

struct ConvCase {
    const char* name;
    uint16_t from;
    uint32_t count;
    std::vector<uint8_t> in;
    uint16_t to;
    // 0 means converted, 1 means both types are known but this conversion is refused, and -2 means
    // one of the types is unknown.
    int16_t status;
    std::vector<uint8_t> out; // values afterwards (array bytes, or the 4 inline bytes)
    // Stated separately from the input because conversion can move values: two longs in an array
    // become two inline shorts, and two inline shorts become an array of longs.
    bool outArray;
};

// A record as LoadTagRecord leaves it: values of more than four bytes in an array.
tj::TagRecord MakeRecord(uint16_t tag, uint16_t type, uint32_t count,
                         const std::vector<uint8_t>& bytes) {
    tj::TagRecord r{};
    r.present = 1;
    r.tag = tag;
    r.type = type;
    r.count = count;
    // The count is not compared with the number of bytes, which lets the last test build records
    // that contradict themselves.
    if (bytes.size() <= 4) {
        std::vector<uint8_t> v = bytes;
        v.resize(4, 0);
        std::memcpy(&r.value, v.data(), 4);
    } else {
        // The array comes from malloc and the record is marked as its owner, so a caller must end
        // with FreeTagRecord or the memory leaks.
        r.values = std::malloc(bytes.size());
        std::memcpy(r.values, bytes.data(), bytes.size());
        r.ownsValues = 1;
        std::memcpy(&r.value, bytes.data(), 4);
    }
    return r;
}

class FoundationConvertTagRecord : public ::testing::TestWithParam<ConvCase> {};

TEST_P(FoundationConvertTagRecord, ConvertsEachElementOrRefuses) {
    const ConvCase& c = GetParam();
    tj::TagRecord r = MakeRecord(282, c.from, c.count, c.in);
    EXPECT_EQ(tj::ToInt(tj::ConvertTagRecord(&r, c.to)), c.status);
    // The type changes only on success; after a refusal the record must still describe its old
    // values correctly.
    EXPECT_EQ(r.type, c.status == 0 ? c.to : c.from);
    // Conversion works element by element, so the count stays the same even when the byte length
    // changes.
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.present, 1u);
    EXPECT_EQ(r.ownsValues, c.outArray ? 1u : 0u);
    if (c.outArray) {
        ASSERT_NE(r.values, nullptr);
        EXPECT_EQ(ArrayBytes(r, c.out.size()), c.out);
        EXPECT_EQ(ValueBytes(r), std::vector<uint8_t>(c.out.begin(), c.out.begin() + 4));
    } else {
        EXPECT_EQ(r.values, nullptr);
        std::vector<uint8_t> want = c.out;
        // Inline results are padded with zeros, so a lone short 65535 must read FF FF 00 00.
        // Leftovers of the old value in the upper half would fail.
        want.resize(4, 0);
        EXPECT_EQ(ValueBytes(r), want);
    }
    tj::FreeTagRecord(&r);
}

// A refused conversion leaves the record as it was.
ConvCase Refused(const char* name, uint16_t from, uint32_t count, std::vector<uint8_t> in,
                 uint16_t to, int16_t status = 1) {
    // The input doubles as the expected output, and the same four-byte limit that MakeRecord uses
    // decides whether an array is expected.
    const bool array = in.size() > 4;
    return {name, from, count, in, to, status, in, array};
}

// Rationals are divided and truncated, so 7/2 gives 3 and 1/3 gives 0. A zero denominator gives
// 65535, even for 0/0, and quotients are capped at 65535 even when the target is a long: 200000/2
// would be 100000. Longs above 65535 are capped when turned into shorts, so 70000 becomes 65535.
INSTANTIATE_TEST_SUITE_P(
    FoundationTable, FoundationConvertTagRecord,
    ::testing::Values(
        ConvCase{"RationalToLong", 5, 1, R(300, 1), 4, 0, L(300), false},
        ConvCase{"RationalZeroDenominator", 5, 1, R(1, 0), 4, 0, L(65535), false},
        ConvCase{"RationalQuotientAbove65535", 5, 1, R(200000, 2), 4, 0, L(65535), false},
        ConvCase{"RationalOneThird", 5, 1, R(1, 3), 4, 0, L(0), false},
        ConvCase{"RationalArrayToLongArray", 5, 3, Cat({R(72, 1), R(7, 2), R(5, 0)}), 4, 0,
                 Cat({L(72), L(3), L(65535)}), true},
        ConvCase{"RationalToShortEachElement", 5, 2, Cat({R(72, 1), R(1, 0)}), 3, 0,
                 Cat({S(72), S(65535)}), false},
        ConvCase{"RationalToShortClamped", 5, 1, R(70000, 1), 3, 0, S(65535), false},
        ConvCase{"RationalToShortArray", 5, 3, Cat({R(10, 5), R(9, 3), R(0, 0)}), 3, 0,
                 Cat({S(2), S(3), S(65535)}), true},
        ConvCase{"ByteToShort", 1, 1, {200}, 3, 0, S(200), false},
        ConvCase{"ByteToLong", 1, 1, {200}, 4, 0, L(200), false},
        ConvCase{"BytesToLongArray", 1, 3, {1, 2, 255}, 4, 0, Cat({L(1), L(2), L(255)}), true},
        ConvCase{"ByteArrayToShortArray",
                 1,
                 5,
                 {1, 2, 3, 4, 250},
                 3,
                 0,
                 Cat({S(1), S(2), S(3), S(4), S(250)}),
                 true},
        ConvCase{"ShortToLong", 3, 1, S(640), 4, 0, L(640), false},
        ConvCase{"ShortPairToLongArray", 3, 2, Cat({S(1), S(65535)}), 4, 0, Cat({L(1), L(65535)}),
                 true},
        ConvCase{"LongToShort", 4, 1, L(640), 3, 0, S(640), false},
        ConvCase{"LongToShortClamped", 4, 1, L(70000), 3, 0, S(65535), false},
        ConvCase{"LongArrayToInlineShorts", 4, 2, Cat({L(5), L(70000)}), 3, 0,
                 Cat({S(5), S(65535)}), false},
        ConvCase{"LongArrayToShortArray", 4, 3, Cat({L(1), L(65536), L(3)}), 3, 0,
                 Cat({S(1), S(65535), S(3)}), true},
        ConvCase{"SameTypeUnchanged", 3, 1, S(5), 3, 0, S(5), false},
        Refused("AsciiToLong", 2, 4, {'a', 'b', 'c', 0}, 4),
        Refused("AsciiArrayToShort", 2, 6, {'h', 'e', 'l', 'l', 'o', 0}, 3),
        Refused("Type6ToLong", 6, 1, S(5), 4), Refused("UndefinedToShort", 7, 5, L(100), 3),
        Refused("Type32768ToLong", 32768, 2, Cat({L(1), L(2)}), 4),
        Refused("ShortToRational", 3, 1, S(5), 5),
        Refused("LongArrayToRational", 4, 2, Cat({L(1), L(2)}), 5),
        Refused("ByteToUndefined", 1, 3, {1, 2, 3}, 7), Refused("LongToUndefined", 4, 1, L(9), 7),
        Refused("RationalToUndefined", 5, 1, R(1, 1), 7), Refused("ShortToByte", 3, 1, S(5), 1),
        Refused("UnknownWantedType", 3, 1, S(5), 9, -2),
        Refused("UnknownSourceType", 9, 1, L(5), 4, -2)),
    [](const auto& p) { return std::string(p.param.name); });

// Conversion has to compare the size implied by type and count with where the values really are,
// before it reads or frees anything.
TEST(FoundationConvertTagRecordEdges, RecordsWhoseArrayDisagreesWithTheirSizeAreRefused) {
    // Values that fit in four bytes, but the record owns an array.
    tj::TagRecord r = MakeRecord(256, 3, 1, Cat({S(7), S(8), S(9)}));
    // One short needs two bytes, yet the record owns six. The refusal must leave that array owned,
    // so the call below can release it.
    EXPECT_EQ(tj::ToInt(tj::ConvertTagRecord(&r, 4)), 1);
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.ownsValues, 1u);
    tj::FreeTagRecord(&r);
    // Values that need an array, but the record has none.
    tj::TagRecord n = MakeRecord(256, 3, 3, S(7));
    // Three shorts need six bytes, but `values` is null; going ahead would read through that null
    // pointer. Nothing was allocated, so no release is needed.
    EXPECT_EQ(tj::ToInt(tj::ConvertTagRecord(&n, 4)), 1);
    EXPECT_EQ(n.type, 3);
    EXPECT_EQ(n.values, nullptr);
}

} // namespace
