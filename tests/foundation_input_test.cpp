// Buffered byte input, positioned reads, value arrays and byte swaps.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation_fixture.h"

namespace {

using ftest::FlakyIO;
using ftest::PatternFile;
using ftest::Stream;

// ---- NextByte and refills ---------------------------------------------------

struct BufferCase {
    const char* name;
    int64_t option; // answer to option 112, -1 for no answer
    // Buffer size in bytes the reader must end up with. The option counts in units of 1024 bytes,
    // so 64 gives 65536, while no answer and an answer of 0 both give 2048.
    uint32_t capacity;
    tjhost::IoFaults faults;
};

// The option has to be in place before a test body builds its Stream, because the reader's
// capacity is already settled when the Stream constructor returns.
class FoundationByteReader : public ::testing::TestWithParam<BufferCase> {
protected:
    void SetUp() override {
        // A negative option leaves the global option unset, so the module gets no answer. Zero is
        // passed on as a real answer, which is a case of its own.
        if (GetParam().option >= 0)
            tjhost::SetGlobalOption(TJ_OPT_INPUT_BUFFER_KB,
                                    static_cast<uint32_t>(GetParam().option));
    }
    // The option is global to the process. Clearing it here, which gtest does even after a failed
    // ASSERT, keeps later tests on the 2048-byte default that their byte counts rely on.
    void TearDown() override { tjhost::ClearGlobalOption(TJ_OPT_INPUT_BUFFER_KB); }
};

TEST_P(FoundationByteReader, ReadsTheWholeFileAcrossRefills) {
    const BufferCase& c = GetParam();
    // Three buffers and 17 bytes more, so that the last refill with data is a short one. With a
    // capacity of 2048 this is 6161 bytes.
    const std::vector<uint8_t> file = PatternFile(3 * c.capacity + 17);
    // Not opened as a TIFF file, so reading starts at byte 0 and the recorded read sizes are those
    // of the refills alone.
    Stream s(file, c.faults, false);
    ASSERT_NE(s.reader(), nullptr);
    EXPECT_EQ(s.reader()->capacity, c.capacity);
    EXPECT_EQ(s.reader()->self, s.reader());
    for (size_t i = 0; i < file.size(); ++i)
        ASSERT_EQ(tj::NextByte(s.reader()), file[i]) << "byte " << i;
    EXPECT_EQ(tj::NextByte(s.reader()), tj::kNoByte);
    EXPECT_EQ(tj::NextByte(s.reader()), tj::kNoByte);
    // Every refill asked for a full buffer, but never the host for more than
    // 65535 bytes; one that got fewer asked again for the rest, until a read
    // delivered nothing (the end). Two refills past the end ask once each.
    const uint32_t full = std::min<uint32_t>(c.capacity, 65535);
    // Model of the expected host reads. For capacity 2048 it gives 2048 four times, the fourth
    // delivering 17 bytes, then 2031 for the rest. For capacity 65536 the limit of 65535 applies:
    // three full reads leave 20 bytes, so the fourth read is followed by one of 65515.
    std::vector<uint32_t> asked;
    for (uint64_t at = 0;;) {
        asked.push_back(full);
        const uint64_t got = std::min<uint64_t>(full, file.size() - at);
        at += got;
        if (got == full) continue;
        if (got != 0) asked.push_back(full - uint32_t(got));
        break;
    }
    // These two belong to the two NextByte calls past the end: the end is not remembered, so each
    // call asks the host once more for a full buffer.
    asked.insert(asked.end(), {full, full});
    EXPECT_EQ(tjhost::Stats(s.io).readSizes, asked);
    // Reaching the end of the file must not be counted as a failure of the host.
    EXPECT_EQ(s.reader()->hostFailures, 0u);
}

TEST_P(FoundationByteReader, PicksUpWhereItWasAfterPositionedReads) {
    const BufferCase& c = GetParam();
    const std::vector<uint8_t> file = PatternFile(2 * c.capacity + 300);
    Stream s(file, c.faults, false);
    s.proc()->hFile = s.reader(); // as open stores it
    size_t at = 0;
    // Stops a few bytes short of the buffer's end, so the positioned read below happens while
    // unread bytes are still buffered. Those must still come from the buffer, and the refill after
    // them must not continue from where ReadAt left the file object.
    for (; at < c.capacity - 5; ++at) ASSERT_EQ(tj::NextByte(s.reader()), file[at]);
    // A positioned read moves the file object elsewhere; the next refill must
    // go back to where the buffer ended.
    uint8_t elsewhere[10];
    ASSERT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 100, sizeof elsewhere, elsewhere)), 0);
    for (; at < file.size(); ++at) {
        ASSERT_EQ(tj::NextByte(s.reader()), file[at]) << "byte " << at;
        // A second disturbance early in the second buffer shows that the position is restored for
        // later refills too, not just for the first one.
        if (at == c.capacity + 7) {
            ASSERT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 3, 4, elsewhere)), 0);
        }
    }
    EXPECT_EQ(tj::NextByte(s.reader()), tj::kNoByte);
}

