// RenderDocument page by page with the module: pages after a failed one are
// read when the host asks, and a page that ends early is completed with the
// rows the module would fill in for missing data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render.h"
#include "host_fixtures.h"
#include "stream_fixture.h"

namespace {

using hostfix::LzwCodes;

using tjtest::TiffBuilder;

// Every page a render hands over, rendered rows and all.
struct PagesSink : tjhost::PageSink {
    struct Page {
        tjhost::RenderFormat format;
        std::vector<std::vector<uint8_t>> rows;
        bool complete = false;
    };
    bool BeginPage(uint32_t, const tjhost::RenderFormat& format, const tjhost::Palette&) override {
        pages.push_back({format, {}, false});
        return true;
    }
    bool Row(const uint8_t* row) override {
        pages.back().rows.emplace_back(row, row + tjhost::RenderedRowBytes(pages.back().format));
        return true;
    }
    bool EndPage(bool complete) override {
        pages.back().complete = complete;
        return true;
    }
    std::vector<Page> pages;
};

struct Rendered {
    tjhost::RenderResult result;
    PagesSink sink;
};

void Render(const std::vector<uint8_t>& file, const tjhost::RenderOptions& options, Rendered* out,
            tjhost::DocumentOptions* document = nullptr) {
    HostIO* io = tjhost::OpenMemoryIO(file);
    tjhost::Recorder recorder;
    tjhost::RenderOptions run = options;
    run.fileType = TJ_FILE_TIFF;
    run.options = document;
    out->result = tjhost::RenderDocument(tjtest::LinkedModule(), io, recorder, out->sink, run);
    tjhost::CloseIO(io);
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + 3 * i + 1);
    return v;
}

TEST(HostRenderPages, PagesAfterAFailedOneAreReadWhenAsked) {
    TiffBuilder b;
    b.Image(6, 2, 8, 1, 1).Strips({Bytes(12, 0)});
    b.Page();
    b.Image(8, 2, 8, 1, 1, 34712).Strips({Bytes(16, 1)}); // a compression that is not read
    b.Page();
    b.Image(10, 2, 8, 1, 1).Strips({Bytes(20, 2)});
    const std::vector<uint8_t> file = b.Build();
    for (const bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "going on" : "stopping");
        tjhost::RenderOptions options;
        options.goOnAfterFailedPage = goOn;
        Rendered r;
        Render(file, options, &r);
        ASSERT_EQ(r.result.failures.size(), 1u);
        const tjhost::RenderResult::Failure& f = r.result.failures[0];
        EXPECT_EQ(f.page, 2u);
        EXPECT_EQ(f.code, SO_ERR_UNREADABLE);
        EXPECT_EQ(f.directory, b.ifdOffsets()[1]);
        EXPECT_TRUE(f.described);
        EXPECT_EQ(f.lines, 0u);
        EXPECT_EQ(r.result.ended, goOn);
        ASSERT_EQ(r.sink.pages.size(), goOn ? 2u : 1u);
        EXPECT_EQ(r.sink.pages[0].format.width, 6u);
        if (goOn) {
            EXPECT_EQ(r.sink.pages[1].format.width, 10u);
            EXPECT_TRUE(r.sink.pages[1].complete);
            EXPECT_EQ(
                r.result.pageDirectories,
                (std::vector<uint32_t>{b.ifdOffsets()[0], b.ifdOffsets()[1], b.ifdOffsets()[2]}));
        }
    }
}

