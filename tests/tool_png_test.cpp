// The command's PNG output: the band compressor on its own (every level,
// band size and thread count gives one zlib stream that libpng and zlib
// decode to exactly the rows put in, also when a writer is dropped or its
// file fails), and the command's PNG pages, which decode to the pixels of its
// PNM output at every --png-level.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tools/png_deflate.h"
#include "conformance_images.h"
#include "tiff_builder.h"

extern char** environ;

namespace {

using tjtool::BandPool;
using tjtool::PngDataOptions;
using tjtool::PngDataWriter;
using tjtool::PngLevel;

const PngLevel kLevels[] = {PngLevel::Fast, PngLevel::Default, PngLevel::Small};

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    Put32(out, uint32_t(data.size()));
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, uint32_t(crc32(0, out.data() + at, uInt(out.size() - at))));
}

// An image as PNG stores it: packed rows without filter bytes.
struct Image {
    uint32_t width = 0, height = 0;
    int depth = 8;  // bits per sample
    int colour = 0; // PNG colour type
    std::vector<uint8_t> rows;

    uint32_t Channels() const { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }
    size_t RowBytes() const { return (size_t(width) * Channels() * size_t(depth) + 7) / 8; }
    uint32_t FilterDistance() const { return depth < 8 ? 1 : Channels(); }
};

// The signature, IHDR and for palette images a PLTE of all entries.
std::vector<uint8_t> Header(const Image& im) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    Put32(ihdr, im.width);
    Put32(ihdr, im.height);
    ihdr.insert(ihdr.end(), {uint8_t(im.depth), uint8_t(im.colour), 0, 0, 0});
    PutChunk(out, "IHDR", ihdr);
    if (im.colour == 3) {
        std::vector<uint8_t> plte;
        for (int i = 0; i < (1 << im.depth); ++i)
            plte.insert(plte.end(), {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 31)});
        PutChunk(out, "PLTE", plte);
    }
    return out;
}

// What libpng reads from a file: the rows as stored, no transforms. zlib
// checks the joined IDAT data too: one stream, its Adler-32 right, nothing
// after its end.
struct Decoded {
    std::string error; // empty when it decoded
    std::vector<uint8_t> rows;
};

struct MemoryReader {
    const std::vector<uint8_t>* file;
    size_t at;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t bytes) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (r->at + bytes > r->file->size()) png_error(png, "read past the end");
    std::memcpy(out, r->file->data() + r->at, bytes);
    r->at += bytes;
}

void PngFailed(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = message;
    png_longjmp(png, 1);
}

// Everything libpng needs is set up before the setjmp; `rows` is sized by
// the caller, so no object with a destructor is made after it.
bool LibpngRows(const std::vector<uint8_t>& file, std::string* error, png_structp png,
                png_infop info, std::vector<uint8_t>* rows, size_t rowBytes, uint32_t height) {
    MemoryReader reader{&file, 0};
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    if (png_get_rowbytes(png, info) != rowBytes || png_get_image_height(png, info) != height) {
        *error = "the header is not the image's";
        return false;
    }
    for (uint32_t y = 0; y < height; ++y) png_read_row(png, rows->data() + y * rowBytes, nullptr);
    png_read_end(png, nullptr);
    return true;
}

Decoded Decode(const std::vector<uint8_t>& file, const Image& im) {
    Decoded d;
    // The chunks: CRCs, and the IDAT data as one zlib stream.
    std::vector<uint8_t> idat;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 |
                                uint32_t(file[at + 2]) << 8 | file[at + 3];
        if (at + 12 + length > file.size()) return {"a chunk runs past the end", {}};
        const uint8_t* type = file.data() + at + 4;
        const uint8_t* c = type + 4 + length;
        const uint32_t crc =
            uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
        if (crc32(0, type, 4 + length) != crc) return {"a chunk's CRC is wrong", {}};
        if (std::memcmp(type, "IDAT", 4) == 0) idat.insert(idat.end(), type + 4, c);
        if (std::memcmp(type, "IEND", 4) == 0 && at + 12 + length != file.size())
            return {"data after IEND", {}};
        at += 12 + length;
    }
    const size_t raw = size_t(im.height) * (im.RowBytes() + 1);
    std::vector<uint8_t> inflated(raw + 1);
    z_stream z{};
    inflateInit(&z);
    z.next_in = idat.data();
    z.avail_in = uInt(idat.size());
    z.next_out = inflated.data();
    z.avail_out = uInt(inflated.size());
    const int r = inflate(&z, Z_FINISH);
    const size_t left = z.avail_in, out = z.total_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END) return {"zlib: " + std::to_string(r), {}};
    if (left != 0) return {"bytes after the zlib stream", {}};
    if (out != raw) return {"the stream holds " + std::to_string(out) + " bytes", {}};

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d.error, PngFailed, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    d.rows.resize(size_t(im.height) * im.RowBytes());
    if (!LibpngRows(file, &d.error, png, info, &d.rows, im.RowBytes(), im.height) &&
        d.error.empty())
        d.error = "libpng failed";
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