// Together with Refuse64 this covers the two ways a host can lack 64-bit positions. The test
// bodies are the same for both, so the bytes and read sizes must not depend on the width of the
// position operations.
tjhost::IoFaults No64() {
    tjhost::IoFaults f;
    f.no64BitOps = true;
    return f;
}
tjhost::IoFaults Refuse64() {
    tjhost::IoFaults f;
    f.query64Refused = true;
    return f;
}

// Answered64 is the case where the capacity, 65536, is one byte larger than the largest single
// host read, so a refill there asks for 65535. The names become part of the gtest names and must
// stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(FoundationSizes, FoundationByteReader,
                         ::testing::Values(BufferCase{"Unanswered", -1, 2048, {}},
                                           BufferCase{"AnsweredZero", 0, 2048, {}},
                                           BufferCase{"Answered64", 64, 65536, {}},
                                           BufferCase{"Answered1", 1, 1024, {}},
                                           BufferCase{"No64BitOps", -1, 2048, No64()},
                                           BufferCase{"Query64Refused", 3, 3072, Refuse64()}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FoundationByteReaderEdges, EmptyFileGivesNoByteEveryTime) {
    Stream s({}, {}, false);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tj::NextByte(s.reader()), tj::kNoByte);
        // A refill that got nothing must leave the count at exactly zero, so that the next call
        // tries a refill again instead of handing out stale buffer contents.
        EXPECT_EQ(s.reader()->bytesLeft, 0);
    }
}

// FlakyIO offers the 64-bit functions in both rounds; just the answer to the 64-bit query differs.
// A module that looked at the function pointers alone would fail the refusing round.
TEST(FoundationByteReaderEdges, UsesSixtyFourBitPositionsOnlyWhenAllowed) {
    for (bool refuse : {false, true}) {
        HostIO* memory = tjhost::OpenMemoryIO(PatternFile(5000));
        FlakyIO flaky(memory);
        flaky.refuse64 = refuse;
        {
            // The stream does not own this file object, and its destructor still shuts the module
            // down over it. The inner block therefore ends the stream before CloseIO releases the
            // memory file that the FlakyIO forwards to.
            Stream s(&flaky.ops, false);
            // Set by hand because this stream skips StreamOpen, and ReadAt is given just the proc
            // to find its file through.
            s.proc()->hFile = s.reader();
            // Fills the first buffer. These bytes go unchecked because the first eight hold the
            // TIFF header instead of the pattern; the check against i % 251 starts at 10.
            for (int i = 0; i < 10; ++i) tj::NextByte(s.reader());
            uint8_t x[4];
            ASSERT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 4000, 4, x)), 0);
            // Taken after ReadAt, so that 32-bit seeks made by the positioned read do not count.
            // What follows measures the refill at byte 2048, which has to seek back from the
            // position ReadAt left.
            const int seeks32 = flaky.seeks32;
            for (int i = 10; i < 2100; ++i) ASSERT_EQ(tj::NextByte(s.reader()), i % 251) << i;
            if (refuse) {
                EXPECT_EQ(flaky.seeks64 + flaky.tells64, 0);
                EXPECT_GT(flaky.seeks32, seeks32);
            } else {
                EXPECT_GT(flaky.seeks64, 0);
                EXPECT_GT(flaky.tells64, 0);
                EXPECT_EQ(flaky.seeks32, seeks32);
            }
        }
        tjhost::CloseIO(memory);
    }
}

