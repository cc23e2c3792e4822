// JPEG data made and decoded with libjpeg-turbo, for the JPEG conformance
// test: a synthetic photographic image, an encoder with the options the
// test varies, a decoder with the settings the module's output is compared
// under (exact integer IDCT, sample replication instead of fancy upsampling
// unless asked for, no block smoothing), and JPEG-compressed TIFFs written
// with libtiff.
#pragma once

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tjjpeg {

// Interleaved 8-bit samples, top to bottom.
struct Image {
    uint32_t width = 0, height = 0;
    int components = 0;
    std::vector<uint8_t> samples;
    const uint8_t* row(uint32_t y) const { return &samples[size_t(y) * width * components]; }
};

// Smooth gradients with texture and noise, like a photograph; 1 (grey), 3
// (RGB) or 4 (CMYK) components. Deterministic for a given seed.
inline Image Photo(uint32_t width, uint32_t height, int components, uint32_t seed) {
    Image im;
    im.width = width, im.height = height, im.components = components;
    im.samples.resize(size_t(width) * height * components);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (uint32_t(c) * 83492791u) ^
                             (seed * 2654435761u);
                h ^= h >> 13, h *= 0x5bd1e995u, h ^= h >> 15;
                const double fx = double(x) / 13.0, fy = double(y) / 29.0;
                double v = 128.0 + 90.0 * std::sin(fx * (1.0 + 0.3 * c) + fy + seed) *
                                       std::cos(fy * 0.7 - c);
                v += 25.0 * std::sin(double(x + y) * 0.9 + c); // texture
                v += double(int32_t(h % 33) - 16);             // noise
                if ((x / 23 + y / 17) % 5 == 0) v = 255.0 - v; // a few sharp edges
                im.samples[(size_t(y) * width + x) * components + c] =
                    uint8_t(std::clamp(v, 0.0, 255.0));
            }
    return im;
}

// ---- errors -------------------------------------------------------------------------

// libjpeg's error manager with a jump back to the caller: functions that use
// it keep every C++ object with a destructor outside the jumped-over frame.
struct ErrorJump {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool damaged; // a warning about the entropy data (not about stray bytes between segments)
    int warnings;
};

inline void JumpOnError(j_common_ptr cinfo) {
    ErrorJump* e = reinterpret_cast<ErrorJump*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

inline void NoteWarning(j_common_ptr cinfo, int level) {
    if (level >= 0) return; // trace messages
    ErrorJump* e = reinterpret_cast<ErrorJump*>(cinfo->err);
    e->warnings++;
    if (cinfo->err->msg_code != JWRN_EXTRANEOUS_DATA) e->damaged = true;
}

inline void InstallErrors(ErrorJump* e) {
    jpeg_std_error(&e->mgr);
    e->mgr.error_exit = JumpOnError;
    e->mgr.emit_message = NoteWarning;
    e->message[0] = '\0';
    e->damaged = false;
    e->warnings = 0;
}

// ---- encoding ------------------------------------------------------------------------

struct Encoding {
    J_COLOR_SPACE jpegSpace = JCS_YCbCr; // JCS_GRAYSCALE, JCS_YCbCr, JCS_RGB, JCS_CMYK, JCS_YCCK
    int h = 1, v = 1; // sampling of the first component (the others 1x1; YCCK keeps libjpeg's)
    int quality = 90;
    bool baseline = true; // false lets quantisation values pass 255 (16-bit tables)
    unsigned restartMcus = 0;
    int restartRows = 0;
    bool optimize = false;
    bool progressive = false;
    bool arithmetic = false;
    // Arithmetic coding's conditioning of every table (its DAC segment).
    int dcL = 0, dcU = 1, acKx = 5;
    // A scan script: progressive when a scan codes a band or a bit of one,
    // sequential in several scans when each codes whole components.
    std::vector<jpeg_scan_info> scans = {};
};

// One scan of a script: the components (frame indices), the band Ss..Se
// and the approximation bits Ah, Al.
inline jpeg_scan_info Scan(std::initializer_list<int> components, int ss, int se, int ah = 0,
                           int al = 0) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = int(components.size());
    int i = 0;
    for (int c : components) scan.component_index[i++] = c;
    scan.Ss = ss, scan.Se = se, scan.Ah = ah, scan.Al = al;
    return scan;
}

