/* The peer of the TIFF comparison (bench/tiff/compare.sh): reads every strip
 * of a TIFF image with libtiff's TIFFReadEncodedStrip and writes the decoded
 * rows to standard output, one write() per strip, as a PNM header and rows.
 *   tiffjfif_libtiff_read FILE > /dev/null */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <tiffio.h>

static int WriteAll(const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    TIFF* tif = TIFFOpen(argv[1], "r");
    if (tif == NULL) return 1;
    uint32_t width = 0, height = 0;
    uint16_t spp = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    char header[64];
    int h = snprintf(header, sizeof header, "P%c\n%u %u\n255\n", spp == 1 ? '5' : '6', width,
                     height);
    if (WriteAll((const unsigned char*)header, (size_t)h) != 0) return 1;
    tmsize_t size = TIFFStripSize(tif);
    unsigned char* buffer = (unsigned char*)_TIFFmalloc(size);
    if (buffer == NULL) return 1;
    uint32_t strips = TIFFNumberOfStrips(tif);
    int status = 0;
    for (uint32_t s = 0; s < strips; ++s) {
        tmsize_t n = TIFFReadEncodedStrip(tif, s, buffer, size);
        if (n < 0) {
            status = 1;
            break;
        }
        if (WriteAll(buffer, (size_t)n) != 0) {
            status = 1;
            break;
        }
    }
    _TIFFfree(buffer);
    TIFFClose(tif);
    return status;
}