struct RefillFault {
    const char* name;
    bool seek;  // fail the seek (else the read)
    bool moved; // a positioned read moved the file object before the refill
};

class FoundationRefillFailure : public ::testing::TestWithParam<RefillFault> {};

// One injected fault must cost one kNoByte and no data: the call after it has to refill from the
// same position, 2048, and deliver the rest of the file.
TEST_P(FoundationRefillFailure, GivesNoByteThenRetries) {
    const RefillFault& c = GetParam();
    const std::vector<uint8_t> file = PatternFile(5000);
    HostIO* memory = tjhost::OpenMemoryIO(file);
    FlakyIO flaky(memory);
    {
        Stream s(&flaky.ops, false);
        s.proc()->hFile = s.reader();
        // Uses up exactly one default buffer of 2048 bytes, so the next NextByte has to refill and
        // runs into the fault.
        for (size_t i = 0; i < 2048; ++i) ASSERT_EQ(tj::NextByte(s.reader()), file[i]);
        // Moving the file object forces the refill to seek back to 2048. The Seek case depends on
        // this, since its fault is spent by a seek.
        if (c.moved) {
            uint8_t x[8];
            ASSERT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 10, sizeof x, x)), 0);
        }
        (c.seek ? flaky.failSeeks : flaky.failReads) = 1;
        EXPECT_EQ(tj::NextByte(s.reader()), tj::kNoByte);
        EXPECT_EQ(s.reader()->bytesLeft, 0);
        // The failure is counted: the end it gave is no end of the file.
        EXPECT_EQ(s.reader()->hostFailures, 1u);
        // Starting at 2048 proves that the failed call did not advance the position.
        for (size_t i = 2048; i < file.size(); ++i)
            ASSERT_EQ(tj::NextByte(s.reader()), file[i]) << "byte " << i;
        EXPECT_EQ(tj::NextByte(s.reader()), tj::kNoByte);
    }
    tjhost::CloseIO(memory);
}

