// Alpha as the writers store it: PNG and PAM keep colour apart from alpha,
// so a page whose colour was multiplied by its alpha (associated alpha) is
// written with the alpha divided back out, and a page of unassociated alpha
// exactly as stored, contiguous or in planes.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "tiff_builder.h"

namespace {

// Four RGBA pixels and three grey + alpha ones covering alpha 255, 0, a
// half and a small alpha whose division rounds and would pass 255.
const std::vector<uint8_t> kRgba = {200, 100, 50, 255, 40, 30, 20, 0, 64, 32, 16, 128, 9, 3, 1, 5};
const std::vector<uint8_t> kRgbaUnassociated = {200, 100, 50, 255, 0,   0,   0,  0,
                                                128, 64,  32, 128, 255, 153, 51, 5};
const std::vector<uint8_t> kGreyAlpha = {90, 255, 60, 120, 7, 0};
const std::vector<uint8_t> kGreyAlphaUnassociated = {90, 255, 128, 120, 0, 0};

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

// A one-row TIFF of `pixels` (interleaved colour and alpha) with the given
// ExtraSamples value, contiguous or one plane per sample.
std::vector<uint8_t> AlphaTiff(const std::vector<uint8_t>& pixels, uint16_t spp,
                               uint16_t extraSamples, bool planes) {
    const auto width = uint32_t(pixels.size() / spp);
    tjtest::TiffBuilder b;
    b.Image(width, 1, 8, spp, spp == 2 ? 1 : 2).Short(338, {extraSamples}).Long(278, {1});
    if (!planes) {
        b.Strips({pixels});
    } else {
        std::vector<std::vector<uint8_t>> strips(spp);
        for (size_t i = 0; i < pixels.size(); ++i) strips[i % spp].push_back(pixels[i]);
        b.Short(284, {2}).Strips(std::move(strips));
    }
    return b.Build();
}

// The samples of a PAM file after its header, or empty.
std::vector<uint8_t> PamSamples(const std::vector<uint8_t>& file) {
    const std::string text(file.begin(), file.end());
    const size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return {};
    return std::vector<uint8_t>(file.begin() + ptrdiff_t(end + 7), file.end());
}

// The samples of a one-row PNG file read back with libpng, or empty.
std::vector<uint8_t> PngSamples(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_read_info(png, info);
        std::vector<uint8_t> row(png_get_rowbytes(png, info));
        png_read_row(png, row.data(), nullptr);
        out = row;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return out;
}

TEST(ToolAlpha, AssociatedAlphaIsDividedOutAndUnassociatedKept) {
    const std::string tool = TJ_TOOL_PATH;
    if (tool.empty()) GTEST_SKIP() << "the command is not built";
    char dirTemplate[] = "/tmp/tjalphaXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    struct Case {
        const char* name;
        const std::vector<uint8_t>& pixels;
        uint16_t spp, extraSamples;
        bool planes;
        const std::vector<uint8_t>& want;
    };
    const Case cases[] = {
        {"rgb, associated", kRgba, 4, 1, false, kRgbaUnassociated},
        {"rgb, associated, planes", kRgba, 4, 1, true, kRgbaUnassociated},
        {"rgb, unassociated", kRgba, 4, 2, false, kRgba},
        {"rgb, unassociated, planes", kRgba, 4, 2, true, kRgba},
        {"grey, associated", kGreyAlpha, 2, 1, false, kGreyAlphaUnassociated},
        {"grey, unassociated", kGreyAlpha, 2, 2, false, kGreyAlpha},
    };
    for (const Case& c : cases) {
        const std::string in = dir + "/in.tif";
        ASSERT_TRUE(WriteBytes(in, AlphaTiff(c.pixels, c.spp, c.extraSamples, c.planes)));
        for (const char* ext : {"pam", "png"}) {
            const std::string out = dir + "/out." + ext;
            std::remove(out.c_str());
            const int status =
                std::system((tool + " convert -q '" + in + "' '" + out + "'").c_str());
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << ext;
            const std::vector<uint8_t> got =
                ext[1] == 'a' ? PamSamples(tjconf::ReadBytes(out)) : PngSamples(out);
            EXPECT_EQ(got, c.want) << c.name << " " << ext;
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
