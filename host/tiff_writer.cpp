// TIFF files written with libtiff's encoders.
#include "tiff_writer.h"

#include <algorithm>
#include <cstring>

#include "libtiff_internal.h"

namespace tjhost {

// Adding 7 before the division rounds up to whole bytes: 10 pixels of one 1-bit sample are 10
// bits, and (10 + 7) / 8 gives 2 bytes. WriteStrips uses the result as the stride of both `pixels`
// and its strip buffer.
uint32_t TiffRowBytes(const TiffPage& p) {
    return (uint32_t(p.bps) * p.spp * p.width + 7) / 8;
}

namespace {

void SetTags(const detail::LibTiff& t, TIFF* tif, const TiffPage& p) {
    t.SetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    t.SetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    t.SetField(tif, TIFFTAG_BITSPERSAMPLE, p.bps);
    t.SetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    t.SetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    t.SetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Compression goes before the predictor and Group 3 options: libtiff knows those tags only
    // once the codec that owns them is chosen.
    t.SetField(tif, TIFFTAG_COMPRESSION, p.compression);
    t.SetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
    if (p.fillOrder != 0) t.SetField(tif, TIFFTAG_FILLORDER, p.fillOrder);
    if (p.predictor != 1) t.SetField(tif, TIFFTAG_PREDICTOR, p.predictor);
    if (p.orientation != 0) t.SetField(tif, TIFFTAG_ORIENTATION, p.orientation);
    if (p.compression == COMPRESSION_CCITTFAX3) t.SetField(tif, TIFFTAG_GROUP3OPTIONS, p.t4Options);
    if (!p.extraSamples.empty())
        t.SetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(p.extraSamples.size()),
                   p.extraSamples.data());
    if (p.ycbcrSubsampling[0] != 0)
        t.SetField(tif, TIFFTAG_YCBCRSUBSAMPLING, p.ycbcrSubsampling[0], p.ycbcrSubsampling[1]);
    // libtiff reads 2^bps entries from each of the three pointers, so the map must hold 3 * 2^bps:
    // at 8 bits red starts at 0, green at 256 and blue at 512.
    if (!p.colourMap.empty()) {
        const size_t n = size_t(1) << p.bps;
        t.SetField(tif, TIFFTAG_COLORMAP, p.colourMap.data(), p.colourMap.data() + n,
                   p.colourMap.data() + 2 * n);
    }
    if (p.dpi > 0) {
        t.SetField(tif, TIFFTAG_XRESOLUTION, p.dpi);
        t.SetField(tif, TIFFTAG_YRESOLUTION, p.dpi);
        t.SetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (!p.description.empty()) t.SetField(tif, TIFFTAG_IMAGEDESCRIPTION, p.description.c_str());
    if (!p.software.empty()) t.SetField(tif, TIFFTAG_SOFTWARE, p.software.c_str());
    if (p.subfileType != 0) t.SetField(tif, TIFFTAG_SUBFILETYPE, p.subfileType);
}

// The strips of one page; libtiff's encoders may change the bytes they are
// given (the predictor works in place), so every strip goes through a copy.
bool WriteStrips(const detail::LibTiff& t, TIFF* tif, const TiffPage& p) {
    const size_t rowBytes = TiffRowBytes(p);
    std::vector<uint8_t> strip;
    // Height 40 with 16 rows per strip gives strips starting at rows 0, 16 and 32, the last cut to
    // 8 rows by the min below.
    for (uint32_t s = 0; s * p.rowsPerStrip < p.height; ++s) {
        const uint32_t first = s * p.rowsPerStrip;
        const uint32_t rows = std::min(p.rowsPerStrip, p.height - first);
        strip.resize(size_t(rows) * rowBytes);
        // `fillRow` wins over `pixels` when both are set; without it, `pixels` must hold height *
        // rowBytes bytes.
        if (p.fillRow) {
            for (uint32_t r = 0; r < rows; ++r) p.fillRow(first + r, &strip[size_t(r) * rowBytes]);
        } else {
            std::memcpy(strip.data(), p.pixels.data() + size_t(first) * rowBytes, strip.size());
        }
        if (t.WriteEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size())) < 0) return false;
    }
    return true;
}

// A non-zero return tells libtiff the warning is handled, so its global warning handler is not
// called.
int QuietWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

} // namespace

bool WriteTiff(const std::string& path, const std::vector<TiffPage>& pages, const char* mode) {
    const detail::LibTiff* t = detail::Tiff();
    if (t == nullptr) return false;
    // Warnings (a tag the encoder does not expect) are of no use here; errors
    // still reach libtiff's handler.
    TIFFOpenOptions* opts = t->OpenOptionsAlloc();
    if (opts == nullptr) return false;
    t->OpenOptionsSetWarningHandlerExtR(opts, &QuietWarning, nullptr);
    TIFF* tif = t->OpenExt(path.c_str(), mode, opts);
    // The open handle keeps its own copy of the handler settings, so the options can go at once,
    // whether or not the open succeeded.
    t->OpenOptionsFree(opts);
    if (tif == nullptr) return false;
    bool ok = true;
    for (const TiffPage& p : pages) {
        // WriteDirectory ends a page and leaves an empty directory, so every page needs its full
        // set of tags again before its strips.
        SetTags(*t, tif, p);
        if (!WriteStrips(*t, tif, p) || !t->WriteDirectory(tif)) {
            ok = false;
            break;
        }
    }
    // Reached after a failed page too, so the handle is released either way; the file itself is
    // not removed.
    t->Close(tif);
    return ok;
}

} // namespace tjhost