INSTANTIATE_TEST_SUITE_P(FoundationFaults, FoundationRefillFailure,
                         ::testing::Values(RefillFault{"Seek", true, true},
                                           RefillFault{"ReadInPlace", false, false},
                                           RefillFault{"ReadAfterMove", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- ReadAt ----------------------------------------------------------------

struct ReadAtCase {
    const char* name;
    uint32_t offset;
    uint32_t count;
    std::vector<uint32_t> readSizes; // what the host is asked for, in order
    // 0 when the last piece delivered at least one byte, -1 when it delivered none or the count is
    // zero.
    int16_t status;
};

class FoundationReadAt : public ::testing::TestWithParam<ReadAtCase> {};

// A count is split into pieces of at most 65535 bytes, and the last piece decides the status.
// LastPieceEmpty shows this: 74465 + 65535 is 140000, the file's size, so the second piece of one
// byte finds nothing and the call fails although 65535 bytes have arrived.
TEST_P(FoundationReadAt, ChunksReadsAndJudgesTheLastOne) {
    const ReadAtCase& c = GetParam();
    const std::vector<uint8_t> file = PatternFile(140000);
    Stream s(file);
    ASSERT_EQ(s.openStatus, 0);
    // Opening the stream has already read from the file; those reads must not show up in the
    // comparison.
    tjhost::Stats(s.io).readSizes.clear();
    // One byte more than asked for, as a guard that ReadAt does not write past the count.
    std::vector<uint8_t> out(c.count + 1, 0xEE);
    EXPECT_EQ(tj::ToInt(tj::ReadAt(s.proc(), c.offset, c.count, out.data())), c.status);
    EXPECT_EQ(tjhost::Stats(s.io).readSizes, c.readSizes);
    // Kept at zero for offsets at or past the end, where the unsigned subtraction would wrap.
    const size_t avail = c.offset < file.size() ? file.size() - c.offset : 0;
    const size_t got = c.count < avail ? c.count : avail;
    // The delivered bytes are compared even when the status is a failure, since earlier pieces
    // stay in the caller's buffer.
    for (size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], file[c.offset + i]) << i;
    EXPECT_EQ(out[c.count], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    FoundationCounts, FoundationReadAt,
    ::testing::Values(
        ReadAtCase{"Exactly65536", 8, 65536, {65535, 1}, 0},
        ReadAtCase{"Exactly65535", 8, 65535, {65535}, 0},
        ReadAtCase{"TwoFullPieces", 0, 131070, {65535, 65535}, 0},
        ReadAtCase{"ThreePieces", 0, 131071, {65535, 65535, 1}, 0},
        ReadAtCase{"Zero", 8, 0, {}, -1},
        // Fewer bytes than asked: asked again for the rest, which the end gives as none.
        ReadAtCase{"ShortLastRead", 139990, 100, {100, 90}, 0},
        ReadAtCase{"PastTheEnd", 140000, 4, {4}, -1},
        ReadAtCase{"LastPieceEmpty", 74465, 65536, {65535, 1}, -1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FoundationReadAtEdges, AddsTheBaseOffsetAndRefusesWrappedPositions) {
    const std::vector<uint8_t> file = PatternFile(1000);
    Stream s(file);
    s.proc()->baseOffset = 300;
    uint8_t out[4];
    ASSERT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 5, 4, out)), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(&file[305], &file[309]));
    // 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits, which lies inside this 1000-byte file. Without
    // the refusal the read would succeed with the wrong bytes, so the test also checks that the
    // host is not read at all.
    s.proc()->baseOffset = 0xFFFFFF00u;
    const uint64_t reads = tjhost::Stats(s.io).reads;
    EXPECT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 0x200, 4, out)), -1);
    EXPECT_EQ(tjhost::Stats(s.io).reads, reads);
}

// A seek or read the host fails is a failure of the host, not the end of the
// file's data (kIoFailed), and it is counted for the stream.
TEST(FoundationReadAtEdges, FailedSeekOrReadIsAHostFailure) {
    for (const bool seek : {true, false}) {
        HostIO* memory = tjhost::OpenMemoryIO(PatternFile(1000));
        FlakyIO flaky(memory);
        {
            Stream s(&flaky.ops, true);
            ASSERT_EQ(s.openStatus, 0);
            // Compared as a difference, so the test does not depend on what opening the stream has
            // counted.
            const uint32_t failures = s.reader()->hostFailures;
            (seek ? flaky.failSeeks : flaky.failReads) = 1;
            uint8_t out[4];
            EXPECT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 10, 4, out)),
                      tj::ToInt(tj::Status::kHostFailed));
            EXPECT_EQ(s.reader()->hostFailures, failures + 1);
            // The fault was used up by the call before, so the same read now succeeds: a host
            // failure does not stick to the stream.
            EXPECT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 10, 4, out)), 0);
            EXPECT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 998, 4, out)), 0); // 2 bytes, then the end
            EXPECT_EQ(tj::ToInt(tj::ReadAt(s.proc(), 1000, 4, out)), -1);
            // Neither the short read nor the one at the end of the file adds to the count, which
            // is what separates the end of data from a failing host.
            EXPECT_EQ(s.reader()->hostFailures, failures + 1);
        }
        tjhost::CloseIO(memory);
    }
}

// ---- ReadValues and ReadValuesChunked ---------------------------------------

