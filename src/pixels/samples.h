// Sample conversions of strip images, in place in the row or into a line
// buffer of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/image.h"

namespace tj {

// Every bit of `bytes` bytes becomes a byte of 255 or 0 (8 x bytes bytes out).
void WidenBits(const uint8_t* row, uint32_t bytes, uint8_t* out);
// CMYK samples of `bps` bits (the first four of `samples` in every pixel)
// to packed RGB at the row's start.
void CmykToRgb(uint8_t* row, uint32_t width, uint32_t samples, uint32_t bps);
// Each pixel's alpha byte into `alpha` (8-bit samples).
void TakeAlpha(const ImageDirectory& d, const uint8_t* row, uint8_t* alpha);
// Each pixel's colour samples moved together, its alpha byte taken out
// (into `alpha` when the image delivers alpha).
void SplitExtraSamples(const ImageDirectory& d, uint8_t* row, uint8_t* alpha);
// 16-bit samples become their high bytes, front to back.
void NarrowSamples(uint8_t* row, size_t samples, bool bigEndian);
// 2-bit samples become bytes: grey scaled to 0..255, palette indexes as they are.
void WidenTwoBitSamples(uint8_t* row, uint32_t width, bool palette);
// Fills the YCbCr conversion tables of `decode` from the directory's
// YCbCrCoefficients and ReferenceBlackWhite (or their defaults).
void SetUpYCbCrTables(const ImageDirectory* dir, ImageDecode* decode);
// One stored row of YCbCr blocks into lineRows RGB lines in decode.ycc.
void ConvertYCbCrRow(const ImageDirectory& d, ImageDecode& decode, const uint8_t* stored);

} // namespace tj