namespace detail {
struct EncodeState {
    ErrorJump err;
    jpeg_compress_struct cinfo;
    unsigned char* buffer;
    unsigned long size;
};

inline bool EncodeInto(EncodeState* s, const Image* im, const Encoding* e) {
    InstallErrors(&s->err);
    s->cinfo.err = &s->err.mgr;
    s->buffer = nullptr;
    s->size = 0;
    if (setjmp(s->err.jump)) {
        jpeg_destroy_compress(&s->cinfo);
        return false;
    }
    jpeg_create_compress(&s->cinfo);
    jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
    s->cinfo.image_width = im->width;
    s->cinfo.image_height = im->height;
    s->cinfo.input_components = im->components;
    s->cinfo.in_color_space = im->components == 1   ? JCS_GRAYSCALE
                              : im->components == 3 ? JCS_RGB
                                                    : JCS_CMYK;
    jpeg_set_defaults(&s->cinfo);
    jpeg_set_colorspace(&s->cinfo, e->jpegSpace);
    jpeg_set_quality(&s->cinfo, e->quality, e->baseline ? TRUE : FALSE);
    if (e->jpegSpace != JCS_YCCK) {
        for (int c = 0; c < s->cinfo.num_components; ++c) {
            s->cinfo.comp_info[c].h_samp_factor = c == 0 ? e->h : 1;
            s->cinfo.comp_info[c].v_samp_factor = c == 0 ? e->v : 1;
        }
    }
    s->cinfo.restart_interval = e->restartMcus;
    s->cinfo.restart_in_rows = e->restartRows;
    s->cinfo.optimize_coding = e->optimize ? TRUE : FALSE;
    s->cinfo.arith_code = e->arithmetic ? TRUE : FALSE;
    for (int t = 0; t < NUM_ARITH_TBLS; ++t) {
        s->cinfo.arith_dc_L[t] = UINT8(e->dcL);
        s->cinfo.arith_dc_U[t] = UINT8(e->dcU);
        s->cinfo.arith_ac_K[t] = UINT8(e->acKx);
    }
    if (e->progressive) jpeg_simple_progression(&s->cinfo);
    if (!e->scans.empty()) {
        s->cinfo.scan_info = e->scans.data();
        s->cinfo.num_scans = int(e->scans.size());
    }
    jpeg_start_compress(&s->cinfo, TRUE);
    while (s->cinfo.next_scanline < s->cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(im->row(s->cinfo.next_scanline));
        jpeg_write_scanlines(&s->cinfo, &row, 1);
    }
    jpeg_finish_compress(&s->cinfo);
    jpeg_destroy_compress(&s->cinfo);
    return true;
}
} // namespace detail

// The JPEG file of `im` (empty when libjpeg refuses the settings).
inline std::vector<uint8_t> Encode(const Image& im, const Encoding& e) {
    detail::EncodeState s;
    std::vector<uint8_t> out;
    if (detail::EncodeInto(&s, &im, &e) && s.buffer != nullptr)
        out.assign(s.buffer, s.buffer + s.size);
    std::free(s.buffer);
    return out;
}

// ---- decoding ------------------------------------------------------------------------

struct Decoded {
    bool ok = false;      // every line decoded (warnings allowed)
    std::string error;    // libjpeg's message when not ok
    bool damaged = false; // libjpeg warned about the entropy data
    bool progressive = false, arithmetic = false;
    J_COLOR_SPACE jpegSpace = JCS_UNKNOWN;
    uint32_t mcuRows = 8; // image rows of one MCU row
    Image image;          // grey, RGB or CMYK samples
};

