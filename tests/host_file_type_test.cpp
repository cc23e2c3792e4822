// The host library's file type from a file's first bytes, and documents run
// without a type: a JPEG file opens as JPEG, a TIFF as TIFF, and what is
// neither meets the module's own TIFF refusal, as when TIFF is asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_fixtures.h"
#include "jpeg_peer.h"
#include "render.h"
#include "stream_fixture.h"

using hostfix::IoPtr;

namespace {

// Takes ints so that a header can mix character literals with numbers such as 0xFF; each value
// keeps only its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
}

// A 128-byte Macintosh header marked with `typeCreator` at byte 65, then `data`.
std::vector<uint8_t> BehindMacHeader(const char* typeCreator, const std::vector<uint8_t>& data) {
    // The header is zero apart from the eight characters that are copied in, so the data starts at
    // byte 128.
    std::vector<uint8_t> out(128, 0);
    // Copies exactly 8 characters without the terminator, so `typeCreator` must have at least 8:
    // "JPEG8BIM" puts "JPEG" at bytes 65 to 68 and "8BIM" at 69 to 72.
    std::memcpy(out.data() + 65, typeCreator, 8);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A binary EPS header whose TIFF preview lies right after it.
std::vector<uint8_t> EpsWithPreview(const std::vector<uint8_t>& tiff) {
    // The header is 30 bytes long, which is why the offset stored at byte 20 is 30: the TIFF is
    // appended right there.
    std::vector<uint8_t> out(30, 0);
    out[0] = 0xC5, out[1] = 0xD0, out[2] = 0xD3, out[3] = 0xC6;
    out[20] = 30;
    // Only the two low bytes of the little-endian length are written, so the preview must be
    // shorter than 65536 bytes.
    out[24] = uint8_t(tiff.size()), out[25] = uint8_t(tiff.size() >> 8);
    out.insert(out.end(), tiff.begin(), tiff.end());
    return out;
}

// The one strip has 8 bytes, one for each pixel of a 4 by 2 image.
std::vector<uint8_t> GreyTiff() {
    return tjtest::TiffBuilder()
        .Image(4, 2, 8, 1, 1)
        .Strips({std::vector<uint8_t>(8, 0x80)})
        .Build();
}

std::vector<uint8_t> SmallJpeg() {
    return tjjpeg::Encode(tjjpeg::Photo(24, 16, 3, 7), tjjpeg::Encoding{});
}

// One row of the table below; `type` is the expected answer, with 0 for bytes that are no type the
// module opens.
struct TypeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t type;
};

// Runs one body over the whole table, so a new header needs a new row and no new test.
class FileTypeFromBytes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FileTypeFromBytes, NamesTheModulesTypeOrNone) {
    const TypeCase& c = GetParam();
    // The same bytes are asked about twice, once as a plain buffer and once through a file object,
    // so the two ways in cannot drift apart.
    EXPECT_EQ(tjhost::FileTypeFromBytes(c.bytes.data(), c.bytes.size()), c.type);
    // A file object over the same bytes tells the same.
    IoPtr io(tjhost::OpenMemoryIO(c.bytes));
    EXPECT_EQ(tjhost::FileTypeOf(io.get()), c.type);
}

// Ends after ten bytes although the segment declares a length of 16, so the type has to be told
// without the rest of the segment.
const std::vector<uint8_t> kJfifStart = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'});