// File bytes 16..31 are 01 02 ... 10.
std::vector<uint8_t> ValueFile() {
    // The header stays little-endian for the MM cases as well, because ReadValues swaps by its
    // order argument and not by the file's header.
    std::vector<uint8_t> v = PatternFile(64);
    for (int i = 0; i < 16; ++i) v[16 + i] = static_cast<uint8_t>(i + 1);
    return v;
}

struct ValuesCase {
    const char* name;
    uint16_t order;
    uint16_t type;
    uint16_t count;
    int16_t status;
    std::vector<uint8_t> bytes; // what lands in the buffer
};

class FoundationReadValues : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(FoundationReadValues, SizesAndSwapsByType) {
    const ValuesCase& c = GetParam();
    Stream s(ValueFile());
    ASSERT_EQ(s.openStatus, 0);
    uint8_t out[40];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(tj::ToInt(tj::ReadValues(s.proc(), c.order, 16, c.count, c.type, out)), c.status);
    // Checks the whole buffer, so a case also fails when more bytes are written than its type and
    // count allow.
    for (size_t i = 0; i < sizeof out; ++i) {
        const uint8_t want = i < c.bytes.size() ? c.bytes[i] : 0xEE;
        ASSERT_EQ(out[i], want) << "byte " << i;
    }
}

constexpr uint16_t II = tj::kOrderII;
constexpr uint16_t MM = tj::kOrderMM;