namespace detail {
struct DecodeState {
    ErrorJump err;
    jpeg_decompress_struct cinfo;
};

// Fills out->image (already sized by the caller's first pass through this
// function with `size` true) or only its geometry.
inline bool DecodeInto(DecodeState* s, const std::vector<uint8_t>* data, int forcedSpace,
                       bool fancy, Decoded* out) {
    InstallErrors(&s->err);
    s->cinfo.err = &s->err.mgr;
    if (setjmp(s->err.jump)) {
        out->error = s->err.message;
        out->damaged = s->err.damaged;
        jpeg_destroy_decompress(&s->cinfo);
        return false;
    }
    jpeg_create_decompress(&s->cinfo);
    jpeg_mem_src(&s->cinfo, data->data(), static_cast<unsigned long>(data->size()));
    jpeg_read_header(&s->cinfo, TRUE);
    if (forcedSpace >= 0) s->cinfo.jpeg_color_space = static_cast<J_COLOR_SPACE>(forcedSpace);
    out->progressive = s->cinfo.progressive_mode != 0;
    out->arithmetic = s->cinfo.arith_code != 0;
    out->jpegSpace = s->cinfo.jpeg_color_space;
    switch (s->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: s->cinfo.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: s->cinfo.out_color_space = JCS_CMYK; break;
    default: s->cinfo.out_color_space = JCS_RGB; break;
    }
    s->cinfo.dct_method = JDCT_ISLOW;
    s->cinfo.do_fancy_upsampling = fancy ? TRUE : FALSE;
    s->cinfo.do_block_smoothing = FALSE;
    jpeg_start_decompress(&s->cinfo);
    out->mcuRows = uint32_t(s->cinfo.max_v_samp_factor) * DCTSIZE;
    Image& im = out->image;
    im.width = s->cinfo.output_width;
    im.height = s->cinfo.output_height;
    im.components = s->cinfo.output_components;
    if (uint64_t(im.width) * im.height * im.components > (uint64_t(1) << 28)) {
        std::snprintf(s->err.message, sizeof s->err.message, "image too large to compare");
        jpeg_destroy_decompress(&s->cinfo);
        out->error = s->err.message;
        return false;
    }
    im.samples.assign(size_t(im.width) * im.height * im.components, 0);
    while (s->cinfo.output_scanline < s->cinfo.output_height) {
        JSAMPROW row = &im.samples[size_t(s->cinfo.output_scanline) * im.width * im.components];
        jpeg_read_scanlines(&s->cinfo, &row, 1);
    }
    jpeg_finish_decompress(&s->cinfo);
    jpeg_destroy_decompress(&s->cinfo);
    out->damaged = s->err.damaged;
    return true;
}
} // namespace detail

// libjpeg's decoding of `data`; `forcedSpace` (a J_COLOR_SPACE) overrides the
// colour space libjpeg takes from the markers, as a TIFF's photometric does;
// `fancy` decodes with libjpeg's smooth upsampling (its default).
inline Decoded Decode(const std::vector<uint8_t>& data, int forcedSpace = -1, bool fancy = false) {
    Decoded out;
    detail::DecodeState s;
    out.ok = detail::DecodeInto(&s, &data, forcedSpace, fancy, &out);
    return out;
}

// ---- finding things in a JPEG stream ---------------------------------------------------

// Offset of the first entropy-coded byte (right after the first SOS segment), or 0.
inline size_t FirstScanData(const std::vector<uint8_t>& f) {
    size_t at = 2;
    while (at + 4 <= f.size()) {
        if (f[at] != 0xFF) return 0;
        const uint8_t marker = f[at + 1];
        if (marker == 0xFF) {
            at++;
            continue;
        }
        const size_t length = (size_t(f[at + 2]) << 8) | f[at + 3];
        if (marker == 0xDA) return at + 2 + length;
        at += 2 + length;
    }
    return 0;
}

// Offset of the n-th SOS marker (from 0), or 0 when there are fewer scans.
inline size_t ScanMarker(const std::vector<uint8_t>& f, int n) {
    size_t at = 2;
    bool inScan = false;
    while (at + 4 <= f.size()) {
        if (inScan) { // entropy-coded data: up to a marker other than a restart
            if (f[at] == 0xFF && f[at + 1] != 0 && (f[at + 1] < 0xD0 || f[at + 1] > 0xD7)) {
                inScan = false;
                continue;
            }
            at++;
            continue;
        }
        if (f[at] != 0xFF) return 0;
        const uint8_t marker = f[at + 1];
        if (marker == 0xFF) {
            at++;
            continue;
        }
        if (marker == 0xDA && n-- == 0) return at;
        const size_t length = (size_t(f[at + 2]) << 8) | f[at + 3];
        at += 2 + length;
        inScan = marker == 0xDA;
    }
    return 0;
}

// Offset of the EOI marker at the end (the file size when there is none).
inline size_t EndOfImage(const std::vector<uint8_t>& f) {
    return f.size() >= 2 && f[f.size() - 2] == 0xFF && f[f.size() - 1] == 0xD9 ? f.size() - 2
                                                                               : f.size();
}