// Writes `im` through a PngDataWriter after its header; every other row is
// put into the memory the writer lends.
std::vector<uint8_t> Encode(const Image& im, const PngDataOptions& options, BandPool& pool,
                            bool* ok) {
    char* buffer = nullptr;
    size_t bytes = 0;
    std::FILE* f = open_memstream(&buffer, &bytes);
    const std::vector<uint8_t> header = Header(im);
    std::fwrite(header.data(), 1, header.size(), f);
    *ok = true;
    {
        PngDataWriter w(f, im.RowBytes(), im.FilterDistance(), im.height, options, pool);
        for (uint32_t y = 0; y < im.height && *ok; ++y) {
            const uint8_t* row = im.rows.data() + y * im.RowBytes();
            if (y % 2 == 1) {
                uint8_t* lent = w.RowMemory();
                if (lent == nullptr) {
                    *ok = false;
                    break;
                }
                std::memcpy(lent, row, im.RowBytes());
                row = lent;
            }
            *ok = w.Row(row);
        }
        *ok = *ok && w.Finish();
    }
    std::fclose(f);
    std::vector<uint8_t> file(buffer, buffer + bytes);
    std::free(buffer);
    return file;
}

// ---- images ---------------------------------------------------------------------------

enum class Content {
    Noise,     // random bytes: photographic bands, ISA-L at every level but small
    Smooth,    // gradients
    Text,      // white with sparse marks: bands that compress well (zlib)
    Mixed,     // noise above, text below: both compressors in one stream
    Repeating, // rows repeating every 3: with one-row bands, matches reach into the window
    Vertical,  // one noisy row, brighter row by row: only the filters that look up pay
};

Image Make(uint32_t width, uint32_t height, int depth, int colour, Content content) {
    Image im;
    im.width = width, im.height = height, im.depth = depth, im.colour = colour;
    im.rows.resize(size_t(height) * im.RowBytes());
    uint32_t seed = width * 31 + height * 7 + uint32_t(depth) + uint32_t(colour) * 101;
    const size_t rowBytes = im.RowBytes();
    for (uint32_t y = 0; y < height; ++y)
        for (size_t x = 0; x < rowBytes; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const uint8_t noise = uint8_t(seed >> 24);
            const bool mark = (seed >> 8) % 61 == 0;
            uint8_t v = 0;
            switch (content) {
            case Content::Noise: v = noise; break;
            case Content::Smooth: v = uint8_t(x * 3 + y * 2 + (noise & 3)); break;
            case Content::Text: v = mark ? noise : 0xFF; break;
            case Content::Mixed: v = y < height / 2 ? noise : mark ? noise : 0xFF; break;
            case Content::Repeating: v = uint8_t((x * 131 + (y % 3) * 17) ^ (x >> 3)); break;
            case Content::Vertical: v = uint8_t(((x * 2654435761u) >> 13) + y); break;
            }
            // Palette indices stay within the palette.
            if (colour == 3 && depth == 8) v = uint8_t(v % 200);
            im.rows[y * rowBytes + x] = v;
        }
    // The bits after a row's last pixel are zero (libpng reads them so).
    const unsigned spare = unsigned(rowBytes * 8 - size_t(width) * im.Channels() * size_t(depth));
    for (uint32_t y = 0; y < height && spare != 0; ++y)
        im.rows[y * rowBytes + rowBytes - 1] &= uint8_t(0xFF << spare);
    return im;
}

struct ImageCase {
    const char* name;
    uint32_t width, height;
    int depth, colour;
    Content content;
};

const ImageCase kImages[] = {
    {"grey", 37, 53, 8, 0, Content::Smooth},
    {"RGB", 61, 40, 8, 2, Content::Noise},
    {"RGBA", 50, 64, 8, 6, Content::Mixed},
    {"grey and alpha", 33, 20, 8, 4, Content::Smooth},
    {"palette", 45, 30, 8, 3, Content::Noise},
    {"4-bit palette", 45, 30, 4, 3, Content::Smooth},
    {"bilevel", 300, 200, 1, 0, Content::Text},
    {"grey page", 400, 300, 8, 0, Content::Text},
    {"repeating rows", 200, 64, 8, 2, Content::Repeating},
    {"rows like the one above", 97, 50, 8, 2, Content::Vertical},
    {"4-bit rows like the one above", 301, 40, 4, 0, Content::Vertical},
    {"one row", 500, 1, 8, 2, Content::Noise},
    {"one column", 1, 500, 8, 0, Content::Smooth},
    {"one pixel", 1, 1, 8, 6, Content::Noise},
    {"65535 wide", 65535, 3, 8, 6, Content::Mixed},
};

