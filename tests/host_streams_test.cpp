// Decoding streams: Deflate and CCITT fax, over byte-range streams as the
// module opens them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>

#include "host_fax_fixture.h"
#include "host_fixtures.h"

using namespace hostfix;

namespace {

// ---- Deflate ---------------------------------------------------------------------

enum class Wrapper { Zlib, Raw, Gzip };

// Compresses `data` in one deflate call and wraps it as asked. An empty result means failure,
// since even empty input compresses to a few bytes, so tests can assert on `empty()`.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data, Wrapper wrapper) {
    z_stream zs{};
    // The window-bits argument of zlib also selects the wrapper: 15 gives a zlib header and
    // checksum, -15 gives bare deflate data, and 31 (15 + 16) gives a gzip header and trailer.
    const int bits = wrapper == Wrapper::Zlib ? 15 : wrapper == Wrapper::Raw ? -15 : 31;
    if (deflateInit2(&zs, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // The bound is asked for after deflateInit2 because it depends on the settings made there, the
    // wrapper included. The buffer has to hold everything: the single Z_FINISH call returns
    // Z_STREAM_END only if the output fits.
    std::vector<uint8_t> out(deflateBound(&zs, uLong(data.size())) + 32);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = uInt(data.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // The size must be taken from `zs` before deflateEnd, and it trims the buffer from the bound
    // to the bytes actually written.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::vector<uint8_t>{};
}

// A decoding stream over a range stream over memory, as the module opens a strip:
// the strip sits at an offset inside a larger file.
struct StripStreams {
    // Members are destroyed in reverse order, so the decoding stream goes first, then the range it
    // reads from, then the file object under both. Reordering them would release a source before
    // its reader.
    IoPtr root;
    DerivedPtr range;
    DerivedPtr decode;
};

// Opens `strip` at offset 37 of a memory file, with other bytes before and after it, so a decoder
// that strays out of its range meets bytes that are not the strip's. If a stream can't be opened
// its pointer stays null, so callers assert on `decode` before they use it.
StripStreams OverStrip(const std::vector<uint8_t>& strip, uint32_t method,
                       const HostDecodeParams* fax = nullptr) {
    std::vector<uint8_t> file = Iota(37);
    file.insert(file.end(), strip.begin(), strip.end());
    file.resize(file.size() + 11, 0xEE);
    StripStreams s;
    s.root.reset(tjhost::OpenMemoryIO(file));
    // Both ends of the range are inclusive: a strip of 100 bytes spans 37 to 136.
    s.range = OpenRange(s.root.get(), 37, 37 + strip.size() - 1);
    if (!s.range) return s;
    HostDecodeParams params{};
    // The caller's fax parameters are copied first and the source and method are set afterwards,
    // which is why the fax tests can build theirs with a null source.
    if (fax != nullptr) params = *fax;
    params.source = s.range.get();
    params.method = method;
    HostIO* out = nullptr;
    if (s.root->openDerived(&out, HOSTIO_KIND_DECODE, &params, 1) == 0) s.decode.reset(out);
    return s;
}

// Seeks, then makes a single read. A failed seek returns its status with no bytes. After the read
// the buffer is cut to the count reported, also when the read failed, so tests see short rows and
// partial data as they were delivered.
ReadResult ReadAt(HostIO* io, uint32_t position, uint32_t count) {
    ReadResult r;
    r.rc = io->seek(io, HOSTIO_SEEK_SET, position);
    if (r.rc != 0) return r;
    r.bytes.resize(count);
    uint32_t got = 0;
    r.rc = io->read(io, r.bytes.data(), count, &got);
    r.bytes.resize(got);
    return r;
}

class HostDeflateTest : public ::testing::TestWithParam<Wrapper> {};

TEST_P(HostDeflateTest, DecodesWholeStreamInAnyChunking) {
    const std::vector<uint8_t> data = Pattern(200000);
    const std::vector<uint8_t> packed = Deflate(data, GetParam());
    ASSERT_FALSE(packed.empty());
    // The chunks go from a single byte to more than the whole 200000-byte stream. Asking for
    // 400000 bytes in total makes the end of the stream, not the limit, stop the reading.
    for (uint32_t chunk : {1u, 1000u, 16384u, 65535u, 300000u}) {
        SCOPED_TRACE(chunk);
        StripStreams s = OverStrip(packed, HOSTIO_METHOD_DEFLATE);
        ASSERT_TRUE(s.decode);
        const ReadResult r = ReadBytes(s.decode.get(), 400000, chunk);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.bytes == data);
        uint8_t b;
        // Starts at a value other than 0, so the check below proves that the read at the end of
        // the stream stored a count. The end is reported as success with no bytes, not as an
        // error.
        uint32_t got = 3;
        EXPECT_EQ(s.decode->read(s.decode.get(), &b, 1, &got), 0);
        EXPECT_EQ(got, 0u);
    }
}

TEST_P(HostDeflateTest, SeeksBackAndForth) {
    const std::vector<uint8_t> data = Pattern(200000, 3);
    StripStreams s = OverStrip(Deflate(data, GetParam()), HOSTIO_METHOD_DEFLATE);
    ASSERT_TRUE(s.decode);
    // Mixes long jumps with small ones. The second 10 is a step back, since the read before it
    // left the position at 787, and so is 50001 after a read that ended at 50777.
    for (uint32_t pos : {150000u, 10u, 10u, 199990u, 0u, 50000u, 50001u, 16383u}) {
        SCOPED_TRACE(pos);
        const ReadResult r = ReadAt(s.decode.get(), pos, 777);
        ASSERT_EQ(r.rc, 0);
        // Reads that cross the end come back short: at 199990 only 10 of the 777 bytes are left,
        // and the position must then be 200000.
        const size_t n = std::min<size_t>(777, data.size() - pos);
        ASSERT_EQ(r.bytes.size(), n);
        EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), data.begin() + pos));
        uint32_t tell = 0;
        ASSERT_EQ(s.decode->tell(s.decode.get(), &tell), 0);
        EXPECT_EQ(tell, pos + n);
    }
    // The end is the decoded size.
    ASSERT_EQ(s.decode->seek(s.decode.get(), HOSTIO_SEEK_END, 0), 0);
    uint32_t end = 0;
    ASSERT_EQ(s.decode->tell(s.decode.get(), &end), 0);
    EXPECT_EQ(end, data.size());
    // Only the byte count is checked for a read that starts beyond the end.
    EXPECT_EQ(ReadAt(s.decode.get(), 300000, 10).bytes.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Wrappers, HostDeflateTest,
                         ::testing::Values(Wrapper::Zlib, Wrapper::Raw, Wrapper::Gzip),
                         [](const auto& pi) {
                             // GoogleTest puts these into the test names in place of bare indices;
                             // they must be unique and made of letters, digits or underscores.
                             return pi.param == Wrapper::Zlib  ? "Zlib"
                                    : pi.param == Wrapper::Raw ? "Raw"
                                                               : "Gzip";
                         });

