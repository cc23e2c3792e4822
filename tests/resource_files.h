// Small files that ask for a great deal of work: JPEG frames that declare
// far more pixels than their data hold, compression-7 pages whose strips all
// point at one such frame, restart markers out of sequence, and pages whose
// strips all share one highly compressed stream (Deflate, LZW, PackBits,
// CCITT). Each maker takes the sizes as parameters, so that more such files
// can be made than the resource test holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_fixtures.h"
#include "jpeg_scan_files.h"
#include "tiff_builder.h"

namespace tjres {

using Bytes = std::vector<uint8_t>;

// A baseline JPEG frame of `width` x `height` with `components` components
// (1 or 3, each sampled 1x1), one quantisation table and no Huffman tables
// (the standard ones apply), whose entropy data are `blocks` all-zero
// blocks, then the end of the image. With `restartMarkers`, a restart
// interval of one MCU and that many markers numbered out of sequence, each
// after one MCU.
inline Bytes TinyJpeg(uint16_t width, uint16_t height, int components, int blocks,
                      int restartMarkers = 0) {
    Bytes b = {0xFF, 0xD8};
    Bytes dqt = {0x00};
    dqt.resize(65, 1);
    JpegSegment(b, 0xDB, dqt);
    Bytes sof = {8,
                 uint8_t(height >> 8),
                 uint8_t(height),
                 uint8_t(width >> 8),
                 uint8_t(width),
                 uint8_t(components)};
    for (int c = 1; c <= components; ++c) sof.insert(sof.end(), {uint8_t(c), 0x11, 0});
    JpegSegment(b, 0xC0, sof);
    if (restartMarkers > 0) JpegSegment(b, 0xDD, {0, 1});
    Bytes sos = {uint8_t(components)};
    for (int c = 1; c <= components; ++c) sos.insert(sos.end(), {uint8_t(c), 0x00});
    sos.insert(sos.end(), {0, 63, 0});
    JpegSegment(b, 0xDA, sos);
    // A zero block is the DC code of category 0 (00) and the end of block
    // (1010): 001010 four times is 28 A2 8A.
    for (int i = 0; i < blocks; i += 4) b.insert(b.end(), {0x28, 0xA2, 0x8A});
    for (int i = 0; i < restartMarkers; ++i) {
        // One MCU of zero blocks, padded with ones, then a marker out of turn.
        if (components == 1)
            b.push_back(0x2B);
        else
            b.insert(b.end(), {0x28, 0xA2, 0xBF});
        b.insert(b.end(), {0xFF, uint8_t(0xD0 + (i * 3 + 5) % 8)});
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// The stream right after the header, then one array of `strips` offsets of
// it and one of its length, which every page's strip tags point at.
struct SharedStrips {
    Bytes prefix;
    uint32_t offsets = 0, counts = 0; // file offsets of the two arrays
};

inline SharedStrips ShareStream(const Bytes& stream, int strips) {
    SharedStrips s;
    s.prefix = stream;
    if (s.prefix.size() % 2) s.prefix.push_back(0);
    auto put = [&s](uint32_t v) {
        for (int k = 0; k < 4; ++k) s.prefix.push_back(uint8_t(v >> (8 * k)));
    };
    s.offsets = 8 + uint32_t(s.prefix.size());
    for (int i = 0; i < strips; ++i) put(8);
    s.counts = 8 + uint32_t(s.prefix.size());
    for (int i = 0; i < strips; ++i) put(uint32_t(stream.size()));
    return s;
}

// A compression-7 TIFF page of `width` x `length` (YCbCr, 8 bits) whose
// `strips` strips of `rowsPerStrip` rows all point at one JPEG frame.
inline Bytes SharedJpegStrips(const Bytes& jpeg, uint32_t width, uint32_t length,
                              uint32_t rowsPerStrip, int strips) {
    const SharedStrips shared = ShareStream(jpeg, strips);
    tjtest::TiffBuilder b;
    b.Prefix(shared.prefix);
    b.Long(256, {width}).Long(257, {length}).Short(258, {8, 8, 8}).Short(259, {7});
    b.Short(262, {6}).Short(277, {3}).Long(278, {rowsPerStrip}).Short(284, {1});
    b.Field(273, 4, uint32_t(strips), shared.offsets);
    b.Field(279, 4, uint32_t(strips), shared.counts);
    return b.Build();
}

// Pages of `width` samples a row whose strips all point at one coded
// stream, which each strip decodes to `rowsPerStrip` rows (or fewer); the
// pages share their strip arrays too.
inline Bytes SharedStreamPages(const Bytes& stream, uint16_t compression, uint32_t width,
                               uint32_t rowsPerStrip, int strips, int pages,
                               uint16_t bitsPerSample = 8, uint16_t photometric = 1) {
    const SharedStrips shared = ShareStream(stream, strips);
    tjtest::TiffBuilder b;
    b.Prefix(shared.prefix);
    for (int p = 0; p < pages; ++p) {
        if (p) b.Page();
        b.Long(256, {width}).Long(257, {rowsPerStrip * uint32_t(strips)});
        b.Short(258, {bitsPerSample}).Short(259, {compression}).Short(262, {photometric});
        b.Short(277, {1}).Long(278, {rowsPerStrip});
        b.Field(273, 4, uint32_t(strips), shared.offsets);
        b.Field(279, 4, uint32_t(strips), shared.counts);
    }
    return b.Build();
}

// zlib data of `bytes` zero bytes (about a thousandth of their size).
inline Bytes DeflatedZeros(size_t bytes) {
    return hostfix::Zlib(Bytes(bytes, 0), 9);
}

// TIFF LZW codes of zero bytes, `streamBytes` long: runs of one, two, three
// ... zeros, 9-bit codes, a clear code before the table needs 10 bits.
inline Bytes LzwZeros(size_t streamBytes) {
    std::vector<uint16_t> codes;
    auto room = [&] { return codes.size() * 9 / 8 + 4 < streamBytes; };
    while (room()) {
        codes.insert(codes.end(), {256, 0}); // clear, a zero
        for (uint16_t code = 258; code < 508 && room(); ++code) codes.push_back(code);
    }
    codes.push_back(257); // end of information
    return hostfix::LzwCodes(codes);
}

// PackBits runs of 128 zero bytes: two bytes each.
inline Bytes PackBitsZeros(size_t streamBytes) {
    Bytes out;
    while (out.size() + 2 <= streamBytes) out.insert(out.end(), {0x81, 0x00});
    return out;
}

// CCITT T.6 rows, all white: one vertical-0 code (a single 1 bit) a row.
inline Bytes FaxWhiteRows(size_t streamBytes) {
    return Bytes(streamBytes, 0xFF);
}

// One case of the resource test: a file and its name.
struct ResourceFile {
    std::string name;
    Bytes bytes;
};

inline std::vector<ResourceFile> ResourceFiles() {
    std::vector<ResourceFile> files;
    // The yardstick: a frame whose data hold what it declares.
    files.push_back({"jpeg-frame-of-64-squared.jpg", TinyJpeg(64, 64, 3, 192)});
    // Past the pixel limit: a 148-byte frame of 32767 x 32767 under 300
    // strips of a page 2^32 - 1 lines long, such a frame alone, and one
    // whose restart markers come out of sequence.
    const Bytes frame = TinyJpeg(32767, 32767, 3, 100);
    files.push_back({"jpeg-strips-sharing-one-huge-frame.tif",
                     SharedJpegStrips(frame, 32767, 0xFFFFFFFFu, 32767, 300)});
    files.push_back({"jpeg-frame-declaring-32767-squared.jpg", TinyJpeg(32767, 32767, 3, 120)});
    files.push_back({"jpeg-restarts-out-of-sequence.jpg", TinyJpeg(32767, 32767, 1, 0, 1300)});
    // Within the pixel limit, where the document's delivery allowance bounds
    // the zeros filled in: 13000 x 13000 frames, and a page of 40000 lines
    // whose 10 strips share one 4096 x 4096 frame.
    files.push_back({"jpeg-frame-within-the-pixel-limit.jpg", TinyJpeg(13000, 13000, 3, 120)});
    files.push_back(
        {"jpeg-restarts-within-the-pixel-limit.jpg", TinyJpeg(13000, 13000, 1, 0, 1300)});
    files.push_back({"jpeg-strips-sharing-one-frame-within-the-pixel-limit.tif",
                     SharedJpegStrips(TinyJpeg(4096, 4096, 3, 100), 4096, 40000, 4096, 10)});
    // 9 pages of 400 strips, all at one stream (8 strips for fax pages,
    // which are read up to 65535 lines): past the pixel limit (Deflate, fax
    // 32767 wide) or within it.
    const Bytes deflate = DeflatedZeros(1072000);
    files.push_back({"deflate-strips-sharing-one-stream.tif",
                     SharedStreamPages(deflate, 8, 1000, 1072, 400, 9)});
    files.push_back({"deflate-strips-sharing-one-stream-within-the-pixel-limit.tif",
                     SharedStreamPages(deflate, 8, 1000, 1072, 160, 9)});
    files.push_back({"lzw-strips-sharing-one-stream.tif",
                     SharedStreamPages(LzwZeros(1039), 5, 1000, 112, 400, 9)});
    files.push_back({"packbits-strips-sharing-one-stream.tif",
                     SharedStreamPages(PackBitsZeros(1024), 32773, 1000, 64, 400, 9)});
    files.push_back({"fax-strips-sharing-one-stream.tif",
                     SharedStreamPages(FaxWhiteRows(1024), 4, 32767, 8000, 8, 9, 1, 0)});
    files.push_back({"fax-strips-sharing-one-stream-within-the-pixel-limit.tif",
                     SharedStreamPages(FaxWhiteRows(1024), 4, 2000, 8000, 8, 9, 1, 0)});
    // Progressive frames of hundreds of scans, each over every block with
    // almost no data (jpeg_scan_files.h).
    for (const ScanFile& f : ManyScanFiles()) files.push_back({f.name, f.File()});
    return files;
}

} // namespace tjres