// Every image at every level, in bands of one row, of a few rows and of the
// default size, on no threads (the writer compresses every band itself) and
// on three, with two bands in flight (the writer waits and helps) or more.
TEST(PngData, EveryLevelBandSizeAndThreadCountRoundTrips) {
    BandPool none(0), three(3);
    struct Config {
        size_t bandBytes;
        BandPool* pool;
        uint32_t inFlight;
    };
    const Config configs[] = {
        {1, &three, 2},
        {4096, &none, 2},
        {PngDataOptions().bandBytes, &three, 8},
    };
    for (const ImageCase& c : kImages) {
        const Image im = Make(c.width, c.height, c.depth, c.colour, c.content);
        for (PngLevel level : kLevels)
            for (const Config& config : configs) {
                SCOPED_TRACE(std::string(c.name) + ", " + tjtool::PngLevelName(level) +
                             ", bands of " + std::to_string(config.bandBytes) + " bytes, " +
                             std::to_string(config.pool->threads()) + " threads");
                PngDataOptions o;
                o.level = level;
                o.bandBytes = config.bandBytes;
                o.inFlight = config.inFlight;
                bool ok = false;
                const std::vector<uint8_t> file = Encode(im, o, *config.pool, &ok);
                ASSERT_TRUE(ok);
                const Decoded d = Decode(file, im);
                ASSERT_EQ(d.error, "");
                ASSERT_TRUE(d.rows == im.rows) << "the rows differ";
            }
    }
}

// The levels trade size for time as they say, on data that compress well
// and data that do not.
TEST(PngData, SmallerLevelsWriteNoMore) {
    BandPool pool(2);
    for (Content content : {Content::Smooth, Content::Text}) {
        const Image im = Make(1000, 200, 8, 2, content);
        size_t sizes[3] = {};
        for (int i = 0; i < 3; ++i) {
            PngDataOptions o;
            o.level = kLevels[i];
            o.bandBytes = 64 << 10;
            bool ok = false;
            sizes[i] = Encode(im, o, pool, &ok).size();
            ASSERT_TRUE(ok);
        }
        EXPECT_GE(sizes[0], sizes[1]);
        EXPECT_GE(sizes[1], sizes[2]);
    }
}

// A writer dropped with bands on the pool's threads waits for them; one
// finished before its last row, or given a row too many, says so.
TEST(PngData, UnfinishedImagesFailAndDropCleanly) {
    BandPool pool(3);
    const Image im = Make(300, 400, 8, 2, Content::Noise);
    PngDataOptions o;
    o.bandBytes = 2000;
    o.inFlight = 6;
    for (uint32_t rows : {0u, 1u, 57u, 399u}) {
        SCOPED_TRACE(std::to_string(rows) + " rows of 400");
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        {
            PngDataWriter w(f, im.RowBytes(), 3, im.height, o, pool);
            bool ok = true;
            for (uint32_t y = 0; y < rows; ++y)
                ok = ok && w.Row(im.rows.data() + y * im.RowBytes());
            EXPECT_TRUE(ok);
            if (rows == 399) {
                EXPECT_FALSE(w.Finish());
            }
        } // dropped with bands in flight
        std::fclose(f);
    }
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    PngDataWriter w(f, im.RowBytes(), 3, 2, o, pool);
    EXPECT_TRUE(w.Row(im.rows.data()));
    EXPECT_TRUE(w.Row(im.rows.data()));
    EXPECT_FALSE(w.Row(im.rows.data())) << "a third row of a two-row image";
    EXPECT_EQ(w.RowMemory(), nullptr);
    EXPECT_TRUE(w.Finish());
    std::fclose(f);
}

