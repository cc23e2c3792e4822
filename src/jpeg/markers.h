// JPEG marker codes (the byte after 0xFF).
#pragma once

#include <cstdint>

namespace tj::marker {

constexpr uint8_t kPrefix = 0xFF;
constexpr uint8_t kTem = 0x01;   // temporary use in arithmetic coding: no segment
constexpr uint8_t kSof0 = 0xC0;  // baseline DCT
constexpr uint8_t kSof1 = 0xC1;  // extended sequential DCT, Huffman
constexpr uint8_t kSof2 = 0xC2;  // progressive DCT, Huffman
constexpr uint8_t kDht = 0xC4;   // Huffman tables
constexpr uint8_t kJpg = 0xC8;   // reserved for extensions
constexpr uint8_t kSof9 = 0xC9;  // extended sequential DCT, arithmetic
constexpr uint8_t kSof10 = 0xCA; // progressive DCT, arithmetic
constexpr uint8_t kDac = 0xCC;   // arithmetic conditioning
constexpr uint8_t kSofFirst = 0xC0;
constexpr uint8_t kSofLast = 0xCF; // frame markers are C0 to CF but DHT, JPG and DAC
constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kRst7 = 0xD7;
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kDqt = 0xDB;
constexpr uint8_t kDri = 0xDD;
constexpr uint8_t kApp0 = 0xE0;  // JFIF
constexpr uint8_t kApp1 = 0xE1;  // EXIF, XMP
constexpr uint8_t kApp2 = 0xE2;  // ICC profile chunks
constexpr uint8_t kApp14 = 0xEE; // Adobe
constexpr uint8_t kCom = 0xFE;

constexpr bool IsRestart(uint8_t code) {
    return code >= kRst0 && code <= kRst7;
}
// A frame header (SOFn), which begins an image; JPG is among them.
constexpr bool IsFrame(uint8_t code) {
    return code >= kSofFirst && code <= kSofLast && code != kDht && code != kDac;
}

} // namespace tj::marker
