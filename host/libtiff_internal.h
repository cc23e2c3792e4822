// libtiff, loaded when first needed. The CCITT decoding streams, the Deflate
// stream's bit reversal and the TIFF writer use it; a process that converts
// other files never pays for loading it and the libraries it brings in.
#pragma once

#include <tiffio.h>

namespace tjhost::detail {

struct LibTiff {
    decltype(&::TIFFReverseBits) ReverseBits;
    decltype(&::TIFFClose) Close;
    decltype(&::TIFFReadScanline) ReadScanline;
    decltype(&::TIFFScanlineSize64) ScanlineSize64;
    decltype(&::TIFFOpenOptionsAlloc) OpenOptionsAlloc;
    decltype(&::TIFFOpenOptionsFree) OpenOptionsFree;
    decltype(&::TIFFOpenOptionsSetErrorHandlerExtR) OpenOptionsSetErrorHandlerExtR;
    decltype(&::TIFFOpenOptionsSetWarningHandlerExtR) OpenOptionsSetWarningHandlerExtR;
    decltype(&::TIFFClientOpenExt) ClientOpenExt;
    decltype(&::TIFFOpenExt) OpenExt;
    decltype(&::TIFFSetField) SetField;
    decltype(&::TIFFWriteEncodedStrip) WriteEncodedStrip;
    decltype(&::TIFFWriteDirectory) WriteDirectory;
};

// libtiff's functions, or null when the library or one of them is missing.
// Loaded once per process; safe to call from any thread.
const LibTiff* Tiff();

} // namespace tjhost::detail