// `count` bytes of the entropy data flipped, spread evenly from `from` (a
// fraction of the data) on; bytes of markers and their stuffing are left
// alone so that only coded data is damaged.
inline std::vector<uint8_t> FlipBits(std::vector<uint8_t> f, double from, int count) {
    const size_t begin = FirstScanData(f), end = EndOfImage(f);
    if (begin == 0 || end <= begin + 16) return f;
    const size_t span = end - begin;
    for (int i = 0; i < count; ++i) {
        size_t at = begin + size_t(span * (from + (1.0 - from) * i / (count + 1)));
        while (at < end && (f[at] == 0xFF || f[at - 1] == 0xFF || (f[at] ^ 0x24) == 0xFF)) at++;
        if (at < end) f[at] ^= 0x24;
    }
    return f;
}

// ---- JPEG-compressed TIFF ----------------------------------------------------------------

struct TiffJpeg {
    uint16_t photometric = PHOTOMETRIC_YCBCR; // YCBCR (written from RGB), MINISBLACK or RGB
    uint16_t subH = 2, subV = 2;              // YCbCr subsampling
    uint32_t rowsPerStrip = 16;
    uint32_t tileWidth = 0, tileLength = 0; // tiles when not 0
    int quality = 90;
};

// Writes `im` (grey or RGB) as a JPEG-compressed TIFF (compression 7) with libtiff.
inline bool WriteTiffJpeg(const std::string& path, const Image& im, const TiffJpeg& t) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    const uint16_t spp = uint16_t(im.components);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, t.quality);
    if (t.photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, t.subH, t.subV);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE,
                     JPEGCOLORMODE_RGB); // libjpeg converts the RGB rows
    }
    const size_t rowBytes = size_t(im.width) * spp;
    bool ok = true;
    if (t.tileWidth != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tileWidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tileLength);
        const size_t tileRow = size_t(t.tileWidth) * spp;
        for (uint32_t y0 = 0; y0 < im.height && ok; y0 += t.tileLength)
            for (uint32_t x0 = 0; x0 < im.width && ok; x0 += t.tileWidth) {
                std::vector<uint8_t> tile(tileRow * t.tileLength, 0);
                for (uint32_t y = 0; y < t.tileLength && y0 + y < im.height; ++y) {
                    const uint32_t n = std::min(t.tileWidth, im.width - x0);
                    std::memcpy(&tile[y * tileRow], im.row(y0 + y) + size_t(x0) * spp,
                                size_t(n) * spp);
                }
                ok = TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, 0), tile.data(),
                                          tmsize_t(tile.size())) >= 0;
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.rowsPerStrip);
        for (uint32_t s = 0; s * t.rowsPerStrip < im.height && ok; ++s) {
            const uint32_t rows = std::min(t.rowsPerStrip, im.height - s * t.rowsPerStrip);
            ok = TIFFWriteEncodedStrip(tif, s, const_cast<uint8_t*>(im.row(s * t.rowsPerStrip)),
                                       tmsize_t(rowBytes * rows)) >= 0;
        }
    }
    TIFFClose(tif);
    return ok;
}

// `im` (grey or RGB) as a compression-7 TIFF whose strips are JPEG streams
// of their own, each encoded with `e` (progressive, a scan script): written
// raw with libtiff, without JPEGTables; YCbCr pages take the first
// component's sampling as their subsampling. Each strip's stream is added
// to `strips` when given.
inline bool WriteTiffOfJpegStrips(const std::string& path, const Image& im, uint32_t rowsPerStrip,
                                  const Encoding& e,
                                  std::vector<std::vector<uint8_t>>* strips = nullptr) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    const bool grey = im.components == 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(im.components));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    if (!grey) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(e.h), uint16_t(e.v));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    bool ok = true;
    for (uint32_t s = 0; s * rowsPerStrip < im.height && ok; ++s) {
        Image part;
        part.width = im.width, part.components = im.components;
        part.height = std::min(rowsPerStrip, im.height - s * rowsPerStrip);
        const uint8_t* first = im.row(s * rowsPerStrip);
        part.samples.assign(first, first + size_t(part.width) * part.height * part.components);
        std::vector<uint8_t> jpeg = Encode(part, e);
        ok = !jpeg.empty() && TIFFWriteRawStrip(tif, s, jpeg.data(), tmsize_t(jpeg.size())) >= 0;
        if (strips) strips->push_back(std::move(jpeg));
    }
    TIFFClose(tif);
    return ok;
}

// What a JPEG-compressed TIFF holds, decoded apart from the module: strips or
// tiles of compression 7 with libjpeg (the JPEGTables put in front of each),
// compression 6 with libtiff's RGBA interface.
struct TiffPeer {
    bool ok = false;
    std::string error;
    uint16_t compression = 0, photometric = 0;
    bool ycck = false;  // CMYK made from YCCK data
    bool alpha = false; // a fourth sample that is unassociated alpha
    Image image;
};

