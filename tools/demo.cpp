// tiffjfif demo: sample TIFF and EPS files, made with libtiff, each converted
// to PNG.
#include <sys/stat.h>
#include <tiffio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli.h"
#include "tiff_writer.h"
#include "writer.h"

namespace tjtool {

namespace {

// A sample image written with libtiff: every page names this command as its
// software; the pages of a multi-page file are marked as pages.
bool WriteSampleTiff(const std::string& path, std::vector<tjhost::TiffPage> pages) {
    for (tjhost::TiffPage& p : pages) {
        p.software = "tiffjfif demo";
        if (pages.size() > 1) p.subfileType = FILETYPE_PAGE;
    }
    return tjhost::WriteTiff(path, pages);
}

// Writes a 1-bit value at pixel x of a packed row.
void SetBit(uint8_t* row, uint32_t x, bool on) {
    if (on)
        row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else
        row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
}

tjhost::TiffPage GradientRgb() {
    tjhost::TiffPage p;
    p.width = 192, p.height = 128, p.spp = 3, p.photometric = PHOTOMETRIC_RGB;
    p.compression = COMPRESSION_LZW, p.predictor = 2, p.dpi = 96;
    p.description = "RGB gradient, LZW with horizontal differencing";
    p.pixels.resize(size_t(tjhost::TiffRowBytes(p)) * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 3];
            px[0] = uint8_t(x * 255 / (p.width - 1));
            px[1] = uint8_t(y * 255 / (p.height - 1));
            px[2] = uint8_t(255 - (x + y) * 255 / (p.width + p.height - 2));
        }
    return p;
}

tjhost::TiffPage RingsPalette() {
    tjhost::TiffPage p;
    p.width = 160, p.height = 120, p.photometric = PHOTOMETRIC_PALETTE;
    p.compression = COMPRESSION_PACKBITS, p.rowsPerStrip = 24;
    p.description = "palette rings, PackBits";
    p.colourMap.resize(3 * 256);
    for (uint32_t i = 0; i < 256; ++i) { // a hue wheel, stored as 16-bit values
        const double h = i / 256.0 * 6.0;
        const double f = h - std::floor(h);
        double r = 0, g = 0, b = 0;
        switch (int(h)) {
        case 0: r = 1, g = f; break;
        case 1: r = 1 - f, g = 1; break;
        case 2: g = 1, b = f; break;
        case 3: g = 1 - f, b = 1; break;
        case 4: r = f, b = 1; break;
        default: r = 1, b = 1 - f; break;
        }
        p.colourMap[i] = uint16_t(std::lround(r * 255) * 257);
        p.colourMap[256 + i] = uint16_t(std::lround(g * 255) * 257);
        p.colourMap[512 + i] = uint16_t(std::lround(b * 255) * 257);
    }
    p.pixels.resize(size_t(p.width) * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const double dx = double(x) - p.width / 2.0, dy = double(y) - p.height / 2.0;
            const uint32_t ring = uint32_t(std::sqrt(dx * dx + dy * dy) / 6.0);
            p.pixels[size_t(y) * p.width + x] = uint8_t(ring * 23);
        }
    return p;
}

tjhost::TiffPage FaxPage() {
    tjhost::TiffPage p;
    p.width = 240, p.height = 180, p.bps = 1, p.photometric = PHOTOMETRIC_MINISWHITE;
    p.compression = COMPRESSION_CCITTFAX4, p.rowsPerStrip = 180, p.dpi = 200;
    p.description = "bilevel page, CCITT T.6";
    const uint32_t rowBytes = tjhost::TiffRowBytes(p);
    p.pixels.assign(size_t(rowBytes) * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* row = &p.pixels[size_t(y) * rowBytes];
        for (uint32_t x = 0; x < p.width; ++x) {
            const bool frame = x < 4 || y < 4 || x >= p.width - 4 || y >= p.height - 4;
            const bool checker =
                x >= 20 && x < 100 && y >= 20 && y < 100 && (((x - 20) / 10 + (y - 20) / 10) & 1);
            const double dx = double(x) - 170, dy = double(y) - 60;
            const double d = std::sqrt(dx * dx + dy * dy);
            const bool circle = d > 30 && d < 36;
            const bool lines = y >= 120 && y < 160 && x >= 20 && x < 220 && (y - 120) % 8 < 2 &&
                               x < 20 + (y - 120) * 5;
            SetBit(row, x, frame || checker || circle || lines); // 1 = black here
        }
    }
    return p;
}

tjhost::TiffPage GreyWedge() {
    tjhost::TiffPage p;
    p.width = 128, p.height = 96, p.compression = COMPRESSION_ADOBE_DEFLATE, p.rowsPerStrip = 32;
    p.description = "grey wedge, Deflate";
    p.pixels.resize(size_t(p.width) * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            p.pixels[size_t(y) * p.width + x] = uint8_t((x * 2) ^ ((y / 12) % 2 ? 0x80 : 0));
    return p;
}

tjhost::TiffPage AlphaDisc() {
    tjhost::TiffPage p;
    p.width = 128, p.height = 96, p.spp = 4, p.photometric = PHOTOMETRIC_RGB;
    p.compression = COMPRESSION_LZW, p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    p.description = "RGB with unassociated alpha, LZW";
    p.pixels.resize(size_t(p.width) * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 4];
            const double dx = double(x) - 64, dy = double(y) - 48;
            const double d = std::sqrt(dx * dx + dy * dy);
            px[0] = uint8_t(200), px[1] = uint8_t(x * 2), px[2] = uint8_t(y * 2);
            px[3] = d < 40 ? 255 : d < 46 ? uint8_t((46 - d) / 6 * 255) : 0;
        }
    return p;
}

tjhost::TiffPage CmykBars() {
    tjhost::TiffPage p;
    p.width = 120, p.height = 80, p.spp = 4, p.photometric = PHOTOMETRIC_SEPARATED;
    p.description = "CMYK bars, uncompressed";
    p.pixels.resize(size_t(p.width) * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 4];
            const uint32_t bar = x / 20;
            px[0] = (bar == 0 || bar == 3 || bar == 4) ? 255 : 0;
            px[1] = (bar == 1 || bar == 3 || bar == 5) ? 255 : 0;
            px[2] = (bar == 2 || bar == 4 || bar == 5) ? 255 : 0;
            px[3] = uint8_t(y * 255 / (p.height - 1) / 2);
            (void)bar;
        }
    return p;
}

