// The work a document may cost: the pixel limit, which refuses an image at
// its section start, and the delivery allowance, which bounds what all the
// images of one document deliver, counting each line once.
#include <gtest/gtest.h>

#include <vector>

#include "resource_files.h"
#include "stream_fixture.h"

namespace {

using tjtest::StreamFixture;
using tjtest::TiffBuilder;
using Bytes = std::vector<uint8_t>;

// Pages of `width` x `height` 8-bit grey, uncompressed, each its own bytes.
Bytes GreyPages(uint32_t width, uint32_t height, int pages) {
    TiffBuilder b;
    for (int p = 0; p < pages; ++p) {
        if (p) b.Page();
        b.Image(width, height, 8, 1, 1).Strips({Bytes(size_t(width) * height, uint8_t(p + 1))});
    }
    return b.Build();
}

// The document may deliver `ratio` bytes of lines per byte of the file plus
// `kb` KiB.
void Allow(StreamFixture& f, uint32_t ratio, uint32_t kb) {
    f.options.Set(TJ_OPT_MAX_DELIVERY_RATIO, ratio);
    f.options.Set(TJ_OPT_MIN_DELIVERY_KB, kb);
}

struct PixelCase {
    const char* name;
    Bytes file;
    uint16_t type;
    uint32_t limit; // TJ_OPT_MAX_IMAGE_PIXELS for the document, 0 for the default
    bool noImageData;
    int16_t section; // what the first section start returns
};

TEST(WorkLimits, AnImageBeyondThePixelLimitIsRefusedAtItsSectionStart) {
    const PixelCase cases[] = {
        {"TIFF page at the limit", GreyPages(40, 25, 1), TJ_FILE_TIFF, 1000, false, 0},
        {"TIFF page one pixel past it", GreyPages(40, 25, 1), TJ_FILE_TIFF, 999, false,
         TJ_STATUS_OVER_PIXEL_LIMIT},
        {"JPEG frame past it", tjres::TinyJpeg(64, 64, 3, 192), TJ_FILE_JFIF, 4095, false,
         TJ_STATUS_OVER_PIXEL_LIMIT},
        {"JPEG frame at it", tjres::TinyJpeg(64, 64, 3, 192), TJ_FILE_JFIF, 4096, false, 0},
        {"a 32767 x 32767 frame under the default", tjres::TinyJpeg(32767, 32767, 3, 120),
         TJ_FILE_JFIF, 0, false, TJ_STATUS_OVER_PIXEL_LIMIT},
        {"any size", tjres::TinyJpeg(32767, 32767, 3, 120), TJ_FILE_JFIF, 0xFFFFFFFFu, false, 0},
        {"no image data: described, not refused", GreyPages(40, 25, 1), TJ_FILE_TIFF, 999, true, 0},
        {"compression-7 page past it",
         tjres::SharedJpegStrips(tjres::TinyJpeg(64, 64, 3, 192), 64, 64, 64, 1), TJ_FILE_TIFF,
         4095, false, TJ_STATUS_OVER_PIXEL_LIMIT},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFixture f(c.file);
        if (c.limit != 0) f.options.Set(TJ_OPT_MAX_IMAGE_PIXELS, c.limit);
        if (c.noImageData) f.options.Set(TJ_OPT_NO_IMAGE_DATA, 1);
        ASSERT_EQ(f.Open(c.type), 0);
        EXPECT_EQ(f.stream->Section(), c.section);
        if (c.section == 0) {
            EXPECT_TRUE(f.recorder.haveImage());
            EXPECT_TRUE(f.recorder.aborts.empty());
            continue;
        }
        EXPECT_FALSE(f.recorder.haveImage());
        ASSERT_EQ(f.recorder.aborts.size(), 1u);
        EXPECT_EQ(f.recorder.aborts[0], SO_ERR_UNREADABLE);
        EXPECT_EQ(f.stream->Read(), TJ_STATUS_UNREADABLE);
        EXPECT_TRUE(f.lines().empty());
        // The document has no image after it.
        EXPECT_EQ(f.stream->Section(), 0);
        EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
    }
}

// Pages of 1000 x 100 grey (100,000 bytes of lines each). Pages with bytes of
// their own stay within even one byte of lines per byte of the file; pages
// whose 100 strips all share one 1000-byte strip do not: the allowance of
// the file's size plus 150 KiB ends in page 2, at the line that would pass
// it, and every later page is refused at its section start.
TEST(WorkLimits, TheDocumentsDeliveryAllowanceStopsAtTheLineThatWouldPassIt) {
    {
        StreamFixture f(GreyPages(1000, 100, 4));
        Allow(f, 1, 1);
        ASSERT_EQ(f.Open(), 0);
        for (int page = 0; page < 4; ++page) {
            ASSERT_EQ(f.stream->Section(), 0) << page;
            f.ReadSection();
        }
        EXPECT_TRUE(f.recorder.aborts.empty());
        EXPECT_EQ(f.lines().size(), 400u);
    }
    TiffBuilder b;
    b.Prefix(Bytes(1000, 5));
    for (int p = 0; p < 4; ++p) {
        if (p) b.Page();
        b.Long(256, {1000}).Long(257, {100}).Short(258, {8}).Short(259, {1});
        b.Short(262, {1}).Short(277, {1}).Long(278, {1});
        b.Long(273, std::vector<uint32_t>(100, 8)).Long(279, std::vector<uint32_t>(100, 1000));
    }
    const Bytes file = b.Build();
    StreamFixture f(file);
    Allow(f, 1, 150);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(1000);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OVER_DELIVERY_LIMIT);
    ASSERT_EQ(f.recorder.aborts.size(), 1u);
    EXPECT_EQ(f.lines().size(), (file.size() + 150 * 1024) / 1000);
    for (const Bytes& line : f.lines()) ASSERT_EQ(line, Bytes(1000, 5));
    const size_t properties = f.recorder.properties().size();
    EXPECT_EQ(f.stream->Section(), TJ_STATUS_OVER_DELIVERY_LIMIT);
    EXPECT_GT(f.recorder.properties().size(), properties);
    EXPECT_EQ(f.stream->Section(), TJ_STATUS_OVER_DELIVERY_LIMIT);
    EXPECT_EQ(f.recorder.aborts.size(), 3u);
    EXPECT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
}

// Lines delivered again after a seek back, to the page's start or to an
// earlier page, are not counted again: a viewer may show a page many times.
// The allowance (the file's size plus 1 KiB) holds the two pages once.
TEST(WorkLimits, LinesDeliveredAgainAreCountedOnce) {
    StreamFixture f(GreyPages(1000, 100, 2));
    Allow(f, 1, 1);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    const tjhost::SavedPosition first = f.stream->Save();
    auto firstPageAgain = [&] {
        for (int again = 0; again < 3; ++again) {
            ASSERT_EQ(f.stream->Restore(first), 0) << again;
            f.ReadSection();
        }
    };
    f.ReadSection();
    firstPageAgain();
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    firstPageAgain();
    EXPECT_TRUE(f.recorder.aborts.empty());
    EXPECT_EQ(f.lines().size(), 800u);
}

} // namespace
