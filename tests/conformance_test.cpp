// Conformance against libtiff: every TIFF of the shared corpus and a set of
// TIFFs made here with libtiff's API and its tiffcp tool go through the built
// module and through libtiff, and the pixels must agree.
//
// The module's pixels are rendered with the host's rendering rules (render.h)
// into RGBA. libtiff's side is TIFFReadRGBAImageOriented where libtiff's
// conversion is the one the module's host sees; where the module delivers
// samples on purpose in another form, libtiff's decoded strips
// (TIFFReadEncodedStrip/Tile) are brought into the delivered form by the
// module's documented rules and rendered with the same code:
//   - CMYK: red = ((255 - C) * (255 - K) + 127) >> 8, likewise green and blue;
//     an alpha sample goes out with the line, as for RGB;
//   - extra samples: the first alpha sample, associated or unassociated, is
//     delivered as stored (associated colour stays premultiplied);
//     unspecified extra samples are dropped;
//   - 1-bit samples of three-sample images become bytes of 0 or 255;
//   - 16-bit samples become their high bytes (libtiff's RGBA interface does
//     the same for grey; for RGB it rounds value / 257, so RGB pages may be
//     within 1 level);
//   - 6-bit samples (which libtiff's RGBA interface refuses) and 4-bit RGB.
// YCbCr data that is not JPEG-compressed is converted to RGB by both sides
// and must agree within 1 level per sample.
// JPEG data are read here and compared in the JPEG conformance test.
// Images outside what the module reads (samples other than 1, 2, 4, 6, 8 or
// 16 bits, separate planes of other samples or codecs, tiles of other
// codecs, other colour models, unknown compressions) must be refused with
// the host error code that names the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "corpus_manifest.h"
#include "host.h"
#include "render.h"