tjhost::TiffPage BottomUpGrey4() {
    tjhost::TiffPage p;
    p.width = 64, p.height = 48, p.bps = 4, p.photometric = PHOTOMETRIC_MINISWHITE;
    p.orientation = ORIENTATION_BOTLEFT, p.rowsPerStrip = 48;
    p.description = "4-bit grey, white is zero, stored bottom row first";
    const uint32_t rowBytes = tjhost::TiffRowBytes(p);
    p.pixels.assign(size_t(rowBytes) * p.height, 0);
    // Stored bottom row first: the darkest band (value 15) ends up at the top.
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t v = uint8_t(y * 16 / p.height);
            p.pixels[size_t(y) * rowBytes + x / 2] |= uint8_t(x % 2 ? v : v << 4);
        }
    return p;
}

// A binary EPS file whose TIFF preview lies at the offset held in byte 20.
bool WriteEpsWithPreview(const std::string& path, const std::string& tiffPath) {
    std::ifstream in(tiffPath, std::ios::binary);
    std::vector<uint8_t> tiff((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (tiff.empty()) return false;
    const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 64 48\n"
                           "0.5 setgray 0 0 64 48 rectfill\nshowpage\n%%EOF\n";
    std::vector<uint8_t> out(30, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    out[0] = 0xC5, out[1] = 0xD0, out[2] = 0xD3, out[3] = 0xC6;
    put32(4, 30);
    put32(8, uint32_t(ps.size()));
    put32(20, uint32_t(30 + ps.size()));
    put32(24, uint32_t(tiff.size()));
    out[28] = out[29] = 0xFF; // no checksum
    out.insert(out.end(), ps.begin(), ps.end());
    out.insert(out.end(), tiff.begin(), tiff.end());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    return bool(f);
}

} // namespace

int Demo(const Options& o, const std::string& dir) {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tiffjfif: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    struct Sample {
        std::string name;
        std::vector<tjhost::TiffPage> pages;
    };
    tjhost::TiffPage rgbaPage = AlphaDisc();
    const std::vector<Sample> samples = {
        {"gradient-rgb-lzw", {GradientRgb()}},
        {"rings-palette-packbits", {RingsPalette()}},
        {"fax-g4", {FaxPage()}},
        {"two-page-grey-rgba", {GreyWedge(), rgbaPage}},
        {"cmyk-bars", {CmykBars()}},
        {"bottom-up-grey4", {BottomUpGrey4()}},
    };
    std::vector<std::string> inputs;
    for (const Sample& s : samples) {
        const std::string path = dir + "/" + s.name + ".tif";
        if (!WriteSampleTiff(path, s.pages)) {
            std::fprintf(stderr, "tiffjfif: writing %s failed\n", path.c_str());
            return 1;
        }
        inputs.push_back(path);
    }
    const std::string eps = dir + "/preview.eps";
    if (!WriteEpsWithPreview(eps, dir + "/bottom-up-grey4.tif")) {
        std::fprintf(stderr, "tiffjfif: writing %s failed\n", eps.c_str());
        return 1;
    }
    inputs.push_back(eps);

    int status = 0;
    for (const std::string& input : inputs) {
        const size_t dot = input.find_last_of('.');
        const std::string output = input.substr(0, dot) + ".png";
        std::vector<PageWritten> written;
        if (ConvertSingle(o, input, output, PngFormat(), &written) != 0) status = 1;
        const std::string from = input.substr(dir.size() + 1);
        for (const PageWritten& w : written) {
            std::printf("%-28s -> %-30s %4ux%-4u %-40s %7llu bytes\n", from.c_str(),
                        w.path.substr(dir.size() + 1).c_str(), w.width, w.height,
                        w.description.c_str(), static_cast<unsigned long long>(w.bytes));
        }
    }
    return status;
}

} // namespace tjtool
