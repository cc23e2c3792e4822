// The habits users expect of the tiffjfif command: GNU option forms, standard
// input as a document, binary output refused on a terminal, pages turned as
// their Orientation says (--auto-orient, held against Pillow's reading of
// the same tags), and the ICC profile carried into the PNG (read back with
// libpng).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "host.h"
#include "jpeg_peer.h"
#include "tiff_builder.h"
#include "tool_fixture.h"

namespace {

using tjconf::ReadBytes;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A 3x2 grey image of 9s.
std::vector<uint8_t> GreyTiff() {
    tjtest::TiffBuilder b;
    b.Image(3, 2, 8, 1, 1).Strips({std::vector<uint8_t>(6, 9)});
    return b.Build();
}

// A JPEG stream with `segments` (each marker, length and body already made)
// put after its JFIF segment.
std::vector<uint8_t> WithSegments(std::vector<uint8_t> jpeg,
                                  const std::vector<std::vector<uint8_t>>& segments) {
    size_t at = 2;
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at += 2 + (jpeg[4] << 8 | jpeg[5]);
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
        jpeg.insert(jpeg.begin() + long(at), it->begin(), it->end());
    return jpeg;
}

std::vector<uint8_t> Segment(uint8_t marker, const std::vector<uint8_t>& body) {
    const size_t length = body.size() + 2;
    std::vector<uint8_t> s = {0xFF, marker, uint8_t(length >> 8), uint8_t(length)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// An APP1 EXIF segment whose first directory holds only Orientation.
std::vector<uint8_t> ExifOrientation(uint16_t orientation) {
    std::vector<uint8_t> body = {'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42,
                                 0,    8,    0,   0,   0, 1, 0, // one entry
                                 0x12, 0x01, 3,   0,   1, 0, 0,   0,   uint8_t(orientation),
                                 0,    0,    0,   0,   0, 0, 0}; // no next directory
    return Segment(0xE1, body);
}

// An APP2 chunk of an ICC profile: sequence number, count, bytes.
std::vector<uint8_t> IccChunk(uint8_t sequence, uint8_t count, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> body = {'I', 'C', 'C', '_', 'P', 'R',      'O',
                                 'F', 'I', 'L', 'E', 0,   sequence, count};
    body.insert(body.end(), bytes.begin(), bytes.end());
    return Segment(0xE2, body);
}

// A small valid display profile ("mntr", version 2.1, D50 white) of
// `colourSpace` ("RGB " or "GRAY"), padded to `size` bytes (a multiple of
// 4): a header and an empty tag table, the rest zeros.
std::vector<uint8_t> IccProfile(const char* colourSpace, uint32_t size) {
    std::vector<uint8_t> p(size, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    put32(0, size);
    put32(8, 0x02100000);
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], colourSpace, 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    put32(68, 0x0000F6D6), put32(72, 0x00010000), put32(76, 0x0000D32D);
    for (uint32_t i = 132; i < size; ++i) p[i] = uint8_t(i * 7); // after the tag table
    return p;
}

// A 24x16 grey JPEG of flat 8x8 blocks, each its own level: every decoder
// gives exactly these samples.
std::vector<uint8_t> FlatBlocksJpeg() {
    tjjpeg::Image im;
    im.width = 24, im.height = 16, im.components = 1;
    im.samples.resize(24 * 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 24; ++x)
            im.samples[y * 24 + x] = uint8_t(30 + 40 * (x / 8 + 3 * (y / 8)));
    tjjpeg::Encoding e;
    e.jpegSpace = JCS_GRAYSCALE;
    e.quality = 100;
    return tjjpeg::Encode(im, e);
}

// libpng's reading of a PNG: its size and ICC profile.
struct PngRead {
    bool ok = false;
    uint32_t width = 0, height = 0;
    bool hasProfile = false;
    std::vector<uint8_t> profile;
};

namespace detail {
struct PngReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileBytes = 0;
    bool hasProfile = false;
    png_uint_32 width = 0, height = 0;
};
// No C++ object with a destructor lives in this frame.
bool ReadPngInto(PngReadState* s, const char* path) {
    s->file = std::fopen(path, "rb");
    if (s->file == nullptr) return false;
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    s->info = s->png != nullptr ? png_create_info_struct(s->png) : nullptr;
    if (s->info == nullptr) return false;
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_init_io(s->png, s->file);
    png_read_info(s->png, s->info);
    s->width = png_get_image_width(s->png, s->info);
    s->height = png_get_image_height(s->png, s->info);
    png_charp name = nullptr;
    int compression = 0;
    s->hasProfile =
        png_get_iCCP(s->png, s->info, &name, &compression, &s->profile, &s->profileBytes) != 0;
    return true;
}
} // namespace detail

PngRead ReadPng(const std::string& path) {
    detail::PngReadState s;
    PngRead r;
    r.ok = detail::ReadPngInto(&s, path.c_str());
    if (r.ok) {
        r.width = s.width, r.height = s.height, r.hasProfile = s.hasProfile;
        if (s.hasProfile) r.profile.assign(s.profile, s.profile + s.profileBytes);
    }
    if (s.png != nullptr)
        png_destroy_read_struct(&s.png, s.info != nullptr ? &s.info : nullptr, nullptr);
    if (s.file != nullptr) std::fclose(s.file);
    return r;
}

// The Python with Pillow, the oracle of the orientation tests.
const char* const kPython = "/usr/bin/python3";

bool HavePillow() {
    const std::string check = std::string(kPython) + " -c 'import PIL' >/dev/null 2>&1";
    return std::system(check.c_str()) == 0;
}

using ToolHabits = tjtest::ToolFixture;

// ---- the command line -------------------------------------------------------------

// Every long option with a value takes it after '=' too, short ones glued
// on; '--' ends the options; -V is --version; a wrong option points to the
// help of the command it was given to.
TEST_F(ToolHabits, TakesGnuOptionForms) {
    WriteFile(Path("grey.tif"), GreyTiff());
    WriteFile(Path("-dash.tif"), GreyTiff());
    struct Case {
        std::string args;
        int exit;
        std::string says; // in stderr; for exit 0, the start of stdout
    } cases[] = {
        {"convert --format=pnm grey.tif -", 0, "P5\n3 2\n255\n"},
        {"convert --jobs=2 -obatch grey.tif", 0, ""},
        {"convert -j2 -o batch2 grey.tif", 0, ""},
        {"convert --buffer-kb=4 --type=1501 -- -dash.tif dash.png", 0, ""},
        {"-V", 0, "tiffjfif "},
        {"convert -dash.tif dash.png", 2,
         "unknown option -dash.tif; try 'tiffjfif convert --help'"},
        {"convert --bogus grey.tif o.png", 2,
         "unknown option --bogus; try 'tiffjfif convert --help'"},
        {"info --bogus grey.tif", 2, "try 'tiffjfif info --help'"},
        {"trace --lines=3 grey.tif", 2, "--lines takes no value; try 'tiffjfif trace --help'"},
        {"convert --format=gif grey.tif o.png", 2, "--format takes png or pnm"},
        {"convert --jobs= grey.tif -o x", 2, "--jobs takes a number"},
        {"convert --orient-limit-mb=0 grey.tif o.png", 2, "--orient-limit-mb takes a number"},
        {"--version extra", 2, "--version takes no operands"},
        {"-V extra", 2, "--version takes no operands"},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args << ": " << r.err;
        if (c.exit == 0) {
            EXPECT_EQ(r.out.rfind(c.says, 0), 0u) << c.args << ": " << r.out;
            continue;
        }
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    }
    EXPECT_TRUE(ReadPng(Path("batch/grey.png")).ok);
    EXPECT_TRUE(ReadPng(Path("batch2/grey.png")).ok);
    EXPECT_TRUE(ReadPng(Path("dash.png")).ok);
}

// Image bytes are not written to a terminal: the command says why, writes
// nothing there and exits with a usage error.
TEST_F(ToolHabits, RefusesBinaryOutputToATerminal) {
    WriteFile(Path("grey.tif"), GreyTiff());
    for (const char* format : {"png", "pnm"}) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string err = Path("stderr"), input = Path("grey.tif");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(slave, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            execl(tool_.c_str(), tool_.c_str(), "convert", "--format", format, input.c_str(), "-",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        close(slave);
        fcntl(master, F_SETFL, O_NONBLOCK);
        char buffer[64];
        const ssize_t written = read(master, buffer, sizeof buffer);
        close(master);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << format;
        EXPECT_LE(written, 0) << format;
        const auto text = ReadBytes(err);
        EXPECT_NE(std::string(text.begin(), text.end()).find("standard output is a terminal"),
                  std::string::npos)
            << format;
    }
}

// ---- standard input ------------------------------------------------------------------

// INPUT '-' is read whole and converted as the file it holds, its type taken
// from its first bytes; info reads it too; a batch does not, and input past
// the limit is refused.
TEST_F(ToolHabits, ReadsStandardInputAsADocument) {
    WriteFile(Path("grey.tif"), GreyTiff());
    WriteFile(Path("flat.jpg"), FlatBlocksJpeg());
    for (const std::string name : {"grey.tif", "flat.jpg"}) {
        ASSERT_EQ(Run("convert " + name + " file.png").exit, 0) << name;
        const Result r = Run("convert - piped.png", Path(name));
        EXPECT_EQ(r.exit, 0) << name << ": " << r.err;
        EXPECT_EQ(ReadBytes(Path("piped.png")), ReadBytes(Path("file.png"))) << name;
    }
    Result r = Run("convert --format pnm - -", Path("grey.tif"));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind("P5\n3 2\n255\n", 0), 0u);
    r = Run("info -", Path("flat.jpg"));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("\"file\": \"-\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"width\": 24"), std::string::npos) << r.out;

    WriteFile(Path("big.bin"), std::vector<uint8_t>(1536 * 1024, 0x49));
    struct Case {
        std::string args, input;
        std::string says;
    } refused[] = {
        {"convert --stdin-limit-mb=1 - o.png", "big.bin", "more than 1 MiB (--stdin-limit-mb)"},
        {"convert - o.png", "/dev/null", "standard input: not a TIFF file"},
        {"convert - -o out", "grey.tif", "standard input is read only as the one INPUT"},
    };
    for (const Case& c : refused) {
        r = Run(c.args, c.input[0] == '/' ? c.input : Path(c.input));
        EXPECT_EQ(r.exit, 1) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    }
}

// ---- orientation -------------------------------------------------------------------

// With --auto-orient every one of the eight orientations is shown as Pillow
// shows it (its exif_transpose): RGB, bilevel (rows not a whole number of
// bytes) and 4-bit palette TIFF pages, and grey JPEG files with an EXIF
// Orientation. Without it pages are written as stored, bottom-up ones the
// right way up as before; info names each orientation.
TEST_F(ToolHabits, AutoOrientShowsEveryOrientationAsPillowDoes) {
    if (!HavePillow()) GTEST_SKIP() << "no Pillow for " << kPython << " (Debian python3-pil)";
    // Stored pictures: distinct pixels, so that any wrong turn shows.
    auto rgb = [](tjtest::TiffBuilder& b) -> tjtest::TiffBuilder& {
        std::vector<uint8_t> px;
        for (uint32_t i = 0; i < 5 * 3; ++i)
            px.insert(px.end(), {uint8_t(i * 17), uint8_t(255 - i * 9), uint8_t(i * i)});
        return b.Image(5, 3, 8, 3, 2).Strips({px});
    };
    auto bilevel = [](tjtest::TiffBuilder& b) -> tjtest::TiffBuilder& {
        std::vector<uint8_t> rows; // 11 pixels: two bytes a row
        for (uint32_t y = 0; y < 5; ++y)
            rows.insert(rows.end(), {uint8_t(0x9C ^ (y * 37)), uint8_t(0xA0 ^ (y << 5))});
        return b.Image(11, 5, 1, 1, 1).Strips({rows});
    };
    auto palette = [](tjtest::TiffBuilder& b) -> tjtest::TiffBuilder& {
        std::vector<uint16_t> map(48);
        for (uint32_t i = 0; i < 16; ++i)
            map[i] = uint16_t(i * 4369), map[16 + i] = uint16_t((15 - i) * 4369),
            map[32 + i] = uint16_t((i * 5 % 16) * 4369);
        std::vector<uint8_t> rows; // 5 pixels of 4 bits: three bytes a row
        for (uint32_t y = 0; y < 3; ++y)
            rows.insert(rows.end(), {uint8_t(0x01 + 0x22 * y), uint8_t(0x45 + 0x11 * y),
                                     uint8_t(0xF0 - 0x30 * y)});
        return b.Image(5, 3, 4, 1, 3).Short(320, map).Strips({rows});
    };
    struct Kind {
        std::string name;
        tjtest::TiffBuilder& (*make)(tjtest::TiffBuilder&);
    } kinds[] = {{"rgb", +rgb}, {"bilevel", +bilevel}, {"palette", +palette}};
    const std::vector<uint8_t> jpeg = FlatBlocksJpeg();
    // Each line of the oracle's list: converted file, the stored picture,
    // the orientation Pillow turns it by.
    std::string list;
    for (const Kind& k : kinds) {
        tjtest::TiffBuilder stored;
        WriteFile(Path(k.name + "-stored.tif"), k.make(stored).Build());
        for (uint16_t o = 1; o <= 8; ++o) {
            const std::string name = k.name + std::to_string(o);
            tjtest::TiffBuilder b;
            WriteFile(Path(name + ".tif"), k.make(b).Short(274, {o}).Build());
            const Result r = Run("convert --auto-orient " + name + ".tif " + name + ".png");
            EXPECT_EQ(r.exit, 0) << name << ": " << r.err;
            list += name + ".png " + k.name + "-stored.tif " + std::to_string(o) + "\n";
        }
    }
    for (uint16_t o = 1; o <= 8; ++o) {
        const std::string name = "jpeg" + std::to_string(o);
        WriteFile(Path(name + ".jpg"), WithSegments(jpeg, {ExifOrientation(o)}));
        const Result r = Run("convert " + name + ".jpg --auto-orient " + name + ".png");
        EXPECT_EQ(r.exit, 0) << name << ": " << r.err;
        list += name + ".png " + name + ".jpg exif\n";
    }
    WriteFile(Path("list"), std::vector<uint8_t>(list.begin(), list.end()));
    const std::string script =
        "import sys\n"
        "from PIL import Image, ImageOps\n"
        "bad = []\n"
        "for line in open(sys.argv[1]):\n"
        "    got, stored, turn = line.split()\n"
        "    if turn == 'exif':\n"
        "        want = ImageOps.exif_transpose(Image.open(stored))\n"
        "    else:\n"
        "        # Pillow's own loader may turn TIFF pages already: its turn is\n"
        "        # applied to the stored picture instead.\n"
        "        im = Image.open(stored).convert('RGB')\n"
        "        im.getexif()[0x0112] = int(turn)\n"
        "        want = ImageOps.exif_transpose(im)\n"
        "    want = want.convert('RGB')\n"
        "    have = Image.open(got).convert('RGB')\n"
        "    if want.size != have.size or list(want.getdata()) != list(have.getdata()):\n"
        "        bad.append('%s: %s %s' % (got, want.size, have.size))\n"
        "print('\\n'.join(bad))\n"
        "sys.exit(1 if bad else 0)\n";
    WriteFile(Path("oracle.py"), std::vector<uint8_t>(script.begin(), script.end()));
    const std::string command = "cd '" + dir_ + "' && " + kPython + " oracle.py list";
    EXPECT_EQ(std::system(command.c_str()), 0) << "turned pages differ from Pillow's";

    // Without the option: as stored, but bottom-up (4) still the right way up.
    ASSERT_EQ(Run("convert rgb-stored.tif stored.png").exit, 0);
    ASSERT_EQ(Run("convert rgb6.tif plain6.png").exit, 0);
    EXPECT_EQ(ReadBytes(Path("plain6.png")), ReadBytes(Path("stored.png")));
    ASSERT_EQ(Run("convert rgb4.tif plain4.png").exit, 0);
    EXPECT_EQ(ReadBytes(Path("plain4.png")), ReadBytes(Path("rgb4.png")));

    const char* const names[] = {"top-left", "top-right", "bottom-right", "bottom-left",
                                 "left-top", "right-top", "right-bottom", "left-bottom"};
    for (uint16_t o = 1; o <= 8; ++o) {
        for (const std::string& file :
             {"rgb" + std::to_string(o) + ".tif", "jpeg" + std::to_string(o) + ".jpg"}) {
            const Result r = Run("info " + file);
            EXPECT_EQ(r.exit, 0) << file;
            const std::string want = "\"orientation\": {\"value\": " + std::to_string(o) +
                                     ", \"name\": \"" + names[o - 1] + "\"";
            EXPECT_NE(r.out.find(want), std::string::npos) << file << ": " << r.out;
        }
    }
    EXPECT_NE(Run("info rgb6.tif").out.find("\"toShow\": \"rotate 90 CW\""), std::string::npos);
}

// A page is held whole to be turned only within --orient-limit-mb: past it
// the page is written as stored and the command says so (exit 3); a page
// that is only mirrored streams and needs no such room.
TEST_F(ToolHabits, AutoOrientHoldsAPageOnlyWithinTheLimit) {
    // 700 x 500 RGB: 1 050 000 bytes, just over 1 MiB.
    for (uint16_t o : {2, 6}) {
        tjtest::TiffBuilder b;
        b.Image(700, 500, 8, 3, 2)
            .Short(274, {o})
            .Strips({std::vector<uint8_t>(700 * 500 * 3, 77)});
        WriteFile(Path("big" + std::to_string(o) + ".tif"), b.Build());
    }
    Result r = Run("convert --auto-orient --orient-limit-mb=1 big6.tif big6.png");
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_NE(r.err.find("page 1: written as stored, not rotate 90 CW"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--orient-limit-mb"), std::string::npos) << r.err;
    PngRead png = ReadPng(Path("big6.png"));
    EXPECT_TRUE(png.ok && png.width == 700 && png.height == 500);
    r = Run("convert --auto-orient --orient-limit-mb=2 big6.tif big6.png");
    EXPECT_EQ(r.exit, 0) << r.err;
    png = ReadPng(Path("big6.png"));
    EXPECT_TRUE(png.ok && png.width == 500 && png.height == 700);
    r = Run("convert --auto-orient --orient-limit-mb=1 big2.tif big2.png");
    EXPECT_EQ(r.exit, 0) << r.err;
}

// ---- ICC profiles ----------------------------------------------------------------

// The profile of a TIFF page (tag 34675) and of a JPEG file (APP2 chunks,
// put together by sequence number whatever their order in the file) goes
// into the PNG as iCCP, byte for byte. A broken set of chunks, a tag whose
// bytes lie past the file's end and a profile libpng refuses for the image
// are left out with a warning; the page is still written.
TEST_F(ToolHabits, CarriesTheIccProfileIntoThePng) {
    const std::vector<uint8_t> rgbProfile = IccProfile("RGB ", 300);
    auto rgbTiff = [](const std::vector<uint8_t>& profile) {
        tjtest::TiffBuilder b;
        b.Image(2, 2, 8, 3, 2).Strips({std::vector<uint8_t>(12, 50)});
        if (!profile.empty()) b.Bytes(34675, 7, profile);
        return b;
    };
    WriteFile(Path("icc.tif"), rgbTiff(rgbProfile).Build());
    WriteFile(Path("grey-icc.tif"), rgbTiff(IccProfile("GRAY", 200)).Build());
    {
        tjtest::TiffBuilder b = rgbTiff({});
        b.Field(34675, 7, 300, 1u << 20); // past the end of the file
        WriteFile(Path("past-end.tif"), b.Build());
    }
    const std::vector<uint8_t> colour =
        tjjpeg::Encode(tjjpeg::Photo(16, 16, 3, 5), tjjpeg::Encoding{});
    auto part = [&](size_t from, size_t to) {
        return std::vector<uint8_t>(rgbProfile.begin() + long(from), rgbProfile.begin() + long(to));
    };
    WriteFile(Path("icc.jpg"),
              WithSegments(colour, {IccChunk(2, 3, part(100, 200)), IccChunk(1, 3, part(0, 100)),
                                    IccChunk(3, 3, part(200, 300))}));
    struct Broken {
        std::string name;
        std::vector<std::vector<uint8_t>> chunks;
    } broken[] = {
        {"missing", {IccChunk(1, 3, part(0, 100)), IccChunk(3, 3, part(200, 300))}},
        {"twice", {IccChunk(1, 2, part(0, 150)), IccChunk(1, 2, part(150, 300))}},
        {"counts", {IccChunk(1, 2, part(0, 150)), IccChunk(2, 3, part(150, 300))}},
        {"zero", {IccChunk(0, 1, rgbProfile)}},
        {"headless", {Segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0})}},
    };
    for (const Broken& b : broken) WriteFile(Path(b.name + ".jpg"), WithSegments(colour, b.chunks));

    for (const std::string name : {"icc.tif", "icc.jpg"}) {
        const Result r = Run("convert " + name + " " + name + ".png");
        EXPECT_EQ(r.exit, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "") << name;
        const PngRead png = ReadPng(Path(name + ".png"));
        ASSERT_TRUE(png.ok) << name;
        EXPECT_TRUE(png.hasProfile) << name;
        EXPECT_EQ(png.profile, rgbProfile) << name;
    }
    std::vector<std::string> leftOut = {"grey-icc.tif", "past-end.tif"};
    for (const Broken& b : broken) leftOut.push_back(b.name + ".jpg");
    for (const std::string& name : leftOut) {
        const Result r = Run("convert " + name + " " + name + ".png");
        EXPECT_EQ(r.exit, 0) << name << ": " << r.err;
        EXPECT_NE(r.err.find("page 1: its ICC profile"), std::string::npos)
            << name << ": " << r.err;
        EXPECT_NE(r.err.find("left out"), std::string::npos) << name << ": " << r.err;
        const PngRead png = ReadPng(Path(name + ".png"));
        EXPECT_TRUE(png.ok && !png.hasProfile) << name;
    }
    // Each page its own profile: page 2 has none.
    tjtest::TiffBuilder two = rgbTiff(rgbProfile);
    two.Page().Image(2, 2, 8, 3, 2).Strips({std::vector<uint8_t>(12, 90)});
    WriteFile(Path("two.tif"), two.Build());
    ASSERT_EQ(Run("convert two.tif two.png").exit, 0);
    EXPECT_EQ(ReadPng(Path("two.png")).profile, rgbProfile);
    EXPECT_FALSE(ReadPng(Path("two-2.png")).hasProfile);
    // PNM has no place for a profile, and says nothing about it.
    const Result r = Run("convert icc.jpg icc.ppm");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
}

// The module hands a profile over only to a host that asks (open flag
// TJ_OPEN_ICC_AS_DATA), after the image's description, as its runs of file
// bytes in sequence order; a broken one as no run at all.
TEST(IccHandOver, RunsInSequenceOrderOnlyWhenAsked) {
    const tjhost::LoadedModule& module = tjconf::TestModule();
    ASSERT_TRUE(module.ok()) << module.error();
    const std::vector<uint8_t> profile = IccProfile("RGB ", 120);
    const std::vector<uint8_t> jpeg = tjjpeg::Encode(tjjpeg::Photo(8, 8, 3, 2), tjjpeg::Encoding{});
    const std::vector<uint8_t> whole = WithSegments(
        jpeg, {IccChunk(2, 2, std::vector<uint8_t>(profile.begin() + 60, profile.end())),
               IccChunk(1, 2, std::vector<uint8_t>(profile.begin(), profile.begin() + 60))});
    const std::vector<uint8_t> broken = WithSegments(jpeg, {IccChunk(2, 2, profile)});
    struct Case {
        const std::vector<uint8_t>* file;
        uint32_t flags;
        bool present;
        size_t runs;
    } cases[] = {
        {&whole, 0, false, 0},
        {&whole, TJ_OPEN_XMP_AS_DATA, false, 0},
        {&whole, TJ_OPEN_ICC_AS_DATA, true, 2},
        {&broken, TJ_OPEN_ICC_AS_DATA, true, 0},
    };
    for (const Case& c : cases) {
        HostIO* io = tjhost::OpenMemoryIO(*c.file);
        tjhost::Recorder recorder;
        tjhost::RunOptions run;
        run.fileType = TJ_FILE_JFIF;
        run.openFlags = c.flags;
        const tjhost::RunResult r = tjhost::RunDocument(module.api(), io, recorder, run);
        EXPECT_EQ(r.openStatus, 0);
        const tjhost::AttachedData& icc = recorder.iccProfile();
        EXPECT_EQ(icc.present, c.present) << c.flags;
        ASSERT_EQ(icc.runs.size(), c.runs) << c.flags;
        const std::string trace = recorder.TraceText();
        EXPECT_EQ(trace.find("AttachData") != std::string::npos, c.present) << trace;
        if (c.runs == 2) {
            EXPECT_LT(trace.find("DescribeImage"), trace.find("AttachData"));
            // The first run is chunk 1, which the file holds second.
            EXPECT_GT(icc.runs[0].position, icc.runs[1].position);
            EXPECT_EQ(icc.runs[0].bytes, 60u);
            std::vector<uint8_t> bytes;
            std::string why;
            EXPECT_TRUE(tjhost::ReadAttachedData(io, icc, 1000, &bytes, &why)) << why;
            EXPECT_EQ(bytes, profile);
            EXPECT_FALSE(tjhost::ReadAttachedData(io, icc, 100, &bytes, &why));
            // Without a memory view: read, and the object's position kept.
            tjhost::IoFaults faults;
            faults.noView = true;
            HostIO* read = tjhost::OpenMemoryIO(*c.file, faults);
            uint32_t before = 0, after = 0;
            ASSERT_EQ(read->seek(read, HOSTIO_SEEK_SET, 5), 0);
            read->tell(read, &before);
            EXPECT_TRUE(tjhost::ReadAttachedData(read, icc, 1000, &bytes, &why)) << why;
            read->tell(read, &after);
            EXPECT_EQ(bytes, profile);
            EXPECT_EQ(after, before);
            tjhost::CloseIO(read);
        }
        tjhost::CloseIO(io);
    }
}

} // namespace