namespace {

using tjconf::ReadBytes;
using tjhost::Palette;
using tjhost::RenderFormat;

// ---- small helpers ---------------------------------------------------------------

std::string g_peerError; // libtiff's last error message

// libtiff calls this with a printf-style format. Just the newest message is kept, cut to 511
// characters. Callers clear g_peerError before a libtiff call and afterwards take a non-empty
// string as failure, even where the call itself returned success.
void PeerErrorHandler(const char* module, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // libtiff may pass no module name. Both arms are std::string so that the conditional has one
    // type.
    g_peerError = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
}

// Swaps libtiff's process-wide handlers for the lifetime of the object. A test must hold one
// around its CheckFile calls: without PeerErrorHandler in place g_peerError stays empty, and a
// strip decoded with a reported error would pass as good reference pixels.
struct QuietLibtiff {
    // The handlers found on construction, put back by the destructor.
    TIFFErrorHandler oldError, oldWarning;
    QuietLibtiff()
        : oldError(TIFFSetErrorHandler(PeerErrorHandler)),
          oldWarning(TIFFSetWarningHandler(nullptr)) {}
    // Both handlers go back together, so a later user of libtiff in the same process sees the
    // handlers it had set.
    ~QuietLibtiff() {
        TIFFSetErrorHandler(oldError);
        TIFFSetWarningHandler(oldWarning);
    }
};

// ---- the directories as the module reads them ----------------------------------------

// A directory's tags, read without libtiff: what the module sees, before any
// of libtiff's defaults and repairs.
struct RawTag {
    // The field type code of the entry; 1, 3, 4 and 5 are the numeric ones whose values are
    // loaded.
    uint16_t type = 0;
    // The count as the entry states it, which can be larger than values.size() when the data could
    // not be loaded.
    uint32_t count = 0;
    std::vector<uint32_t> values; // numbers of BYTE, SHORT, LONG; numerators of RATIONAL
    // Cleared when numeric data runs past the file or exceeds 2^20 values. The values then stay
    // empty, so RawDir::get answers with its fallback although has() is true.
    bool readable = true;
};

// One image file directory, keyed by tag number. Where a tag occurs twice the later entry replaces
// the earlier one.
struct RawDir {
    // Counted from the start of the TIFF data, not of the surrounding file; the two differ for an
    // EPS.
    uint32_t offset = 0;
    std::map<uint16_t, RawTag> tags;
    bool truncated = false; // an entry lies beyond the file
    bool has(uint16_t tag) const { return tags.count(tag) != 0; }
    // Gives the fallback for a missing tag as well as for an index past the loaded values, so a
    // tag of a non-numeric type or with unreadable data looks absent here while has() reports it.
    // Tags with one value per sample, such as BitsPerSample, answer with the first value unless i
    // is given.
    uint32_t get(uint16_t tag, uint32_t fallback, size_t i = 0) const {
        const auto it = tags.find(tag);
        if (it == tags.end() || i >= it->second.values.size()) return fallback;
        return it->second.values[i];
    }
    // The stated count, 0 for a missing tag. It says nothing about how many values were loaded.
    uint32_t count(uint16_t tag) const {
        const auto it = tags.find(tag);
        return it == tags.end() ? 0 : it->second.count;
    }
};

// The result of WalkTiff. With header false the other members keep their defaults and dirs is
// empty.
struct RawTiff {
    bool header = false;
    bool bigTiff = false;
    std::vector<RawDir> dirs;
    // Set when a directory offset comes up a second time; the directories met before that stay in
    // dirs.
    bool loops = false;
};

// Follows the chain of directories from the offset in header bytes 4 to 7 and collects the entries
// of each. The base is where the TIFF data begins; offsets inside a TIFF count from there, so
// pointer and size are shifted once and later bounds checks use the shifted size. The walk ends at
// a next offset of 0, a repeated offset, an offset outside the data, or 200 directories.
RawTiff WalkTiff(const std::vector<uint8_t>& file, size_t base) {
    RawTiff t;
    if (file.size() < base + 8) return t;
    const uint8_t* f = file.data() + base;
    const size_t size = file.size() - base;
    // MM marks big-endian data and II little-endian. The header counts as found on this mark
    // alone; the version number after it is looked at for BigTIFF only.
    const bool be = f[0] == 'M' && f[1] == 'M';
    if (!be && !(f[0] == 'I' && f[1] == 'I')) return t;
    // Neither reader checks bounds, so a caller must have compared the position with size first.
    // The bytes 01 00 read as 256 in an MM file and as 1 in an II file.
    auto u16 = [&](size_t at) -> uint32_t {
        return be ? (uint32_t(f[at]) << 8) | f[at + 1] : (uint32_t(f[at + 1]) << 8) | f[at];
    };
    auto u32 = [&](size_t at) -> uint32_t {
        return be ? (u16(at) << 16) | u16(at + 2) : (u16(at + 2) << 16) | u16(at);
    };
    t.header = true;
    // Version 43 is BigTIFF, whose directories have another layout. The walk still goes on with
    // the classic layout, so CheckFile throws away whatever pages come out of it.
    t.bigTiff = u16(2) == 43;
    // Offsets already visited. Without them a chain that points back to itself would fill dirs up
    // to the cap with copies.
    std::set<uint32_t> seen;
    uint32_t offset = u32(4);
    while (offset != 0 && t.dirs.size() < 200) {
        if (!seen.insert(offset).second) {
            t.loops = true;
            break;
        }
        // The two-byte entry count must fit. The sum is made in size_t so that an offset near 2^32
        // does not wrap to a small number where that type has 64 bits.
        if (size_t(offset) + 2 > size) break;
        RawDir d;
        d.offset = offset;
        const uint32_t count = u16(offset);
        for (uint32_t i = 0; i < count; ++i) {
            // Entries take 12 bytes each after the two-byte count: with the directory at 8, the
            // third entry (i = 2) starts at 8 + 2 + 24 = 34.
            const size_t at = size_t(offset) + 2 + 12 * size_t(i);
            if (at + 12 > size) {
                d.truncated = true;
                break;
            }
            RawTag tag;
            const uint16_t id = uint16_t(u16(at));
            tag.type = uint16_t(u16(at + 2));
            tag.count = u32(at + 4);
            // Bytes per value, indexed by field type. A type past the end of the table gets unit 0
            // and so no data.
            static const uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
            const uint32_t unit = tag.type < sizeof kSizes ? kSizes[tag.type] : 0;
            // The product is made in 64 bits, since a count near 2^32 times 8 would wrap in 32 and
            // slip past the bounds check.
            const uint64_t bytes = uint64_t(unit) * tag.count;
            // Data of up to four bytes lie in the entry itself, longer data at the offset the
            // entry holds instead. Two SHORTs (4 bytes) are read in place, three (6 bytes) through
            // the offset.
            const size_t data = bytes <= 4 ? at + 8 : size_t(u32(at + 8));
            const bool numeric = tag.type == 1 || tag.type == 3 || tag.type == 4 || tag.type == 5;
            // For the other types, text for example, just the type and count are recorded.
            if (numeric) {
                // The cap on the count bounds the memory one entry can claim, even if the file is
                // large enough to back it.
                if (data + bytes > size || tag.count > (1u << 20)) {
                    tag.readable = false;
                } else {
                    for (uint32_t k = 0; k < tag.count; ++k) {
                        const size_t v = data + size_t(k) * unit;
                        // LONG and RATIONAL share the last arm: the unit of 8 steps over a whole
                        // RATIONAL while u32 takes its first four bytes, the numerator.
                        tag.values.push_back(tag.type == 1   ? f[v]
                                             : tag.type == 3 ? u16(v)
                                                             : u32(v));
                    }
                }
            }
            d.tags[id] = std::move(tag);
        }
        uint32_t next = 0;
        // The position of the next-directory offset comes from the stated count, not from the
        // entries read. If an entry was cut off this position lies past the end too, so next stays
        // 0 and a truncated directory is the last one in dirs.
        const size_t nextAt = size_t(offset) + 2 + 12 * size_t(count);
        if (count != 0 && nextAt + 4 <= size) {
            next = u32(nextAt);
            if (size_t(next) + 4 >= size) next = 0; // the module reads 2 bytes at next + 4
        }
        t.dirs.push_back(std::move(d));
        offset = next;
    }
    return t;
}

// TIFF tag numbers, used as keys into RawDir::tags. They are spelled out here so that the walk
// does not depend on libtiff's view of the file.
enum : uint16_t {
    kWidth = 256,
    kLength = 257,
    kBps = 258,
    kCompression = 259,
    kPhotometric = 262,
    kFillOrder = 266,
    kStripOffsets = 273,
    kOrientation = 274,
    kSpp = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kPlanar = 284,
    kT4Options = 292,
    kPredictor = 317,
    kColorMap = 320,
    kTileWidth = 322,
    kTileLength = 323,
    kTileOffsets = 324,
    kTileByteCounts = 325,
    kExtraSamples = 338,
    kJpegInterchange = 513,
    kYCbCrSubSampling = 530
};

// What the module must do with one directory.
struct Verdict {
    int dirStatus = 0;        // a directory refused on reading (skipped when another follows)
    int32_t abortCode = 0;    // the host error for a refused image (0: it is read)
    bool unsupported = false; // refused for a feature the module does not read (not damage)
    bool jpeg = false;        // JPEG data: refused until the JPEG decoder is in, not compared after
    // Goes into the report text and the failure messages; no decision rests on it.
    std::string reason;
};

// Directory statuses and host errors are separate sets of numbers. Status 9 gives error 833,
// status 37 gives 14, and any other, 12 for instance, gives 9; so a 9 means different things on
// the two sides of this function.
int32_t AbortFor(int dirStatus) {
    return dirStatus == 9 ? 833 : dirStatus == 37 ? 14 : 9;
}

// Tells the two bit orders of LZW apart by the first code, the 9-bit clear code 256. Packed from
// the high bit it begins with byte 0x80; packed from the low bit, the old way, it gives a byte 0
// and then a byte with its lowest bit set. An offset outside the file gives false. With no
// StripOffsets the fallback 0 points at the byte-order mark, whose first byte is not 0, so the
// answer is false as well.
bool OldStyleLzw(const std::vector<uint8_t>& file, size_t base, const RawDir& d) {
    const uint32_t off = d.get(kStripOffsets, 0);
    if (base + off + 2 > file.size()) return false;
    return file[base + off] == 0 && (file[base + off + 1] & 1) != 0;
}

// Predicts from the tags alone what the module must do. The checks run in a fixed order and the
// first that fails decides, so moving one changes the code expected of an image with several
// faults. Failures through dir() concern the directory, which CheckFile may skip; those through
// refuse() concern the image and end the document. A verdict left at its defaults means that the
// image has to be read.
Verdict Judge(const RawDir& d, const std::vector<uint8_t>& file, size_t base) {
    Verdict v;
    // The unsupported flag steers how strict CheckFile is: an unsupported feature must be refused
    // with the predicted error, while for damage whatever refusal comes is accepted.
    auto dir = [&](int status, bool unsupported, const std::string& why) {
        v.dirStatus = status;
        v.abortCode = AbortFor(status);
        v.unsupported = unsupported;
        v.reason = why;
        return v;
    };
    const uint32_t compression = d.get(kCompression, 1);
    // This comes first because the entries past the cut are missing, and a later check would blame
    // a tag that merely was not reached.
    if (d.truncated) return dir(-1, false, "directory cut off by the end of the file");
    if (!d.has(kWidth)) return dir(4, false, "no ImageWidth");
    if (!d.has(kLength)) return dir(5, false, "no ImageLength");
    // A width whose data could not be read ends here too, since get() then gives the fallback 0.
    if (d.get(kWidth, 0) == 0) return dir(16, false, "ImageWidth 0");
    if (d.get(kLength, 0) == 0) return dir(17, false, "ImageLength 0");
    const bool tileTags = d.has(kTileOffsets) && d.has(kTileByteCounts);
    // TileWidth and TileLength make a tiled image, also with the strip tags
    // holding the tiles' offsets and byte counts.
    const bool tiles =
        d.has(kTileWidth) && d.has(kTileLength) && (tileTags || d.has(kStripOffsets));
    // Tiles of another width than the image's are put together from rows of
    // tiles; their layout is judged below, once the directory is usable.
    const bool otherTiles = tiles && d.get(kTileWidth, 0) != d.get(kWidth, 0);
    // Zero sizes must leave here: the layout check below divides by both the tile width and the
    // tile length.
    if (otherTiles && (d.get(kTileWidth, 0) == 0 || d.get(kTileLength, 0) == 0))
        return dir(37, true, "tiles of no width or length");
    // Old-style JPEG may keep its data under tags of its own, so it is let past this check and
    // meets the byte-count checks further down.
    if (!tiles && !d.has(kStripOffsets) && compression != 6)
        return dir(6, false, "neither strips nor tiles");
    // Where BitsPerSample has a value per sample, the first one stands for the whole pixel.
    const uint32_t bps = d.get(kBps, 1);
    if (bps != 1 && bps != 2 && bps != 4 && bps != 6 && bps != 8 && bps != 16)
        return dir(12, true, std::to_string(bps) + "-bit samples");
    uint32_t spp = d.get(kSpp, 1);
    // The codecs whose output is plain rows of samples: none, LZW, the two Deflate codes and
    // PackBits. Separate planes, and tiles of another width that are not JPEG, are accepted with
    // these alone.
    const bool stripCodec = compression == 1 || compression == 5 || compression == 8 ||
                            compression == 32773 || compression == 32946;
    // With a single sample the planar setting has no effect, so it is ignored there whatever its
    // value.
    const bool separate = d.has(kPlanar) && spp > 1 && d.get(kPlanar, 1) != 1 && compression != 6;
    // A planar value that is neither 1 nor 2 is refused here as well, together with other codecs
    // and depths.
    if (separate && (d.get(kPlanar, 1) != 2 || !stripCodec || (bps != 8 && bps != 16)))
        return dir(11, true, "separate planes of this kind");
    // A missing photometric counts as 0, white is zero. libtiff picks its own value in that case,
    // which is why RgbaPeerFits rejects such directories. CIELab, 8, is outside the accepted set
    // and ends with status 9, error 833.
    const uint32_t photometric = d.get(kPhotometric, 0);
    if (photometric != 0 && photometric != 1 && photometric != 2 && photometric != 3 &&
        photometric != 5 && photometric != 6)
        return dir(9, true, "photometric " + std::to_string(photometric));
    // RGB that claims one sample, or omits the count, is taken as three. ExpectedInfo and
    // PeerPixels apply the same rule and must be changed along with this line.
    if (photometric == 2 && spp == 1) spp = 3;
    const bool jpegData = compression == 6 || compression == 7;
    // Two-bit samples are read as grey or palette images of one sample, nothing else.
    if (bps == 2 && (spp != 1 || (photometric != 0 && photometric != 1 && photometric != 3)))
        return dir(12, true, "2-bit samples of photometric " + std::to_string(photometric));
    if (bps == 16 && (photometric == 3 || photometric == 6))
        return dir(12, true, "16-bit samples of photometric " + std::to_string(photometric));
    if ((bps == 2 || bps == 16) && jpegData)
        return dir(12, true, "JPEG with " + std::to_string(bps) + "-bit samples");
    // The factors stay 1 for everything but YCbCr without JPEG, so subH * subV > 1 below means
    // subsampled YCbCr.
    uint32_t subH = 1, subV = 1;
    if (photometric == 6 && !jpegData) {
        if (bps != 8 || spp != 3 || d.has(kExtraSamples))
            return dir(12, true, "YCbCr other than three 8-bit samples");
        // A missing tag means 2 by 2. With a single value the vertical factor follows the
        // horizontal one: {4} is 4 by 4, while {2, 1} is 2 by 1.
        subH = d.get(kYCbCrSubSampling, 2, 0);
        subV = d.count(kYCbCrSubSampling) >= 2 ? d.get(kYCbCrSubSampling, 2, 1) : subH;
        auto factor = [](uint32_t f) { return f == 1 || f == 2 || f == 4; };
        if (!factor(subH) || !factor(subV)) return dir(9, true, "YCbCr subsampling factors");
    }
    // 1 is no prediction, 2 horizontal differencing. The tests for 2 with an unfit depth or
    // subsampling come first and give status 18; any other value, such as 3, gives status 10.
    const uint32_t predictor = d.get(kPredictor, 1);
    if (predictor == 2 && bps != 8 && bps != 16)
        return dir(18, true, "predictor 2 with " + std::to_string(bps) + "-bit samples");
    if (predictor == 2 && subH * subV > 1)
        return dir(18, true, "predictor 2 with subsampled YCbCr");
    if (predictor != 1 && predictor != 2)
        return dir(10, true, "predictor " + std::to_string(predictor));
    // The number of segments. The strip tags win when both kinds are there, which also covers
    // tiles whose offsets are held in the strip tags.
    const uint32_t strips = d.has(kStripOffsets) ? d.count(kStripOffsets) : d.count(kTileOffsets);
    const bool counts = d.has(kStripOffsets) ? d.has(kStripByteCounts) : d.has(kTileByteCounts);
    // A lone segment may lack its byte count; several may not. Old-style JPEG without strips or
    // tiles is left to the next check, which gives the same status with its own reason.
    if (!counts && strips != 1 && !(compression == 6 && !d.has(kStripOffsets) && !tiles))
        return dir(24, false, "no StripByteCounts");
    if (!counts && compression == 6 && !d.has(kStripOffsets) && !tiles)
        return dir(24, false, "old-style JPEG without strips");
    if (otherTiles || separate) {
        // The layout: one segment reader per plane and tile column, columns on
        // byte boundaries, and an offset and a byte count for every segment.
        const int status = otherTiles ? 37 : 11;
        const std::string what =
            otherTiles ? "tiles narrower or wider than the image" : "separate planes";
        // JPEG tiles are each a JPEG image (or, old-style, a coded segment of one
        // tile's frame); old-style JPEG at an interchange stream is one image.
        const bool jpegTiles =
            otherTiles && !separate && jpegData && !(compression == 6 && d.has(kJpegInterchange));
        // A JPEG tile is a frame of its own, so the limit applies to the tile's sides and not to
        // the image's.
        if (jpegTiles && (d.get(kTileWidth, 0) > 32767 || d.get(kTileLength, 0) > 32767))
            return dir(status, true, what + ": JPEG frames of more than 32767");
        if (!jpegTiles && (!stripCodec || subH * subV > 1 || (separate && photometric == 6)))
            return dir(status, true, what + " of this kind");
        const uint64_t w = d.get(kWidth, 0), h = d.get(kLength, 0);
        const uint64_t planes = separate ? spp : 1;
        const uint64_t tw = otherTiles ? d.get(kTileWidth, 0) : w;
        // A row of one tile must fill whole bytes, or the next column would begin inside a byte.
        // At 1 bit a width of 48 gives 6 bytes and passes, 20 gives 2.5 and is refused. With
        // separate planes a tile holds one sample per pixel, so spp drops out.
        if (otherTiles && tw * (separate ? 1 : spp) * bps % 8 != 0)
            return dir(status, true, what + " off byte boundaries");
        // Rounded up: an image 317 wide has (317 + 63) / 64 = 5 columns of 64-wide tiles, and a
        // single column of 320-wide ones.
        const uint64_t across = (w + tw - 1) / tw;
        // Every plane needs its own set of columns, so the limit is on the product; JPEG tiles are
        // exempt from it.
        if (!jpegTiles && across * planes > 4096)
            return dir(status, true, what + ": too many columns");
        // For strips, a RowsPerStrip that is missing, 0 or above the height means the whole image,
        // and a single strip is taken the same way. A tile keeps its length even when it is taller
        // than the image.
        uint64_t rows = otherTiles ? d.get(kTileLength, 0) : d.get(kRowsPerStrip, uint32_t(h));
        if (rows == 0 || rows > h || strips == 1) rows = otherTiles ? rows : h;
        // Rounded up like the columns: 211 rows of 64-high tiles need (211 + 63) / 64 = 4 rows of
        // tiles. At 5 columns that makes 20 segments, or 60 with three separate planes.
        const uint64_t down = (h + rows - 1) / rows;
        const uint32_t countTag = d.has(kStripByteCounts) ? kStripByteCounts : kTileByteCounts;
        // More offsets or counts than needed are fine. Too few is damage and not a missing
        // feature, hence unsupported is false.
        if (strips < down * across * planes || d.count(uint16_t(countTag)) < down * across * planes)
            return dir(status, false, what + " with too few segments");
    }
    // At least one colour sample must remain. This also keeps spp - extras in ExpectedInfo and
    // PeerPixels from wrapping below zero.
    if (d.has(kExtraSamples) && (d.count(kExtraSamples) >= spp || (bps != 8 && bps != 16)))
        return dir(21, true, "extra samples with " + std::to_string(bps) + "-bit samples");

    // The directory is usable; the image may still be refused.
    auto refuse = [&](int32_t code, bool unsupported, const std::string& why) {
        // dirStatus stays 0 on this path, and that is what makes CheckFile end the document here
        // instead of moving on to the next directory.
        v.abortCode = code;
        v.unsupported = unsupported;
        v.reason = why;
        return v;
    };
    if (compression == 6 || compression == 7) {
        // The mark makes CheckFile lenient: a module that reads the JPEG page is accepted too, and
        // its pixels are not judged.
        v.jpeg = true;
        return refuse(9, true, "JPEG compression " + std::to_string(compression));
    }
    // Uncompressed, the three CCITT codes 2 to 4, LZW, Deflate under both of its numbers, and
    // PackBits.
    static const std::set<uint32_t> kKnown = {1, 2, 3, 4, 5, 8, 32773, 32946};
    if (kKnown.count(compression) == 0)
        return refuse(9, true, "compression " + std::to_string(compression));
    // The one check that looks at pixel data and not at tags, which is why the file bytes are
    // handed to Judge.
    if (compression == 5 && OldStyleLzw(file, base, d))
        return refuse(9, true, "old-style LZW codes");
    // Byte counts past the end of the file are cut to it: such a page is read,
    // as damaged.
    return v;
}

// The pixel format the module announces for a usable directory.
uint32_t AlphaSampleIndex(const RawDir& d) {
    // The index counts among the extra samples, so callers add the number of colour samples to it.
    // Extras {0, 2} after three colours give index 1, which is sample 4 of the pixel. 0xFFFFFFFF
    // means no alpha.
    const uint32_t extras = d.has(kExtraSamples) ? d.count(kExtraSamples) : 0;
    for (uint32_t i = 0; i < extras; ++i)
        if (const uint32_t v = d.get(kExtraSamples, 0, i); v == 1 || v == 2) return i;
    return 0xFFFFFFFF;
}

// Works out the announcement the module must make for a directory that Judge accepts. CheckFile
// holds the module's own description against it, and PeerPixels chooses its render format from it,
// so both sides are rendered under the same description. Type, depth, alpha flags, width and
// height are compared; the remaining fields are not.
ImageInfo ExpectedInfo(const RawDir& d) {
    ImageInfo info{};
    info.size = 52;
    info.width = info.width2 = d.get(kWidth, 0);
    info.height = d.get(kLength, 0);
    const uint32_t storedBps = d.get(kBps, 1);
    const uint32_t bps = storedBps == 16 || storedBps == 2 ? 8 : storedBps; // as delivered
    const uint32_t photometric = d.get(kPhotometric, 0);
    uint32_t spp = d.get(kSpp, 1);
    if (photometric == 2 && spp == 1) spp = 3;
    const uint32_t extras = d.has(kExtraSamples) ? d.count(kExtraSamples) : 0;
    // Four samples with one extra leave three colours, 24 bits at depth 8; the alpha sample is not
    // part of the pixel depth.
    const uint32_t colour = spp - extras;
    uint32_t bpp = bps * colour;
    // One-bit RGB goes out as bytes, so its pixel is 24 bits and not 3. RGB of 4 bits stays packed
    // at 12.
    if (bps == 1 && colour == 3) bpp = 24;
    uint32_t type = 0;
    // Grey has a type of its own at 1 bit per pixel. CMYK is announced as RGB with the depth
    // forced to 24, since the four inks are turned into three colours before delivery; without
    // that it would come out as 32.
    switch (photometric) {
    case 0: type = bpp == 1 ? 0x44 : 0x42; break;
    case 1: type = bpp == 1 ? 0x04 : 0x02; break;
    case 2: type = 0x10; break;
    case 3: type = 0x08; break;
    case 5: type = 0x10, bpp = 24; break;
    case 6: type = 0x10; break;
    default: break;
    }
    if (d.has(kOrientation) && d.get(kOrientation, 1) == 4) type |= 0x01;
    const uint32_t compression = d.get(kCompression, 1);
    if (compression == 6 || compression == 7) type |= 0x80;
    info.pixelType = type;
    info.bitsPerPixel = bpp;
    info.one = 1;
    // The first extra sample that is alpha, associated (1) or unassociated (2).
    if (AlphaSampleIndex(d) != 0xFFFFFFFF) {
        // The low twelve bits say how alpha goes out with a line: 32 for grey, 1 for RGB and
        // converted CMYK. A palette image with alpha has 0 there and is flagged with 0x1000 alone,
        // in which case PeerPixels hands no alpha to the renderer.
        const uint32_t kind = (type & 0x02) ? 32 : (type & 0x10) ? 1 : 0;
        info.alphaFlags = 0x1000 + kind;
    }
    return info;
}

// ---- our side ----------------------------------------------------------------------

struct OurPage {
    // The description the module gave for this page through onImage, not the one predicted from
    // the tags.
    ImageInfo info{};
    RenderFormat format;
    Palette palette;
    std::vector<std::vector<uint8_t>> rows; // rendered, top to bottom
    // Set when the page ends; a page that was begun but never ended keeps false and fails
    // ComparePage.
    bool complete = false;
};

// What one run of the module delivered. described grows by one for each image announced and pages
// by one for each page begun; RunOurs brings the two into line before it returns.
struct OurRun {
    tjhost::RenderResult result;
    std::vector<OurPage> pages;
    std::vector<ImageInfo> described;
};

// Stores the rendered pages in an OurRun that must outlive the sink. Row and EndPage write to the
// last page, so BeginPage has to come before them.
class CollectingSink : public tjhost::PageSink {
public:
    explicit CollectingSink(OurRun& run) : run_(run) {}
    bool BeginPage(uint32_t, const RenderFormat& format, const Palette& palette) override {
        OurPage p;
        p.format = format;
        p.palette = palette;
        // The onImage callback has stored the description by the time its page begins, so the last
        // one belongs to this page. If none came the info is all zeros and the format check in
        // CheckFile reports it.
        p.info = run_.described.empty() ? ImageInfo{} : run_.described.back();
        run_.pages.push_back(std::move(p));
        return true;
    }
    bool Row(const uint8_t* row) override {
        OurPage& p = run_.pages.back();
        // The row is copied at the length the render format gives, so no pointer into the
        // renderer's buffer is kept.
        p.rows.emplace_back(row, row + tjhost::RenderedRowBytes(p.format));
        return true;
    }
    bool EndPage(bool complete) override {
        run_.pages.back().complete = complete;
        return true;
    }

private:
    OurRun& run_;
};

const tjhost::ModuleApi& Module() {
    const tjhost::LoadedModule& module = tjconf::TestModule();
    // An EXPECT because the function returns a value, which ASSERT does not allow; the load error
    // is recorded and the run goes on.
    EXPECT_TRUE(module.ok()) << module.error();
    return module.api();
}

// Runs the whole document through the module from memory, then reconciles the announced images
// with the rendered pages, so that pages[k] is the k-th image the module read.
OurRun RunOurs(const std::vector<uint8_t>& bytes, uint16_t fileType) {
    OurRun run;
    HostIO* io = tjhost::OpenMemoryIO(bytes);
    tjhost::Recorder recorder;
    CollectingSink sink(run);
    tjhost::RenderOptions options;
    options.fileType = fileType;
    // More than the 200 directories WalkTiff collects, so surplus pages would still show up in the
    // comparison.
    options.maxPages = 300;
    // Captures run by reference; the sink reads the same vector when it begins a page.
    options.onImage = [&](uint32_t, const ImageInfo& info) { run.described.push_back(info); };
    run.result = tjhost::RenderDocument(Module(), io, recorder, sink, options);
    // The page during which the module refused the image is not one of its pages.
    if (run.result.aborted && run.described.size() == run.result.abortPage &&
        !run.described.empty()) {
        // Reached when the number of announced images equals the page of the refusal: with two
        // announced and a refusal at page 2, the second is dropped. Its rendered part goes as
        // well, but only if it was left incomplete; a finished last page belongs to an earlier
        // image.
        run.described.pop_back();
        if (!run.pages.empty() && !run.pages.back().complete) run.pages.pop_back();
    }
    // A page that delivers no line at all still counts, with no rows.
    if (run.described.size() > run.pages.size()) {
        // Walks the descriptions in order and takes the next rendered page when its info matches
        // byte for byte, otherwise puts in an empty page. Announced A, B, C with rendered A, C
        // becomes A, empty, C. The byte comparison holds because BeginPage copied the same
        // structure.
        std::vector<OurPage> all;
        size_t k = 0;
        for (const ImageInfo& info : run.described) {
            if (k < run.pages.size() && std::memcmp(&run.pages[k].info, &info, sizeof info) == 0) {
                all.push_back(std::move(run.pages[k++]));
            } else {
                OurPage empty;
                empty.info = info;
                all.push_back(std::move(empty));
            }
        }
        run.pages = std::move(all);
    }
    tjhost::CloseIO(io);
    return run;
}

// ---- libtiff's side ----------------------------------------------------------------

struct PeerPage {
    // Stays false on whatever failure occurs, with the reason in error; CheckFile then leaves the
    // page out of the comparison and does not call it a defect.
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba; // top to bottom, 4 bytes per pixel
    // Levels by which a sample may differ: libtiff's YCbCr conversion and its
    // rounding of 16-bit RGB are computed another way.
    int tolerance = 0;
};

using tjconf::M;
using tjconf::Made;
using tjconf::TiffPtr;
using tjconf::WriteMade;

// libtiff's decoded strips or tiles of the current directory, put together
// into whole rows of interleaved samples (rowBytes each, h of them) whatever
// the tile size and planar configuration: the form the module delivers.
bool DecodedRows(TIFF* tif, uint32_t w, uint32_t h, uint32_t bps, uint32_t spp, size_t rowBytes,
                 std::vector<uint8_t>* rows, std::string* error) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    // Starts at the contiguous value and is overwritten by the file's setting or libtiff's
    // default.
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    // For separate planes libtiff's count already covers the segments of all planes.
    const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // The size of one full segment. The last strip can decode to less, which is checked against
    // the rows it really needs.
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (size <= 0) {
        *error = "no strip size";
        return false;
    }
    // Interleaving below copies whole bytes per sample, so samples that share a byte cannot be put
    // together.
    if (separate && bps % 8 != 0) {
        *error = "separate planes of " + std::to_string(bps) + "-bit samples are not compared";
        return false;
    }
    // Strips are handled as tiles as wide as the image, so one loop serves both layouts.
    uint32_t tw = w, tl = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &tl);
        // libtiff's default for RowsPerStrip is the largest 32-bit number. Without the cap h + tl
        // - 1 below would wrap around.
        if (tl == 0 || tl > h) tl = h;
    }
    // A segment of a separate plane holds one sample per pixel, a contiguous one holds all of
    // them.
    const uint32_t planes = separate ? spp : 1, segmentSamples = separate ? 1 : spp;
    const uint64_t pixelBits = uint64_t(segmentSamples) * bps;
    // The row length inside a segment, padding included: a strip row of 203 one-bit pixels takes
    // (203 + 7) / 8 = 26 bytes. For tiles it is taken from the full tile width, also in the last
    // column.
    const size_t segmentRowBytes = size_t((tw * pixelBits + 7) / 8);
    const uint32_t across = (w + tw - 1) / tw, down = (h + tl - 1) / tl;
    // Checked up front so that the segment numbers made in the loop stay below n.
    if (uint64_t(across) * down * planes > n) {
        *error = "fewer segments than the layout needs";
        return false;
    }
    rows->assign(rowBytes * h, 0);
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    for (uint32_t p = 0; p < planes; ++p)
        for (uint32_t r = 0; r < down; ++r)
            for (uint32_t c = 0; c < across; ++c) {
                // Segments are numbered plane by plane, then by row, then by column. With 4 rows
                // of 5 tiles, plane 1, row 2, column 3 is (1 * 4 + 2) * 5 + 3 = 33.
                const uint32_t s = (p * down + r) * across + c;
                // Cleared for each segment so that a message found afterwards belongs to this one.
                g_peerError.clear();
                // The buffer is reused, and zeroing it keeps pixels of the previous segment from
                // standing in for data that did not decode.
                std::fill(buffer.begin(), buffer.end(), 0);
                const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, s, buffer.data(), size)
                                           : TIFFReadEncodedStrip(tif, s, buffer.data(), size);
                // A recorded message counts as failure even with a non-negative size: doubtful
                // pixels must not become the reference.
                if (got < 0 || !g_peerError.empty()) {
                    *error = g_peerError.empty() ? "segment " + std::to_string(s) + " unreadable"
                                                 : g_peerError;
                    return false;
                }
                // Cuts the last column to the image: at width 317 with 64-wide tiles it starts at
                // 256 and keeps 61 pixels.
                const uint32_t x0 = c * tw, pixels = std::min(tw, w - x0);
                // Cuts the last row of segments in the same way: at height 211 the fourth row of
                // 64-high tiles keeps 19 lines.
                const uint32_t lines = std::min(tl, h - r * tl);
                // Whole rows are needed for all lines but the last, which needs just the visible
                // pixels. For that corner tile in 8-bit RGB it makes 192 * 18 + 183 = 3639 bytes.
                if (size_t(got) < segmentRowBytes * (lines - 1) + (pixels * pixelBits + 7) / 8) {
                    *error = "libtiff decoded fewer rows than the image has";
                    return false;
                }
                for (uint32_t y = 0; y < lines; ++y) {
                    const uint8_t* from = &buffer[size_t(y) * segmentRowBytes];
                    uint8_t* to = &(*rows)[size_t(r * tl + y) * rowBytes];
                    if (separate) {
                        // Puts each sample of plane p at its place within the interleaved pixel.
                        // In 16-bit RGB the step is 6 bytes, so plane 2 of pixel 3 goes to byte 3
                        // * 6 + 2 * 2 = 22.
                        const size_t sample = bps / 8, step = sample * spp;
                        for (uint32_t x = 0; x < pixels; ++x)
                            std::memcpy(to + (size_t(x0) + x) * step + p * sample,
                                        from + size_t(x) * sample, sample);
                    } else {
                        // The division is exact for the columns that arrive here, because Judge
                        // refuses tiles off byte boundaries. The end is rounded up, so the padding
                        // bits of the last byte come along.
                        std::memcpy(to + size_t(x0 * pixelBits / 8), from,
                                    size_t((pixels * pixelBits + 7) / 8));
                    }
                }
            }
    return true;
}