inline TiffPeer DecodeTiffJpeg(const std::string& path, bool fancy = false) {
    TiffPeer p;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        p.error = "libtiff cannot open it";
        return p;
    }
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, extraCount = 0, *extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount == 1 &&
        extra[0] == EXTRASAMPLE_UNASSALPHA)
        p.alpha = true;
    const bool tiled = TIFFIsTiled(tif) != 0;
    uint32_t segW = w, segH = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &segW);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &segH);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &segH);
        segH = std::min(segH, h);
    }
    if (w == 0 || h == 0 || uint64_t(w) * h > (uint64_t(1) << 26) || segH == 0) {
        p.error = "unreasonable size";
        TIFFClose(tif);
        return p;
    }
    Image& im = p.image;
    im.width = w, im.height = h;
    if (p.compression == COMPRESSION_OJPEG) {
        // Only RGBA: libtiff's old-style JPEG reading has no plain JPEG stream to hand.
        im.components = 3;
        std::vector<uint32_t> raster(size_t(w) * h);
        if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            p.error = "libtiff cannot decode it";
            TIFFClose(tif);
            return p;
        }
        im.samples.resize(size_t(w) * h * 3);
        for (size_t i = 0; i < raster.size(); ++i) {
            im.samples[3 * i] = uint8_t(TIFFGetR(raster[i]));
            im.samples[3 * i + 1] = uint8_t(TIFFGetG(raster[i]));
            im.samples[3 * i + 2] = uint8_t(TIFFGetB(raster[i]));
        }
        p.alpha = false;
        p.ok = true;
        TIFFClose(tif);
        return p;
    }
    uint32_t tablesCount = 0;
    const uint8_t* tables = nullptr;
    std::vector<uint8_t> prefix;
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesCount, &tables) && tablesCount >= 4)
        prefix.assign(tables, tables + tablesCount - 2); // without its EOI
    int space = -1;
    switch (p.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: space = JCS_GRAYSCALE; break;
    case PHOTOMETRIC_RGB:
        space = spp == 4 ? JCS_CMYK : JCS_RGB;
        break; // CMYK: the 4 samples as stored
    case PHOTOMETRIC_YCBCR: space = JCS_YCbCr; break;
    default: break; // CMYK: libjpeg tells plain CMYK from YCCK by the Adobe marker
    }
    im.components = spp;
    im.samples.assign(size_t(w) * h * spp, 0);
    const uint32_t segments = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint32_t across = (w + segW - 1) / segW;
    uint64_t* byteCounts = nullptr;
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byteCounts)) {
        p.error = "no byte counts";
        TIFFClose(tif);
        return p;
    }
    for (uint32_t s = 0; s < segments; ++s) {
        const tmsize_t raw = tmsize_t(std::min<uint64_t>(byteCounts[s], uint64_t(1) << 30));
        if (raw <= 2) {
            p.error = "empty segment " + std::to_string(s);
            TIFFClose(tif);
            return p;
        }
        std::vector<uint8_t> data(static_cast<size_t>(raw));
        if ((tiled ? TIFFReadRawTile(tif, s, data.data(), raw)
                   : TIFFReadRawStrip(tif, s, data.data(), raw)) != raw) {
            p.error = "segment " + std::to_string(s) + " unreadable";
            TIFFClose(tif);
            return p;
        }
        std::vector<uint8_t> stream = prefix;
        stream.insert(stream.end(), data.begin() + (prefix.empty() ? 0 : 2), data.end());
        const Decoded d = Decode(stream, space, fancy);
        p.ycck = p.ycck || d.jpegSpace == JCS_YCCK;
        if (!d.ok || d.image.components != spp) {
            p.error = "segment " + std::to_string(s) + ": " + (d.ok ? "component count" : d.error);
            TIFFClose(tif);
            return p;
        }
        const uint32_t x0 = (s % across) * segW, y0 = (s / across) * segH;
        for (uint32_t y = 0; y < d.image.height && y0 + y < h; ++y) {
            const uint32_t n = std::min(d.image.width, w - x0);
            std::memcpy(&im.samples[(size_t(y0 + y) * w + x0) * spp], d.image.row(y),
                        size_t(n) * spp);
        }
    }
    p.ok = true;
    TIFFClose(tif);
    return p;
}

} // namespace tjjpeg
