// LZW strips made by libtiff's encoder, decoded by the strip codecs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strips/codecs.h"
#include "strips_test_util.h"

namespace tj {
namespace {

using testing_strips::Bytes;
using testing_strips::Content;
using testing_strips::LzwHarness;
using testing_strips::TiffLayout;

struct RoundTrip {
    TiffLayout layout;
    Content content;
};

std::string Describe(const TiffLayout& l) {
    return std::to_string(l.width) + "x" + std::to_string(l.height) + "x" + std::to_string(l.spp) +
           " rows/strip " + std::to_string(l.rowsPerStrip) + " predictor " +
           std::to_string(l.predictor) + " fill " + std::to_string(l.fillOrder);
}

// Encodes `image` with libtiff and decodes every strip the way the strip
// reader does: bit reversal for FillOrder 2, LZW into a strip buffer of
// exactly rows * rowBytes, then Predictor 2 row by row. Counts odd strips.
void CheckRoundTrip(const RoundTrip& t, const Bytes& image, uint32_t* oddStrips) {
    const TiffLayout& l = t.layout;
    SCOPED_TRACE(Describe(l));
    std::vector<Bytes> strips;
    ASSERT_TRUE(testing_strips::WriteAndReadRawStrips(l, image, &strips));
    const uint32_t rowBytes = l.width * l.spp;
    LzwHarness lzw; // one state for all strips of the image, as in a directory
    Bytes predictorRow(rowBytes + 12);
    for (size_t s = 0; s < strips.size(); ++s) {
        SCOPED_TRACE("strip " + std::to_string(s) + " of " + std::to_string(strips[s].size()) +
                     " bytes");
        if (strips[s].size() % 2) ++*oddStrips;
        Bytes coded = strips[s];
        if (l.fillOrder == FILLORDER_LSB2MSB)
            tj::ToInt(ReverseBits(coded.data(), static_cast<uint32_t>(coded.size())));
        const uint32_t first = static_cast<uint32_t>(s) * l.rowsPerStrip;
        const uint32_t rows = std::min(l.rowsPerStrip, l.height - first);
        Bytes out;
        ASSERT_EQ(lzw.Decode(coded, rows * rowBytes, &out), 0);
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* want = image.data() + static_cast<size_t>(first + r) * rowBytes;
            const uint8_t* got = out.data() + static_cast<size_t>(r) * rowBytes;
            if (l.predictor == PREDICTOR_HORIZONTAL) {
                ASSERT_EQ(tj::ToInt(UndoPredictorInto(8, l.spp, l.width, false, got,
                                                      predictorRow.data())),
                          0);
                got = predictorRow.data();
            }
            ASSERT_TRUE(std::equal(got, got + rowBytes, want)) << "row " << first + r;
        }
    }
}

TEST(StripsLibtiffLzw, DecodesEncodedStrips) {
    const uint16_t L = COMPRESSION_LZW, H = PREDICTOR_HORIZONTAL, N = PREDICTOR_NONE;
    const RoundTrip trips[] = {
        {{1, 1, 1, 1, L}, Content::Noise},
        {{3, 1, 1, 1, L}, Content::Noise},
        {{2, 2, 1, 1, L}, Content::Constant},
        {{17, 5, 3, 1, L}, Content::Smooth},
        {{33, 17, 3, 5, L}, Content::Noise},
        {{100, 30, 1, 7, L}, Content::LowEntropy},
        {{257, 9, 4, 9, L}, Content::Runs},
        {{640, 48, 3, 16, L}, Content::Smooth},
        {{1000, 40, 3, 40, L}, Content::Noise},      // several Clear cycles in a strip
        {{2000, 30, 1, 30, L}, Content::LowEntropy}, // long strings
        {{4000, 20, 1, 20, L}, Content::Constant},   // strings of thousands of bytes
        {{61, 23, 1, 3, L, H}, Content::Smooth},
        {{320, 40, 3, 8, L, H}, Content::Smooth},
        {{99, 31, 4, 4, L, H}, Content::Noise},
        {{500, 20, 2, 20, L, H}, Content::Smooth},
        {{123, 45, 3, 6, L, N, FILLORDER_LSB2MSB}, Content::Smooth},
        {{77, 20, 1, 3, L, H, FILLORDER_LSB2MSB}, Content::Runs},
    };
    uint32_t oddStrips = 0;
    uint64_t seed = 1;
    for (const RoundTrip& t : trips) {
        const Bytes image = testing_strips::MakeImage(t.content, t.layout.width, t.layout.height,
                                                      t.layout.spp, seed++);
        CheckRoundTrip(t, image, &oddStrips);
    }
    EXPECT_GT(oddStrips, 10u); // the odd lengths are exercised
}

// libtiff writes these images with a code 514 or 515 right where the reader
// changes to 12 bits, in the last 11 bits of a word: read as an end code in
// the old width, the strip would stop there.
TEST(StripsLibtiffLzw, DecodesCode514AtTheChangeTo12Bits) {
    struct Image {
        uint64_t seed;
        uint32_t width, height;
    };
    const Image images[] = {{61990, 692, 25}, {51724, 684, 31}, {63707, 799, 22}};
    uint32_t odd = 0;
    for (const Image& i : images) {
        const RoundTrip t{{i.width, i.height, 3, i.height, COMPRESSION_LZW}, Content::Smooth};
        CheckRoundTrip(t, testing_strips::MakeImage(Content::Smooth, i.width, i.height, 3, i.seed),
                       &odd);
    }
}

// Many small single-strip images of every size up to a few hundred bytes:
// every strip length parity and every position of the last code.
TEST(StripsLibtiffLzw, DecodesStripsOfEverySmallSize) {
    uint32_t odd = 0;
    for (uint32_t width = 1; width <= 300; width += 1) {
        const Content content = width % 3 == 0   ? Content::Noise
                                : width % 3 == 1 ? Content::LowEntropy
                                                 : Content::Runs;
        const RoundTrip t{{width, 1, 1, 1, COMPRESSION_LZW}, content};
        CheckRoundTrip(t, testing_strips::MakeImage(content, width, 1, 1, width), &odd);
    }
    EXPECT_GT(odd, 100u);
}

} // namespace
} // namespace tj