// Appends the directory's colour map to the palette in the form the module delivers. Without a map
// the palette is left as it was and the result is empty.
std::vector<uint16_t> ColourMap(TIFF* tif, uint32_t bps, Palette* palette) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    std::vector<uint16_t> all;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) != 1) return all;
    // The map has one entry for each value a sample can take: 16 at 4 bits, 256 at 8.
    const size_t n = size_t(1) << bps;
    all.insert(all.end(), r, r + n);
    all.insert(all.end(), g, g + n);
    all.insert(all.end(), b, b + n);
    // One test over all three channels decides for the whole map, since some maps hold 8-bit
    // values in their 16-bit fields. In a wide map 0x1234 becomes 0x12; in one that stays at or
    // below 255 a 200 remains 200.
    const bool wide = std::any_of(all.begin(), all.end(), [](uint16_t v) { return v > 255; });
    for (size_t i = 0; i < n; ++i) // the module's rule: high bytes when any value exceeds 255
        palette->push_back({uint8_t(wide ? r[i] >> 8 : r[i]), uint8_t(wide ? g[i] >> 8 : g[i]),
                            uint8_t(wide ? b[i] >> 8 : b[i])});
    return all;
}

// Where libtiff's RGBA interface converts the way this host renders.
bool RgbaPeerFits(const RawDir& d) {
    // Answers whether libtiff's ready-made RGBA can serve as the reference. If not, PeerPixels
    // takes the decoded samples and applies the module's rules to them, so a kind of image left
    // out here is still compared.
    const uint32_t bps = d.get(kBps, 1), spp = d.get(kSpp, 1), photometric = d.get(kPhotometric, 0);
    const uint32_t compression = d.get(kCompression, 1);
    // Images with extra samples go the other way so that alpha and colour are compared as stored.
    if (d.has(kExtraSamples)) return false;
    if (!d.has(kPhotometric)) return false; // libtiff guesses one; the module takes 0
    // libtiff's RGBA interface gives other pixels than its own decoded tiles
    // in the last, partial tile column of 16-bit grey tiles taller than the
    // image; its decoded tiles are the reference there.
    if (bps == 16 && d.has(kTileWidth) && d.get(kTileWidth, 0) != d.get(kWidth, 0)) return false;
    // Six-bit grey is missing from the list on purpose, as are 1-bit and 4-bit RGB further down;
    // they are compared through decoded rows.
    if (photometric <= 1)
        return spp == 1 && (bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16);
    if (photometric == 3) return spp == 1 && (bps == 1 || bps == 2 || bps == 4 || bps == 8);
    // RGB that states one sample fails this test and goes through the decoded rows, where it is
    // taken as three samples.
    if (photometric == 2) return spp == 3 && (bps == 8 || bps == 16);
    if (photometric == 6) return spp == 3 && bps == 8 && compression != 6 && compression != 7;
    return false;
}

