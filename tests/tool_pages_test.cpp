// The tiffjfif command loses no page it can show: a page that fails is
// reported and the pages after it are written; a page that ends early is
// written with the lines that arrived and the rest filled, as damage.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "host_fixtures.h"
#include "tiff_builder.h"

namespace {

using hostfix::LzwCodes;
using hostfix::Zlib;

using tjtest::TiffBuilder;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + 3 * i + 1);
    return v;
}

// A grey PGM file's size and pixels; width 0 when it is none.
struct Pgm {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

Pgm ReadPgm(const std::string& path) {
    const std::vector<uint8_t> b = tjconf::ReadBytes(path);
    Pgm p;
    unsigned w = 0, h = 0, max = 0;
    int used = 0;
    const std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 64));
    if (std::sscanf(head.c_str(), "P5\n%u %u\n%u\n%n", &w, &h, &max, &used) != 3 || used == 0 ||
        b.size() != size_t(used) + size_t(w) * h)
        return p;
    p.width = w;
    p.height = h;
    p.pixels.assign(b.begin() + used, b.end());
    return p;
}

class ToolPages : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TJ_TOOL_PATH).empty()) GTEST_SKIP() << "the command is not built";
        ASSERT_FALSE(dir_.path.empty());
        dir = dir_.path;
    }

    struct Result {
        int exit = -1;
        std::string err;
    };
    Result Convert(const std::vector<uint8_t>& file, const std::string& output) {
        const std::string in = dir + "/in.tif";
        {
            std::ofstream f(in, std::ios::binary);
            f.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        }
        const std::string command = std::string(TJ_TOOL_PATH) + " convert '" + in + "' '" + dir +
                                    "/" + output + "' 2>'" + dir + "/stderr'";
        const int status = std::system(command.c_str());
        Result r;
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::vector<uint8_t> err = tjconf::ReadBytes(dir + "/stderr");
        r.err.assign(err.begin(), err.end());
        return r;
    }

    tjconf::TempDir dir_{"tool_pages"};
    std::string dir;
};

// A page the module cannot read is reported by its number, and the pages
// after it are written under their own numbers.
TEST_F(ToolPages, PagesAfterAFailedOneAreWritten) {
    struct Case {
        const char* name;
        std::vector<uint16_t> compressions; // of pages 6, 8, 10 pixels wide
        std::vector<std::string> written, notWritten;
        std::string says;
    };
    const Case cases[] = {
        {"the middle page", {1, 34712, 1}, {"o.pgm", "o-3.pgm"}, {"o-2.pgm"}, "page 2: error 9"},
        {"the first page", {34712, 1}, {"o-2.pgm"}, {"o.pgm"}, "page 1: error 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        for (size_t i = 0; i < c.compressions.size(); ++i) {
            if (i > 0) b.Page();
            const uint32_t width = 6 + 2 * uint32_t(i);
            b.Image(width, 3, 8, 1, 1, c.compressions[i]).Strips({Bytes(3 * width, uint8_t(i))});
        }
        for (const char* name : {"o.pgm", "o-2.pgm", "o-3.pgm"})
            std::remove((dir + "/" + name).c_str());
        const Result r = Convert(b.Build(), "o.pgm");
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        for (const std::string& f : c.written) {
            const Pgm p = ReadPgm(dir + "/" + f);
            EXPECT_EQ(p.height, 3u) << f;
        }
        for (const std::string& f : c.notWritten)
            EXPECT_NE(access((dir + "/" + f).c_str(), F_OK), 0) << f;
    }
}

// A page that ends early is written whole: the lines that arrived, then
// zeros (black here) for the rest, reported as damage with exit status 3.
// Damage that lies in the middle of a page (a short strip, a Deflate strip
// that stops decoding) is reported too.
TEST_F(ToolPages, APageThatEndsEarlyIsWrittenWithTheRestFilled) {
    constexpr uint32_t kWidth = 40, kHeight = 300;
    auto row = [](uint32_t y) { return Bytes(kWidth, uint8_t(y | 1)); };
    std::vector<uint8_t> cut = tjtest::DirectoryFirstImage(kWidth, kHeight, 1, 10, row);
    const size_t dataAt = cut.size() - size_t(kWidth) * kHeight;
    cut.resize(dataAt + (cut.size() - dataAt) * 3 / 10); // 90 of 300 rows
    // LZW strips of one row, from row 5 on codes that do not begin with
    // Clear: the page fails after its first 5 rows.
    TiffBuilder lzw;
    lzw.Image(kWidth, kHeight, 8, 1, 1, 5).Long(278, {1});
    std::vector<std::vector<uint8_t>> strips(kHeight, LzwCodes({65, 66, 257}));
    for (uint32_t y = 0; y < 5; ++y) {
        std::vector<uint16_t> codes{256};
        for (uint8_t v : row(y)) codes.push_back(v);
        codes.push_back(257);
        strips[y] = LzwCodes(codes);
    }
    lzw.Strips(strips);
    // Strip 1 of 3 holds half its rows, in the middle of the page.
    auto strip = [&](uint32_t first, uint32_t rows) {
        std::vector<uint8_t> s;
        for (uint32_t y = first; y < first + rows; ++y) {
            const std::vector<uint8_t> r = row(y);
            s.insert(s.end(), r.begin(), r.end());
        }
        return s;
    };
    TiffBuilder shortStrip;
    shortStrip.Image(kWidth, 30, 8, 1, 1).Long(278, {10});
    shortStrip.Strips({strip(0, 10), strip(10, 5), strip(20, 10)});
    TiffBuilder deflate;
    deflate.Image(kWidth, 30, 8, 1, 1, 8).Long(278, {10});
    std::vector<uint8_t> broken = Zlib(strip(10, 10));
    for (size_t i = broken.size() / 3; i < broken.size(); ++i) broken[i] ^= 0x5A;
    deflate.Strips({Zlib(strip(0, 10)), broken, Zlib(strip(20, 10))});
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        uint32_t height, arrived; // rows that hold the file's data
        std::string says;
    };
    const Case cases[] = {
        {"a file cut to 30 %", cut, kHeight, 90, "damaged"},
        {"LZW codes that fail the page", lzw.Build(), kHeight, 5, "page 1: error 9"},
        {"a short strip in the middle", shortStrip.Build(), 30, 15, "damaged"},
        {"a Deflate strip that stops decoding", deflate.Build(), 30, 10, "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir + "/o.pgm").c_str());
        const Result r = Convert(c.file, "o.pgm");
        EXPECT_EQ(r.exit, 3) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not written"), std::string::npos) << r.err;
        const Pgm p = ReadPgm(dir + "/o.pgm");
        ASSERT_EQ(p.width, kWidth) << r.err;
        ASSERT_EQ(p.height, c.height);
        for (uint32_t y = 0; y < c.arrived; ++y)
            ASSERT_EQ(std::vector<uint8_t>(p.pixels.begin() + y * kWidth,
                                           p.pixels.begin() + (y + 1) * kWidth),
                      row(y))
                << y;
        // The page's last row lies past what arrived: zeros.
        EXPECT_EQ(std::vector<uint8_t>(p.pixels.end() - kWidth, p.pixels.end()),
                  c.height == kHeight ? std::vector<uint8_t>(kWidth, 0) : row(c.height - 1));
    }
}

} // namespace