// II numbers arrive as they lie in the file and MM ones are reversed by element size. A rational
// is swapped as two separate 4-byte halves, type 6 is handled as 2-byte numbers, and type 32768
// takes 4 bytes per value without a swap. Type 7 succeeds without reading, unlike the types
// refused with -2.
INSTANTIATE_TEST_SUITE_P(
    FoundationTypes, FoundationReadValues,
    ::testing::Values(
        ValuesCase{"ByteMM", MM, 1, 3, 0, {1, 2, 3}}, ValuesCase{"AsciiMM", MM, 2, 2, 0, {1, 2}},
        ValuesCase{"ShortII", II, 3, 2, 0, {1, 2, 3, 4}},
        ValuesCase{"ShortMM", MM, 3, 2, 0, {2, 1, 4, 3}},
        ValuesCase{"Type6MM", MM, 6, 3, 0, {2, 1, 4, 3, 6, 5}},
        ValuesCase{"LongII", II, 4, 1, 0, {1, 2, 3, 4}},
        ValuesCase{"LongMM", MM, 4, 2, 0, {4, 3, 2, 1, 8, 7, 6, 5}},
        ValuesCase{"RationalMMHalves",
                   MM,
                   5,
                   2,
                   0,
                   {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13}},
        ValuesCase{"RationalII", II, 5, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        ValuesCase{"Type32768MMUnswapped", MM, 32768, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        ValuesCase{"UndefinedReadsNothing", MM, 7, 5, 0, {}},
        ValuesCase{"CountZero", MM, 4, 0, 0, {}}, ValuesCase{"TypeZero", II, 0, 1, -2, {}},
        ValuesCase{"Type8", II, 8, 1, -2, {}}, ValuesCase{"Type32769", II, 32769, 1, -2, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FoundationReadValuesEdges, ValuesPastTheEndFail) {
    Stream s(ValueFile());
    uint8_t out[8];
    EXPECT_EQ(tj::ToInt(tj::ReadValues(s.proc(), II, 64, 2, 3, out)), -1);
    // A short read of the last bytes still counts.
    EXPECT_EQ(tj::ToInt(tj::ReadValues(s.proc(), II, 62, 2, 4, out)), 0);
}

// Big-endian file with 16-bit numbers i at 16 + 2i, 32-bit numbers 3i+1 after them.
struct Chunked {
    std::vector<uint8_t> file;
    // 6000 bytes, which is more than one scratch buffer: pieces of 4096 and 1904.
    static constexpr uint32_t kShorts = 3000;
    // 5200 bytes, so pieces of 4096 and 1104. They start at 6016 and bring the file to 11216
    // bytes, a size the tests below use as a plain number.
    static constexpr uint32_t kLongs = 1300; // 650 rationals
    uint32_t longsAt() const { return 16 + 2 * kShorts; }
    Chunked() {
        file = PatternFile(16);
        file[0] = file[1] = 'M';
        file[2] = 0;
        file[3] = 42;
        for (uint32_t i = 0; i < kShorts; ++i) {
            file.push_back(static_cast<uint8_t>(i >> 8));
            file.push_back(static_cast<uint8_t>(i));
        }
        for (uint32_t i = 0; i < kLongs; ++i) {
            const uint32_t v = 3 * i + 1;
            for (int sh = 24; sh >= 0; sh -= 8) file.push_back(static_cast<uint8_t>(v >> sh));
        }
    }
};

TEST(FoundationReadValuesChunked, ReadsInScratchSizedPiecesAndSwaps) {
    Chunked c;
    Stream s(c.file);
    std::vector<uint8_t> scratch(tj::kChunkScratch);

    tjhost::Stats(s.io).readSizes.clear();
    // The extra element is a guard behind the last value.
    std::vector<uint16_t> shorts(Chunked::kShorts + 1, 0xEEEE);
    ASSERT_EQ(tj::ToInt(tj::ReadValuesChunked(s.proc(), MM, 16, Chunked::kShorts, 3, shorts.data(),
                                              scratch.data())),
              0);
    EXPECT_EQ(tjhost::Stats(s.io).readSizes, (std::vector<uint32_t>{4096, 1904}));
    for (uint32_t i = 0; i < Chunked::kShorts; ++i) ASSERT_EQ(shorts[i], i) << i;
    EXPECT_EQ(shorts[Chunked::kShorts], 0xEEEE);

    tjhost::Stats(s.io).readSizes.clear();
    std::vector<uint32_t> rationals(Chunked::kLongs + 2, 0xEEEEEEEE);
    // The count is in rationals, 650 of 8 bytes each, while the result is checked as 1300 separate
    // 32-bit numbers.
    ASSERT_EQ(tj::ToInt(tj::ReadValuesChunked(s.proc(), MM, c.longsAt(), Chunked::kLongs / 2, 5,
                                              rationals.data(), scratch.data())),
              0);
    EXPECT_EQ(tjhost::Stats(s.io).readSizes, (std::vector<uint32_t>{4096, 1104}));
    for (uint32_t i = 0; i < Chunked::kLongs; ++i) ASSERT_EQ(rationals[i], 3 * i + 1) << i;
    EXPECT_EQ(rationals[Chunked::kLongs], 0xEEEEEEEEu);

    // Bytes need no swapping: they are read straight into place.
    tjhost::Stats(s.io).readSizes.clear();
    std::vector<uint8_t> bytes(9000);
    ASSERT_EQ(
        tj::ToInt(tj::ReadValuesChunked(s.proc(), MM, 0, 9000, 1, bytes.data(), scratch.data())),
        0);
    EXPECT_EQ(tjhost::Stats(s.io).readSizes, (std::vector<uint32_t>{9000}));
    EXPECT_EQ(bytes, std::vector<uint8_t>(c.file.begin(), c.file.begin() + 9000));
}

TEST(FoundationReadValuesChunked, RefusesTypesWithoutSizeAndStopsAtAFailedPiece) {
    Chunked c;
    Stream s(c.file);
    std::vector<uint8_t> scratch(tj::kChunkScratch);
    std::vector<uint8_t> out(20000, 0xEE);
    // Type 7 is refused here, whereas ReadValues accepts it and reads nothing.
    for (uint16_t type : {uint16_t{7}, uint16_t{0}, uint16_t{9}})
        EXPECT_EQ(
            tj::ToInt(tj::ReadValuesChunked(s.proc(), II, 16, 4, type, out.data(), scratch.data())),
            -2)
            << type;
    EXPECT_EQ(out[0], 0xEE);
    // The file has 11216 bytes: the third 4096-byte piece is short (and fine),
    // the fourth starts past the end, so the read fails.
    EXPECT_EQ(
        tj::ToInt(tj::ReadValuesChunked(s.proc(), II, 0, 16000, 1, out.data(), scratch.data())),
        -1);
    // Ending inside the last piece succeeds, with zeros after the file's end.
    out.assign(20000, 0xEE);
    // The last piece covers 8192 to 11999. The file supplies 3024 of its 3808 bytes, and the
    // remaining 784 must come out as zeros.
    EXPECT_EQ(
        tj::ToInt(tj::ReadValuesChunked(s.proc(), II, 0, 12000, 1, out.data(), scratch.data())), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 11216),
              std::vector<uint8_t>(c.file.begin(), c.file.begin() + 11216));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 11216, out.begin() + 12000),
              std::vector<uint8_t>(12000 - 11216, 0));
    EXPECT_EQ(out[12000], 0xEE);
}

// ---- swaps ---------------------------------------------------------------

struct SwapCase {
    const char* name;
    bool longs;
    int shift;      // destination = source + shift
    // Need not be a multiple of the number size; leftover bytes at the end are not swapped or
    // written.
    uint32_t bytes; // byte count handed to the swap
};

class FoundationSwap : public ::testing::TestWithParam<SwapCase> {};

// With a small positive shift a front-to-back swap would destroy input: for LongsPlus2 the first
// result lands on 18 to 21, over the start of the second number at 20. A negative shift has the
// same problem from the back, so the swap must suit its order to the overlap.
TEST_P(FoundationSwap, OverlappingAreasComeOutAsWithSeparateBuffers) {
    const SwapCase& c = GetParam();
    uint8_t source[64];
    // Each of the 64 bytes is different, so a byte that is moved wrongly or written outside the
    // destination shows up in the comparison.
    for (int i = 0; i < 64; ++i) source[i] = static_cast<uint8_t>(0xA0 + i);

    // Expected: swap into a separate buffer, then place it at the destination.
    uint8_t separate[64];
    std::memset(separate, 0, sizeof separate);
    (c.longs ? tj::SwapLongs : tj::SwapShorts)(source + 16, separate, c.bytes);
    uint8_t expected[64];
    std::memcpy(expected, source, sizeof expected);
    // Rounds down to whole numbers: 22 bytes of longs write 20, and 15 bytes of shorts write 14.
    // The bytes after that must keep their old contents.
    const uint32_t written = c.bytes / (c.longs ? 4 : 2) * (c.longs ? 4 : 2);
    std::memcpy(expected + 16 + c.shift, separate, written);

    uint8_t area[64];
    std::memcpy(area, source, sizeof area);
    (c.longs ? tj::SwapLongs : tj::SwapShorts)(area + 16, area + 16 + c.shift, c.bytes);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(area[i], expected[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    FoundationOverlaps, FoundationSwap,
    ::testing::Values(SwapCase{"ShortsInPlace", false, 0, 16},
                      SwapCase{"ShortsPlus2", false, 2, 16}, SwapCase{"ShortsPlus1", false, 1, 16},
                      SwapCase{"ShortsPlus3Odd", false, 3, 15},
                      SwapCase{"ShortsMinus2", false, -2, 16},
                      SwapCase{"ShortsApart", false, 20, 16}, SwapCase{"LongsInPlace", true, 0, 16},
                      SwapCase{"LongsPlus2", true, 2, 16}, SwapCase{"LongsPlus1", true, 1, 24},
                      SwapCase{"LongsPlus6Ragged", true, 6, 22},
                      SwapCase{"LongsMinus2", true, -2, 16}, SwapCase{"LongsApart", true, 24, 16}),
    [](const auto& p) { return std::string(p.param.name); });

// The overlap test compares the swap functions with themselves and would accept a consistently
// wrong byte order; the fixed results here pin down the order itself.
TEST(FoundationSwapValues, ReverseTheBytesOfEachNumber) {
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[8];
    tj::SwapShorts(in, out, 8);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5, 8, 7}));
    tj::SwapLongs(in, out, 8);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
}

} // namespace