// Reads a megabyte row by row, with a seek before each row as a strip reader would do, and then
// judges from the file object's statistics how much compressed data that took.
TEST(HostDeflateStreamTest, SequentialRowsDoNotDecodeFromTheStartAgain) {
    const std::vector<uint8_t> data = Pattern(1 << 20, 5);
    const std::vector<uint8_t> packed = Deflate(data, Wrapper::Zlib);
    StripStreams s = OverStrip(packed, HOSTIO_METHOD_DEFLATE);
    ASSERT_TRUE(s.decode);
    const uint32_t rowBytes = 1000;
    for (uint32_t row = 0; row * rowBytes < data.size(); ++row) {
        const ReadResult r = ReadAt(s.decode.get(), row * rowBytes, rowBytes);
        ASSERT_EQ(r.rc, 0);
        // Compares as many bytes as were returned, because the last row is short: it starts at
        // 1048000 and holds 576 bytes.
        ASSERT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), data.begin() + row * rowBytes));
    }
    const auto& sizes = tjhost::Stats(s.root.get()).readSizes;
    // Adds up the sizes of the reads that reached the file object. The allowance of 65536 leaves
    // room for block-sized requests near the end; restarting for each of the 1049 rows would
    // exceed it many times over.
    const uint64_t asked = std::accumulate(sizes.begin(), sizes.end(), uint64_t(0));
    EXPECT_LT(asked, packed.size() + 65536) << "the compressed data were read more than once";
}

