// tiffjfif demo: sample TIFF and EPS files, made with libtiff, and a JPEG
// file written here, each converted to PNG.
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
    // The pages come in by value, so stamping them here leaves the caller's samples unchanged.
    for (tjhost::TiffPage& p : pages) {
        p.software = "tiffjfif demo";
        if (pages.size() > 1) p.subfileType = FILETYPE_PAGE;
    }
    return tjhost::WriteTiff(path, pages);
}

// Writes a 1-bit value at pixel x of a packed row.
void SetBit(uint8_t* row, uint32_t x, bool on) {
    // The leftmost pixel is the top bit of its byte: x = 10 gives byte 1 and mask 0x20. The other
    // seven pixels of that byte keep their values.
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
            // Dividing by width - 1 lets the last column reach full scale: 191 * 255 / 191 = 255.
            px[0] = uint8_t(x * 255 / (p.width - 1));
            px[1] = uint8_t(y * 255 / (p.height - 1));
            // The largest x + y is 191 + 127 = 318, equal to the divisor, so blue falls from 255
            // to exactly 0 and cannot go below it.
            px[2] = uint8_t(255 - (x + y) * 255 / (p.width + p.height - 2));
        }
    return p;
}

tjhost::TiffPage RingsPalette() {
    tjhost::TiffPage p;
    p.width = 160, p.height = 120, p.photometric = PHOTOMETRIC_PALETTE;
    p.compression = COMPRESSION_PACKBITS, p.rowsPerStrip = 24;
    p.description = "palette rings, PackBits";
    // The map holds 256 reds, then 256 greens, then 256 blues, hence the offsets 256 and 512
    // below.
    p.colourMap.resize(3 * 256);
    for (uint32_t i = 0; i < 256; ++i) { // a hue wheel, stored as 16-bit values
        // The whole part of h, 0 to 5, picks a sixth of the wheel and the fraction f is the ramp
        // within it. Entry 64 gives h = 1.5, so red is 0.5, green 1 and blue 0.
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
        // Multiplying by 257 repeats the byte in both halves of the 16-bit value, so 255 becomes
        // 65535 and full scale stays full scale.
        p.colourMap[i] = uint16_t(std::lround(r * 255) * 257);
        p.colourMap[256 + i] = uint16_t(std::lround(g * 255) * 257);
        p.colourMap[512 + i] = uint16_t(std::lround(b * 255) * 257);
    }
    p.pixels.resize(size_t(p.width) * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const double dx = double(x) - p.width / 2.0, dy = double(y) - p.height / 2.0;
            const uint32_t ring = uint32_t(std::sqrt(dx * dx + dy * dy) / 6.0);
            // The cast wraps: ring 11 gives 253, ring 12 gives 276, stored as 20. Whatever byte
            // results is a valid index, since the map has 256 entries.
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
    // Zero is white in this photometric, so the buffer starts as a blank page.
    p.pixels.assign(size_t(rowBytes) * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* row = &p.pixels[size_t(y) * rowBytes];
        for (uint32_t x = 0; x < p.width; ++x) {
            const bool frame = x < 4 || y < 4 || x >= p.width - 4 || y >= p.height - 4;
            // The cells are 10 pixels square and black where the cell indices add up to an odd
            // number: the one at (20, 20) stays white, the one at (30, 20) is black.
            const bool checker =
                x >= 20 && x < 100 && y >= 20 && y < 100 && (((x - 20) / 10 + (y - 20) / 10) & 1);
            // x and y are unsigned, so they become doubles before the subtraction; otherwise
            // pixels left of or above the centre would wrap to huge distances.
            const double dx = double(x) - 170, dy = double(y) - 60;
            const double d = std::sqrt(dx * dx + dy * dy);
            const bool circle = d > 30 && d < 36;
            // Strokes two rows thick, repeating every eight rows, whose right end moves out 5
            // pixels per row: row 128 stops before x = 60, row 152 before x = 180.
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
    // Doubling x spans 0 to 254 across the 128 columns. Odd bands of 12 rows have the top bit
    // flipped, so there the wedge starts at 128 and drops to 0 at x = 64.
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            p.pixels[size_t(y) * p.width + x] = uint8_t((x * 2) ^ ((y / 12) % 2 ? 0x80 : 0));
    return p;
}

tjhost::TiffPage AlphaDisc() {
    tjhost::TiffPage p;
    p.width = 128, p.height = 96, p.spp = 4, p.photometric = PHOTOMETRIC_RGB;
    // RGB accounts for three of the four samples, so the fourth has to be declared as an extra
    // one.
    p.compression = COMPRESSION_LZW, p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    p.description = "RGB with unassociated alpha, LZW";
    p.pixels.resize(size_t(p.width) * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 4];
            const double dx = double(x) - 64, dy = double(y) - 48;
            const double d = std::sqrt(dx * dx + dy * dy);
            // The colour is stored in full even where alpha is 0, because unassociated alpha is
            // not multiplied into the samples.
            px[0] = uint8_t(200), px[1] = uint8_t(x * 2), px[2] = uint8_t(y * 2);
            // Opaque to radius 40, then a soft rim six pixels wide: d = 43 gives half of 255, cut
            // to 127.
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
            // Bars 0 to 2 are cyan, magenta and yellow alone; bars 3 to 5 are the pairs
            // cyan-magenta, cyan-yellow and magenta-yellow.
            px[0] = (bar == 0 || bar == 3 || bar == 4) ? 255 : 0;
            px[1] = (bar == 1 || bar == 3 || bar == 5) ? 255 : 0;
            px[2] = (bar == 2 || bar == 4 || bar == 5) ? 255 : 0;
            // Black ink grows from 0 in the top row to 127 in the last, so the bars darken
            // downwards but keep their hue.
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
    // The zero fill is needed because the loop ORs two pixels into each byte.
    p.pixels.assign(size_t(rowBytes) * p.height, 0);
    // Stored bottom row first: the darkest band (value 15) ends up at the top.
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            // 48 rows over 16 levels make bands of three rows: rows 0 to 2 get 0, rows 45 to 47
            // get 15.
            const uint8_t v = uint8_t(y * 16 / p.height);
            // Even columns take the high half of the byte, odd columns the low half.
            p.pixels[size_t(y) * rowBytes + x / 2] |= uint8_t(x % 2 ? v : v << 4);
        }
    return p;
}

// A binary EPS file whose TIFF preview lies at the offset held in byte 20.
bool WriteEpsWithPreview(const std::string& path, const std::string& tiffPath) {
    std::ifstream in(tiffPath, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> tiff((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // A file that could not be opened also reads as empty, so both cases end here.
    if (tiff.empty()) return false;
    const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 64 48\n"
                           "0.5 setgray 0 0 64 48 rectfill\nshowpage\n%%EOF\n";
    // The binary header is 30 bytes. Bytes 12 to 19, the place and length of a metafile preview,
    // stay zero because there is none.
    std::vector<uint8_t> out(30, 0);
    // Writes the low byte first, the byte order of this header whatever the host's.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    out[0] = 0xC5, out[1] = 0xD0, out[2] = 0xD3, out[3] = 0xC6;
    put32(4, 30);
    put32(8, uint32_t(ps.size()));
    // The TIFF follows the PostScript directly, so this offset holds only while the two inserts
    // below keep their order and nothing is put between them.
    put32(20, uint32_t(30 + ps.size()));
    put32(24, uint32_t(tiff.size()));
    out[28] = out[29] = 0xFF; // no checksum
    out.insert(out.end(), ps.begin(), ps.end());
    out.insert(out.end(), tiff.begin(), tiff.end());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    return bool(f);
}

// ---- a baseline JPEG file, written here ------------------------------------------

// A JFIF file of 8-bit YCbCr with chroma halved both ways (4:2:0), coded
// with the baseline process. Its Huffman tables give every symbol a code of
// one length (4 bits for DC sizes, 8 for AC run/size pairs), which any
// decoder takes, and its quantisers grow with frequency. Width and height
// need not be multiples of 16: the last MCUs repeat the edge pixels.
class BaselineJpeg {
public:
    // The pixels are kept by reference, not copied: the caller's vector must outlive this object
    // and hold width * height * 3 bytes.
    BaselineJpeg(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb)
        : width_(width), height_(height), rgb_(rgb) {
        acSymbols_ = {0x00, 0xF0}; // end of block, sixteen zeros
        for (int run = 0; run < 16; ++run)
            for (int size = 1; size <= 10; ++size) acSymbols_.push_back(uint8_t(run << 4 | size));
        // Codes of a single length count up from 0 in table order, so a symbol's position is its
        // code: run 3, size 2 (0x32) is at 2 + 3 * 10 + 1 = 33. With 162 symbols the all-ones
        // code, which JPEG forbids, stays unused.
        for (size_t i = 0; i < acSymbols_.size(); ++i) acCode_[acSymbols_[i]] = uint16_t(i);
        // Stored row by row, u across and v down. The largest values, 30 and 59 at u + v = 14, fit
        // the 8-bit table format.
        for (int k = 0; k < 64; ++k) {
            const int u = k % 8, v = k / 8;
            quant_[0][k] = uint8_t(2 + 2 * (u + v));
            quant_[1][k] = uint8_t(3 + 4 * (u + v));
        }
    }

    // The tables and the frame header go out before the scan that uses them. An object can encode
    // again: the output is cleared here, and Flush leaves no bits pending.
    std::vector<uint8_t> Encode(const std::string& comment) {
        out_.clear();
        Marker(0xD8);
        const uint8_t jfif[] = {'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 0, 0};
        Segment(0xE0, std::vector<uint8_t>(std::begin(jfif), std::end(jfif)));
        Segment(0xFE, std::vector<uint8_t>(comment.begin(), comment.end()));
        std::vector<uint8_t> dqt;
        for (int t = 0; t < 2; ++t) {
            // The high half of this byte, 0, announces 8-bit entries; the low half is the table
            // number.
            dqt.push_back(uint8_t(t));
            // The file wants the entries in zigzag order, while quant_ is in row order.
            for (int k = 0; k < 64; ++k) dqt.push_back(quant_[t][kZigzag[k]]);
        }
        Segment(0xDB, dqt);
        // 0x22 gives Y two blocks each way per MCU and 0x11 gives Cb and Cr one. These factors,
        // and the quantiser number after each, must match the Block calls below.
        Segment(0xC0, {8, uint8_t(height_ >> 8), uint8_t(height_), uint8_t(width_ >> 8),
                       uint8_t(width_), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
        // One DC and one AC table (class 0 and 1, both number 0), for all components.
        std::vector<uint8_t> dht = {0x00};
        // Twelve codes of 4 bits run from 0 to 11 and stand for sizes 0 to 11, so Block can write
        // a DC size as its own code.
        for (int length = 1; length <= 16; ++length) dht.push_back(length == 4 ? 12 : 0);
        for (uint8_t size = 0; size < 12; ++size) dht.push_back(size);
        dht.push_back(0x10);
        for (int length = 1; length <= 16; ++length)
            dht.push_back(length == 8 ? uint8_t(acSymbols_.size()) : 0);
        dht.insert(dht.end(), acSymbols_.begin(), acSymbols_.end());
        Segment(0xC4, dht);
        Segment(0xDA, {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});
        // Each component has its own DC predictor, which runs through the whole scan because no
        // restart interval is declared.
        int dc[3] = {0, 0, 0};
        // Stepping by 16 rounds up: 200 x 136 pixels take 13 x 9 MCUs.
        for (uint32_t my = 0; my < height_; my += 16)
            for (uint32_t mx = 0; mx < width_; mx += 16) {
                // The four Y blocks go left to right, then top to bottom: (0,0), (8,0), (0,8),
                // (8,8).
                for (uint32_t b = 0; b < 4; ++b)
                    Block(Samples(0, mx + b % 2 * 8, my + b / 2 * 8, 1), 0, &dc[0]);
                Block(Samples(1, mx, my, 2), 1, &dc[1]);
                Block(Samples(2, mx, my, 2), 1, &dc[2]);
            }
        // A marker must start on a byte boundary, so the last bits are flushed first.
        Flush();
        Marker(0xD9);
        return std::move(out_);
    }

private:
    static constexpr uint8_t kZigzag[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

    // Component c (0 Y, 1 Cb, 2 Cr) of the pixel at (x, y), edges repeated.
    double Sample(int c, uint32_t x, uint32_t y) const {
        // Clamping to the last row and column is what lets partial MCUs read past the edge.
        const uint8_t* p =
            &rgb_[(size_t(std::min(y, height_ - 1)) * width_ + std::min(x, width_ - 1)) * 3];
        const double r = p[0], g = p[1], b = p[2];
        if (c == 0) return 0.299 * r + 0.587 * g + 0.114 * b;
        // The weights add up to zero, so greys give exactly the neutral 128, up to rounding.
        if (c == 1) return -0.168736 * r - 0.331264 * g + 0.5 * b + 128;
        return 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
    }
    // An 8x8 block of component c from (x0, y0), each sample the mean of
    // step x step pixels, level-shifted.
    std::array<double, 64> Samples(int c, uint32_t x0, uint32_t y0, uint32_t step) const {
        std::array<double, 64> block{};
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                double sum = 0;
                for (uint32_t dy = 0; dy < step; ++dy)
                    for (uint32_t dx = 0; dx < step; ++dx)
                        sum += Sample(c, x0 + x * step + dx, y0 + y * step + dy);
                // With step 2 the block spans 16 x 16 pixels, each chroma sample averaging four.
                // Subtracting 128 centres the range on zero, as the transform expects.
                block[y * 8 + x] = sum / (step * step) - 128;
            }
        return block;
    }
    // Transforms, quantises and codes one block.
    void Block(const std::array<double, 64>& f, int table, int* dc) {
        const double pi = std::acos(-1.0);
        int coef[64];
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                // The transform is summed directly from its definition, 64 products per
                // coefficient, which is slow but enough for a small sample.
                double sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        sum += f[y * 8 + x] * std::cos((2 * x + 1) * u * pi / 16) *
                               std::cos((2 * y + 1) * v * pi / 16);
                const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
                // A flat block of value 200 is 72 after the shift: the sum is 4608, times 0.5 / 4
                // gives 576, and the luma quantiser 2 leaves a DC of 288.
                coef[v * 8 + u] = int(std::lround(sum * cu * cv / 4 / quant_[table][v * 8 + u]));
            }
        // DC is coded as the change from the component's previous block, and the predictor must
        // then take the quantised value, which is what a decoder has.
        const int diff = coef[0] - *dc;
        *dc = coef[0];
        const int dcSize = Size(diff);
        Put(uint32_t(dcSize), 4);
        Value(diff, dcSize);
        int run = 0;
        for (int k = 1; k < 64; ++k) {
            const int a = coef[kZigzag[k]];
            if (a == 0) {
                ++run;
                continue;
            }
            // A symbol holds a run of at most 15, so longer ones first emit sixteen-zero codes: a
            // run of 35 takes two and leaves 3. Doing this only before a nonzero value keeps
            // trailing zeros out of it.
            for (; run >= 16; run -= 16) Put(acCode_[0xF0], 8);
            const int size = Size(a);
            Put(acCode_[run << 4 | size], 8);
            Value(a, size);
            run = 0;
        }
        // End of block replaces trailing zeros. When coefficient 63 is nonzero the run is 0 and no
        // such code may follow.
        if (run > 0) Put(acCode_[0x00], 8);
    }
    // Bits of a coefficient's magnitude category (0 for 0).
    static int Size(int v) {
        int n = 0;
        for (unsigned m = unsigned(std::abs(v)); m != 0; m >>= 1) ++n;
        return n;
    }
    // The `size` low bits that follow a category: v, or v - 1 for negative v.
    void Value(int v, int size) {
        // Negative values are shifted so that their top bit is 0: in size 3, 5 is written as 101
        // and -5 as -5 + 8 - 1 = 2, or 010. Size 0 writes nothing.
        if (size > 0) Put(uint32_t(v < 0 ? v + (1 << size) - 1 : v), size);
    }
    void Put(uint32_t bits, int count) {
        // Fewer than 8 bits are pending on entry and the calls here add at most 10, so 32 bits
        // suffice. Bits already written stay above fill_ until they shift out, and the byte cast
        // below drops them.
        acc_ = acc_ << count | (bits & ((1u << count) - 1));
        for (fill_ += count; fill_ >= 8; fill_ -= 8) {
            const uint8_t byte = uint8_t(acc_ >> (fill_ - 8));
            out_.push_back(byte);
            if (byte == 0xFF) out_.push_back(0); // stuffed after every FF
        }
    }
    void Flush() {
        // Between 1 and 7 bits are missing, which the seven ones of 0x7F cover. Going through Put
        // also stuffs a final FF.
        if (fill_ > 0) Put(0x7F, 8 - fill_); // padded with 1 bits
        acc_ = 0;
    }
    void Marker(uint8_t code) { out_.insert(out_.end(), {0xFF, code}); }
    void Segment(uint8_t code, const std::vector<uint8_t>& body) {
        Marker(code);
        // The length counts its own two bytes but not the marker, and has 16 bits, so a body may
        // have at most 65533 bytes.
        const size_t length = body.size() + 2;
        out_.insert(out_.end(), {uint8_t(length >> 8), uint8_t(length)});
        out_.insert(out_.end(), body.begin(), body.end());
    }

    uint32_t width_, height_;
    const std::vector<uint8_t>& rgb_;
    std::vector<uint8_t> acSymbols_;
    // Indexed by symbol. Bytes that are not symbols stay 0, which is also the end-of-block code,
    // so look up only what acSymbols_ holds.
    uint16_t acCode_[256] = {};
    uint8_t quant_[2][64] = {};
    std::vector<uint8_t> out_;
    uint32_t acc_ = 0;
    int fill_ = 0;
};

// A landscape: sky, sun, hills and a striped field, 200 x 136 (not a whole
// number of MCUs either way).
bool WriteSampleJpeg(const std::string& path) {
    const uint32_t w = 200, h = 136;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            // The skyline stays between rows 60 and 100, above the field that starts at row 111
            // and below the sun, whose lower edge is near row 54.
            const double hill = 80 + 14 * std::sin(x / 23.0) + 6 * std::sin(x / 7.0);
            const double dx = double(x) - 150, dy = double(y) - 36;
            // y grows downwards and the tests go from front to back, so the field covers the hills
            // and the hills cover the sky.
            if (y > 110) { // the field
                const bool stripe = ((x + 2 * y) / 9) % 2 != 0;
                p[0] = stripe ? 200 : 150, p[1] = stripe ? 170 : 110, p[2] = 40;
            } else if (y > hill) {
                p[0] = uint8_t(30 + y / 4), p[1] = uint8_t(90 + (x * 3 + y) % 60), p[2] = 40;
            } else if (dx * dx + dy * dy < 18 * 18) {
                p[0] = 255, p[1] = 200, p[2] = 60;
            } else {
                p[0] = uint8_t(90 + y), p[1] = uint8_t(150 + y / 2), p[2] = 240;
            }
        }
    const std::vector<uint8_t> jpeg = BaselineJpeg(w, h, rgb).Encode("tiffjfif demo");
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    return bool(f);
}

} // namespace

int Demo(const Options& o, const std::string& dir) {
    // A folder that already exists is fine, and files in it may be replaced. Parent folders are
    // not created.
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
    // Reads back a TIFF written by the loop above, so it must come after it, and the name must
    // match that sample's.
    if (!WriteEpsWithPreview(eps, dir + "/bottom-up-grey4.tif")) {
        std::fprintf(stderr, "tiffjfif: writing %s failed\n", eps.c_str());
        return 1;
    }
    inputs.push_back(eps);
    const std::string jpeg = dir + "/photo-ycbcr420.jpg";
    if (!WriteSampleJpeg(jpeg)) {
        std::fprintf(stderr, "tiffjfif: writing %s failed\n", jpeg.c_str());
        return 1;
    }
    inputs.push_back(jpeg);

    int status = 0;
    size_t pngs = 0;
    for (const std::string& input : inputs) {
        // The last dot is the one of the extension added above, even when dir has dots. As the
        // extension is replaced, samples need different stems or their PNGs would share a name.
        const size_t dot = input.find_last_of('.');
        const std::string output = input.substr(0, dot) + ".png";
        std::vector<PageWritten> written;
        // A failed conversion sets the exit status but the remaining samples are still tried.
        if (ConvertSingle(o, input, output, PngFormat(), &written) != 0) status = 1;
        // Cuts off the folder and its slash, which every input was built with.
        const std::string from = input.substr(dir.size() + 1);
        for (const PageWritten& w : written) {
            std::printf("%-28s -> %-30s %4ux%-4u %-40s %7llu bytes\n", from.c_str(),
                        w.path.substr(dir.size() + 1).c_str(), w.width, w.height,
                        w.description.c_str(), static_cast<unsigned long long>(w.bytes));
        }
        // Counted by page, as the two-page sample can give more than one PNG.
        pngs += written.size();
    }
    char where[PATH_MAX];
    // If the path cannot be resolved, the folder is printed as it was given.
    const std::string folder = ::realpath(dir.c_str(), where) != nullptr ? where : dir;
    std::printf("%zu PNG files from %zu samples are in %s/\n", pngs, inputs.size(), folder.c_str());
    return status;
}

} // namespace tjtool