// A file that takes no more bytes fails the page, by Row or by Finish, and
// the writer ends without waiting on anything.
TEST(PngData, AFailedWriteFailsThePage) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    std::setvbuf(full, nullptr, _IONBF, 0);
    BandPool pool(2);
    const Image im = Make(800, 300, 8, 2, Content::Noise);
    PngDataOptions o;
    o.bandBytes = 10000;
    bool ok = true;
    {
        PngDataWriter w(full, im.RowBytes(), 3, im.height, o, pool);
        for (uint32_t y = 0; y < im.height && ok; ++y)
            ok = w.Row(im.rows.data() + y * im.RowBytes());
        ok = ok && w.Finish();
        EXPECT_TRUE(w.failed());
    }
    EXPECT_FALSE(ok);
    std::fclose(full);
}

// ---- the command --------------------------------------------------------------------------

// A decoded image as 8-bit RGBA.
struct Pixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    std::string error;
};

// The command's PNM output (P4, P5, P6, or P7 with alpha) as RGBA.
Pixels ReadPnm(const std::vector<uint8_t>& b) {
    Pixels p;
    const std::string text(b.begin(), b.begin() + std::min<size_t>(b.size(), 200));
    unsigned w = 0, h = 0, depth = 0;
    int used = 0;
    size_t channels = 0;
    bool bits = false;
    if (std::sscanf(text.c_str(), "P4 %u %u%n", &w, &h, &used) == 2) {
        bits = true, channels = 1;
        ++used;
    } else if (std::sscanf(text.c_str(), "P5 %u %u 255%n", &w, &h, &used) == 2) {
        channels = 1, ++used;
    } else if (std::sscanf(text.c_str(), "P6 %u %u 255%n", &w, &h, &used) == 2) {
        channels = 3, ++used;
    } else if (std::sscanf(text.c_str(), "P7 WIDTH %u HEIGHT %u DEPTH %u", &w, &h, &depth) == 3) {
        const size_t end = text.find("ENDHDR\n");
        if (end == std::string::npos) return {0, 0, {}, "no ENDHDR"};
        used = int(end + 7), channels = depth;
    } else {
        return {0, 0, {}, "not a PNM image"};
    }
    p.width = w, p.height = h;
    const size_t rowBytes = bits ? (w + 7) / 8 : size_t(w) * channels;
    if (b.size() != size_t(used) + rowBytes * h) return {0, 0, {}, "the PNM data are short"};
    const uint8_t* d = b.data() + used;
    p.rgba.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* o = &p.rgba[(size_t(y) * w + x) * 4];
            const uint8_t* s = d + y * rowBytes + x * channels;
            if (bits) {
                const bool black = (d[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
                o[0] = o[1] = o[2] = black ? 0 : 255, o[3] = 255;
            } else if (channels <= 2) {
                o[0] = o[1] = o[2] = s[0], o[3] = channels == 2 ? s[1] : 255;
            } else {
                o[0] = s[0], o[1] = s[1], o[2] = s[2], o[3] = channels == 4 ? s[3] : 255;
            }
        }
    return p;
}

// A PNG file as RGBA, through libpng's simplified reader.
Pixels ReadPng(const std::vector<uint8_t>& file) {
    Pixels p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
        return {0, 0, {}, image.message};
    image.format = PNG_FORMAT_RGBA;
    p.width = image.width, p.height = image.height;
    p.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) p.error = image.message;
    png_image_free(&image);
    return p;
}

class ToolPng : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TJ_TOOL_PATH).empty()) GTEST_SKIP() << "the command is not built";
        ASSERT_FALSE(dir_.path.empty());
        dir = dir_.path;
    }

    // Runs the command, standard output into `out` (or /dev/null); its
    // exit status, standard error in *err.
    int Run(std::vector<std::string> args, const std::string& out = "/dev/null",
            std::string* err = nullptr) {
        args.insert(args.begin(), TJ_TOOL_PATH);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string errPath = dir + "/stderr";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        if (spawned != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        if (err != nullptr) {
            const std::vector<uint8_t> e = tjconf::ReadBytes(errPath);
            err->assign(e.begin(), e.end());
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Converts `input` to PNG at `level` and to PNM; true when both decode
    // to the same pixels.
    void ExpectSamePixels(const std::string& input, PngLevel level) {
        const std::string png = dir + "/out.png", pnm = dir + "/out.pnm";
        std::string err;
        ASSERT_EQ(Run({"convert", "--png-level", tjtool::PngLevelName(level), input, png},
                      "/dev/null", &err),
                  0)
            << err;
        ASSERT_EQ(Run({"convert", "--format", "pnm", input, pnm}, "/dev/null", &err), 0) << err;
        const Pixels a = ReadPng(tjconf::ReadBytes(png)), b = ReadPnm(tjconf::ReadBytes(pnm));
        ASSERT_EQ(a.error, "");
        ASSERT_EQ(b.error, "");
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_TRUE(a.rgba == b.rgba) << "the PNG's pixels are not the PNM's";
    }

    tjconf::TempDir dir_{"tool_png"};
    std::string dir;
};

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A TIFF of `spp` 8-bit samples (photometric `photometric`), or of
// `bits`-bit samples, with the content's bytes; palette images get a colour
// map, images with alpha ExtraSamples 2.
std::vector<uint8_t> Tiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t spp,
                          uint16_t photometric, Content content) {
    Image im = Make(width, height, bits, spp == 4 ? 6 : spp == 3 ? 2 : spp == 2 ? 4 : 0, content);
    tjtest::TiffBuilder b;
    b.Image(width, height, bits, spp, photometric).Strips({im.rows});
    if (spp == 2 || spp == 4) b.Short(338, {2});
    if (photometric == 3) {
        std::vector<uint16_t> map;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < (1 << bits); ++i) map.push_back(uint16_t((i * (c + 3) * 4099) ^ c));
        b.Short(320, map);
    }
    return b.Build();
}