TEST(HostDeflateStreamTest, DamageGivesDataErrorAfterTheGoodBytes) {
    const std::vector<uint8_t> data = Pattern(100000, 9);
    const std::vector<uint8_t> packed = Deflate(data, Wrapper::Zlib);
    struct Case {
        const char* name;
        std::vector<uint8_t> strip;
        size_t goodPrefix; // decoded bytes known to come out right
    };
    // Half of the stream is kept intact, so whatever comes out must match the original. That is
    // why this case has the whole data as its good prefix but must still deliver less than that.
    std::vector<uint8_t> truncated(packed.begin(), packed.begin() + packed.size() / 2);
    std::vector<uint8_t> scribbled = packed;
    // XOR with a nonzero value changes each of the 64 bytes. Damaged codes can still decode to
    // wrong bytes before an error shows, so this case vouches only for the first quarter of the
    // data, well ahead of the damage in the middle.
    for (size_t i = packed.size() / 2; i < packed.size() / 2 + 64; ++i) scribbled[i] ^= 0x5A;
    std::vector<uint8_t> badHeader = packed;
    // Byte 2 is the first one after the two-byte zlib header, so the damage sits in the header of
    // the first block and no output is expected to be right.
    badHeader[2] = 0xFF; // block type 3 does not exist
    const Case cases[] = {{"truncated", truncated, data.size()},
                          {"scribbled", scribbled, data.size() / 4},
                          {"bad first block", badHeader, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StripStreams s = OverStrip(c.strip, HOSTIO_METHOD_DEFLATE);
        ASSERT_TRUE(s.decode);
        const ReadResult all = ReadBytes(s.decode.get(), 200000, 1000);
        EXPECT_EQ(all.rc, HOSTIO_DATA_ERROR);
        // Limits the comparison to bytes that were both delivered and expected to be right. For
        // the bad first block this is 0, which also skips the check after seeking back.
        const size_t check = std::min(all.bytes.size(), c.goodPrefix);
        EXPECT_TRUE(
            std::equal(all.bytes.begin(), all.bytes.begin() + ptrdiff_t(check), data.begin()))
            << "bytes delivered before the damage are right";
        if (c.goodPrefix == data.size()) {
            EXPECT_LT(all.bytes.size(), data.size());
        }
        // What decoded before the damage can still be read after seeking back.
        if (check > 100) {
            // The error must not stick to the stream: going back to the start decodes the intact
            // part again and succeeds.
            const ReadResult again = ReadAt(s.decode.get(), 0, 100);
            EXPECT_EQ(again.rc, 0);
            EXPECT_TRUE(std::equal(again.bytes.begin(), again.bytes.end(), data.begin()));
        }
    }
}

// Follows the damage counters through the chain of streams: what the reader of the decoding stream
// sees has to show up with the same counts on the range and on the file object, and stay on the
// file object once the streams above it are gone.
TEST(HostDeflateStreamTest, DamageSignalsStayOnTheFileObject) {
    const uint32_t rowBytes = 1000;
    const std::vector<uint8_t> data = Pattern(50 * rowBytes, 4);
    const std::vector<uint8_t> packed = Deflate(data, Wrapper::Zlib);
    const std::vector<uint8_t> truncated(packed.begin(),
                                         packed.begin() + ptrdiff_t(packed.size() / 2));
    struct Case {
        const char* name;
        // A reference, so the vectors named in `cases` have to outlive the table.
        const std::vector<uint8_t>& strip;
        uint32_t rows; // rows read, one read each
        bool errors, shortRows;
    };
    const Case cases[] = {
        {"every row the data hold", packed, 50, false, false},
        {"more rows than the data hold", packed, 53, false, true},
        {"data that stop early", truncated, 50, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StripStreams s = OverStrip(c.strip, HOSTIO_METHOD_DEFLATE);
        ASSERT_TRUE(s.decode);
        uint64_t errors = 0, shortRows = 0; // as the reader sees them
        for (uint32_t row = 0; row < c.rows; ++row) {
            const ReadResult r = ReadAt(s.decode.get(), row * rowBytes, rowBytes);
            // The two counts are independent: a read that fails and also delivers less than a row
            // adds to both.
            errors += r.rc != 0;
            shortRows += r.bytes.size() < rowBytes;
        }
        EXPECT_EQ(errors != 0, c.errors);
        EXPECT_EQ(shortRows != 0, c.shortRows);
        EXPECT_EQ(tjhost::Stats(s.decode.get()).shortReads, shortRows);
        // The decoder reads its source a block at a time: the last block is
        // short, which is no damage.
        const uint64_t rangeShort = tjhost::Stats(s.range.get()).shortReads;
        EXPECT_GT(rangeShort, 0u);
        for (HostIO* io : {s.decode.get(), s.range.get(), s.root.get()}) {
            EXPECT_EQ(tjhost::Stats(io).decodeErrors, errors);
            EXPECT_EQ(tjhost::Stats(io).decodeShortReads, shortRows);
        }
        // The file object counts short reads of its ranges apart from its own, so the short last
        // block of a strip does not look like a file that ends too early.
        EXPECT_EQ(tjhost::Stats(s.root.get()).rangeShortReads, rangeShort);
        EXPECT_EQ(tjhost::Stats(s.root.get()).shortReads, 0u) << "the strip lies inside the file";
        // Released streams leave what they met on the file object.
        s.decode.reset();
        // The range is released after the decoding stream that reads from it; the counts are then
        // read again from the file object alone.
        s.range.reset();
        EXPECT_EQ(tjhost::Stats(s.root.get()).decodeErrors, errors);
        EXPECT_EQ(tjhost::Stats(s.root.get()).decodeShortReads, shortRows);
        EXPECT_EQ(tjhost::Stats(s.root.get()).rangeShortReads, rangeShort);
    }
}

// Data that do not decode are counted once per stream where the decoder
// meets them, also beyond every byte read (the reads themselves then succeed);
// data that merely end after the bytes read are not.
TEST(HostDeflateStreamTest, UndecodableDataAreCountedWhereTheDecoderMeetsThem) {
    const std::vector<uint8_t> data = Pattern(3000, 5);
    const std::vector<uint8_t> packed = Deflate(data, Wrapper::Zlib);
    std::vector<uint8_t> scribbled = packed;
    for (size_t i = packed.size() / 2; i < packed.size() / 2 + 64; ++i) scribbled[i] ^= 0x5A;
    struct Case {
        const char* name;
        std::vector<uint8_t> strip;
        uint32_t read;    // bytes read from the start, in one read
        int32_t rc;       // of that read
        bool undecodable; // Stats().undecodableStreams is 1
    };
    // Dropping the last 6 bytes removes the four-byte checksum and the last two bytes of
    // compressed data, which a read of the first 1000 bytes does not depend on.
    const Case cases[] = {
        {"intact", packed, 3000, 0, false},
        {"ends early past the bytes read", std::vector<uint8_t>(packed.begin(), packed.end() - 6),
         1000, 0, false},
        {"scribbled", scribbled, 3000, HOSTIO_DATA_ERROR, true},
        {"a bad block past the bytes read", ZlibThenUndecodable(data), 1000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StripStreams s = OverStrip(c.strip, HOSTIO_METHOD_DEFLATE);
        ASSERT_TRUE(s.decode);
        EXPECT_EQ(ReadAt(s.decode.get(), 0, c.read).rc, c.rc);
        // This seeks back to 0 and decodes the same data again, so a counter that went up at each
        // encounter would reach 2.
        ReadAt(s.decode.get(), 0, c.read); // once more: counted once
        for (HostIO* io : {s.decode.get(), s.range.get(), s.root.get()})
            EXPECT_EQ(tjhost::Stats(io).undecodableStreams, c.undecodable ? 1u : 0u);
    }
}

TEST(HostDeflateStreamTest, EmptySourceIsAnEmptyStream) {
    IoPtr root(tjhost::OpenMemoryIO(Iota(8)));
    // With inclusive ends, an end one below the start makes an empty range.
    DerivedPtr empty = OpenRange(root.get(), 5, 4);
    DerivedPtr decode = OpenDecode(empty.get(), HOSTIO_METHOD_DEFLATE);
    ASSERT_TRUE(decode);
    // Success with no bytes is the rule for Deflate only; an empty CCITT strip gives a data error
    // on its first read.
    const ReadResult r = ReadBytes(decode.get(), 100);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.bytes.empty());
}

TEST(HostDeflateStreamTest, SourceFailureIsPassedOn) {
    const std::vector<uint8_t> data = Pattern(5000);
    tjhost::IoFaults faults;
    // Makes the first read of the file fail already. Opening the decoding stream still has to
    // succeed, so the failure shows up in the read below.
    faults.failReadsAfter = 0;
    IoPtr root(tjhost::OpenMemoryIO(Deflate(data, Wrapper::Zlib), faults));
    DerivedPtr decode = OpenDecode(root.get(), HOSTIO_METHOD_DEFLATE);
    ASSERT_TRUE(decode);
    uint8_t b[16];
    uint32_t got = 0;
    const int32_t rc = decode->read(decode.get(), b, 16, &got);
    EXPECT_NE(rc, 0);
    // The two kinds of status must differ so that a caller can tell an input error from damaged
    // contents.
    EXPECT_NE(rc, HOSTIO_DATA_ERROR) << "a failing file is no damaged data";
}

TEST(HostDeflateStreamTest, ReleasingCountsOnTheSource) {
    // The counter is not tied to one file object, so the test compares against its value at the
    // start instead of against 0.
    const int64_t liveBefore = tjhost::LiveDerivedStreams();
    {
        StripStreams s = OverStrip(Deflate(Pattern(100), Wrapper::Zlib), HOSTIO_METHOD_DEFLATE);
        ASSERT_TRUE(s.decode);
        // Two more: the range and the decoding stream. The root is not a derived stream.
        EXPECT_EQ(tjhost::LiveDerivedStreams(), liveBefore + 2);
        // The decoding stream is counted on the range, its source, although it was opened through
        // the root's `openDerived`.
        EXPECT_EQ(tjhost::Stats(s.range.get()).derivedOpened, 1u);
        s.decode.reset();
        EXPECT_EQ(tjhost::Stats(s.range.get()).derivedReleased, 1u);
    }
    EXPECT_EQ(tjhost::LiveDerivedStreams(), liveBefore);
}

// ---- CCITT --------------------------------------------------------------------------

std::vector<uint8_t> Masked(std::vector<uint8_t> row, uint32_t width) {
    // Clears the padding bits after the last pixel, which are not part of the row. For width 300,
    // 300 % 8 is 4 and 0xFF00 >> 4 cut to a byte is 0xF0, keeping the upper four bits. Widths that
    // are multiples of 8 must be left out, as a shift by 0 would give 0x00 and wipe the last byte.
    // An empty row, as from a read past the end, is returned as it is.
    if (width % 8 != 0 && !row.empty()) row.back() &= uint8_t(0xFF00 >> (width % 8));
    return row;
}

// Builds the cross product of six coding variants, two fill orders and two photometric readings:
// 24 setups. In `t4`, bit 1 selects two-dimensional coding and bit 4 fill bits before the
// end-of-line codes; it matters only for Group 3.
std::vector<FaxSetup> AllFaxSpecs() {
    std::vector<FaxSetup> specs;
    struct Kind {
        uint16_t compression;
        uint32_t t4;
    };
    const Kind kinds[] = {
        {COMPRESSION_CCITTRLE, 0},  {COMPRESSION_CCITTFAX3, 0}, {COMPRESSION_CCITTFAX3, 1},
        {COMPRESSION_CCITTFAX3, 4}, {COMPRESSION_CCITTFAX3, 5}, {COMPRESSION_CCITTFAX4, 0},
    };
    for (const Kind& k : kinds)
        for (uint16_t fill : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB})
            for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK})
                specs.push_back({k.compression, k.t4, fill, photometric});
    return specs;
}

