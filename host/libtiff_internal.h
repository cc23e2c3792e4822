// libtiff, loaded when first needed. The CCITT decoding streams, the Deflate
// stream's bit reversal and the TIFF writer use it; a process that converts
// other files never pays for loading it and the libraries it brings in.
#pragma once

#include <tiffio.h>

namespace tjhost::detail {

// The functions used, each as (member, libtiff name).
#define TJ_LIBTIFF_FUNCTIONS(X)                                                                    \
    X(ReverseBits, TIFFReverseBits)                                                                \
    X(Close, TIFFClose)                                                                            \
    X(ReadScanline, TIFFReadScanline)                                                              \
    X(ScanlineSize64, TIFFScanlineSize64)                                                          \
    X(OpenOptionsAlloc, TIFFOpenOptionsAlloc)                                                      \
    X(OpenOptionsFree, TIFFOpenOptionsFree)                                                        \
    X(OpenOptionsSetErrorHandlerExtR, TIFFOpenOptionsSetErrorHandlerExtR)                          \
    X(OpenOptionsSetWarningHandlerExtR, TIFFOpenOptionsSetWarningHandlerExtR)                      \
    X(ClientOpenExt, TIFFClientOpenExt)                                                            \
    X(OpenExt, TIFFOpenExt)                                                                        \
    X(SetField, TIFFSetField)                                                                      \
    X(WriteEncodedStrip, TIFFWriteEncodedStrip)                                                    \
    X(WriteDirectory, TIFFWriteDirectory)

struct LibTiff {
#define TJ_LIBTIFF_MEMBER(member, name) decltype(&::name) member;
    TJ_LIBTIFF_FUNCTIONS(TJ_LIBTIFF_MEMBER)
#undef TJ_LIBTIFF_MEMBER
};

// libtiff's functions, or null when the library or one of them is missing.
// Loaded once per process; safe to call from any thread.
const LibTiff* Tiff();

} // namespace tjhost::detail