// Every pixel format the command writes as PNG, with the shapes that matter
// (one row, one column, the widest row), decodes to its PNM pixels at every
// level.
TEST_F(ToolPng, EveryLevelDecodesToThePnmPixels) {
    struct Case {
        const char* name;
        uint32_t width, height;
        uint16_t bits, spp, photometric;
        Content content;
    };
    const Case cases[] = {
        {"grey", 300, 200, 8, 1, 1, Content::Smooth},
        {"RGB", 257, 129, 8, 3, 2, Content::Noise},
        {"RGB rows like the one above", 3001, 100, 8, 3, 2, Content::Vertical},
        {"RGBA", 120, 90, 8, 4, 2, Content::Mixed},
        {"palette", 150, 70, 8, 1, 3, Content::Noise},
        {"4-bit palette", 151, 70, 4, 1, 3, Content::Smooth},
        {"bilevel", 1001, 300, 1, 1, 1, Content::Text},
        {"one row", 4000, 1, 8, 3, 2, Content::Smooth},
        {"one column", 1, 3000, 8, 1, 1, Content::Noise},
        {"65535 wide", 65535, 4, 8, 3, 2, Content::Mixed},
    };
    const std::string input = dir + "/in.tif";
    for (const Case& c : cases) {
        ASSERT_TRUE(
            WriteFile(input, Tiff(c.width, c.height, c.bits, c.spp, c.photometric, c.content)));
        for (PngLevel level : kLevels) {
            SCOPED_TRACE(std::string(c.name) + ", " + tjtool::PngLevelName(level));
            ExpectSamePixels(input, level);
        }
    }
}

// PNG to standard output streams as before; a batch on several jobs shares
// the threads and writes every file whole; a level the command does not
// know is a usage error.
TEST_F(ToolPng, StandardOutputBatchesAndUsage) {
    const std::string input = dir + "/in.tif";
    ASSERT_TRUE(WriteFile(input, Tiff(900, 700, 8, 3, 2, Content::Mixed)));
    ASSERT_EQ(Run({"convert", "--format", "pnm", input, dir + "/ref.pnm"}), 0);
    const Pixels want = ReadPnm(tjconf::ReadBytes(dir + "/ref.pnm"));
    ASSERT_EQ(want.error, "");

    ASSERT_EQ(Run({"convert", "--png-level=small", input, "-"}, dir + "/piped.png"), 0);
    Pixels got = ReadPng(tjconf::ReadBytes(dir + "/piped.png"));
    ASSERT_EQ(got.error, "");
    EXPECT_TRUE(got.rgba == want.rgba);

    std::vector<std::string> args = {"convert", "-q", "--jobs", "3", "-o", dir + "/batch"};
    for (int i = 0; i < 5; ++i) {
        const std::string name = dir + "/in" + std::to_string(i) + ".tif";
        ASSERT_TRUE(WriteFile(name, Tiff(900, 700, 8, 3, 2, Content::Mixed)));
        args.push_back(name);
    }
    ASSERT_EQ(Run(args), 0);
    for (int i = 0; i < 5; ++i) {
        got = ReadPng(tjconf::ReadBytes(dir + "/batch/in" + std::to_string(i) + ".png"));
        ASSERT_EQ(got.error, "") << i;
        EXPECT_TRUE(got.rgba == want.rgba) << i;
    }

    std::string err;
    EXPECT_EQ(Run({"convert", "--png-level", "9", input, dir + "/x.png"}, "/dev/null", &err), 2);
    EXPECT_NE(err.find("--png-level takes fast, default or small"), std::string::npos) << err;
}

} // namespace