class HostFaxTest : public ::testing::TestWithParam<FaxSetup> {};

TEST_P(HostFaxTest, DecodesEveryRowAsWritten) {
    const FaxSetup setup = GetParam();
    // Widths 300 and 13 leave 4 and 5 pixels in the last byte, so they need masking; 1728 fills
    // its 216 bytes exactly.
    for (uint32_t width : {300u, 13u, 1728u}) {
        SCOPED_TRACE(width);
        const uint32_t height = 40, rowBytes = (width + 7) / 8;
        const Rows rows = FaxRows(width, height);
        const std::vector<uint8_t> raw = EncodeFax(rows, width, setup);
        ASSERT_FALSE(raw.empty());
        const HostDecodeParams params = FaxParams(nullptr, setup, width, height);
        StripStreams s = OverStrip(raw, HOSTIO_METHOD_CCITT, &params);
        ASSERT_TRUE(s.decode);
        for (uint32_t r = 0; r < height; ++r) {
            SCOPED_TRACE(r);
            const ReadResult got = ReadAt(s.decode.get(), r * rowBytes, rowBytes);
            ASSERT_EQ(got.rc, 0);
            // Only the decoded row is masked, so the rows from the fixture must already have zeros
            // in their padding.
            ASSERT_EQ(Masked(got.bytes, width), rows[r]);
        }
        // Past the last row there is nothing; going back re-decodes.
        EXPECT_TRUE(ReadAt(s.decode.get(), height * rowBytes, rowBytes).bytes.empty());
        // Rows 30, 5 and 0 each lie before the current position and force a new start; 39 then
        // skips forward to the last row.
        for (uint32_t r : {30u, 5u, 0u, 39u}) {
            const ReadResult got = ReadAt(s.decode.get(), r * rowBytes, rowBytes);
            ASSERT_EQ(got.rc, 0);
            EXPECT_EQ(Masked(got.bytes, width), rows[r]) << "row " << r;
        }
    }
}