// libtiff's pixels of directory `index`, in the form the module's host renders.
PeerPage PeerPixels(const std::string& path, uint16_t index, const RawDir& d,
                    const ImageInfo& expected) {
    // Produces the reference pixels for one page, by libtiff's RGBA interface where RgbaPeerFits
    // allows it and otherwise from decoded samples that pass through the same render functions as
    // the module's lines. The index is the zero-based position in the directory chain, the same
    // that WalkTiff gives. Each early return leaves ok false with a reason.
    PeerPage page;
    g_peerError.clear();
    TiffPtr tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) {
        page.error = g_peerError.empty() ? "cannot open" : g_peerError;
        return page;
    }
    if (!TIFFSetDirectory(tif.get(), index)) {
        page.error = g_peerError.empty() ? "no directory " + std::to_string(index) : g_peerError;
        return page;
    }
    uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    page.width = w, page.height = h;
    // Caps the page at 2^27 pixels, which is 512 MiB at four bytes each. The product is made in 64
    // bits so that large sides cannot wrap below the limit.
    if (w == 0 || h == 0 || uint64_t(w) * h > (uint64_t(1) << 27)) {
        page.error = "unreasonable size";
        return page;
    }
    const uint32_t photometric = d.get(kPhotometric, 0);
    const bool bottomUp = (expected.pixelType & TJ_PIX_BOTTOM_UP) != 0;

    if (RgbaPeerFits(d)) {
        // libtiff writes its reason into this buffer and expects room for 1024 characters.
        char why[1024] = {};
        if (!TIFFRGBAImageOK(tif.get(), why)) {
            page.error = why;
            return page;
        }
        std::vector<uint32_t> raster(size_t(w) * h);
        g_peerError.clear();
        uint16_t orientation = 1;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
        // The module flips nothing but Orientation 4; ask libtiff for the file's own row order
        // otherwise.
        const int want = (orientation == 1 || orientation == 4 || orientation > 8)
                             ? ORIENTATION_TOPLEFT
                             : orientation;
        // The final argument makes libtiff stop at the first error instead of carrying on with
        // gaps in the raster. For an Orientation 4 file the top-left order asked for turns the
        // rows over, so that they come top to bottom like the module's rendered rows.
        if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), want, 1) ||
            !g_peerError.empty()) {
            page.error = g_peerError.empty() ? "RGBA read failed" : g_peerError;
            return page;
        }
        page.rgba.resize(raster.size() * 4);
        // libtiff packs a pixel into one 32-bit number. Its macros pick the channels by value, so
        // the byte order of the machine does not matter.
        for (size_t i = 0; i < raster.size(); ++i) {
            page.rgba[4 * i] = uint8_t(TIFFGetR(raster[i]));
            page.rgba[4 * i + 1] = uint8_t(TIFFGetG(raster[i]));
            page.rgba[4 * i + 2] = uint8_t(TIFFGetB(raster[i]));
            page.rgba[4 * i + 3] = uint8_t(TIFFGetA(raster[i]));
        }
        if (photometric == 6 || (photometric == 2 && d.get(kBps, 1) == 16)) page.tolerance = 1;
        page.ok = true;
        return page;
    }

    uint32_t bps = d.get(kBps, 1);
    uint32_t spp = d.get(kSpp, 1);
    // The same reading of one-sample RGB as in Judge and ExpectedInfo; otherwise the rows would be
    // laid out for one sample while the expected format has three.
    if (photometric == 2 && spp == 1) spp = 3;
    if (photometric == 5 && bps != 8 && bps != 16) {
        page.error = "CMYK with " + std::to_string(bps) + "-bit samples is not compared";
        return page;
    }
    // Rows are padded to whole bytes: 37 grey pixels of 6 bits are 222 bits and take 28 bytes.
    size_t rowBytes = (size_t(bps) * spp * w + 7) / 8;
    std::vector<uint8_t> rows;
    if (!DecodedRows(tif.get(), w, h, bps, spp, rowBytes, &rows, &page.error)) return page;
    if (bps ==
        16) { // the module's rule: each sample's high byte (libtiff gives native-order samples)
        // Halves the rows and the row length and sets bps to 8, so the code below treats the page
        // as an 8-bit one. Each sample is copied out with memcpy because the byte vector promises
        // no alignment for 16-bit reads; 0xABCD becomes 0xAB.
        std::vector<uint8_t> narrow(rows.size() / 2);
        for (size_t i = 0; i < narrow.size(); ++i) {
            uint16_t sample;
            std::memcpy(&sample, &rows[2 * i], 2);
            narrow[i] = uint8_t(sample >> 8);
        }
        rows = std::move(narrow);
        bps = 8;
        rowBytes /= 2;
    }
    Palette palette;
    if (photometric == 3) ColourMap(tif.get(), bps, &palette);

    RenderFormat format;
    std::string why;
    // The format comes from the predicted description and not from what the module announced, so
    // an error in the announcement cannot carry over into the reference.
    if (!tjhost::ChooseRenderFormat(expected, &format, &why)) {
        page.error = "expected format cannot be shown: " + why;
        return page;
    }
    // From here on the palette is the one that goes with the render format; RowToRgba needs that
    // one and not the file's map.
    palette = tjhost::RenderPalette(format, palette);
    const uint32_t extras = d.has(kExtraSamples) ? d.count(kExtraSamples) : 0;
    const uint32_t colour = spp - extras;
    const uint32_t alphaSample = AlphaSampleIndex(d);
    const bool alphaLines = (expected.alphaFlags & 0xFFF) != 0;
    // The length of a delivered line, which can differ from the stored row: 1-bit RGB grows from 3
    // bits to 3 bytes per pixel, CMYK shrinks from 4 bytes to 3. The line buffer is sized for the
    // longer of the two.
    const uint32_t lineBytes = tjhost::Recorder::LineBytes(expected);
    std::vector<uint8_t> line(std::max<size_t>(lineBytes, rowBytes) + 8), alpha(w),
        rendered(tjhost::RenderedRowBytes(format));
    page.rgba.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* src = &rows[size_t(y) * rowBytes];
        std::fill(line.begin(), line.end(), 0);
        if (bps == 1 && spp == 3) {
            // Bits are taken from the high end of each byte: sample 10 is bit 5 of byte 1. Set
            // bits become 255.
            for (uint32_t i = 0; i < lineBytes; ++i)
                line[i] = (src[i >> 3] >> (7 - (i & 7))) & 1 ? 255 : 0;
        } else if (photometric == 5) {
            for (uint32_t p = 0; p < w; ++p) {
                const uint8_t* px = src + size_t(p) * spp;
                // The inverse of black, common to the three colours. With no ink at all the
                // formula gives (255 * 255 + 127) >> 8 = 254 and not 255, so blank paper comes out
                // one level below white.
                const uint32_t k = 255 - px[3];
                for (int c = 0; c < 3; ++c)
                    line[3 * p + c] = uint8_t(((255 - px[c]) * k + 127) >> 8);
                // Alpha lies behind the four inks: with five samples colour is 4 and the first
                // extra sample is px[4].
                if (alphaSample != 0xFFFFFFFF) alpha[p] = px[colour + alphaSample];
            }
        } else if (extras != 0 && bps == 8) {
            for (uint32_t p = 0; p < w; ++p) {
                // Keeps the colour samples and drops the rest. With five samples, the extras being
                // unspecified and then alpha, bytes 0 to 2 are copied, byte 3 is lost and byte 4
                // becomes the alpha.
                std::memcpy(&line[size_t(p) * colour], src + size_t(p) * spp, colour);
                if (alphaSample != 0xFFFFFFFF)
                    alpha[p] = src[size_t(p) * spp + colour + alphaSample];
            }
        } else {
            // What is left is delivered as stored, packed samples below 8 bits included.
            std::memcpy(line.data(), src, rowBytes);
        }
        tjhost::LineView view{line.data(), lineBytes, alphaLines ? alpha.data() : nullptr,
                              alphaLines ? w : 0, alphaLines ? (expected.alphaFlags & 0xFFF) : 0};
        tjhost::RenderLine(format, view, rendered.data());
        // The decoded rows are in file order. For a bottom-up image the first of them belongs at
        // the bottom, so that rgba runs top to bottom in both cases.
        const uint32_t at = bottomUp ? h - 1 - y : y;
        tjhost::RowToRgba(format, palette, rendered.data(), &page.rgba[size_t(at) * w * 4]);
    }
    page.ok = true;
    return page;
}

