// TIFF files written with libtiff's encoders.
#include "tiff_writer.h"

#include <algorithm>
#include <cstring>

namespace tjhost {

uint32_t TiffRowBytes(const TiffPage& p) { return (uint32_t(p.bps) * p.spp * p.width + 7) / 8; }

namespace {

void SetTags(TIFF* tif, const TiffPage& p) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
    if (p.fillOrder != 0) TIFFSetField(tif, TIFFTAG_FILLORDER, p.fillOrder);
    if (p.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
    if (p.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
    if (p.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, p.t4Options);
    if (!p.extraSamples.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(p.extraSamples.size()), p.extraSamples.data());
    if (p.ycbcrSubsampling[0] != 0)
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, p.ycbcrSubsampling[0], p.ycbcrSubsampling[1]);
    if (!p.colourMap.empty()) {
        const size_t n = size_t(1) << p.bps;
        TIFFSetField(tif, TIFFTAG_COLORMAP, p.colourMap.data(), p.colourMap.data() + n,
                     p.colourMap.data() + 2 * n);
    }
    if (p.dpi > 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, p.dpi);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, p.dpi);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (!p.description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, p.description.c_str());
    if (!p.software.empty()) TIFFSetField(tif, TIFFTAG_SOFTWARE, p.software.c_str());
    if (p.subfileType != 0) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, p.subfileType);
}

// The strips of one page; libtiff's encoders may change the bytes they are
// given (the predictor works in place), so every strip goes through a copy.
bool WriteStrips(TIFF* tif, const TiffPage& p) {
    const size_t rowBytes = TiffRowBytes(p);
    std::vector<uint8_t> strip;
    for (uint32_t s = 0; s * p.rowsPerStrip < p.height; ++s) {
        const uint32_t first = s * p.rowsPerStrip;
        const uint32_t rows = std::min(p.rowsPerStrip, p.height - first);
        strip.resize(size_t(rows) * rowBytes);
        if (p.fillRow) {
            for (uint32_t r = 0; r < rows; ++r) p.fillRow(first + r, &strip[size_t(r) * rowBytes]);
        } else {
            std::memcpy(strip.data(), p.pixels.data() + size_t(first) * rowBytes, strip.size());
        }
        if (TIFFWriteEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size())) < 0) return false;
    }
    return true;
}

} // namespace

bool WriteTiff(const std::string& path, const std::vector<TiffPage>& pages, const char* mode) {
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    if (tif == nullptr) return false;
    bool ok = true;
    for (const TiffPage& p : pages) {
        SetTags(tif, p);
        if (!WriteStrips(tif, p) || !TIFFWriteDirectory(tif)) {
            ok = false;
            break;
        }
    }
    TIFFClose(tif);
    return ok;
}

} // namespace tjhost