TEST_P(HostFaxTest, WholeStripInOneRead) {
    const FaxSetup setup = GetParam();
    // 64 pixels are exactly 8 bytes, so the rows have no padding and can be compared without
    // masking. The strip decodes to 200 bytes, and a request for far more must end at the last row
    // without an error.
    const uint32_t width = 64, height = 25;
    const Rows rows = FaxRows(width, height, 11);
    const HostDecodeParams params = FaxParams(nullptr, setup, width, height);
    StripStreams s = OverStrip(EncodeFax(rows, width, setup), HOSTIO_METHOD_CCITT, &params);
    ASSERT_TRUE(s.decode);
    const ReadResult all = ReadBytes(s.decode.get(), 100000, 100000);
    EXPECT_EQ(all.rc, 0);
    std::vector<uint8_t> expected;
    for (const auto& row : rows) expected.insert(expected.end(), row.begin(), row.end());
    EXPECT_EQ(all.bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostFaxTest, ::testing::ValuesIn(AllFaxSpecs()),
                         [](const auto& pi) {
                             std::string name = Describe(pi.param);
                             // Test names may hold only letters, digits and underscores. The cast
                             // is needed because isalnum is undefined for negative char values.
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Checks the encoder of the fixture rather than a decoding stream: the same rows in the two fill
// orders must differ only by the order of bits within each byte. Without this the fill order cases
// above could pass with identical data.
TEST(HostFaxStreamTest, FillOrderTwoStoresReversedBits) {
    const uint32_t width = 300;
    const Rows rows = FaxRows(width, 20);
    FaxSetup msb, lsb;
    lsb.fillOrder = FILLORDER_LSB2MSB;
    const std::vector<uint8_t> a = EncodeFax(rows, width, msb);
    std::vector<uint8_t> b = EncodeFax(rows, width, lsb);
    ASSERT_EQ(a.size(), b.size());
    TIFFReverseBits(b.data(), tmsize_t(b.size()));
    EXPECT_EQ(a, b);
}

TEST(HostFaxStreamTest, StripWithFewerRowsThanTheImage) {
    // The height in the parameter block is the image's; this strip holds 10 rows.
    const uint32_t width = 200, rowBytes = 25;
    const Rows rows = FaxRows(width, 10);
    for (const FaxSetup& setup :
         {FaxSetup{COMPRESSION_CCITTFAX4}, FaxSetup{COMPRESSION_CCITTFAX3, 1},
          FaxSetup{COMPRESSION_CCITTRLE}}) {
        SCOPED_TRACE(Describe(setup));
        // Passes a height of 1000 for a strip of 10 rows. The decoder must not treat the
        // difference as damage while the rows that exist are being read.
        const HostDecodeParams params = FaxParams(nullptr, setup, width, 1000);
        StripStreams s = OverStrip(EncodeFax(rows, width, setup), HOSTIO_METHOD_CCITT, &params);
        ASSERT_TRUE(s.decode);
        for (uint32_t r = 0; r < 10; ++r) {
            const ReadResult got = ReadAt(s.decode.get(), r * rowBytes, rowBytes);
            ASSERT_EQ(got.rc, 0) << "row " << r;
            EXPECT_EQ(got.bytes, rows[r]) << "row " << r;
        }
    }
}

// Reads rows in order; the index of the first row whose read fails, and its status.
struct FirstFailure {
    // UINT32_MAX stands for no failure, so callers have to rule it out before they use `row` as an
    // index.
    uint32_t row = UINT32_MAX;
    int32_t rc = 0;
};
// Also compares each row that decodes with the original, so damage that changes a row without an
// error is reported as a test failure here. The bytes of the failing row are not compared.
FirstFailure ReadRowsUntilFailure(HostIO* decode, const Rows& rows, uint32_t rowBytes) {
    FirstFailure f;
    for (uint32_t r = 0; r < rows.size(); ++r) {
        const ReadResult got = ReadAt(decode, r * rowBytes, rowBytes);
        if (got.rc != 0) {
            f.row = r;
            f.rc = got.rc;
            return f;
        }
        EXPECT_EQ(got.bytes, rows[r]) << "row " << r << " before the damage";
    }
    return f;
}

TEST(HostFaxStreamTest, DamagedDataGivesDataErrorOnTheRowThatFails) {
    const uint32_t width = 400, height = 60, rowBytes = 50;
    const Rows rows = FaxRows(width, height, 3);
    struct Case {
        FaxSetup setup;
        bool truncate; // else scribble over the middle
    };
    const Case cases[] = {
        {{COMPRESSION_CCITTFAX4}, true},    {{COMPRESSION_CCITTFAX4}, false},
        {{COMPRESSION_CCITTFAX3, 0}, true}, {{COMPRESSION_CCITTFAX3, 0}, false},
        {{COMPRESSION_CCITTFAX3, 1}, true}, {{COMPRESSION_CCITTFAX3, 5}, false},
        {{COMPRESSION_CCITTRLE}, true},     {{COMPRESSION_CCITTRLE}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.setup) + (c.truncate ? " truncated" : " scribbled"));
        std::vector<uint8_t> raw = EncodeFax(rows, width, c.setup);
        // Keeps the scribble inside the buffer: at 101 bytes the middle is 50 and the 40 bytes
        // written end at 90.
        ASSERT_GT(raw.size(), 100u);
        const size_t middle = raw.size() / 2;
        if (c.truncate)
            raw.resize(middle);
        else
            std::fill(raw.begin() + ptrdiff_t(middle), raw.begin() + ptrdiff_t(middle) + 40, 0x00);
        const HostDecodeParams params = FaxParams(nullptr, c.setup, width, height);
        StripStreams s = OverStrip(raw, HOSTIO_METHOD_CCITT, &params);
        ASSERT_TRUE(s.decode);
        const FirstFailure f = ReadRowsUntilFailure(s.decode.get(), rows, rowBytes);
        ASSERT_NE(f.row, UINT32_MAX) << "no row failed";
        EXPECT_EQ(f.rc, HOSTIO_DATA_ERROR);
        // The damage starts halfway through the data, so a failure in the first rows would mean
        // that the decoder gave up too early.
        EXPECT_GT(f.row, 5u) << "rows before the damage decode";
        EXPECT_LT(f.row, height);
        // The rows before the damage are still there after going back.
        const ReadResult first = ReadAt(s.decode.get(), 0, rowBytes);
        // As with Deflate, a failed row does not spoil the stream: seeking to row 0 starts the
        // decoding again.
        EXPECT_EQ(first.rc, 0);
        EXPECT_EQ(first.bytes, rows[0]);
    }
}

TEST(HostFaxStreamTest, EmptyStripFailsAsDamagedData) {
    IoPtr root(tjhost::OpenMemoryIO(Iota(8)));
    DerivedPtr empty = OpenRange(root.get(), 5, 4);
    // Names the empty range as source directly, since this test does not go through `OverStrip`,
    // which would fill it in.
    const HostDecodeParams p = FaxParams(empty.get(), FaxSetup{}, 100, 10);
    HostIO* out = nullptr;
    // Opening succeeds even though there is nothing to decode; the error belongs to the first
    // read. The const_cast is there because `openDerived` takes a pointer to non-const.
    ASSERT_EQ(root->openDerived(&out, HOSTIO_KIND_DECODE, const_cast<HostDecodeParams*>(&p), 1), 0);
    DerivedPtr decode(out);
    // A row of 100 pixels takes 13 bytes.
    uint8_t row[13];
    uint32_t got = 0;
    EXPECT_EQ(decode->read(decode.get(), row, sizeof row, &got), HOSTIO_DATA_ERROR);
}

TEST(HostFaxStreamTest, ReadingAfterTheRangeWasReleasedFails) {
    const Rows rows = FaxRows(64, 4);
    const std::vector<uint8_t> raw = EncodeFax(rows, 64, FaxSetup{});
    const HostDecodeParams params = FaxParams(nullptr, FaxSetup{}, 64, 4);
    StripStreams s = OverStrip(raw, HOSTIO_METHOD_CCITT, &params);
    ASSERT_TRUE(s.decode);
    s.range.reset(); // released before the decoding stream, against the usual order
    uint8_t row[8];
    uint32_t got = 0;
    // This is the first read of the stream, so no row decoded earlier could satisfy it: the
    // decoder needs its source and has to report that it is gone. The root is still open at this
    // point.
    EXPECT_NE(s.decode->read(s.decode.get(), row, 8, &got), 0);
}

} // namespace