// A page that ends early: it fails partway (strip 1 of its LZW strips of two
// rows does not begin with Clear). Filled, it holds every row: those
// delivered, then rows of zero samples as the module fills missing data
// (black, white where zero is white), above the delivered rows for a
// bottom-up image.
TEST(HostRenderPages, APageThatEndsEarlyIsFilledAsMissingDataAre) {
    constexpr uint32_t kHeight = 1000;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        uint32_t rowBytes;     // rendered
        uint8_t fill;          // a filled row's bytes
        bool bottomUp, failed; // failed: the module aborted partway
        size_t arrived;        // rows that hold the file's data
    };
    auto lzw = [](uint16_t bits, uint16_t photometric, uint16_t orientation) {
        std::vector<uint16_t> codes{256};
        for (uint8_t v : Bytes(bits == 1 ? 4 : 32, 7)) codes.push_back(v);
        codes.push_back(257);
        TiffBuilder b;
        b.Image(16, kHeight, bits, 1, photometric, 5).Long(278, {2});
        if (orientation != 1) b.Short(274, {orientation});
        std::vector<std::vector<uint8_t>> strips(kHeight / 2, LzwCodes({65, 66, 257}));
        strips[0] = LzwCodes(codes);
        b.Strips(strips);
        return b.Build();
    };
    const Case cases[] = {
        {"grey", lzw(8, 1, 1), 16, 0x00, false, true, 2},
        {"white-is-zero bilevel", lzw(1, 0, 1), 2, 0xFF, false, true, 2},
        {"bottom-up grey", lzw(8, 1, 4), 16, 0x00, true, true, 2},
    };
    for (const Case& c : cases) {
        for (const bool fill : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fill ? ", filled" : ", not filled"));
            tjhost::RenderOptions options;
            options.fillShortPages = fill;
            Rendered r;
            Render(c.file, options, &r);
            EXPECT_EQ(r.result.failures.size(), c.failed ? 1u : 0u);
            ASSERT_EQ(r.sink.pages.size(), 1u);
            const PagesSink::Page& page = r.sink.pages[0];
            EXPECT_EQ(page.complete, fill);
            if (!fill) {
                EXPECT_TRUE(r.result.filledPages.empty());
                if (!c.bottomUp) {
                    EXPECT_LT(page.rows.size(), kHeight);
                    EXPECT_GE(page.rows.size(), c.arrived);
                }
                continue;
            }
            ASSERT_EQ(r.result.filledPages.size(), 1u);
            const tjhost::RenderResult::FilledPage& f = r.result.filledPages[0];
            EXPECT_EQ(f.page, 1u);
            EXPECT_EQ(f.height, kHeight);
            EXPECT_LT(f.lines, kHeight);
            EXPECT_GE(f.lines, c.arrived);
            if (c.failed) {
                EXPECT_EQ(f.lines, r.result.failures[0].lines);
            }
            ASSERT_EQ(page.rows.size(), kHeight);
            const std::vector<uint8_t> filled(c.rowBytes, c.fill);
            for (uint32_t y = 0; y < kHeight; ++y) {
                // Row y of the page from the first line delivered on.
                const uint32_t line = c.bottomUp ? kHeight - 1 - y : y;
                if (line >= f.lines) {
                    ASSERT_EQ(page.rows[y], filled) << y;
                } else if (line < c.arrived) {
                    ASSERT_NE(page.rows[y], filled) << y;
                }
            }
        }
    }
}

// A page stopped by the document's delivery limit is never filled: that
// would do the very work the limit refused.
TEST(HostRenderPages, APageStoppedByTheDeliveryLimitIsNotFilled) {
    TiffBuilder b;
    b.Image(16, 1000, 8, 1, 1).Long(278, {1000}).Strips({Bytes(48, 9)});
    tjhost::DocumentOptions document;
    document.Set(TJ_OPT_MAX_DELIVERY_RATIO, 1);
    document.Set(TJ_OPT_MIN_DELIVERY_KB, 1);
    tjhost::RenderOptions options;
    options.fillShortPages = true;
    Rendered r;
    Render(b.Build(), options, &r, &document);
    ASSERT_EQ(r.result.failures.size(), 1u);
    EXPECT_EQ(r.result.failures[0].status, TJ_STATUS_OVER_DELIVERY_LIMIT);
    EXPECT_GT(r.result.failures[0].lines, 3u);
    EXPECT_LT(r.result.failures[0].lines, 1000u);
    EXPECT_TRUE(r.result.filledPages.empty());
    ASSERT_EQ(r.sink.pages.size(), 1u);
    EXPECT_FALSE(r.sink.pages[0].complete);
    EXPECT_EQ(r.sink.pages[0].rows.size(), r.result.failures[0].lines);
}

} // namespace