// ---- comparing ------------------------------------------------------------------------

struct PageCompare {
    bool same = false;
    // Meaningful together with same; it stays false when the page differs.
    bool withinTolerance = false; // same, but some samples only within the peer's tolerance
    std::string detail;
};

// Two lowercase digits per byte, used for showing pixels in failure messages. The small buffer
// holds the two digits and the terminator.
std::string Hex(const uint8_t* px, int n) {
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", px[i]);
        s += b;
    }
    return s;
}

// Turns the module's rendered rows into RGBA one at a time and compares them with the peer's
// pixels. The row count and the size are settled first, because the loop indexes both sides by the
// same height and width.
PageCompare ComparePage(const OurPage& ours, const PeerPage& peer) {
    PageCompare c;
    const RenderFormat& f = ours.format;
    // A page that was not completed fails even with the full number of rows. The empty pages that
    // RunOurs puts in for images without lines are caught here as well.
    if (ours.rows.size() != f.height || !ours.complete) {
        c.detail = "delivered " + std::to_string(ours.rows.size()) + " of " +
                   std::to_string(f.height) + " rows";
        return c;
    }
    if (peer.width != f.width || peer.height != f.height) {
        c.detail = "size " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                   " vs libtiff " + std::to_string(peer.width) + "x" + std::to_string(peer.height);
        return c;
    }
    std::vector<uint8_t> rgba(size_t(f.width) * 4);
    uint64_t differing = 0, rowsDiffering = 0, close = 0;
    std::string first;
    // Tests each of the four channels by itself. At tolerance 0 a pixel that already failed the
    // exact comparison fails this too.
    auto within = [&](const uint8_t* a, const uint8_t* b) {
        for (int i = 0; i < 4; ++i)
            if (std::abs(int(a[i]) - int(b[i])) > peer.tolerance) return false;
        return true;
    };
    for (uint32_t y = 0; y < f.height; ++y) {
        tjhost::RowToRgba(f, ours.palette, ours.rows[y].data(), rgba.data());
        const uint8_t* want = &peer.rgba[size_t(y) * f.width * 4];
        bool rowDiffers = false;
        for (uint32_t x = 0; x < f.width; ++x) {
            // Exact equality is tested first, so close counts just the pixels that needed the
            // tolerance.
            if (std::memcmp(&rgba[4 * x], want + 4 * x, 4) == 0) continue;
            if (within(&rgba[4 * x], want + 4 * x)) {
                close++;
                continue;
            }
            // The position and both values of the first bad pixel are kept; the others are merely
            // counted.
            if (first.empty())
                first = "first at row " + std::to_string(y) + " column " + std::to_string(x) +
                        ": ours " + Hex(&rgba[4 * x], 4) + ", libtiff " + Hex(want + 4 * x, 4);
            differing++;
            rowDiffers = true;
        }
        // The flag adds 0 or 1, so this counts rows and not pixels.
        rowsDiffering += rowDiffers;
    }
    if (differing == 0) {
        c.same = true;
        c.withinTolerance = close != 0;
        return c;
    }
    c.detail = std::to_string(differing) + " pixels in " + std::to_string(rowsDiffering) +
               " rows differ; " + first;
    return c;
}

// Shows the same fields that CheckFile compares, so a format mismatch can be read from the
// message.
std::string FormatText(const ImageInfo& i) {
    char b[96];
    std::snprintf(b, sizeof b, "type=0x%x bpp=%u alpha=0x%x %ux%u", i.pixelType, i.bitsPerPixel,
                  i.alphaFlags, i.width, i.height);
    return b;
}

// ---- one file --------------------------------------------------------------------------

enum class Outcome {
    Identical,
    // Every page agrees, at least one of them only within the tolerance.
    WithinOne,
    Differ,
    RefusedUnsupported,
    // A refusal of a damaged file, or a document in which neither side found an image.
    UnreadableByBoth,
    // The module delivered its pages but libtiff could decode none of them, so there was nothing
    // to compare with.
    OursOnly,
    // JPEG pages that the module read.
    NotCompared
};

// One line of the report. Text members hold the columns; outcome goes into the tally.
struct FileResult {
    std::string name;
    std::string ours, peer, match;
    Outcome outcome = Outcome::Differ;
    // Makes the test fail through ExpectNoDefects. CheckFile sets it wherever the outcome is
    // Differ.
    bool defect = false;
    std::string detail;
};

// One document in the two forms the sides need. For an EPS the path names the bare TIFF while
// bytes holds the wrapped one, and tiffBase joins them: directory k found from there is directory
// k of the file at path.
struct FileCase {
    std::string name;
    std::string path;           // the TIFF libtiff reads
    std::vector<uint8_t> bytes; // what the module reads
    uint16_t fileType = TJ_FILE_TIFF;
    size_t tiffBase = 0; // offset of the TIFF data in `bytes`
};

// Works in three steps: predict from the raw tags which directories become pages and what error
// ends the document, run the module and libtiff, then classify the result. The classifying chain
// takes the first branch that fits, so the order of its branches is part of the rules.
FileResult CheckFile(const FileCase& fc) {
    FileResult r;
    r.name = fc.name;
    const RawTiff raw = WalkTiff(fc.bytes, fc.tiffBase);

    // What the module should do with the document: the directories it reads in
    // turn, skipping refused ones while another follows.
    std::vector<size_t> pageDirs;
    Verdict stop; // the refusal that ends the document, if any
    bool stops = false;
    // Set once a directory has proved usable, even if its image is then refused.
    bool seen = false;
    std::string skipped;
    for (size_t i = 0; i < raw.dirs.size(); ++i) {
        const Verdict v = Judge(raw.dirs[i], fc.bytes, fc.tiffBase);
        if (v.dirStatus != 0) {
            // A refused directory is passed over as long as another follows. For grey, CIELab, RGB
            // the pages are directories 0 and 2, and the report notes that dir 2 was skipped.
            if (i + 1 < raw.dirs.size()) {
                skipped += " dir " + std::to_string(i + 1) + " skipped (" + v.reason + ")";
                continue;
            }
            // A refused last directory ends the document quietly if a usable one came before it.
            // Otherwise its refusal is the error of the whole document.
            if (!seen) {
                stop = v;
                stops = true;
            }
            break;
        }
        seen = true;
        // The directory was fine but its image cannot be read. The document stops here and later
        // directories are not expected as pages.
        if (v.abortCode != 0) {
            stop = v;
            stops = true;
            break;
        }
        // A position in raw.dirs, passed on to libtiff as its directory index.
        pageDirs.push_back(i);
    }
    if (!raw.header) {
        // -1 stands for failing at the open, matching the code set below when the module's open
        // does not succeed.
        stop.abortCode = -1, stop.reason = "no TIFF header", stops = true;
    } else if (raw.bigTiff) {
        stop.abortCode = -1, stop.reason = "BigTIFF", stop.unsupported = true, stops = true,
        pageDirs.clear();
    }

    // Text printed so far is out before the module runs, so it is not lost if the module crashes.
    std::fflush(stdout);
    const OurRun ours = RunOurs(fc.bytes, fc.fileType);
    const bool opened = ours.result.openStatus == 0;
    // A failure to open and an abort on a page are both judged as refusals.
    const bool refused = !opened || ours.result.aborted;
    {
        std::ostringstream s;
        if (!opened)
            s << "open " << ours.result.openStatus;
        else {
            s << ours.pages.size() << (ours.pages.size() == 1 ? " page" : " pages");
            if (ours.result.aborted)
                s << ", error " << ours.result.abortCode << " p" << ours.result.abortPage;
        }
        if (ours.result.renderFailed) s << ", " << ours.result.renderError;
        if (ours.result.stuck) s << ", stuck";
        r.ours = s.str();
    }

    // libtiff's side for every page the module should deliver.
    std::vector<PeerPage> peers;
    bool peerAllOk = !pageDirs.empty();
    std::string peerError;
    for (size_t k = 0; k < pageDirs.size(); ++k) {
        const RawDir& d = raw.dirs[pageDirs[k]];
        peers.push_back(PeerPixels(fc.path, uint16_t(pageDirs[k]), d, ExpectedInfo(d)));
        if (!peers.back().ok) {
            peerAllOk = false;
            if (peerError.empty())
                peerError = "p" + std::to_string(k + 1) + ": " + peers.back().error;
        }
    }
    // With no page expected, libtiff's opinion of the first directory is fetched for the report;
    // the verdict does not use it except as text.
    if (pageDirs.empty()) {
        g_peerError.clear();
        TiffPtr tif(TIFFOpen(fc.path.c_str(), "r"));
        if (!tif)
            peerError = g_peerError.empty() ? "cannot open" : g_peerError;
        else {
            char why[1024] = {};
            peerError = TIFFRGBAImageOK(tif.get(), why) ? "reads" : why;
        }
    }
    // libtiff puts the path into its messages. Each occurrence is cut out with the two characters
    // after it, a colon and a space, to leave room for the message itself in the narrow column.
    for (size_t at; (at = peerError.find(fc.path)) != std::string::npos;)
        peerError.erase(at, fc.path.size() + 2);
    r.peer = peerAllOk ? std::to_string(peers.size()) + (peers.size() == 1 ? " page" : " pages")
                       : peerError.substr(0, 60);

    // Pages both sides delivered.
    std::string details;
    size_t identical = 0, notCompared = 0, close = 0;
    // Pages beyond the shorter list have no counterpart; the count checks below deal with them.
    const size_t both = std::min(ours.pages.size(), pageDirs.size());
    bool differs = false;
    for (size_t k = 0; k < both; ++k) {
        const RawDir& d = raw.dirs[pageDirs[k]];
        const ImageInfo want = ExpectedInfo(d);
        const ImageInfo& got = ours.pages[k].info;
        // The announcement is checked before the pixels. If it is wrong the page is a defect
        // already, and comparing pixels under another format would add nothing.
        if (got.pixelType != want.pixelType || got.bitsPerPixel != want.bitsPerPixel ||
            got.alphaFlags != want.alphaFlags || got.width != want.width ||
            got.height != want.height) {
            differs = true;
            details += " p" + std::to_string(k + 1) + ": format " + FormatText(got) +
                       ", expected " + FormatText(want) + ";";
            continue;
        }
        // libtiff gave no pixels for this page, which is not held against the module.
        if (!peers[k].ok) {
            notCompared++;
            continue;
        }
        const PageCompare c = ComparePage(ours.pages[k], peers[k]);
        if (c.same) {
            identical++;
            // Adds 0 or 1, so close counts pages and not pixels.
            close += c.withinTolerance;
        } else {
            differs = true;
            details += " p" + std::to_string(k + 1) + ": " + c.detail + ";";
        }
    }

    // A wrong page outranks everything else, including a refusal that would have been right.
    if (differs) {
        r.outcome = Outcome::Differ;
        r.defect = true;
        r.match = "DIFFER";
    } else if (ours.result.renderFailed || ours.result.stuck) {
        // A render failure or a stalled module must be tested ahead of the refusals, so that it
        // cannot pass as one.
        r.outcome = Outcome::Differ;
        r.defect = true;
        r.match = "FAILED";
        details += " " + (ours.result.stuck ? std::string("module stopped delivering")
                                            : ours.result.renderError);
    } else if (ours.pages.size() > pageDirs.size() && !(stops && stop.jpeg)) {
        // More pages than the tags allow. A stop at a JPEG image is exempt, because the module may
        // read on there.
        r.outcome = Outcome::Differ;
        r.defect = true;
        r.match = "EXTRA PAGES";
        details += " delivered " + std::to_string(ours.pages.size()) + " pages, expected " +
                   std::to_string(pageDirs.size()) + (stops ? " then refusal: " + stop.reason : "");
    } else if (refused) {
        // A module that did not open has no abort code of its own, so it gets the marker that the
        // missing header and BigTIFF predictions use.
        const int32_t code = opened ? ours.result.abortCode : -1;
        const bool earlyRefusal = ours.pages.size() < pageDirs.size();
        // The module gave up on a page it should have delivered, although libtiff decodes every
        // expected page.
        if (earlyRefusal && peerAllOk) {
            r.outcome = Outcome::Differ;
            r.defect = true;
            r.match = "REFUSED READABLE";
            details +=
                " refused at page " + std::to_string(ours.pages.size() + 1) + " that libtiff reads";
        } else if (stops && stop.unsupported &&
                   (code == stop.abortCode || (stop.jpeg && (code == 9 || code == 14)) ||
                    (stop.abortCode == -1 && raw.bigTiff))) {
            // The refusal was predicted and its code fits. A JPEG image may be refused with 9 or
            // 14 whichever was predicted, and for BigTIFF every code is accepted.
            r.outcome = Outcome::RefusedUnsupported;
            r.match = "refused (unsupported: " + stop.reason + ")";
        } else if (stops && stop.unsupported) {
            // Refusing was right, but the error names another reason than the tags do.
            r.outcome = Outcome::Differ;
            r.defect = true;
            r.match = "WRONG ERROR";
            details += " error " + std::to_string(code) + ", expected " +
                       std::to_string(stop.abortCode) + " for " + stop.reason;
        } else if (!peerAllOk || (stops && !stop.unsupported)) {
            // For damage the code is not compared; it is enough that the refusal was predicted or
            // that libtiff fails on some page too.
            r.outcome = Outcome::UnreadableByBoth;
            r.match = "unreadable by both" + (stops ? " (" + stop.reason + ")" : std::string());
        } else {
            r.outcome = Outcome::Differ;
            r.defect = true;
            r.match = "REFUSED READABLE";
        }
    } else if (stops && stop.unsupported && !stop.jpeg) {
        // The module went through to the end although an image in the document uses a feature it
        // must refuse.
        r.outcome = Outcome::Differ;
        r.defect = true;
        r.match = "READ UNSUPPORTED";
        details += " expected error " + std::to_string(stop.abortCode) + " for " + stop.reason;
    } else if (ours.pages.size() < pageDirs.size()) {
        // The module ended without an error and without all of the expected pages.
        r.outcome = Outcome::Differ;
        r.defect = true;
        r.match = "MISSING PAGES";
        details += " delivered " + std::to_string(ours.pages.size()) + " pages, expected " +
                   std::to_string(pageDirs.size());
    } else if (stops && stop.jpeg) {
        r.outcome = Outcome::NotCompared;
        r.match = "read, not compared (JPEG)";
    } else if (notCompared != 0) {
        // One identical page is enough to count the file as identical; the match text tells how
        // many pages could not be compared.
        r.outcome = identical != 0 ? Outcome::Identical : Outcome::OursOnly;
        r.match = identical != 0 ? "identical (" + std::to_string(notCompared) +
                                       " pages libtiff cannot decode)"
                                 : "read by us only (libtiff: " + peerError.substr(0, 50) + ")";
    } else if (identical == pageDirs.size() && identical != 0 && close != 0) {
        // All pages agree, some with differences of one level.
        r.outcome = Outcome::WithinOne;
        r.match = "within 1 level (" + std::to_string(close) + " of " + std::to_string(identical) +
                  " pages)";
    } else if (identical == pageDirs.size() && identical != 0) {
        r.outcome = Outcome::Identical;
        r.match = "identical";
    } else {
        // No page was expected and none was delivered, without an error from the module.
        r.outcome = Outcome::UnreadableByBoth;
        r.match = "no image";
    }
    r.detail = skipped + details;
    return r;
}

