// Fuzz target: the command's PNG and PNM writers. A page of any rendered
// format (bilevel, grey, palette of 1, 4 or 8 bits, RGB, grey or RGB with
// alpha), size, resolution, palette and ICC profile is written into a file,
// its rows handed over copied, in place or into memory the writer lends; the
// file is then read back (PNG with libpng, PNM by its header) and every
// pixel must be the one given.
//
// Input: bytes 0-6 the page, then its palette, profile and row bytes (used
// in turn, again from the start when they run out).
//   byte 0    bit 0 PNM instead of PNG; bits 1-3 the kind (modulo 6);
//             bits 4-5 the index bits (1, 4, 8, 8)
//   bytes 1-2 the width, less one (modulo 1024)
//   byte 3    the height, less one (modulo 64)
//   byte 4    the resolution in dots per inch (0: none)
//   byte 5    palette entries (three bytes each, from byte 7 on)
//   byte 6    bit 0 rows in place; bit 1 rows into lent memory; bit 2 an ICC
//             profile of the next byte's count of bytes
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "render.h"
#include "writer.h"

namespace {

using tjfuzz::Require;
using tjhost::RenderFormat;
using tjhost::RenderKind;

// Bytes in turn from a part of the input, again from its start at its end.
class Cycle {
public:
    Cycle(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Next() {
        if (size_ == 0) return 0;
        const uint8_t b = data_[at_];
        at_ = (at_ + 1) % size_;
        return b;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Memory {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

void ReadMemory(png_structp png, png_bytep out, png_size_t count) {
    Memory* m = static_cast<Memory*>(png_get_io_ptr(png));
    if (m->at + count > m->bytes->size()) png_error(png, "past the end");
    std::memcpy(out, m->bytes->data() + m->at, count);
    m->at += count;
}

void Quiet(png_structp, png_const_charp) {}

// The PNG's pixels as RGBA rows; false when libpng cannot read it.
bool DecodePng(const std::vector<uint8_t>& file, uint32_t width, uint32_t height,
               std::vector<uint8_t>* rgba) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, Quiet);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    Memory memory{&file};
    std::vector<png_bytep> rows(height);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_set_read_fn(png, &memory, ReadMemory);
    png_read_info(png, info);
    if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height)
        png_error(png, "another size");
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4) png_error(png, "another layout");
    rgba->assign(size_t(width) * 4 * height, 0);
    for (uint32_t y = 0; y < height; ++y) rows[y] = rgba->data() + size_t(y) * width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// The PNM's pixels as RGBA rows; false when its header is not the one the
// format asks for.
bool DecodePnm(const std::vector<uint8_t>& file, const RenderFormat& f,
               std::vector<uint8_t>* rgba) {
    std::string header;
    uint32_t samples = 0;
    switch (f.kind) {
    case RenderKind::Grey1:
        header = "P4\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
        break;
    case RenderKind::Grey8:
        header = "P5\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n255\n";
        samples = 1;
        break;
    case RenderKind::Indexed:
    case RenderKind::Rgb8:
        header = "P6\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n255\n";
        samples = 3;
        break;
    case RenderKind::GreyAlpha8:
    case RenderKind::Rgba8:
        samples = f.kind == RenderKind::Rgba8 ? 4 : 2;
        header = "P7\nWIDTH " + std::to_string(f.width) + "\nHEIGHT " + std::to_string(f.height) +
                 "\nDEPTH " + std::to_string(samples) + "\nMAXVAL 255\nTUPLTYPE " +
                 (samples == 4 ? "RGB_ALPHA" : "GRAYSCALE_ALPHA") + "\nENDHDR\n";
        break;
    }
    const size_t rowBytes = samples == 0 ? (f.width + 7) / 8 : size_t(f.width) * samples;
    if (file.size() != header.size() + rowBytes * f.height ||
        std::memcmp(file.data(), header.data(), header.size()) != 0)
        return false;
    rgba->assign(size_t(f.width) * 4 * f.height, 0);
    for (uint32_t y = 0; y < f.height; ++y) {
        const uint8_t* in = file.data() + header.size() + rowBytes * y;
        uint8_t* out = rgba->data() + size_t(y) * f.width * 4;
        for (uint32_t x = 0; x < f.width; ++x, out += 4) {
            switch (samples) {
            case 0: { // 1 is black
                const uint8_t v = (in[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
                out[0] = out[1] = out[2] = v, out[3] = 255;
                break;
            }
            case 1: out[0] = out[1] = out[2] = in[x], out[3] = 255; break;
            case 2: out[0] = out[1] = out[2] = in[2 * x], out[3] = in[2 * x + 1]; break;
            case 3: std::memcpy(out, in + 3 * x, 3), out[3] = 255; break;
            default: std::memcpy(out, in + 4 * x, 4); break;
            }
        }
    }
    return true;
}

std::vector<uint8_t> FileBytes(int fd) {
    std::vector<uint8_t> bytes;
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end <= 0 || lseek(fd, 0, SEEK_SET) != 0) return bytes;
    bytes.resize(size_t(end));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    static const RenderKind kKinds[] = {RenderKind::Grey1,      RenderKind::Grey8,
                                        RenderKind::Indexed,    RenderKind::Rgb8,
                                        RenderKind::GreyAlpha8, RenderKind::Rgba8};
    static const uint32_t kIndexBits[] = {1, 4, 8, 8};
    const bool pnm = data[0] & 1;
    RenderFormat f;
    f.kind = kKinds[((data[0] >> 1) & 7) % 6];
    f.indexBits = kIndexBits[(data[0] >> 4) & 3];
    f.width = 1 + tjfuzz::Field(data + 1, 2) % 1024;
    f.height = 1 + data[3] % 64;
    const uint32_t dpi = data[4];
    const uint32_t entries = data[5];
    const bool inPlace = data[6] & 1, lend = data[6] & 2, profile = data[6] & 4;
    size_t at = 7;
    tjhost::Palette sent;
    for (uint32_t i = 0; i < entries && at + 3 <= size; ++i, at += 3)
        sent.push_back({data[at], data[at + 1], data[at + 2]});
    const tjhost::Palette palette =
        f.kind == RenderKind::Indexed ? tjhost::RenderPalette(f, sent) : tjhost::Palette{};
    std::vector<uint8_t> icc;
    if (profile && at < size) {
        const size_t n = data[at++];
        for (size_t i = 0; i < n && at < size; ++i) icc.push_back(data[at++]);
    }
    // The page's rows, all kept: rows handed over in place stay valid.
    const size_t rowBytes = tjhost::RenderedRowBytes(f);
    std::vector<uint8_t> rows(rowBytes * f.height);
    Cycle source(data + at, size - at);
    for (uint8_t& b : rows) b = source.Next();

    const int fd = memfd_create("tiffjfif-fuzz-writer", 0);
    if (fd < 0) return 0;
    std::FILE* out = fdopen(fd, "w+b");
    if (out == nullptr) {
        close(fd);
        return 0;
    }
    const tjtool::OutputFormat& format = pnm ? tjtool::PnmFormat() : tjtool::PngFormat();
    std::unique_ptr<tjtool::ImageWriter> writer = format.newWriter();
    if (!icc.empty() && writer->TakesIccProfile()) writer->SetIccProfile(icc);
    bool ok = writer->BeginPage(out, f, palette, dpi, dpi);
    for (uint32_t y = 0; ok && y < f.height; ++y) {
        const uint8_t* row = rows.data() + rowBytes * y;
        bool failed = false;
        uint8_t* lent = lend ? writer->LendRow(rowBytes, &failed) : nullptr;
        ok = !failed;
        if (!ok) break;
        if (lent != nullptr) {
            std::memcpy(lent, row, rowBytes);
            ok = writer->Row(lent);
        } else {
            ok = inPlace ? writer->RowInPlace(row) : writer->Row(row);
        }
    }
    if (ok) ok = writer->FinishPage();
    writer->EndPage();
    ok = std::fflush(out) == 0 && ok;
    Require(ok); // a file in memory takes every write
    const std::vector<uint8_t> file = FileBytes(fd);
    std::fclose(out);

    std::vector<uint8_t> got;
    Require(pnm ? DecodePnm(file, f, &got) : DecodePng(file, f.width, f.height, &got));
    std::vector<uint8_t> want(size_t(f.width) * 4);
    for (uint32_t y = 0; y < f.height; ++y) {
        tjhost::RowToRgba(f, palette, rows.data() + rowBytes * y, want.data());
        Require(std::memcmp(want.data(), got.data() + want.size() * y, want.size()) == 0);
    }
    return 0;
}
