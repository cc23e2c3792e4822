// Damage signals of whole documents: strips whose data do not hold what the
// image needs, run through the module by the host's driver.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "host_fixtures.h"
#include "stream_fixture.h"

using namespace hostfix;

namespace {

// A grey 8-bit image of `width` x `height` in one strip of `strip` bytes.
std::vector<uint8_t> GreyFile(uint32_t width, uint32_t height, uint16_t compression,
                              std::vector<uint8_t> strip) {
    tjtest::TiffBuilder b;
    b.Image(width, height, 8, 1, 1, compression);
    b.Long(278, {height});
    b.Strips({std::move(strip)});
    return b.Build();
}

TEST(HostDamageTest, RunResultTellsWhetherTheModuleFilledInData) {
    const uint32_t width = 40, height = 12;
    const std::vector<uint8_t> pixels = Pattern(size_t(width) * height, 6);
    const std::vector<uint8_t> packed = Zlib(pixels);
    ASSERT_FALSE(packed.empty());
    const std::vector<uint8_t> fewerRows =
        Zlib(std::vector<uint8_t>(pixels.begin(), pixels.begin() + width * (height - 4)));
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool damaged;
        bool decodeShort; // some decoding-stream read delivered fewer bytes than asked
    };
    const Case cases[] = {
        {"intact Deflate strip", GreyFile(width, height, 8, packed), false, false},
        {"Deflate strip of fewer rows", GreyFile(width, height, 8, fewerRows), true, true},
        {"Deflate strip cut in half",
         GreyFile(
             width, height, 8,
             std::vector<uint8_t>(packed.begin(), packed.begin() + ptrdiff_t(packed.size() / 2))),
         true, true},
        {"intact uncompressed strip", GreyFile(width, height, 1, pixels), false, false},
        // Every row arrives; the data then do not decode.
        {"Deflate strip that does not decode past its rows",
         GreyFile(width, height, 8, ZlibThenUndecodable(pixels)), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tjtest::StreamFixture f(c.file);
        const tjhost::RunResult r = f.Run();
        EXPECT_EQ(r.openStatus, 0);
        EXPECT_EQ(r.damaged, c.damaged);
        EXPECT_EQ(r.decodeShortReads != 0, c.decodeShort);
        EXPECT_EQ(tjhost::Stats(f.io).decodeShortReads, r.decodeShortReads);
        EXPECT_EQ(tjhost::Stats(f.io).decodeErrors, r.decodeErrors);
        EXPECT_EQ(r.readStatus, 0);
        EXPECT_FALSE(r.stuck);
        // Whether damaged data end the image is the module's choice.
        if (!c.damaged || !c.decodeShort) {
            EXPECT_FALSE(r.aborted);
            ASSERT_EQ(f.lines().size(), height);
            for (uint32_t y = 0; y < height; ++y)
                EXPECT_EQ(f.lines()[y], std::vector<uint8_t>(pixels.begin() + y * width,
                                                             pixels.begin() + (y + 1) * width))
                    << "line " << y;
        }
    }
}

} // namespace