// ---- reporting -------------------------------------------------------------------------

struct Tally {
    // Counts by outcome; an outcome that never occurred has no entry.
    std::map<Outcome, int> counts;
    std::vector<FileResult> defects;
};

// Prints the table and fills the tally on the way, so it must run before PrintTally and
// ExpectNoDefects. Names and columns are cut to their widths to keep the table aligned; the match
// and detail texts are printed in full.
void Report(const std::vector<FileResult>& results, const char* title, Tally* tally) {
    std::printf("\n%-64s %-26s %-26s %s\n", title, "ours", "libtiff", "match");
    for (const FileResult& r : results) {
        std::printf("%-64s %-26s %-26s %s%s\n", r.name.substr(0, 64).c_str(),
                    r.ours.substr(0, 26).c_str(), r.peer.substr(0, 26).c_str(), r.match.c_str(),
                    r.defect || !r.detail.empty() ? (" --" + r.detail).c_str() : "");
        tally->counts[r.outcome]++;
        if (r.defect) tally->defects.push_back(r);
    }
}

void PrintTally(const Tally& t, const char* which) {
    // Looks the outcome up with find because the tally is const, and gives 0 for one that is not
    // in the map.
    auto n = [&](Outcome o) {
        const auto it = t.counts.find(o);
        return it == t.counts.end() ? 0 : it->second;
    };
    std::printf("conformance (%s): %d identical, %d within 1 level, %d differ, %d refused as "
                "unsupported, %d unreadable by both, %d read by us only (libtiff cannot decode), "
                "%d JPEG not "
                "compared\n",
                which, n(Outcome::Identical), n(Outcome::WithinOne), n(Outcome::Differ),
                n(Outcome::RefusedUnsupported), n(Outcome::UnreadableByBoth), n(Outcome::OursOnly),
                n(Outcome::NotCompared));
}

// ADD_FAILURE does not end the test, so every defect is listed in one run.
void ExpectNoDefects(const Tally& t) {
    for (const FileResult& r : t.defects)
        ADD_FAILURE() << r.name << ": ours " << r.ours << "; libtiff " << r.peer << "; " << r.match
                      << r.detail;
}

// ---- the corpus ---------------------------------------------------------------------------

TEST(Conformance, SharedCorpusMatchesLibtiff) {
    const std::string root = TJ_CORPUS_DIR;
    const std::vector<tjtest::ManifestEntry> manifest = tjtest::ReadManifest(root);
    // A machine without the corpus skips the test instead of failing it.
    if (manifest.empty()) GTEST_SKIP() << "no corpus at " << root;
    // Has to live until the last CheckFile, which reads g_peerError.
    QuietLibtiff quiet;
    std::vector<FileResult> results;
    for (const auto& [file, features] : manifest) {
        // rfind with position 0 matches at the start only, so this is a prefix test on the
        // features column.
        if (features.rfind("TIFF", 0) != 0 && features.rfind("BigTIFF", 0) != 0) continue;
        FileCase fc;
        fc.name = file;
        fc.path = root + "/" + file;
        fc.bytes = ReadBytes(fc.path);
        // A file that is listed but cannot be read, or is empty, is left out without a failure.
        if (fc.bytes.empty()) continue;
        results.push_back(CheckFile(fc));
    }
    Tally tally;
    Report(results, "corpus file", &tally);
    PrintTally(tally, "corpus");
    ExpectNoDefects(tally);
}

// ---- TIFFs made here ------------------------------------------------------------------------

std::string Quote(const std::string& s) {
    // For the shell commands below. Paths may hold spaces but no single quote, which would end the
    // quoting.
    return "'" + s + "'";
}

bool HaveTiffcp() {
    // The shell's own lookup: status 0 means that tiffcp is on the PATH.
    return std::system("command -v tiffcp >/dev/null 2>&1") == 0;
}

// A binary EPS file carrying `tiff` at the offset held in its byte 20.
std::vector<uint8_t> EpsAround(const std::vector<uint8_t>& tiff, size_t* base) {
    // The result is a 30-byte header, the PostScript text and the TIFF, in this order. The text
    // has 58 bytes, so the TIFF begins at 88, and that number is both written into the header and
    // returned through base.
    const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n";
    std::array<uint8_t, 30> header{};
    // The header's numbers are little-endian whatever the byte order of the TIFF inside.
    auto put32 = [&](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) header[at + i] = uint8_t(v >> (8 * i));
    };
    // The signature of a binary EPS. After it come the offset and length of the PostScript part at
    // 4 and 8 and those of the TIFF part at 20 and 24; the fields not set here stay zero.
    header[0] = 0xC5, header[1] = 0xD0, header[2] = 0xD3, header[3] = 0xC6;
    put32(4, 30);
    put32(8, uint32_t(ps.size()));
    put32(20, uint32_t(30 + ps.size()));
    put32(24, uint32_t(tiff.size()));
    *base = header.size() + ps.size();
    std::vector<uint8_t> out(*base + tiff.size());
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(ps.begin(), ps.end(), out.begin() + std::ptrdiff_t(header.size()));
    std::copy(tiff.begin(), tiff.end(), out.begin() + std::ptrdiff_t(*base));
    return out;
}

// Rewrites the entry of `tag` in the first directory of a TIFF: its tag
// becomes `newTag` (unless 0) and its SHORT value `value` (unless ~0).
bool RewriteEntry(std::vector<uint8_t>* file, uint16_t tag, uint16_t newTag, uint32_t value) {
    // Patches the file in place and returns false when it is too short or the first directory
    // lacks the tag, so a caller notices an edit that had no effect.
    std::vector<uint8_t>& f = *file;
    if (f.size() < 8) return false;
    const bool be = f[0] == 'M';
    // Reads n bytes in the file's byte order. Like the readers in WalkTiff it leaves the bounds to
    // the caller.
    auto get = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(f[at + (be ? n - 1 - i : i)]) << (8 * i);
        return v;
    };
    auto put16 = [&](size_t at, uint32_t v) {
        f[at + (be ? 1 : 0)] = uint8_t(v);
        f[at + (be ? 0 : 1)] = uint8_t(v >> 8);
    };
    const size_t ifd = get(4, 4);
    if (ifd + 2 > f.size()) return false;
    const uint32_t count = get(ifd, 2);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = ifd + 2 + 12 * size_t(i);
        if (at + 12 > f.size()) return false;
        if (get(at, 2) != tag) continue;
        // The entry keeps its place, so afterwards the directory's tags need not be in rising
        // order: 324 turned into 273 still stands behind 322.
        if (newTag != 0) put16(at, newTag);
        // A SHORT sits in the first two of the four value bytes in either byte order, so one
        // position serves both. Type and count of the entry stay as they are.
        if (value != ~0u) put16(at + 8, value);
        return true;
    }
    return false;
}

