// The tiffjfif command end to end: the PNG and PNM files it writes are decoded
// here (zlib and a small PNG row decoder) and must hold the pixels that the
// host renders in-process (which the conformance test holds against
// libtiff); its messages must name the file, the page and the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "host.h"
#include "jpeg_peer.h"
#include "render.h"
#include "tiff_builder.h"
#include "tool_fixture.h"

namespace {

using tjconf::M;
using tjconf::Made;
using tjconf::ReadBytes;

// access follows links, so a link whose target is gone counts as absent. Nothing is opened, so an
// empty or half-written file still exists to this check; tests that care about the content decode
// it as well.
bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A 3x2 grey image of 9s at 300 dots per inch.
tjtest::TiffBuilder& Grey300Dpi(tjtest::TiffBuilder& b) {
    // The builder is changed in place and returned, so a caller can chain Build() straight on or
    // go on adding tags and pages to the same object, as the JSON test does. The strip holds 3 * 2
    // = 6 bytes, one per pixel.
    return b.Image(3, 2, 8, 1, 1)
        .Strips({std::vector<uint8_t>(6, 9)})
        .Rational(282, {{300, 1}})
        .Rational(283, {{300, 1}})
        .Short(296, {2});
}

// ---- decoding what the command wrote ------------------------------------------------

struct Picture {
    // Set as the last step of both decoders, so any early return leaves it false with the reason
    // in error. Tests assert it before they look at the pixels, which may be missing or half
    // filled when decoding failed.
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    int colourType = -1, depth = 0; // PNG IHDR, or -1 for PNM
    std::string pnmKind;            // "P4", "P5", "P6", "P7 RGB_ALPHA", ...
    // Four bytes per pixel, top row first, with no padding between rows. RgbaSink gathers the same
    // layout, so one == between the vectors compares size and pixels together.
    std::vector<uint8_t> rgba;
};

// The bytes are widened to uint32_t before the shift: a uint8_t would be promoted to int, and a
// top byte of 0x80 or more would not fit there after << 24. For example 00 00 2E 23 gives 0x2E *
// 256 + 0x23 = 11811.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Works in three stages: walk the chunks and check their CRCs, inflate the joined IDAT data in one
// go, then undo the row filters while widening the pixels to RGBA. Colour types 2, 4 and 6 are
// read as one byte per sample; depths below 8 are unpacked for grey and palette images.
Picture DecodePng(const std::vector<uint8_t>& f) {
    Picture pic;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (f.size() < 8 || std::memcmp(f.data(), kSignature, 8) != 0) {
        pic.error = "no PNG signature";
        return pic;
    }
    std::vector<uint8_t> idat, plte;
    bool sawEnd = false;
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, hence 12 bytes besides the
    // data. The condition makes sure that even an empty chunk fits before its length and type are
    // read.
    for (size_t at = 8; at + 12 <= f.size();) {
        const uint32_t len = Be32(&f[at]);
        const std::string type(reinterpret_cast<const char*>(&f[at + 4]), 4);
        // A chunk that claims more data than the file holds ends the walk. As sawEnd is then still
        // false for a truncated file, the cut is reported below as a missing IEND.
        if (at + 12 + len > f.size()) break;
        const uint8_t* data = &f[at + 8];
        // The CRC of a PNG chunk covers the type and the data but not the length. The inner call
        // starts the sum over the four type bytes, the outer one carries it on over the data, and
        // the stored value follows at data + len.
        if (crc32(crc32(0, &f[at + 4], 4), data, len) != Be32(data + len)) {
            pic.error = "bad CRC in " + type;
            return pic;
        }
        if (type == "IHDR") {
            pic.width = Be32(data), pic.height = Be32(data + 4);
            pic.depth = data[8], pic.colourType = data[9];
            // Byte 12 of IHDR is the interlace method. The row arithmetic below expects full-width
            // rows from top to bottom, so an interlaced image has to stop here rather than come
            // out scrambled.
            if (data[12] != 0) {
                pic.error = "interlaced";
                return pic;
            }
        } else if (type == "PLTE") {
            plte.assign(data, data + len);
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks at any byte, so the parts are
            // joined in file order and inflated together; a single chunk need not be a stream of
            // its own.
            idat.insert(idat.end(), data, data + len);
        } else if (type == "IEND") {
            sawEnd = true;
        }
        at += 12 + len;
    }
    if (!sawEnd) {
        pic.error = "no IEND";
        return pic;
    }
    int channels = 1;
    // Samples per pixel follow from the colour type: grey and palette have one, RGB three, grey
    // with alpha two, RGBA four. A palette pixel counts as one because the row stores its index,
    // not its colour.
    switch (pic.colourType) {
    case 0:
    case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: pic.error = "colour type " + std::to_string(pic.colourType); return pic;
    }
    // Rows are padded to whole bytes, so the bits are rounded up. The 4-bit palette page 77 pixels
    // wide needs (77 * 4 + 7) / 8 = 39 bytes, and the fax page of 203 one-bit pixels needs 26.
    const size_t rowBytes = (size_t(pic.width) * channels * pic.depth + 7) / 8;
    // The distance between a byte and its left neighbour for the row filters: 4 for 8-bit RGBA, 3
    // for 8-bit RGB. Below 8 bits the division gives 0, but PNG then filters against the previous
    // byte, hence the minimum of 1.
    const size_t pixelBytes = std::max<size_t>(1, size_t(channels) * pic.depth / 8);
    // A filter byte stands before every row, so the inflated data are larger than the pixels. The
    // 157 x 93 grey page takes (157 + 1) * 93 = 14694 bytes.
    std::vector<uint8_t> raw((rowBytes + 1) * pic.height);
    // Passed to uncompress as the room in raw and set by it to the number of bytes produced. Too
    // much data makes the call itself fail; too little still returns Z_OK, which is why got is
    // compared with the size as well.
    uLongf got = uLongf(raw.size());
    if (uncompress(raw.data(), &got, idat.data(), uLong(idat.size())) != Z_OK ||
        got != raw.size()) {
        pic.error = "IDAT does not inflate to the image size";
        return pic;
    }
    // The filters refer to rebuilt bytes, not to the filtered ones in the stream, so both the
    // current and the previous row are kept in rebuilt form. PNG treats the row above the first
    // one as zeros, which is how prev starts.
    std::vector<uint8_t> prev(rowBytes, 0), row(rowBytes);
    pic.rgba.resize(size_t(pic.width) * pic.height * 4);
    for (uint32_t y = 0; y < pic.height; ++y) {
        const uint8_t filter = raw[y * (rowBytes + 1)];
        const uint8_t* in = &raw[y * (rowBytes + 1) + 1];
        for (size_t i = 0; i < rowBytes; ++i) {
            // The three rebuilt neighbours: a to the left, b above, c above and to the left. Left
            // of the first pixel there is nothing, so a and c count as 0 there.
            const int a = i >= pixelBytes ? row[i - pixelBytes] : 0, b = prev[i],
                      c = i >= pixelBytes ? prev[i - pixelBytes] : 0;
            int v = in[i];
            switch (filter) {
            case 0: break;
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: {
                // The Paeth predictor picks the neighbour nearest to a + b - c, and ties go to a,
                // then b, then c. With a = 10, b = 20, c = 12 the estimate is 18, the distances
                // are 8, 2 and 6, and b is added.
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                          pc = std::abs(p - c);
                v += (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
                break;
            }
            default: pic.error = "filter " + std::to_string(filter); return pic;
            }
            // PNG filters add modulo 256, and the cast does that wrap: a filtered byte of 200 with
            // a prediction of 100 makes 300 and is stored as 44.
            row[i] = uint8_t(v);
        }
        for (uint32_t x = 0; x < pic.width; ++x) {
            uint8_t* out = &pic.rgba[(size_t(y) * pic.width + x) * 4];
            // Reads one packed sample, the highest bits of a byte first. With depth 4, index 3
            // starts at bit 12: byte 1, shift 8 - 4 - 4 = 0, mask 15, so the low half of the
            // second byte. A sample does not straddle two bytes because the depths 1, 2, 4 and 8
            // divide 8.
            auto sample = [&](uint32_t index) -> uint32_t {
                const size_t bit = size_t(index) * pic.depth;
                return (row[bit / 8] >> (8 - pic.depth - bit % 8)) & ((1u << pic.depth) - 1);
            };
            switch (pic.colourType) {
            case 0: {
                // Grey is stretched so that the largest sample becomes 255. At depth 1 the values
                // are 0 and 255, at depth 4 a 5 becomes 5 * 255 / 15 = 85, and at depth 8 nothing
                // changes.
                const uint32_t v = sample(x), max = (1u << pic.depth) - 1;
                out[0] = out[1] = out[2] = uint8_t(v * 255 / max), out[3] = 255;
                break;
            }
            case 3: {
                const uint32_t v = sample(x);
                // The test is on the last of the entry's three bytes. With 16 entries PLTE has 48
                // bytes: index 15 ends at byte 47 and passes, index 16 would end at 50 and is
                // refused. A missing PLTE refuses every index.
                if (3 * v + 2 >= plte.size()) {
                    pic.error = "palette index " + std::to_string(v) + " outside PLTE";
                    return pic;
                }
                out[0] = plte[3 * v], out[1] = plte[3 * v + 1], out[2] = plte[3 * v + 2],
                out[3] = 255;
                break;
            }
            case 2:
                out[0] = row[3 * x], out[1] = row[3 * x + 1], out[2] = row[3 * x + 2], out[3] = 255;
                break;
            case 4: out[0] = out[1] = out[2] = row[2 * x], out[3] = row[2 * x + 1]; break;
            case 6: std::memcpy(out, &row[4 * x], 4); break;
            }
        }
        // Copied once the whole row is rebuilt, because b and c read the old row above up to the
        // last byte.
        prev = row;
    }
    pic.ok = true;
    return pic;
}

// Reads the text header word by word, then takes the rest of the file as one raster of exactly the
// expected size. Header comments with '#' are not recognised. A missing or non-numeric size makes
// std::stoul throw, which gtest reports as a failed test.
Picture DecodePnm(const std::vector<uint8_t>& f) {
    Picture pic;
    size_t at = 0;
    // Skips white space, then collects up to the next white space and leaves the position on it.
    // The step to the raster below relies on that. At the end of the file the result is an empty
    // string.
    auto token = [&]() {
        while (at < f.size() && std::isspace(f[at])) at++;
        std::string t;
        while (at < f.size() && !std::isspace(f[at])) t += char(f[at++]);
        return t;
    };
    const std::string magic = token();
    uint32_t depth = 0;
    std::string tupl;
    if (magic == "P7") {
        // A P7 header is a list of keywords with values, read here in whatever order they come.
        // The empty token ends the loop too, so a header cut off before ENDHDR cannot make it
        // spin.
        for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
            if (t == "WIDTH")
                pic.width = uint32_t(std::stoul(token()));
            else if (t == "HEIGHT")
                pic.height = uint32_t(std::stoul(token()));
            else if (t == "DEPTH")
                depth = uint32_t(std::stoul(token()));
            else if (t == "MAXVAL")
                token();
            else if (t == "TUPLTYPE")
                tupl = token();
        }
        pic.pnmKind = "P7 " + tupl;
    } else if (magic == "P4" || magic == "P5" || magic == "P6") {
        pic.width = uint32_t(std::stoul(token()));
        pic.height = uint32_t(std::stoul(token()));
        // P4 has no maximum value in its header. Reading one would swallow the first raster bytes
        // as if they were text.
        if (magic != "P4") token(); // maxval
        // Here 0 does not mean no samples: it marks the packed one-bit raster of P4, which the row
        // size and the pixel loop below treat on its own.
        depth = magic == "P4" ? 0 : magic == "P5" ? 1 : 3;
        pic.pnmKind = magic;
    } else {
        pic.error = "not PNM";
        return pic;
    }
    // Just one character is skipped, not a run of white space, because pixel bytes may look like
    // white space themselves: the 3x2 test image is made of 9s, which are tabs.
    at++; // the single white space before the raster
    const size_t rowBytes = depth == 0 ? (pic.width + 7) / 8 : size_t(pic.width) * depth;
    // The match must be exact, so stray bytes after the image fail as surely as missing ones; a
    // stream of several pages does not pass either. For the 203 x 97 fax page the raster is 26 *
    // 97 = 2522 bytes.
    if (at + rowBytes * pic.height != f.size()) {
        pic.error = "raster of " + std::to_string(f.size() - at) + " bytes, expected " +
                    std::to_string(rowBytes * pic.height);
        return pic;
    }
    pic.rgba.resize(size_t(pic.width) * pic.height * 4);
    for (uint32_t y = 0; y < pic.height; ++y)
        for (uint32_t x = 0; x < pic.width; ++x) {
            const uint8_t* in = &f[at + y * rowBytes];
            uint8_t* out = &pic.rgba[(size_t(y) * pic.width + x) * 4];
            if (depth == 0) { // PBM: 1 is black
                // The leftmost pixel is in the highest bit. Pixel 10 is in byte 1, shifted down by
                // 7 - 2 = 5. The value is inverted on the way, since the RGBA form has white as
                // 255.
                const uint8_t v = (in[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
                out[0] = out[1] = out[2] = v, out[3] = 255;
            } else if (depth == 1) {
                out[0] = out[1] = out[2] = in[x], out[3] = 255;
            } else if (depth == 2) {
                out[0] = out[1] = out[2] = in[2 * x], out[3] = in[2 * x + 1];
            } else if (depth == 3) {
                out[0] = in[3 * x], out[1] = in[3 * x + 1], out[2] = in[3 * x + 2], out[3] = 255;
            } else {
                std::memcpy(out, &in[4 * x], 4);
            }
        }
    pic.ok = true;
    return pic;
}

// ---- what the host renders in-process ----------------------------------------------------

struct Rendered {
    // The two vectors run in parallel, one entry per page delivered. BeginPage adds to both, so a
    // page that gets no rows still has an empty entry and the pages after it keep their index.
    std::vector<tjhost::RenderFormat> formats;
    std::vector<std::vector<uint8_t>> rgba;
};

// Gathers pages as RGBA while RenderDocument drives it. Row receives nothing but bytes, so
// BeginPage has to come first: it stores the format and palette needed to read them and opens the
// vector that Row appends to.
class RgbaSink : public tjhost::PageSink {
public:
    explicit RgbaSink(Rendered& r) : r_(r) {}
    bool BeginPage(uint32_t, const tjhost::RenderFormat& f, const tjhost::Palette& p) override {
        format_ = f, palette_ = p;
        r_.formats.push_back(f);
        r_.rgba.emplace_back();
        return true;
    }
    bool Row(const uint8_t* row) override {
        // One output row, four bytes per pixel whatever the delivered format. Rows are appended as
        // they arrive, so they have to come from top to bottom for the result to line up with a
        // decoded picture.
        std::vector<uint8_t> px(size_t(format_.width) * 4);
        tjhost::RowToRgba(format_, palette_, row, px.data());
        r_.rgba.back().insert(r_.rgba.back().end(), px.begin(), px.end());
        return true;
    }
    // The flag is not looked at: what arrived stays in the result. Missing rows show up later as a
    // difference in size when the pixels are compared.
    bool EndPage(bool) override { return true; }

private:
    // A reference, not a copy: the Rendered object has to outlive the sink. RenderInProcess
    // declares it first, so it is destroyed last.
    Rendered& r_;
    tjhost::RenderFormat format_;
    tjhost::Palette palette_;
};

// Renders the reference that the command's output is held against. The caller names the file type
// here, whereas the command has to recognise it. Failure shows in the number of pages, so callers
// check the size of rgba before they index it.
Rendered RenderInProcess(const std::string& path, uint16_t type) {
    const tjhost::LoadedModule& module = tjconf::TestModule();
    Rendered r;
    HostIO* io = tjhost::OpenFileIO(path);
    tjhost::Recorder recorder;
    RgbaSink sink(r);
    tjhost::RenderOptions options;
    options.fileType = type;
    tjhost::RenderDocument(module.api(), io, recorder, sink, options);
    tjhost::CloseIO(io);
    return r;
}

// ---- running the command ---------------------------------------------------------------

// The command in a folder of its own (tool_fixture.h), libtiff's warnings
// silenced for the TIFF files made here.
class ToolTest : public tjtest::ToolFixture {
protected:
    void SetUp() override {
        ToolFixture::SetUp();
        // The handler is one setting for the whole process, and a null one turns the warnings off.
        // It covers the libtiff calls made in this test program; tiffcp is silenced separately
        // through its redirected standard error.
        TIFFSetWarningHandler(nullptr);
    }

    // A TIFF of the given pages, made with libtiff and tiffcp's options.
    std::string MakeTiff(const std::string& name, const std::vector<Made>& pages,
                         const std::string& options = "") {
        std::string inputs;
        // The seed starts at 7 in each call and goes up by one per page, so pages of one file get
        // different seeds while a repeated call makes the same input again.
        uint32_t seed = 7;
        for (const Made& m : pages) {
            // The file is named after the page, so pages of one call need distinct names; two
            // alike would overwrite each other before tiffcp reads them. These inputs stay in the
            // folder after the call.
            const std::string path = dir_ + "/" + m.name + "-in.tif";
            EXPECT_TRUE(tjconf::WriteMade(path, m, seed++)) << m.name;
            inputs += " '" + path + "'";
        }
        const std::string out = dir_ + "/" + name;
        const std::string command = "tiffcp " + options + inputs + " '" + out + "' 2>/dev/null";
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // so cannot stand in a function that returns a string. A failure is recorded and the path
        // is still returned.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }
};

// Every page the command writes holds what the host renders, in the PNG or
// PNM form that keeps the delivered format.
TEST_F(ToolTest, WritesEveryPageWithTheRenderedPixels) {
    if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tiffcp";
    // What one page should look like in either format. A palette stays a palette in PNG, colour
    // type 3, but comes out as P6 in PNM, which has no palette form.
    struct PageWant {
        int colourType, depth; // PNG
        std::string pnmKind;   // PNM
    };
    struct Case {
        std::string name;
        std::vector<Made> pages;
        std::string tiffcp;
        std::vector<PageWant> want;
    };
    // The depths wanted are those of the delivered format, not of the input: grey of 4 or 6 bits
    // and 4-bit RGB are expected as 8-bit samples and a 6-bit palette as 8-bit indexes, while
    // 1-bit images and the 1-bit and 4-bit palettes keep their depth.
    const std::vector<Case> cases = {
        {"multipage.tif",
         {M("grey8", 157, 93, 8, 1, PHOTOMETRIC_MINISBLACK),
          M("palette4", 77, 45, 4, 1, PHOTOMETRIC_PALETTE),
          M("rgba8", 96, 64, 8, 4, PHOTOMETRIC_RGB).Extra({EXTRASAMPLE_UNASSALPHA}),
          M("cmyk8", 80, 60, 8, 4, PHOTOMETRIC_SEPARATED)},
         "-c lzw",
         {{0, 8, "P5"}, {3, 4, "P6"}, {6, 8, "P7 RGB_ALPHA"}, {2, 8, "P6"}}},
        {"fax.tif",
         {M("bilevel-white", 203, 97, 1, 1, PHOTOMETRIC_MINISWHITE)},
         "-c g4",
         {{0, 1, "P4"}}},
        {"bilevel-black.tif",
         {M("bilevel-black", 64, 40, 1, 1, PHOTOMETRIC_MINISBLACK)},
         "-c packbits",
         {{0, 1, "P4"}}},
        {"grey-alpha.tif",
         {M("grey8-alpha", 50, 40, 8, 2, PHOTOMETRIC_MINISBLACK).Extra({EXTRASAMPLE_UNASSALPHA})},
         "-c zip",
         {{4, 8, "P7 GRAYSCALE_ALPHA"}}},
        {"grey6-white.tif", {M("grey6", 37, 21, 6, 1, PHOTOMETRIC_MINISWHITE)}, "", {{0, 8, "P5"}}},
        {"palette6.tif",
         {M("palette6", 41, 23, 6, 1, PHOTOMETRIC_PALETTE)},
         "-c packbits",
         {{3, 8, "P6"}}},
        // PackBits grey and RGB rows are decoded straight into the PNM output,
        // over more than one write of gathered rows.
        // Uncompressed rows go out from the input's mapping, without a copy.
        {"uncompressed.tif",
         {M("grey8", 157, 93, 8, 1, PHOTOMETRIC_MINISBLACK),
          M("rgb8", 400, 300, 8, 3, PHOTOMETRIC_RGB)},
         "",
         {{0, 8, "P5"}, {2, 8, "P6"}}},
        {"packbits.tif",
         {M("grey8", 157, 93, 8, 1, PHOTOMETRIC_MINISBLACK),
          M("rgb8", 400, 300, 8, 3, PHOTOMETRIC_RGB),
          M("palette4", 77, 45, 4, 1, PHOTOMETRIC_PALETTE)},
         "-c packbits",
         {{0, 8, "P5"}, {2, 8, "P6"}, {3, 4, "P6"}}},
        {"palette1.tif", {M("palette1", 61, 33, 1, 1, PHOTOMETRIC_PALETTE)}, "", {{3, 1, "P6"}}},
        {"rgb4.tif", {M("rgb4", 40, 20, 4, 3, PHOTOMETRIC_RGB)}, "-c lzw", {{2, 8, "P6"}}},
        {"bottom-up.tif",
         {M("grey4-bottom-up", 60, 40, 4, 1, PHOTOMETRIC_MINISBLACK).Orient(ORIENTATION_BOTLEFT)},
         "",
         {{0, 8, "P5"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = MakeTiff(c.name, c.pages, c.tiffcp);
        // Rendered once per input and used for both output formats, so PNG and PNM are held
        // against the same pixels and thereby against each other.
        const Rendered want = RenderInProcess(input, TJ_FILE_TIFF);
        // Fatal, because the loops below index both vectors by the same page number.
        ASSERT_EQ(want.rgba.size(), c.want.size());
        for (const bool pnm : {false, true}) {
            const std::string output = dir_ + "/" + c.name + (pnm ? ".pnm" : ".png");
            const Result r = Run(std::string("convert ") + (pnm ? "--format pnm " : "") + "'" +
                                 input + "' '" + output + "'");
            ASSERT_EQ(r.exit, 0) << r.err;
            for (size_t page = 0; page < c.want.size(); ++page) {
                std::string path = output;
                // The first page has the name as given; later ones get their number before the
                // four characters of the extension. Page 2 of multipage.tif.png is
                // multipage.tif-2.png.
                if (page > 0) path.insert(path.size() - 4, "-" + std::to_string(page + 1));
                SCOPED_TRACE(path);
                const Picture pic = pnm ? DecodePnm(ReadBytes(path)) : DecodePng(ReadBytes(path));
                ASSERT_TRUE(pic.ok) << pic.error;
                if (pnm)
                    EXPECT_EQ(pic.pnmKind, c.want[page].pnmKind);
                else
                    EXPECT_EQ(std::make_pair(pic.colourType, pic.depth),
                              std::make_pair(c.want[page].colourType, c.want[page].depth));
                EXPECT_EQ(pic.width, want.formats[page].width);
                EXPECT_EQ(pic.height, want.formats[page].height);
                EXPECT_TRUE(pic.rgba == want.rgba[page])
                    << "pixels differ from the host's rendering";
            }
            std::string beyond = output;
            // The number after the last expected page. A four-page input must not leave a file
            // ending in -5, which the loop over the wanted pages would not notice.
            beyond.insert(beyond.size() - 4, "-" + std::to_string(c.want.size() + 1));
            EXPECT_FALSE(Exists(beyond));
        }
    }
}

// An output of '-' writes the image to standard output; a binary EPS file is
// recognised by its header and read through the TIFF at byte 20's offset.
TEST_F(ToolTest, StandardOutputAndEpsPreview) {
    if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tiffcp";
    // The :2 asks tiffcp for horizontal differencing before LZW, so this input also needs the
    // predictor undone.
    const std::string tiff =
        MakeTiff("rgb.tif", {M("rgb8", 160, 120, 8, 3, PHOTOMETRIC_RGB)}, "-c lzw:2");
    const Rendered want = RenderInProcess(tiff, TJ_FILE_TIFF);
    ASSERT_EQ(want.rgba.size(), 1u);

    Result r = Run("convert --format pnm '" + tiff + "' -");
    ASSERT_EQ(r.exit, 0) << r.err;
    // The output is taken as raw bytes, zeros included. Since DecodePnm insists on the exact
    // raster length, this also shows that no message was mixed into the image on standard output.
    Picture pic = DecodePnm(std::vector<uint8_t>(r.out.begin(), r.out.end()));
    ASSERT_TRUE(pic.ok) << pic.error;
    EXPECT_TRUE(pic.rgba == want.rgba[0]);

    std::vector<uint8_t> tiffBytes = ReadBytes(tiff);
    std::vector<uint8_t> eps(30, 0);
    eps[0] = 0xC5, eps[1] = 0xD0, eps[2] = 0xD3, eps[3] = 0xC6;
    const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n";
    // The TIFF begins right after the 30-byte header and the 24 bytes of PostScript, at 54. This
    // one number is both written into the header and used as the size to pad to, so the two cannot
    // drift apart.
    const uint32_t at = uint32_t(30 + ps.size());
    // The offset is stored lowest byte first: 54 becomes 36 00 00 00 in bytes 20 to 23.
    for (int i = 0; i < 4; ++i) eps[size_t(20 + i)] = uint8_t(at >> (8 * i));
    // Makes room for the PostScript text, which is then copied in behind the header. It has to
    // happen before the TIFF is appended, so that the TIFF lands exactly at the offset stored
    // above.
    eps.resize(at, 0);
    std::copy(ps.begin(), ps.end(), eps.begin() + 30);
    eps.insert(eps.end(), tiffBytes.begin(), tiffBytes.end());
    const std::string epsPath = dir_ + "/preview.eps";
    {
        std::ofstream f(epsPath, std::ios::binary);
        f.write(reinterpret_cast<const char*>(eps.data()), std::streamsize(eps.size()));
    }
    r = Run("convert '" + epsPath + "' '" + dir_ + "/preview.png'");
    ASSERT_EQ(r.exit, 0) << r.err;
    pic = DecodePng(ReadBytes(dir_ + "/preview.png"));
    ASSERT_TRUE(pic.ok) << pic.error;
    EXPECT_TRUE(pic.rgba == want.rgba[0]);
}

// A JPEG file is recognised by its first bytes, and also behind a 128-byte
// Macintosh header (type and creator "JPEG8BIM" at byte 65, the JPEG data at
// 128); both convert to the pixels the host renders for the plain file. A
// header without that type and creator is not taken for JPEG.
TEST_F(ToolTest, RecognisesJpegAlsoBehindAMacintoshHeader) {
    // The odd size is useful: with chroma halved both ways a coded unit covers 16 x 16 pixels, so
    // 61 x 35 leaves partly used units at the right and bottom edges that have to be cropped.
    const std::vector<uint8_t> jpeg =
        tjjpeg::Encode(tjjpeg::Photo(61, 35, 3, 5), tjjpeg::Encoding{JCS_YCbCr, 2, 2});
    ASSERT_FALSE(jpeg.empty());
    // Writes the header followed by the same JPEG data; an empty header gives the plain file. The
    // stream is closed when the lambda returns, so the file is complete before the command reads
    // it.
    auto write = [&](const std::string& name, const std::vector<uint8_t>& header) {
        const std::string path = dir_ + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        f.write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
        return path;
    };
    std::vector<uint8_t> mac(128, 0);
    const std::string name = "photo.jpg";
    // The name is stored with its length in front: byte 1 holds 9 and bytes 2 to 10 hold
    // photo.jpg.
    mac[1] = uint8_t(name.size());
    std::copy(name.begin(), name.end(), mac.begin() + 2);
    // Eight bytes, so the string's closing zero is left out: type and creator fill bytes 65 to 72.
    std::memcpy(&mac[65], "JPEG8BIM", 8);
    const std::string plain = write("plain.jpg", {});
    const std::string wrapped = write("wrapped.jpg", mac);
    // The same JPEG behind 128 zero bytes. The data at byte 128 are equally good, so a refusal
    // here shows that the header decides, not a search for JPEG data further on.
    const std::string unknown = write("unknown.bin", std::vector<uint8_t>(128, 0));

    const Rendered want = RenderInProcess(plain, TJ_FILE_JFIF);
    ASSERT_FALSE(want.rgba.empty()) << "the host rendered no JPEG page";
    for (const std::string& input : {plain, wrapped}) {
        SCOPED_TRACE(input);
        const std::string output = dir_ + "/out.pnm";
        // Both inputs write to the same name. Without the removal, the picture from the plain file
        // could pass for the result of the wrapped one.
        std::remove(output.c_str());
        const Result r = Run("convert --format pnm '" + input + "' '" + output + "'");
        EXPECT_EQ(r.err.find("not a TIFF file"), std::string::npos) << r.err;
        ASSERT_EQ(r.exit, 0) << r.err;
        const Picture pic = DecodePnm(ReadBytes(output));
        ASSERT_TRUE(pic.ok) << pic.error;
        EXPECT_EQ(pic.width, 61u);
        EXPECT_EQ(pic.height, 35u);
        EXPECT_TRUE(pic.rgba == want.rgba[0])
            << "pixels differ from the host's rendering of the plain file";
    }
    const Result r = Run("convert '" + unknown + "' '" + dir_ + "/out.png'");
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("not a TIFF file"), std::string::npos) << r.err;
}

// --smooth-chroma: a 4:2:0 photograph comes out as libjpeg's default decoding
// gives it; without it, as its decoding without smooth upsampling.
TEST_F(ToolTest, SmoothChromaAsLibjpegDecodesByDefault) {
    const std::vector<uint8_t> jpeg =
        tjjpeg::Encode(tjjpeg::Photo(45, 37, 3, 8), tjjpeg::Encoding{JCS_YCbCr, 2, 2});
    ASSERT_FALSE(jpeg.empty());
    const std::string input = dir_ + "/photo.jpg";
    {
        std::ofstream f(input, std::ios::binary);
        f.write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    }
    for (const bool smooth : {true, false}) {
        SCOPED_TRACE(smooth ? "--smooth-chroma" : "replicated");
        const tjjpeg::Decoded peer = tjjpeg::Decode(jpeg, -1, smooth);
        ASSERT_TRUE(peer.ok) << peer.error;
        std::vector<uint8_t> want;
        // The peer's samples are taken three at a time as RGB, and an opaque alpha is added to
        // match the form DecodePnm returns. The comparison below is exact, with no tolerance for
        // rounding.
        for (size_t i = 0; i < peer.image.samples.size(); i += 3) {
            want.insert(want.end(), &peer.image.samples[i], &peer.image.samples[i] + 3);
            want.push_back(255);
        }
        const std::string output = dir_ + "/photo.pnm";
        std::remove(output.c_str());
        const Result r = Run(std::string("convert --format pnm ") +
                             (smooth ? "--smooth-chroma '" : "'") + input + "' '" + output + "'");
        ASSERT_EQ(r.exit, 0) << r.err;
        const Picture pic = DecodePnm(ReadBytes(output));
        ASSERT_TRUE(pic.ok) << pic.error;
        EXPECT_TRUE(pic.rgba == want);
    }
}

// Failures name the file, the page and the reason in plain words, and exit
// non-zero; pages before a failing one are kept.
TEST_F(ToolTest, ExplainsFailures) {
    if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tiffcp";
    const std::string lab = MakeTiff("lab.tif", {M("lab", 30, 20, 8, 3, PHOTOMETRIC_CIELAB)});
    // Tiles of 64 x 64 cover the 160 x 120 image three across and two down, so each image row has
    // to be put together from three tiles, the last one partly outside the image.
    const std::string narrow =
        MakeTiff("narrow.tif", {M("rgb8", 160, 120, 8, 3, PHOTOMETRIC_RGB)}, "-t -w 64 -l 64");
    const std::string narrowJpeg = MakeTiff(
        "narrow-jpeg.tif", {M("rgb8", 160, 120, 8, 3, PHOTOMETRIC_RGB)}, "-t -w 64 -l 64 -c jpeg");
    // Fax data in tiles narrower than the image are still refused.
    const std::string narrowFax =
        MakeTiff("narrow-fax.tif", {M("bilevel-white", 160, 120, 1, 1, PHOTOMETRIC_MINISWHITE)},
                 "-t -w 64 -l 64 -c g4");
    const std::string lzw =
        MakeTiff("lzw.tif", {M("rgb8", 160, 120, 8, 3, PHOTOMETRIC_RGB)}, "-c lzw");
    const std::string grey12 =
        MakeTiff("grey12.tif", {M("grey12", 30, 20, 12, 1, PHOTOMETRIC_MINISBLACK)});
    // Two pages, the second LZW-compressed (tiffcp keeps each page's
    // compression), read with LZW refused.
    const std::string first =
        MakeTiff("first.tif", {M("grey8", 40, 30, 8, 1, PHOTOMETRIC_MINISBLACK)});
    const std::string two = dir_ + "/two.tif";
    ASSERT_EQ(
        std::system(("tiffcp '" + first + "' '" + lzw + "' '" + two + "' 2>/dev/null").c_str()), 0);
    const std::string text = dir_ + "/notes.txt";
    { std::ofstream(text) << "plain text, not an image\n"; }
    const std::string jpeg = dir_ + "/broken.jpg";
    {
        std::ofstream f(jpeg, std::ios::binary);
        // The first two bytes are the JPEG start marker, so the file is taken for JPEG and has to
        // fail later, in the decoder. The space after \xE0 also ends the hex escape, which would
        // otherwise take in following hex digits.
        f << "\xFF\xD8\xFF\xE0 not really a JPEG";
    }
    const std::string progressive = dir_ + "/progressive.jpg";
    const std::string claims = dir_ + "/claims.jpg";
    {
        tjjpeg::Encoding e;
        e.progressive = true;
        std::vector<uint8_t> bytes = tjjpeg::Encode(tjjpeg::Photo(40, 30, 3, 2), e);
        std::ofstream(progressive, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // The frame made to claim 8000 x 8000 pixels: more blocks than the file can code.
        for (size_t at = 2; at + 9 < bytes.size(); ++at)
            if (bytes[at] == 0xFF && bytes[at + 1] == 0xC2) {
                // FF C2 opens a progressive frame header: marker, two bytes of length, one of
                // precision, then height and width with the high byte first. Offsets 5 to 8 are
                // therefore the two sizes, and 0x1F40 is 8000. The unchanged bytes were written to
                // progressive.jpg before this, so the two files differ just here.
                bytes[at + 5] = 0x1F, bytes[at + 6] = 0x40, bytes[at + 7] = 0x1F,
                           bytes[at + 8] = 0x40;
                break;
            }
        std::ofstream(claims, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // The strings in says are looked for separately in the error output, so a message may be
    // reworded around them. The last two lists are files that must and must not exist after the
    // run.
    struct Case {
        std::string name, args;
        int exit;
        std::vector<std::string> says;
        std::vector<std::string> written, notWritten;
    };
    const std::string out = dir_ + "/out.png";
    // The exit status tells the kinds apart: 0 for a converted file, 1 for one that could not be
    // converted, 2 for a wrong command line. When the second page is refused, the first page's
    // file has to be there and the second's not.
    const std::vector<Case> cases = {
        {"colour model",
         "convert '" + lab + "' '" + out + "'",
         1,
         {"lab.tif", "page 1", "833", "colour model"},
         {},
         {out}},
        {"narrow fax tiles",
         "convert '" + narrowFax + "' '" + out + "'",
         1,
         {"page 1", "14", "tile"},
         {},
         {out}},
        {"narrow tiles are read", "convert '" + narrow + "' '" + out + "'", 0, {}, {out}, {}},
        {"narrow JPEG tiles are read",
         "convert '" + narrowJpeg + "' '" + out + "'",
         0,
         {},
         {out},
         {}},
        {"LZW refused",
         "convert --no-lzw '" + lzw + "' '" + out + "'",
         1,
         {"page 1", "270", "LZW"},
         {},
         {out}},
        {"12-bit samples",
         "convert '" + grey12 + "' '" + out + "'",
         1,
         {"page 1", "error 9", "12-bit samples are not read"},
         {},
         {out}},
        {"second page refused",
         "convert --no-lzw '" + two + "' '" + out + "'",
         1,
         {"page 2", "270"},
         {out},
         {dir_ + "/out-2.png"}},
        {"not a TIFF",
         "convert '" + text + "' '" + out + "'",
         1,
         {"notes.txt", "not a TIFF file"},
         {},
         {out}},
        {"JPEG", "convert '" + jpeg + "' '" + out + "'", 1, {"broken.jpg", "JPEG"}, {}, {out}},
        {"progressive JPEG is read",
         "convert '" + progressive + "' '" + out + "'",
         0,
         {},
         {out},
         {}},
        {"progressive JPEG past its file",
         "convert '" + claims + "' '" + out + "'",
         1,
         {"claims.jpg", "coefficients", "status 15"},
         {},
         {out}},
        {"missing input",
         "convert '" + dir_ + "/none.tif' '" + out + "'",
         1,
         {"none.tif"},
         {},
         {out}},
        {"usage", "convert only-one-argument", 2, {"convert takes INPUT and OUTPUT"}, {}, {}},
        {"unknown option", "convert --frobnicate a b", 2, {"--frobnicate"}, {}, {}},
        {"plain TIFF as type 1504",
         "convert --type 1504 '" + lzw + "' '" + out + "'",
         0,
         {},
         {out},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share their output names, so whatever an earlier one wrote is removed first.
        // Otherwise a leftover would satisfy written or break notWritten.
        std::remove(out.c_str());
        std::remove((dir_ + "/out-2.png").c_str());
        const Result r = Run(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        for (const std::string& s : c.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << "no \"" << s << "\" in: " << r.err;
        for (const std::string& f : c.written) EXPECT_TRUE(Exists(f)) << f;
        for (const std::string& f : c.notWritten) EXPECT_FALSE(Exists(f)) << f;
    }
}

// --pass-through prints the strip records the module hands over (CCITT with
// FillOrder 1) instead of writing pixels; images whose strips are not handed
// over are converted. --no-image-data describes the pages and writes nothing.
TEST_F(ToolTest, PassThroughAndNoImageData) {
    if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tiffcp";
    // At 40 rows a strip, 97 rows make strips of 40, 40 and 17, which is where strips=3 and the 17
    // lines of entry 3 below come from. The -f option sets the FillOrder that lets the strips be
    // handed over.
    const std::string fax =
        MakeTiff("fax.tif", {M("bilevel-white", 203, 97, 1, 1, PHOTOMETRIC_MINISWHITE)},
                 "-c g4 -r 40 -f msb2lsb");
    const std::string lzw =
        MakeTiff("lzw.tif", {M("grey8", 40, 30, 8, 1, PHOTOMETRIC_MINISBLACK)}, "-c lzw");
    const std::string out = dir_ + "/out.png";

    Result r = Run("convert --pass-through '" + fax + "' '" + out + "'");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("StripsBegin size=20 colour=1 compression=5 fill=0 strips=3"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("StripEntry 3: lines=17 width=203"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("offset="), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(out));

    r = Run("convert --pass-through '" + lzw + "' '" + out + "'");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("not handed over"), std::string::npos) << r.out;
    EXPECT_TRUE(Exists(out));
    // Removed so that the check after --no-image-data sees what that run did and not the picture
    // written just before.
    std::remove(out.c_str());

    r = Run("convert --no-image-data '" + lzw + "' '" + out + "'");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("page 1: 40x30 grey 8-bit"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(out));
}

// info prints one JSON object per page with the image in words and every
// property: numbers as numbers, rationals as written, 16-bit text as UTF-8,
// undecodable bytes escaped; trace keeps the routine calls.
TEST_F(ToolTest, InfoPrintsPagesAndPropertiesAsJson) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    tjtest::TiffBuilder b;
    Grey300Dpi(b);
    // In the description 0xE9 before an 'a' is not valid UTF-8 and has to come out escaped, while
    // C3 A9 is a proper e with acute and stays. The second tag is 16-bit text, low byte first: 41
    // 00 is 'A', AC 20 is U+20AC, the euro sign, and 00 00 ends it.
    b.Bytes(270, 2, {'c', 0xE9, 'a', 'f', 0xC3, 0xA9, 0})
        .Bytes(40091, 1, {0x41, 0, 0xAC, 0x20, 0, 0});
    b.Page().Image(1, 1, 8, 1, 1).Strips({{1}}).Ascii(305, "second");
    const std::vector<uint8_t> bytes = b.Build();
    // The space in the name is there on purpose for the quoting: the input has to reach the
    // command as one argument.
    const std::string input = dir_ + "/two pages.tif";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    const std::string check = dir_ + "/check.py";
    std::ofstream(check) << R"(import json, sys
doc = json.load(open(sys.argv[1]))
pages = doc["pages"]
assert len(pages) == 2, pages
one, two = pages
assert (one["width"], one["height"], one["bitsPerPixel"]) == (3, 2, 8), one
assert one["resolution"] == {"x": 300, "y": 300, "unit": "dpi"}, one["resolution"]
assert one["alpha"] == "none" and one["paletteSize"] == 0, one
props = {p["name"]: p for p in one["properties"]}
assert props["ImageWidth"]["value"] == 3, props
assert props["ImageDescription"]["value"] == "c\\xE9af\u00e9", props["ImageDescription"]
assert props["Title"]["value"] == "A\u20ac" and props["Title"]["charSet"] == "UTF-16", props["Title"]
assert "charSet" not in props["ImageDescription"]
if sys.argv[2] == "full":
    assert props["TIFF_282"]["value"] == "300/1", props["TIFF_282"]
    assert props["TIFF_296"]["value"] == 2
ids = [p["id"] for page in pages for p in page["properties"]]
assert ids == sorted(ids) and len(set(ids)) == len(ids), ids
assert [p["value"] for p in two["properties"] if p["name"] == "Software"] == ["second"], two
)";
    // The mode goes to the script as its second argument as well, because the resolution tags
    // under their TIFF numbers are checked just for the full listing; the other checks hold for
    // both.
    for (const std::string mode : {"basic", "full"}) {
        const Result r =
            Run(std::string(mode == "full" ? "info --full-properties '" : "info '") + input + "'");
        ASSERT_EQ(r.exit, 0) << r.err;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before Python opens it.
        std::ofstream(dir_ + "/out.json") << r.out;
        EXPECT_EQ(std::system(("python3 '" + check + "' '" + dir_ + "/out.json' " + mode).c_str()),
                  0)
            << r.out;
    }
    const Result trace = Run("trace '" + input + "'");
    EXPECT_EQ(trace.exit, 0);
    EXPECT_NE(trace.out.find("BeginElement 0xa0010004 500 var=500"), std::string::npos);
    EXPECT_NE(trace.out.find("open status 0, 2 sections"), std::string::npos) << trace.out;
}

// Outputs never harm an input and appear only when complete; the format
// follows the output's name; every page keeps its number and every skipped
// page or damaged one is reported, with exit status 3.
TEST_F(ToolTest, SafeOutputsAndHonestResults) {
    if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tiffcp";
    const std::string grey =
        MakeTiff("grey.tif", {M("grey8", 40, 30, 8, 1, PHOTOMETRIC_MINISBLACK)});
    const std::string two = MakeTiff("two.tif", {M("grey8", 40, 30, 8, 1, PHOTOMETRIC_MINISBLACK),
                                                 M("rgb8", 20, 10, 8, 3, PHOTOMETRIC_RGB)});
    // The page that cannot be read is in the middle, so the test can tell whether the page after
    // it keeps number 3 or moves up to 2.
    const std::string three =
        MakeTiff("three.tif", {M("grey8", 40, 30, 8, 1, PHOTOMETRIC_MINISBLACK),
                               M("grey12", 30, 20, 12, 1, PHOTOMETRIC_MINISBLACK),
                               M("rgb8", 20, 10, 8, 3, PHOTOMETRIC_RGB)});
    const std::string lab = MakeTiff("lab.tif", {M("lab", 30, 20, 8, 3, PHOTOMETRIC_CIELAB)});
    const std::vector<uint8_t> greyBytes = ReadBytes(grey);

    // The input itself, directly and through a link, in either format.
    const std::string link = dir_ + "/link.tif";
    // The link has a different name for the same file, so comparing the two paths as text would
    // not be enough to protect the input.
    ASSERT_EQ(symlink(grey.c_str(), link.c_str()), 0);
    for (const std::string& args :
         {"--format pnm '" + grey + "' '" + grey + "'", "'" + grey + "' '" + grey + "'",
          "'" + grey + "' '" + link + "'"}) {
        const Result r = Run("convert " + args);
        // In the runs without --format the output name ends in .tif, which by itself would be a
        // usage error with status 2, as for h.bmp in the extension test. Status 1 means that the
        // refusal to overwrite the input comes first.
        EXPECT_EQ(r.exit, 1) << args;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(ReadBytes(grey), greyBytes) << args;
    }

    // The format from the name; --format wins and says that it differs.
    Result r = Run("convert '" + grey + "' '" + dir_ + "/y.ppm'");
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::vector<uint8_t> ppm = ReadBytes(dir_ + "/y.ppm");
    ASSERT_GE(ppm.size(), 2u);
    // P5 although the name ends in .ppm: the extension chooses the PNM family, and the image, here
    // grey, chooses the kind within it.
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + 2), "P5");
    r = Run("convert --format pnm '" + grey + "' '" + dir_ + "/x.png'");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("the name asks for PNG"), std::string::npos) << r.err;
    // A PNM file starts with 'P', whereas a PNG starts with 0x89, so the first byte is enough to
    // show which writer ran.
    EXPECT_EQ(ReadBytes(dir_ + "/x.png")[0], 'P');

    // The resolution goes into the PNG: 300 dpi is 11811 pixels per metre.
    const std::string dpi = dir_ + "/dpi.tif";
    {
        tjtest::TiffBuilder b;
        const std::vector<uint8_t> bytes = Grey300Dpi(b).Build();
        std::ofstream(dpi, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    r = Run("convert '" + dpi + "' '" + dir_ + "/res.png'");
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<uint8_t> png = ReadBytes(dir_ + "/res.png");
    const std::string phys = "pHYs";
    // Finds the chunk by its type name. The data follow the four letters: pixels per unit across
    // at +4, down at +8, and at +12 the unit, 1 for the metre. 300 / 0.0254 is 11811.02, stored as
    // a whole number.
    const auto at = std::search(png.begin(), png.end(), phys.begin(), phys.end());
    ASSERT_NE(at, png.end());
    EXPECT_EQ(Be32(&*(at + 4)), 11811u);
    EXPECT_EQ(Be32(&*(at + 8)), 11811u);
    EXPECT_EQ(*(at + 12), 1);

    // Standard output: one PNG image only; PNM pages as one stream.
    r = Run("convert '" + two + "' -");
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("standard output takes one PNG image"), std::string::npos) << r.err;
    // The refusal has to come before any output: a first page already sent to standard output
    // could not be taken back.
    EXPECT_TRUE(r.out.empty());
    r = Run("convert --format pnm '" + two + "' -");
    EXPECT_EQ(r.exit, 0) << r.err;
    // rfind with position 0 matches at the start or not at all, so this reads as "starts with".
    // The second page's header is then looked for anywhere behind it.
    EXPECT_EQ(r.out.rfind("P5\n40 30\n255\n", 0), 0u);
    EXPECT_NE(r.out.find("P6\n20 10\n255\n"), std::string::npos);
    // The output is a device rather than an ordinary file, and its name has no extension.
    // Converting into it has to work all the same.
    r = Run("convert '" + grey + "' /dev/null");
    EXPECT_EQ(r.exit, 0) << r.err;

    // A page the module skips keeps its number free, is reported, and makes
    // the exit status 3.
    const std::string out = dir_ + "/out.png";
    r = Run("convert '" + three + "' '" + out + "'");
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_NE(r.err.find("page 2 skipped: 12-bit samples are not read"), std::string::npos)
        << r.err;
    EXPECT_TRUE(Exists(out));
    EXPECT_FALSE(Exists(dir_ + "/out-2.png"));
    EXPECT_TRUE(Exists(dir_ + "/out-3.png"));

    // A file that fails leaves an existing output as it was, and no
    // temporary files behind.
    { std::ofstream(dir_ + "/kept.png") << "old"; }
    // The Lab image is one the command refuses, as the failure test shows, and the output name is
    // already taken by a file holding "old". Its content must come through unchanged.
    r = Run("convert '" + lab + "' '" + dir_ + "/kept.png'");
    EXPECT_EQ(r.exit, 1);
    const std::vector<uint8_t> kept = ReadBytes(dir_ + "/kept.png");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old");
    r = Run("ls -A '" + dir_ + "'");
    EXPECT_EQ(r.out.find("\n."), std::string::npos) << r.out;
    EXPECT_NE(r.out.rfind(".", 0), 0u) << r.out;

    // Damaged fax data: the page is written in full and the damage reported.
    const std::string fax = MakeTiff(
        "fax.tif", {M("bilevel-white", 203, 97, 1, 1, PHOTOMETRIC_MINISWHITE)}, "-c g4 -r 200");
    {
        TIFF* t = TIFFOpen(fax.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets));
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts));
        // The damage covers the middle third of the strip, so decoding starts well and breaks on
        // the way. At 200 rows a strip the 97 rows are in one strip, so index 0 is the whole page.
        // The numbers are read before TIFFClose because the arrays belong to the open TIFF.
        const uint64_t from = offsets[0] + counts[0] / 3, bytes = counts[0] / 3;
        TIFFClose(t);
        std::vector<uint8_t> f = ReadBytes(fax);
        // A fixed pattern rather than random bytes, so each run damages the same input in the same
        // way: the first bytes are 0x5A, then 0x5A ^ 37 = 0x7F.
        for (uint64_t i = 0; i < bytes; ++i) f[from + i] = uint8_t(0x5A ^ (i * 37));
        std::ofstream(fax, std::ios::binary)
            .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    r = Run("convert '" + fax + "' '" + dir_ + "/fax.png'");
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_NE(r.err.find("damaged data"), std::string::npos) << r.err;
    EXPECT_TRUE(Exists(dir_ + "/fax.png"));
}

// Inputs that are not documents are named for what they are; the usual
// command habits hold.
TEST_F(ToolTest, InputsAndHabits) {
    const std::string out = dir_ + "/o.png";
    // A bare BigTIFF header: version 43 where a classic TIFF has 42, offsets of 8 bytes, and a
    // first directory at byte 16, which is where the file ends. The message therefore has to come
    // from the header alone.
    std::vector<uint8_t> big = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    std::ofstream(dir_ + "/big.tif", std::ios::binary)
        .write(reinterpret_cast<const char*>(big.data()), 16);
    struct Case {
        std::string args;
        int exit;
        std::string says;
    } cases[] = {
        {"convert '" + dir_ + "/none.tif' '" + out + "'", 1, "none.tif: no such file"},
        {"convert '" + dir_ + "' '" + out + "'", 1, "is a folder"},
        {"convert - '" + out + "' </dev/null", 1, "standard input: not a TIFF"},
        {"convert '" + dir_ + "/big.tif' '" + out + "'", 1, "BigTIFF"},
        {"info '" + dir_ + "/none.tif'", 1, "no such file"},
        {"bogus", 2, "unknown command 'bogus'"},
        {"convert --format gif a b", 2, "--format takes png or pnm"},
        {"info", 2, "info takes INPUT"},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        // One line break means one line of message: no usage text or second complaint may follow
        // the reason.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    }
    Result r = Run("--version");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out.rfind("tiffjfif ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("module built "), std::string::npos) << r.out;
    // Help that was asked for goes to standard output with status 0, unlike the usage errors
    // above, which go to standard error with status 2.
    for (const std::string command : {"convert", "info", "trace", "demo"}) {
        r = Run(command + " --help");
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.out.rfind("usage: tiffjfif " + command, 0), 0u) << r.out;
    }
}

// The writer is the one --format names, else the one the output's extension
// asks for in any case, else PNG for a name without one (an extension the
// command does not write is a usage error); a batch names its outputs by the
// format.
TEST_F(ToolTest, ChoosesTheWriterByFormatOrExtension) {
    const std::string grey = dir_ + "/grey.tif";
    {
        // The image is built in memory and not through tiffcp, so this test runs on machines
        // without the libtiff tools.
        tjtest::TiffBuilder b;
        b.Image(3, 2, 8, 1, 1).Strips({std::vector<uint8_t>(6, 9)});
        const std::vector<uint8_t> bytes = b.Build();
        std::ofstream(grey, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const std::string png = "\x89PNG", pgm = "P5\n3 2\n255\n";
    // Returns at most the first 11 bytes, the length of the PGM header, and fewer for a shorter
    // file, so the iterator stays within the data. PNG files are compared by their first four
    // bytes.
    auto starts = [&](const std::string& path) {
        const std::vector<uint8_t> bytes = ReadBytes(path);
        return std::string(bytes.begin(),
                           bytes.begin() + std::min<size_t>(bytes.size(), pgm.size()));
    };
    // The .pbm and .ppm names also want a P5 header, because the image is grey. With --format
    // given, even .bmp is accepted as a name, while further down the same extension without the
    // option is refused.
    const struct {
        std::string options, name, want;
    } cases[] = {
        {"", "a.png", png},
        {"", "b.PNG", png},
        {"", "c.pnm", pgm},
        {"", "d.pbm", pgm},
        {"", "e.pgm", pgm},
        {"", "f.ppm", pgm},
        {"", "g.PAM", pgm},
        {"", "noextension", png},
        {"--format pnm", "i.png", pgm},
        {"--format png", "j.pgm", png},
        {"--format pnm", "k.bmp", pgm},
    };
    for (const auto& c : cases) {
        const std::string output = dir_ + "/" + c.name;
        const Result r = Run("convert " + c.options + " '" + grey + "' '" + output + "'");
        EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
        EXPECT_EQ(starts(output).rfind(c.want, 0), 0u) << c.options << " " << c.name;
    }
    // The value of --format has to be in lower case, although extensions such as .PNG and .PAM
    // above are taken in either case.
    Result r = Run("convert --format PNG '" + grey + "' '" + dir_ + "/l.png'");
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("--format takes png or pnm"), std::string::npos) << r.err;
    r = Run("convert '" + grey + "' '" + dir_ + "/h.bmp'");
    EXPECT_EQ(r.exit, 2);
    EXPECT_FALSE(Exists(dir_ + "/h.bmp"));

    // The test does not make the batch folder, so this run has to create it. The next one writes
    // into the folder that now exists, and the two results differ in their extension.
    r = Run("convert --format pnm '" + grey + "' -o '" + dir_ + "/batch'");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(starts(dir_ + "/batch/grey.pnm"), pgm);
    r = Run("convert '" + grey + "' -o '" + dir_ + "/batch'");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(starts(dir_ + "/batch/grey.png").rfind(png, 0), 0u);
}

// Many files into a folder on several threads: folders read with -r, one
// JSON line per input, a summary, and the exit status of the worst file; the
// same command works as a worker for GNU parallel.
TEST_F(ToolTest, BatchIntoAFolder) {
    if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tiffcp";
    const std::string in = dir_ + "/in";
    ASSERT_EQ(::mkdir(in.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((in + "/sub").c_str(), 0777), 0);
    const std::string a = MakeTiff("in/a.tif", {M("grey8", 40, 30, 8, 1, PHOTOMETRIC_MINISBLACK)});
    const std::string b = MakeTiff("in/sub/b.tif",
                                   {M("grey8", 40, 30, 8, 1, PHOTOMETRIC_MINISBLACK),
                                    M("rgb8", 20, 10, 8, 3, PHOTOMETRIC_RGB)},
                                   "-c lzw");
    const std::string c =
        MakeTiff("in/sub/c.tif", {M("grey12", 30, 20, 12, 1, PHOTOMETRIC_MINISBLACK)});
    std::system(
        ("rm -f '" + in + "'/*-in.tif '" + in + "'/sub/*-in.tif '" + dir_ + "'/*-in.tif").c_str());
    { std::ofstream(in + "/notes.txt") << "not an image\n"; }
    const std::string out = dir_ + "/out";
    // Status 1 is that of the worst file: two inputs convert, the 12-bit one fails and the text
    // file is skipped. The report goes to standard output and the summary to standard error, so
    // the two can be checked apart.
    Result r = Run("convert --jobs 3 -r '" + in + "' -o '" + out + "' --report -");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_TRUE(Exists(out + "/a.png"));
    EXPECT_TRUE(Exists(out + "/sub/b.png"));
    // The folder structure below the input is kept in the output, and page numbering works there
    // as for a single file.
    EXPECT_TRUE(Exists(out + "/sub/b-2.png"));
    EXPECT_FALSE(Exists(out + "/sub/c.png"));
    EXPECT_NE(r.err.find("4 files"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 converted"), std::string::npos) << r.err;
    const std::string check = dir_ + "/check.py";
    // The lines are looked up by input path and not by position, since with several threads the
    // files may finish in any order. Splitting at /in/ cuts off the name of the test folder.
    std::ofstream(check) << R"(import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
by = {l["input"].split("/in/")[-1]: l for l in lines}
assert sorted(by) == ["a.tif", "notes.txt", "sub/b.tif", "sub/c.tif"], sorted(by)
assert by["a.tif"]["status"] == "ok" and by["a.tif"]["pages"] == 1, by["a.tif"]
assert by["sub/b.tif"]["status"] == "ok" and len(by["sub/b.tif"]["outputs"]) == 2, by["sub/b.tif"]
assert by["sub/c.tif"]["status"] == "failed" and "12-bit" in by["sub/c.tif"]["reason"], by["sub/c.tif"]
assert by["notes.txt"]["status"] == "skipped" and "not a TIFF" in by["notes.txt"]["reason"], by["notes.txt"]
)";
    std::ofstream(dir_ + "/report.jsonl") << r.out;
    EXPECT_EQ(std::system(("python3 '" + check + "' '" + dir_ + "/report.jsonl'").c_str()), 0)
        << r.out;

    // Without -r a folder is refused; names that two inputs share are not
    // written twice.
    r = Run("convert '" + in + "' '" + a + "' -o '" + dir_ + "/flat'");
    // The refused folder sets the exit status but does not stop the batch: the file named after it
    // is still converted.
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
    EXPECT_TRUE(Exists(dir_ + "/flat/a.png"));

    // GNU parallel hands out the list; every worker reports its files.
    if (std::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_SKIP() << "no GNU parallel";
    {
        std::ofstream list(dir_ + "/list");
        list << a << "\n" << b << "\n";
    }
    // With --pipe -N 1 each worker gets one line of the list on its standard input, which
    // --files-from - reads. The worker command is one quoted argument in which dir_ stands without
    // quotes of its own, so that path must be free of spaces.
    const std::string command = "sh -c \"parallel --will-cite -j 2 --pipe -N 1 '" + tool_ +
                                " convert -q --files-from - -o " + dir_ + "/par --report -' < '" +
                                dir_ + "/list'\"";
    const int status = std::system((command + " > '" + dir_ + "/par.jsonl'").c_str());
    // std::system returns a wait status, not an exit code. The macros unpack it, and a shell that
    // was killed by a signal gives -1 and so cannot pass for 0.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_TRUE(Exists(dir_ + "/par/a.png"));
    // No sub folder here, unlike with -r: files listed by name go directly into the output folder.
    EXPECT_TRUE(Exists(dir_ + "/par/b-2.png"));
    const std::vector<uint8_t> report = ReadBytes(dir_ + "/par.jsonl");
    // One line for each of the two listed inputs, although the second has two pages: the report
    // counts files, not pages.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2);
}

} // namespace