// Most refusals sit close to an accepted header: 43 in place of 42, three bytes of a TIFF header,
// an EPS header that ends before the preview offset at byte 20, or a Macintosh header with the
// wrong letters or with no JPEG behind it.
INSTANTIATE_TEST_SUITE_P(
    Headers, FileTypeFromBytes,
    ::testing::Values(
        TypeCase{"tiff_little_endian", Bytes({'I', 'I', 42, 0, 8, 0, 0, 0}), TJ_FILE_TIFF},
        TypeCase{"tiff_big_endian", Bytes({'M', 'M', 0, 42, 0, 0, 0, 8}), TJ_FILE_TIFF},
        TypeCase{"bigtiff_is_none", Bytes({'I', 'I', 43, 0, 8, 0, 0, 0}), 0},
        TypeCase{"tiff_header_cut_short", Bytes({'I', 'I', 42}), 0},
        TypeCase{"eps_with_preview", EpsWithPreview(GreyTiff()), TJ_FILE_TIFF_AT_OFFSET},
        TypeCase{"eps_without_the_preview_offset", Bytes({0xC5, 0xD0, 0xD3, 0xC6, 30, 0}), 0},
        TypeCase{"jfif", kJfifStart, TJ_FILE_JFIF},
        // Stray bytes after the start-of-image marker are the decoder's to pass over.
        TypeCase{"jpeg_with_stray_bytes", Bytes({0xFF, 0xD8, 0x00, 0x01, 0xFF, 0xE0}),
                 TJ_FILE_JFIF},
        TypeCase{"jpeg_behind_mac_header", BehindMacHeader("JPEG8BIM", kJfifStart), TJ_FILE_JFIF},
        TypeCase{"mac_header_of_another_type", BehindMacHeader("TEXTttxt", kJfifStart), 0},
        TypeCase{"mac_header_without_jpeg", BehindMacHeader("JPEG8BIM", Bytes({0, 0, 0})), 0},
        TypeCase{"png", Bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10}), 0},
        TypeCase{"one_byte", Bytes({0xFF}), 0}, TypeCase{"empty", {}, 0}),
    tjtest::CaseName());

// Starts from position 7, so a sniff that read from where the file stands, or that left the file
// at its start, would fail.
TEST(FileTypeOf, PutsThePositionBackAndLeavesTheModulesStatisticsAlone) {
    IoPtr io(tjhost::OpenMemoryIO(SmallJpeg()));
    ASSERT_EQ(io->seek(io.get(), HOSTIO_SEEK_SET, 7), 0);
    // Clears the count of the seek just made, so that whatever shows up afterwards comes from the
    // sniff.
    tjhost::Stats(io.get()) = {};
    EXPECT_EQ(tjhost::FileTypeOf(io.get()), TJ_FILE_JFIF);
    uint32_t at = 0;
    ASSERT_EQ(io->tell(io.get(), &at), 0);
    EXPECT_EQ(at, 7u);
    EXPECT_EQ(tjhost::Stats(io.get()).reads, 0u);
    EXPECT_EQ(tjhost::Stats(io.get()).seeks, 0u);
}

// A file object the host library did not make: only its operations are used.
struct ForeignIO {
    // Must stay the first member: the operations get a pointer to `ops` and cast it to the whole
    // object, which works only while both have the same address.
    HostIO ops{};
    std::vector<uint8_t> bytes;
    uint32_t pos = 0;
    int reads = 0;

    explicit ForeignIO(std::vector<uint8_t> b) : bytes(std::move(b)) {
        ops.read = [](HostIO* self, void* buffer, uint32_t count, uint32_t* got) -> int32_t {
            ForeignIO* f = reinterpret_cast<ForeignIO*>(self);
            f->reads++;
            // Two bytes at a time: the sniff must read on until it has enough.
            const uint32_t n = std::min<uint32_t>({count, 2u, uint32_t(f->bytes.size()) - f->pos});
            std::memcpy(buffer, f->bytes.data() + f->pos, n);
            f->pos += n;
            *got = n;
            return 0;
        };
        ops.seek = [](HostIO* self, uint16_t origin, uint32_t offset) -> int32_t {
            ForeignIO* f = reinterpret_cast<ForeignIO*>(self);
            // Only seeks from the start are served, and none past the end. That keeps `pos` within
            // the bytes, so the subtraction in the read operation cannot wrap.
            if (origin != HOSTIO_SEEK_SET || offset > f->bytes.size()) return -1;
            f->pos = offset;
            return 0;
        };
        ops.tell = [](HostIO* self, uint32_t* position) -> int32_t {
            *position = reinterpret_cast<ForeignIO*>(self)->pos;
            return 0;
        };
        // Refuses every query, so neither a memory view nor 64-bit operations are on offer and the
        // bytes must come through `read`.
        ops.query = [](HostIO*, uint32_t, void*) -> int32_t { return -1; };
    }
};