// Builds the files in stages, each using results of the ones before: base images, tiffcp variants,
// YCbCr, separate 16-bit planes, patched copies, EPS wrappings. The checks run once all files are
// written. Needs tiffcp, and is skipped without it.
TEST(Conformance, MadeTiffsMatchLibtiff) {
    if (!HaveTiffcp()) GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
    QuietLibtiff quiet;
    const tjconf::TempDir temp("tjconf");
    ASSERT_FALSE(temp.path.empty());
    const std::string& dir = temp.path;

    const std::vector<Made> bases = {
        M("bilevel-white", 203, 97, 1, 1, PHOTOMETRIC_MINISWHITE),
        M("bilevel-black", 64, 40, 1, 1, PHOTOMETRIC_MINISBLACK),
        M("grey4", 101, 67, 4, 1, PHOTOMETRIC_MINISBLACK),
        M("grey4-white", 51, 30, 4, 1, PHOTOMETRIC_MINISWHITE),
        M("grey6", 37, 21, 6, 1, PHOTOMETRIC_MINISBLACK),
        M("grey8", 157, 93, 8, 1, PHOTOMETRIC_MINISBLACK),
        M("grey8-white", 40, 30, 8, 1, PHOTOMETRIC_MINISWHITE),
        M("palette1", 61, 33, 1, 1, PHOTOMETRIC_PALETTE),
        M("palette4", 77, 45, 4, 1, PHOTOMETRIC_PALETTE),
        M("palette4-8bit-map", 30, 20, 4, 1, PHOTOMETRIC_PALETTE).Map(1),
        M("palette8-odd-map", 120, 80, 8, 1, PHOTOMETRIC_PALETTE).Map(2),
        M("palette8", 100, 70, 8, 1, PHOTOMETRIC_PALETTE),
        M("rgb8", 160, 120, 8, 3, PHOTOMETRIC_RGB),
        M("rgb4", 40, 20, 4, 3, PHOTOMETRIC_RGB),
        M("rgb1", 27, 9, 1, 3, PHOTOMETRIC_RGB),
        M("rgba8", 96, 64, 8, 4, PHOTOMETRIC_RGB).Extra({EXTRASAMPLE_UNASSALPHA}),
        M("rgba8-associated", 64, 32, 8, 4, PHOTOMETRIC_RGB).Extra({EXTRASAMPLE_ASSOCALPHA}),
        M("rgb8-unspecified-extra", 33, 17, 8, 4, PHOTOMETRIC_RGB).Extra({EXTRASAMPLE_UNSPECIFIED}),
        M("rgb8-two-extras", 20, 10, 8, 5, PHOTOMETRIC_RGB)
            .Extra({EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNASSALPHA}),
        M("grey8-alpha", 50, 40, 8, 2, PHOTOMETRIC_MINISBLACK).Extra({EXTRASAMPLE_UNASSALPHA}),
        M("cmyk8", 80, 60, 8, 4, PHOTOMETRIC_SEPARATED),
        M("cmyk8-alpha", 40, 30, 8, 5, PHOTOMETRIC_SEPARATED).Extra({EXTRASAMPLE_UNASSALPHA}),
        M("ycbcr8-1x1", 48, 32, 8, 3, PHOTOMETRIC_YCBCR).YCbCr11(),
        M("grey8-bottom-up", 60, 40, 8, 1, PHOTOMETRIC_MINISBLACK).Orient(ORIENTATION_BOTLEFT),
        M("grey16", 30, 20, 16, 1, PHOTOMETRIC_MINISBLACK),
        M("grey16-white", 30, 20, 16, 1, PHOTOMETRIC_MINISWHITE),
        M("grey16-alpha", 41, 23, 16, 2, PHOTOMETRIC_MINISBLACK).Extra({EXTRASAMPLE_UNASSALPHA}),
        M("rgb16", 53, 31, 16, 3, PHOTOMETRIC_RGB),
        M("rgba16", 37, 29, 16, 4, PHOTOMETRIC_RGB).Extra({EXTRASAMPLE_UNASSALPHA}),
        M("cmyk16", 45, 27, 16, 4, PHOTOMETRIC_SEPARATED),
        M("grey2", 83, 41, 2, 1, PHOTOMETRIC_MINISBLACK),
        M("grey2-white", 30, 17, 2, 1, PHOTOMETRIC_MINISWHITE),
        M("palette2", 71, 39, 2, 1, PHOTOMETRIC_PALETTE),
        M("cielab8", 30, 20, 8, 3, PHOTOMETRIC_CIELAB),
        M("one-strip-rgb8", 70, 50, 8, 3, PHOTOMETRIC_RGB).Rows(50),
        M("rgb8-odd", 317, 211, 8, 3, PHOTOMETRIC_RGB),
        M("grey8-odd", 317, 211, 8, 1, PHOTOMETRIC_MINISBLACK),
    };
    // Paths by name without the extension. Variants add themselves once made, so they can serve as
    // input to later variants, patches and EPS files.
    std::map<std::string, std::string> basePath;
    // Rises by one for each base and then for each YCbCr file, so an entry put into the middle of
    // a list changes the seeds of those behind it.
    uint32_t seed = 1;
    for (const Made& m : bases) {
        const std::string path = dir + "/" + m.name + ".tif";
        ASSERT_TRUE(WriteMade(path, m, seed++)) << m.name;
        basePath[m.name] = path;
    }

    // name, tiffcp options, inputs
    struct Variant {
        std::string name, options;
        std::vector<std::string> inputs;
        std::string appendOptions = {}, appendInput = {}; // a further page added with tiffcp -a
    };
    std::vector<Variant> variants;
    for (const char* base :
         {"grey8", "rgb8", "palette8", "rgba8", "cmyk8", "grey4", "palette4", "grey8-alpha",
          "bilevel-white", "rgb1", "grey6", "grey2", "grey2-white", "palette2"}) {
        for (const char* c : {"none", "packbits", "lzw", "zip"})
            variants.push_back({std::string(base) + "-" + c, std::string("-c ") + c, {base}});
    }
    for (const char* base : {"grey8", "rgb8", "rgba8", "cmyk8", "palette8", "grey8-alpha"}) {
        // In tiffcp's notation the 2 after the codec selects horizontal differencing.
        variants.push_back({std::string(base) + "-lzw-predictor", "-c lzw:2", {base}});
        variants.push_back({std::string(base) + "-zip-predictor", "-c zip:2", {base}});
    }
    // 16-bit samples in both byte orders, plain and with the predictor.
    for (const char* base : {"grey16", "grey16-white", "grey16-alpha", "rgb16", "rgba16", "cmyk16"})
        for (const char* order : {"-B", "-L"})
            for (const char* c : {"none", "lzw", "lzw:2", "zip:2", "packbits"})
                variants.push_back({std::string(base) + (order[1] == 'B' ? "-be-" : "-le-") + c,
                                    std::string(order) + " -c " + c,
                                    {base}});
    // Separate planes: every kind of sample set and every codec the strips have.
    // (16-bit samples below: tiffcp does not separate them.)
    for (const char* base : {"grey8-alpha", "rgb8", "rgba8", "cmyk8", "cmyk8-alpha"})
        for (const char* c : {"none", "packbits", "lzw", "lzw:2", "zip", "zip:2"})
            variants.push_back(
                {std::string(base) + "-separate-" + c, std::string("-p separate -c ") + c, {base}});
    variants.push_back({"rgb8-separate-lzw-7-row-strips", "-p separate -c lzw -r 7", {"rgb8"}});
    variants.push_back({"rgba8-separate-zip-one-row-strips", "-p separate -c zip -r 1", {"rgba8"}});
    variants.push_back(
        {"cmyk8-separate-packbits-big-endian", "-B -p separate -c packbits", {"cmyk8"}});
    // Tiles of every size: narrower than the image, not dividing it, wider than it.
    for (const char* base : {"rgb8-odd", "grey8-odd"})
        for (const auto& [w, l] :
             std::vector<std::pair<int, int>>{{16, 16}, {64, 64}, {256, 256}, {48, 32}, {320, 16}})
            for (const char* c : {"none", "packbits", "lzw", "lzw:2", "zip", "zip:2"})
                variants.push_back(
                    {std::string(base) + "-tiles-" + std::to_string(w) + "x" + std::to_string(l) +
                         "-" + c,
                     "-t -w " + std::to_string(w) + " -l " + std::to_string(l) + " -c " + c,
                     {base}});
    // The widths are multiples of 16, so columns fall on byte boundaries at every depth: 16 pixels
    // of 6 bits are 96 bits, or 12 bytes.
    const std::vector<Variant> tiled = {
        {"bilevel-tiles-16-none", "-t -w 16 -l 16 -c none", {"bilevel-white"}},
        {"bilevel-tiles-32-zip", "-t -w 32 -l 16 -c zip", {"bilevel-white"}},
        {"grey4-tiles-48-lzw", "-t -w 48 -l 16 -c lzw", {"grey4"}},
        {"palette4-tiles-32-packbits", "-t -w 32 -l 16 -c packbits", {"palette4"}},
        {"palette8-tiles-48-lzw", "-t -w 48 -l 32 -c lzw", {"palette8"}},
        {"rgba8-tiles-32-lzw-predictor", "-t -w 32 -l 16 -c lzw:2", {"rgba8"}},
        {"cmyk8-tiles-48-zip", "-t -w 48 -l 32 -c zip", {"cmyk8"}},
        {"grey8-alpha-tiles-16-packbits", "-t -w 16 -l 16 -c packbits", {"grey8-alpha"}},
        {"grey16-tiles-16-zip-predictor", "-t -w 16 -l 32 -c zip:2", {"grey16"}},
        {"rgb16-be-tiles-32-lzw", "-B -t -w 32 -l 16 -c lzw", {"rgb16"}},
        {"grey2-tiles-16-packbits", "-t -w 16 -l 16 -c packbits", {"grey2"}},
        {"grey6-tiles-16-zip", "-t -w 16 -l 16 -c zip", {"grey6"}},
        {"rgb1-tiles-16-none", "-t -w 16 -l 16 -c none", {"rgb1"}},
        {"ycbcr8-1x1-tiles-16-lzw", "-t -w 16 -l 16 -c lzw", {"ycbcr8-1x1"}},
        {"rgba8-tiles-separate-lzw", "-t -w 32 -l 16 -p separate -c lzw", {"rgba8"}},
        {"cmyk8-tiles-separate-zip", "-t -w 48 -l 32 -p separate -c zip", {"cmyk8"}},
        {"rgb8-odd-tiles-separate-64-none", "-t -w 64 -l 64 -p separate -c none", {"rgb8-odd"}},
        {"rgb8-odd-tiles-separate-320-packbits",
         "-t -w 320 -l 16 -p separate -c packbits",
         {"rgb8-odd"}},
    };
    variants.insert(variants.end(), tiled.begin(), tiled.end());
    // The order matters here: rgb8-tiles-narrow and rgb8-jpeg must be made before the multipage
    // entries that take them as input.
    const std::vector<Variant> more = {
        {"rgb8-lzw-one-row-strips", "-c lzw -r 1", {"rgb8"}},
        {"grey8-packbits-7-row-strips", "-c packbits -r 7", {"grey8"}},
        {"rgb8-fillorder2-none", "-f lsb2msb -c none", {"rgb8"}},
        {"rgb8-fillorder2-lzw", "-f lsb2msb -c lzw", {"rgb8"}},
        {"rgb8-fillorder2-packbits", "-f lsb2msb -c packbits", {"rgb8"}},
        {"rgb8-fillorder2-zip", "-f lsb2msb -c zip", {"rgb8"}},
        {"grey8-fillorder2-zip-predictor", "-f lsb2msb -c zip:2", {"grey8"}},
        {"grey16-fillorder2-none", "-f lsb2msb -c none", {"grey16"}},
        {"bilevel-fillorder2-none", "-f lsb2msb -c none", {"bilevel-white"}},
        {"bilevel-fillorder2-zip", "-f lsb2msb -c zip", {"bilevel-white"}},
        {"bilevel-fillorder2-g4", "-f lsb2msb -c g4", {"bilevel-white"}},
        {"bilevel-fillorder2-g3-2d", "-f lsb2msb -c g3:2d", {"bilevel-white"}},
        {"bilevel-g3-1d", "-c g3:1d", {"bilevel-white"}},
        {"bilevel-g3-2d", "-c g3:2d", {"bilevel-white"}},
        {"bilevel-g3-1d-fill", "-c g3:1d:fill", {"bilevel-white"}},
        {"bilevel-g3-2d-fill", "-c g3:2d:fill", {"bilevel-white"}},
        {"bilevel-g4", "-c g4", {"bilevel-white"}},
        {"bilevel-g3-1d-one-row-strips", "-c g3:1d -r 1", {"bilevel-white"}},
        {"bilevel-black-g4", "-c g4", {"bilevel-black"}},
        {"bilevel-black-g3-2d", "-c g3:2d", {"bilevel-black"}},
        {"rgb8-big-endian-lzw-predictor", "-B -c lzw:2", {"rgb8"}},
        {"rgb8-little-endian-packbits", "-L -c packbits", {"rgb8"}},
        {"grey4-big-endian-lzw", "-B -c lzw", {"grey4"}},
        {"palette4-big-endian-packbits", "-B -c packbits", {"palette4"}},
        {"bilevel-big-endian-g4", "-B -c g4", {"bilevel-white"}},
        {"rgba8-big-endian-zip", "-B -c zip", {"rgba8"}},
        {"rgb8-tiles-full-width", "-t -w 160 -l 32 -c lzw", {"rgb8"}},
        {"rgba8-tiles-full-width", "-t -w 96 -l 16 -c packbits", {"rgba8"}},
        {"rgb8-tiles-narrow", "-t -w 64 -l 64", {"rgb8"}},
        {"rgb8-planes-separate", "-p separate", {"rgb8"}},
        {"rgb8-planes-separate-lzw", "-p separate -c lzw", {"rgb8"}},
        {"rgb8-jpeg", "-c jpeg", {"rgb8"}},
        {"rgb8-jpeg-rgb", "-c jpeg:r", {"rgb8"}},
        {"multipage-mixed", "-c lzw", {"grey8", "palette4", "rgba8", "cmyk8"}},
        {"multipage-fax", "-c g4", {"bilevel-white", "bilevel-black", "bilevel-white"}},
        {"multipage-unsupported-middle", "-c packbits", {"grey8", "cielab8", "rgb8"}},
        {"multipage-unsupported-last", "", {"rgb8", "cielab8"}},
        {"multipage-tiles-narrow-first", "", {"rgb8-tiles-narrow"}, "-s -c lzw", "grey8"},
        {"multipage-jpeg-second", "", {"grey8", "rgb8-jpeg"}},
    };
    variants.insert(variants.end(), more.begin(), more.end());

    // Collected first and checked at the end, so a file that cannot be made stops the test before
    // anything is compared.
    std::vector<FileCase> cases;
    for (const Made& m : bases) {
        FileCase fc;
        fc.name = m.name + ".tif";
        fc.path = basePath[m.name];
        fc.bytes = ReadBytes(fc.path);
        cases.push_back(std::move(fc));
    }
    for (const Variant& v : variants) {
        const std::string out = dir + "/" + v.name + ".tif";
        std::string command = "tiffcp " + v.options;
        for (const std::string& in : v.inputs) {
            // Fails with the name of the input if it is unknown or stands further down in the
            // list.
            auto it = basePath.find(in);
            ASSERT_NE(it, basePath.end()) << in;
            command += " " + Quote(it->second);
        }
        // tiffcp's messages are thrown away; its exit status, asserted next, is what counts.
        command += " " + Quote(out) + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // A second call adds a page with other options to the finished file. This gives a document
        // whose pages differ in layout, such as narrow tiles followed by LZW strips.
        if (!v.appendInput.empty()) {
            command = "tiffcp -a " + v.appendOptions + " " + Quote(basePath[v.appendInput]) + " " +
                      Quote(out) + " 2>/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        // Registered only after tiffcp succeeded, which makes the file available as input from
        // here on.
        basePath[v.name] = out;
        FileCase fc;
        fc.name = v.name + ".tif";
        fc.path = out;
        fc.bytes = ReadBytes(out);
        ASSERT_FALSE(fc.bytes.empty()) << out;
        cases.push_back(std::move(fc));
    }
    // YCbCr with every subsampling, uncompressed and LZW, and a few more.
    std::vector<tjconf::MadeYCbCr> yccs;
    for (const auto& [h, v] :
         std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {2, 1}, {2, 2}, {4, 1}, {4, 2}, {4, 4}})
        for (const uint16_t c : {uint16_t(COMPRESSION_NONE), uint16_t(COMPRESSION_LZW)}) {
            tjconf::MadeYCbCr m;
            m.name = "ycbcr-" + std::to_string(h) + "x" + std::to_string(v) +
                     (c == COMPRESSION_LZW ? "-lzw" : "-none");
            m.h = h, m.v = v, m.compression = c;
            yccs.push_back(m);
        }
    {
        // One object is changed step by step and pushed as a copy each time, so whatever an entry
        // does not set is inherited from the one before. Reordering these lines changes the files.
        tjconf::MadeYCbCr m;
        m.name = "ycbcr-2x2-packbits-one-block-strips", m.compression = COMPRESSION_PACKBITS,
        m.rowsPerStrip = 2;
        yccs.push_back(m);
        m.name = "ycbcr-4x2-zip", m.h = 4, m.compression = COMPRESSION_ADOBE_DEFLATE,
        m.rowsPerStrip = 16;
        yccs.push_back(m);
        m.name = "ycbcr-2x2-lzw-reference-709", m.h = 2, m.compression = COMPRESSION_LZW,
        m.ownReference = true;
        yccs.push_back(m);
        m.name = "ycbcr-4x2-lzw-reference-709", m.h = 4;
        yccs.push_back(m);
        m.ownReference = false;
        m.name = "ycbcr-4x4-one-strip", m.v = 4, m.compression = COMPRESSION_NONE,
        m.rowsPerStrip = 40;
        m.width = 64, m.height = 40;
        yccs.push_back(m);
        // rowsPerStrip is still 40 from the entry above. That exceeds the height of 37, so the
        // whole image is one strip here too.
        m.name = "ycbcr-2x1-one-strip-lzw", m.h = 2, m.v = 1, m.compression = COMPRESSION_LZW;
        m.width = 61, m.height = 37;
        yccs.push_back(m);
    }
    for (const tjconf::MadeYCbCr& m : yccs) {
        FileCase fc;
        fc.name = m.name + ".tif";
        fc.path = dir + "/" + fc.name;
        ASSERT_TRUE(tjconf::WriteYCbCr(fc.path, m, seed++)) << m.name;
        fc.bytes = ReadBytes(fc.path);
        cases.push_back(std::move(fc));
    }
    // Separate planes of 16-bit samples, in both byte orders, with every codec.
    {
        // A codec with its predictor and the piece of the file name that stands for them.
        struct Separate16 {
            const char* codec;
            uint16_t compression, predictor;
        };
        const Separate16 codecs[] = {
            {"none", COMPRESSION_NONE, 1},         {"packbits", COMPRESSION_PACKBITS, 1},
            {"lzw", COMPRESSION_LZW, 1},           {"lzw-predictor", COMPRESSION_LZW, 2},
            {"zip", COMPRESSION_ADOBE_DEFLATE, 1}, {"zip-predictor", COMPRESSION_ADOBE_DEFLATE, 2}};
        for (const char* base : {"grey16-alpha", "rgb16", "rgba16", "cmyk16"})
            for (const Separate16& c : codecs)
                for (const bool be : {false, true}) {
                    FileCase fc;
                    fc.name =
                        std::string(base) + "-separate-" + (be ? "be-" : "le-") + c.codec + ".tif";
                    fc.path = dir + "/" + fc.name;
                    ASSERT_TRUE(tjconf::WriteSeparateCopy(basePath[base], fc.path, c.compression,
                                                          c.predictor, be, 7))
                        << fc.name;
                    fc.bytes = ReadBytes(fc.path);
                    cases.push_back(std::move(fc));
                }
    }
    // Files whose entries are rewritten after libtiff: the old code of Deflate,
    // and tiles whose offsets and byte counts carry the strip tags.
    struct Patched {
        // The name of the new file and the name of one made above that it is copied from.
        std::string name, from;
        std::vector<std::array<uint32_t, 3>>
            edits; // tag, new tag (0: same), new SHORT value (or ~0)
    };
    // 32946 is the older number for Deflate, so just the tag changes and the compressed data stay
    // valid. For the tile files the offset and count entries are renamed and ~0 leaves their
    // values alone.
    const std::vector<Patched> patched = {
        {"rgb8-deflate-32946", "rgb8-zip", {{kCompression, 0, 32946}}},
        {"grey8-deflate-32946-predictor", "grey8-zip-predictor", {{kCompression, 0, 32946}}},
        {"rgb8-tiles-full-width-strip-tags",
         "rgb8-tiles-full-width",
         {{kTileOffsets, kStripOffsets, ~0u}, {kTileByteCounts, kStripByteCounts, ~0u}}},
        {"rgb8-tiles-narrow-strip-tags",
         "rgb8-tiles-narrow",
         {{kTileOffsets, kStripOffsets, ~0u}, {kTileByteCounts, kStripByteCounts, ~0u}}},
    };
    for (const Patched& pt : patched) {
        FileCase fc;
        fc.name = pt.name + ".tif";
        fc.path = dir + "/" + fc.name;
        fc.bytes = ReadBytes(basePath[pt.from]);
        for (const auto& e : pt.edits)
            ASSERT_TRUE(RewriteEntry(&fc.bytes, uint16_t(e[0]), uint16_t(e[1]), e[2])) << pt.name;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before libtiff opens it.
        std::ofstream(fc.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(fc.bytes.data()),
                   std::streamsize(fc.bytes.size()));
        cases.push_back(std::move(fc));
    }

    // TIFF data inside a binary EPS file (file type 1504), little- and big-endian.
    for (const char* inner :
         {"rgb8-lzw-predictor", "rgb8-big-endian-lzw-predictor", "multipage-mixed"}) {
        // libtiff cannot open an EPS, so path stays at the bare TIFF while the module gets the
        // wrapped bytes. EpsAround fills in tiffBase, from which WalkTiff then starts.
        FileCase fc;
        fc.name = std::string(inner) + ".eps";
        fc.path = basePath[inner];
        fc.bytes = EpsAround(ReadBytes(fc.path), &fc.tiffBase);
        fc.fileType = TJ_FILE_TIFF_AT_OFFSET;
        cases.push_back(std::move(fc));
    }

    std::vector<FileResult> results;
    for (const FileCase& fc : cases) results.push_back(CheckFile(fc));
    Tally tally;
    Report(results, "made file", &tally);
    PrintTally(tally, "made");
    ExpectNoDefects(tally);

    // Files that must be read, not merely refused cleanly: the checks above
    // would accept a refusal of a damaged file.
    for (const FileResult& r : results) {
        // The demands depend on the file's name: a new case with cielab, jpeg, ycbcr or rgb16 in
        // its name falls under the looser rules. multipage-unsupported-middle has none of these
        // and must come out identical, since its CIELab page is skipped.
        const bool refusedOnPurpose =
            r.name.find("cielab") != std::string::npos || r.name.find("jpeg") != std::string::npos;
        // libtiff converts YCbCr and rounds 16-bit RGB its own way.
        const bool closeEnough =
            r.name.find("ycbcr") != std::string::npos || r.name.find("rgb16") != std::string::npos;
        if (!refusedOnPurpose)
            EXPECT_TRUE(r.outcome == Outcome::Identical ||
                        (closeEnough && r.outcome == Outcome::WithinOne))
                << r.name << ": " << r.match << r.detail;
        else
            EXPECT_TRUE(r.outcome == Outcome::RefusedUnsupported ||
                        r.outcome == Outcome::Identical || r.outcome == Outcome::NotCompared)
                << r.name << ": " << r.match << r.detail;
    }
}

} // namespace