TEST(FileTypeOf, ReadsAnyFileObjectThroughItsOperations) {
    // The JPEG marker lies at byte 128, so the answer depends on bytes that take many short reads
    // to reach.
    ForeignIO f(BehindMacHeader("JPEG8BIM", kJfifStart));
    f.pos = 3;
    EXPECT_EQ(tjhost::FileTypeOf(&f.ops), TJ_FILE_JFIF);
    EXPECT_EQ(f.pos, 3u);
    // The 128 header bytes alone take 64 reads of two bytes, so a sniff that gave up after a short
    // read stays far below this bound.
    EXPECT_GT(f.reads, 60); // two bytes a read, 130 wanted

    // The bytes are a valid TIFF, so the 0 expected below can only come from the missing seek
    // operation.
    ForeignIO broken(GreyTiff());
    broken.ops.seek = nullptr;
    EXPECT_EQ(tjhost::FileTypeOf(&broken.ops), 0);
    EXPECT_EQ(tjhost::FileTypeOf(nullptr), 0);
}

// Documents run with the options' defaults, no type given.
TEST(RunWithoutAType, AJpegFileOpensAsJpegAndReadsLikeLibjpeg) {
    const std::vector<uint8_t> jpeg = SmallJpeg();
    const tjjpeg::Decoded peer = tjjpeg::Decode(jpeg);
    // Without a peer image there is nothing to compare with, so the test stops here and shows the
    // peer's error.
    ASSERT_TRUE(peer.ok) << peer.error;
    IoPtr io(tjhost::OpenMemoryIO(jpeg));
    tjhost::Recorder recorder;
    recorder.KeepLines(true);
    const tjhost::RunResult r = tjhost::RunDocument(tjtest::LinkedModule(), io.get(), recorder);
    ASSERT_EQ(r.openStatus, 0);
    EXPECT_FALSE(r.aborted);
    // Must hold before the loop, which indexes the recorded lines by the peer's row numbers.
    ASSERT_EQ(recorder.lines().size(), size_t(peer.image.height));
    // Whole vectors are compared, so a line with the right pixels but a wrong length fails as
    // well.
    for (uint32_t y = 0; y < peer.image.height; ++y)
        ASSERT_EQ(recorder.lines()[y],
                  std::vector<uint8_t>(peer.image.row(y), peer.image.row(y) + 3 * peer.image.width))
            << "line " << y;
}

// Counts calls and ignores the pixels; every callback answers true, so the sink itself never
// reports a failure.
struct CountingSink : tjhost::PageSink {
    uint32_t pages = 0, rows = 0;
    bool BeginPage(uint32_t, const tjhost::RenderFormat&, const tjhost::Palette&) override {
        ++pages;
        return true;
    }
    bool Row(const uint8_t*) override {
        ++rows;
        return true;
    }
    bool EndPage(bool) override { return true; }
};

TEST(RunWithoutAType, RenderingTakesTheTypeFromTheFileToo) {
    // The third file has its TIFF at offset 30, so it renders only if the preview offset is
    // followed as well as the type.
    for (const std::vector<uint8_t>& file : {SmallJpeg(), GreyTiff(), EpsWithPreview(GreyTiff())}) {
        IoPtr io(tjhost::OpenMemoryIO(file));
        tjhost::Recorder recorder;
        CountingSink sink;
        const tjhost::RenderResult r =
            tjhost::RenderDocument(tjtest::LinkedModule(), io.get(), recorder, sink);
        EXPECT_EQ(r.openStatus, 0);
        EXPECT_EQ(sink.pages, 1u);
        EXPECT_GT(sink.rows, 0u);
    }
}

TEST(RunWithoutAType, WhatIsNeitherIsRefusedAsWhenTiffIsAsked) {
    const std::vector<uint8_t> png = Bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13});
    // Each call opens a new file object and recorder, so the second run cannot be affected by the
    // first.
    auto openStatus = [&](uint16_t type) {
        IoPtr io(tjhost::OpenMemoryIO(png));
        tjhost::Recorder recorder;
        tjhost::RunOptions options;
        options.fileType = type;
        return tjhost::RunDocument(tjtest::LinkedModule(), io.get(), recorder, options).openStatus;
    };
    // Checked first because the equality below would also hold if both runs succeeded.
    EXPECT_NE(openStatus(0), 0);
    EXPECT_EQ(openStatus(0), openStatus(TJ_FILE_TIFF));
    // The file object is null here, so a type that was asked for has to come back without a look
    // at the file.
    EXPECT_EQ(tjhost::OpenFileType(TJ_FILE_JFIF, nullptr), TJ_FILE_JFIF); // asked for: kept
}

} // namespace
