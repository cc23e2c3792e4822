/*
 * Looks into TIFF and JPEG headers with small positioned reads, decoding no pixels, and turns them
 * into page positions, orientations and the reasons a page goes unread. The reads go through
 * Reader, which adds a base offset and a byte order, so the same tag code serves a plain TIFF, the
 * preview inside an EPS and the EXIF block of a JPEG. ReadTiffChain follows the directory links,
 * with NotRead and OrientationAt filling each entry; the two JPEG functions step from marker
 * segment to marker segment. A file that cannot be opened gives the default result.
 */
#include "tiff_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace tjtool {

namespace {

// Numbers of the TIFF data in a file, read where they lie.
class Reader {
public:
    // The descriptor is borrowed: whoever opened it closes it after the last read. `size` is that
    // of the whole file, not of what follows `base`, because Has adds the base before it compares.
    Reader(int fd, uint64_t size, uint64_t base) : fd_(fd), size_(size), base_(base) {}
    void SetBigEndian(bool big) { big_ = big; }
    bool Has(uint64_t at, uint64_t n) const { return base_ + at + n <= size_; }
    // A short or failed read gives 0, the same as a stored 0, so callers ask Has first where the
    // difference matters. The bytes 01 02 give 258 in big-endian order and 513 in little-endian
    // order.
    uint32_t U16(uint64_t at) const {
        uint8_t p[2] = {0, 0};
        if (::pread(fd_, p, 2, off_t(base_ + at)) != 2) return 0;
        return big_ ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
    }
    uint32_t U32(uint64_t at) const {
        return big_ ? U16(at) << 16 | U16(at + 2) : U16(at + 2) << 16 | U16(at);
    }
    bool Bytes(uint64_t at, uint8_t* out, size_t n) const {
        return ::pread(fd_, out, n, off_t(base_ + at)) == ssize_t(n);
    }

private:
    int fd_;
    uint64_t size_, base_;
    bool big_ = false;
};

// A compression the module does not read, in words with its number.
std::string CompressionName(uint32_t c) {
    const char* name = nullptr;
    switch (c) {
    case 9: name = "JBIG (T.85)"; break;
    case 10: name = "JBIG (T.43)"; break;
    case 32766: name = "NeXT 2-bit"; break;
    case 32771: name = "CCITT modified Huffman, word-aligned"; break;
    case 32809: name = "ThunderScan"; break;
    case 32895:
    case 32896:
    case 32897:
    case 32898: name = "IT8"; break;
    case 32908:
    case 32909: name = "Pixar"; break;
    case 32947: name = "Kodak DCS"; break;
    case 34661: name = "JBIG"; break;
    case 34676:
    case 34677: name = "SGI LogLuv"; break;
    case 34712: name = "JPEG 2000"; break;
    case 34887: name = "LERC"; break;
    case 34925: name = "LZMA"; break;
    case 50000: name = "Zstandard"; break;
    case 50001: name = "WebP"; break;
    case 50002: name = "JPEG XL"; break;
    default: break;
    }
    return name != nullptr ? std::string(name) + " compression (" + std::to_string(c) + ")"
                           : "compression " + std::to_string(c);
}

// A colour model the module does not read, in words.
std::string PhotometricName(uint32_t p) {
    switch (p) {
    case 4: return "a transparency mask (PhotometricInterpretation 4)";
    case 8:
    case 9:
    case 10: return "the CIE L*a*b* colour model";
    case 32803: return "colour filter array data (camera raw)";
    case 34892: return "linear raw data (camera raw)";
    case 32844:
    case 32845: return "the LogLuv colour model";
    default: return "PhotometricInterpretation " + std::to_string(p);
    }
}

// Reads what the command names a directory by (its compression, size and
// alpha sample) into *d, and says why the module passes over a directory
// with these tags ("" when it reads it).
std::string NotRead(const Reader& r, uint32_t dir, TiffDirectory* d) {
    // The tests below run in order and the first that fails gives the reason. Tags the directory
    // lacks keep the defaults set here, so one without a Compression tag counts as uncompressed.
    const uint32_t count = r.U16(dir);
    uint32_t bits = 1, compression = 1, photometric = 0, samples = 1, planar = 1;
    bool hasWidth = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = dir + 2ull + 12ull * i;
        if (!r.Has(e, 12)) return "the directory runs past the end of the file";
        const uint32_t tag = r.U16(e), type = r.U16(e + 2), n = r.U32(e + 4);
        // The first value: inside the entry, or at its offset.
        const bool inside = (type == 3 ? 2ull : 4ull) * n <= 4;
        // Values of up to 4 bytes sit in the entry itself: two SHORTs do, while the three of an
        // RGB BitsPerSample take 6 bytes and lie at an offset. A value outside the file is
        // skipped, which leaves the tag at its default.
        uint64_t at = e + 8;
        if (!inside) {
            at = r.U32(e + 8);
            if (!r.Has(at, 4)) continue;
        }
        // A SHORT must be read as two bytes: in a big-endian file an inside value of 1 is stored
        // as 00 01 00 00, which would be 65536 as a LONG.
        const uint32_t v = type == 3 ? r.U16(at) : r.U32(at);
        switch (tag) {
        case 256:
            hasWidth = true;
            d->width = v;
            break;
        case 257: d->height = v; break;
        case 258: bits = v; break;
        case 259: compression = v; break;
        case 262: photometric = v; break;
        case 277: samples = v; break;
        case 284: planar = v; break;
        case 338:
            // The first extra sample that is alpha: 1 associated, 2 unassociated.
            for (uint32_t k = 0; type == 3 && k < n && k < 65535 && r.Has(at + 2ull * k, 2); ++k)
                if (const uint32_t x = r.U16(at + 2ull * k); x == 1 || x == 2) {
                    d->alpha = x;
                    break;
                }
            break;
        default: break;
        }
    }
    // Stored before any of the returns below, so that the caller has the compression even of a
    // directory that is passed over.
    d->compression = compression;
    if (!hasWidth) return "the directory has no image width";
    switch (compression) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 32773:
    case 32946: break;
    default: return CompressionName(compression) + " is not read";
    }
    // Only the first BitsPerSample value was read, so it stands for all samples of the pixel.
    if (bits != 1 && bits != 2 && bits != 4 && bits != 6 && bits != 8 && bits != 16)
        return std::to_string(bits) + "-bit samples are not read";
    // Separate planes are read for 8- and 16-bit samples of the strip codecs.
    const bool planeCodec = compression == 1 || compression == 5 || compression == 8 ||
                            compression == 32773 || compression == 32946;
    // With one sample per pixel the planar setting changes nothing, hence the test on samples.
    // Compression 6 is exempt from both plane checks; what is left here is 7 or one of the CCITT
    // codes 2, 3 and 4.
    if (planar == 2 && samples > 1 && compression != 6 && !planeCodec)
        return std::string("separate colour planes of ") + (compression == 7 ? "JPEG" : "CCITT") +
               " data are not read";
    if (planar == 2 && samples > 1 && compression != 6 && bits != 8 && bits != 16)
        return "separate colour planes of " + std::to_string(bits) + "-bit samples are not read";
    if (photometric == 4 || photometric > 6) return PhotometricName(photometric) + " is not read";
    return "";
}

// The Orientation tag (274) of the directory at `dir`, 1 when it has none.
uint16_t OrientationAt(const Reader& r, uint32_t dir) {
    // Offset 0 means no directory, which an EXIF header may hold. The value found is returned as
    // stored, without a check that it lies in 1 to 8.
    if (dir == 0 || !r.Has(dir, 2)) return 1;
    const uint32_t count = r.U16(dir);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = dir + 2ull + 12ull * i;
        if (!r.Has(e, 12)) break;
        if (r.U16(e) == 274 && r.U16(e + 2) == 3 && r.U32(e + 4) >= 1)
            return uint16_t(r.U16(e + 8));
    }
    return 1;
}

} // namespace

uint32_t TiffChain::Position(uint32_t offset) const {
    // A linear search. Directories that are not read are in the list too, so they count towards
    // the positions of those after them.
    for (size_t i = 0; i < directories.size(); ++i)
        if (directories[i].offset == offset) return uint32_t(i + 1);
    return 0;
}

TiffChain ReadTiffChain(const std::string& path, bool eps) {
    TiffChain chain;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return chain;
    struct stat st {};
    uint64_t base = 0;
    if (::fstat(fd, &st) == 0) {
        // The preview's offset is stored little-endian whatever the byte order of the TIFF data.
        // If the four bytes cannot be read, the base stays 0 and the header test looks at the
        // start of the file.
        if (eps) {
            uint8_t p[4] = {0, 0, 0, 0};
            if (::pread(fd, p, 4, 20) == 4)
                base = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                       uint32_t(p[3]) << 24;
        }
        Reader r(fd, uint64_t(st.st_size), base);
        uint8_t h[2] = {0, 0};
        if (r.Has(0, 8) && r.Bytes(0, h, 2) && h[0] == h[1] && (h[0] == 'I' || h[0] == 'M')) {
            r.SetBigEndian(h[0] == 'M');
            // The byte order must be set before this number is read. Only 42 sets ok; a BigTIFF
            // file is flagged but its directories are not walked, as its offsets are 64 bits wide.
            chain.bigTiff = r.U16(2) == 43;
            chain.ok = r.U16(2) == 42;
        }
        std::set<uint32_t> seen;
        uint32_t dir = chain.ok ? r.U32(4) : 0;
        // A directory that links back to an earlier one ends the walk, since its offset is already
        // in the set. The cap bounds a long chain of distinct offsets.
        while (dir != 0 && seen.insert(dir).second && r.Has(dir, 2) &&
               chain.directories.size() < 100000) {
            TiffDirectory d;
            d.offset = dir;
            d.notRead = NotRead(r, dir, &d);
            d.orientation = OrientationAt(r, dir);
            chain.directories.push_back(d);
            // The link to the next directory follows the last entry: with 10 entries at offset 8
            // it lies at 8 + 2 + 120 = 130.
            const uint64_t next = dir + 2ull + 12ull * r.U16(dir);
            if (!r.Has(next, 4)) break;
            dir = r.U32(next);
        }
    }
    ::close(fd);
    return chain;
}

uint16_t JpegOrientation(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    struct stat st {};
    uint16_t orientation = 1;
    if (::fstat(fd, &st) == 0) {
        const uint64_t size = uint64_t(st.st_size);
        Reader bytes(fd, size, 0);
        bytes.SetBigEndian(true);
        // The segments before the first scan, from the start-of-image marker.
        uint64_t at = bytes.U16(0) == 0xFFD8 ? 2 : bytes.U16(128) == 0xFFD8 ? 130 : 0;
        // Starts at 2, or at 130 behind a Macintosh header; 0 means no start-of-image marker and
        // skips the loop.
        while (at != 0 && bytes.Has(at, 4) && (bytes.U16(at) >> 8) == 0xFF) {
            const uint32_t marker = bytes.U16(at) & 0xFF, length = bytes.U16(at + 2);
            if (marker == 0xDA || marker == 0xD9 || length < 2) break;
            uint8_t id[6] = {};
            // The least length, 16, is the length field (2), the identifier (6) and a TIFF header
            // (8). Other APP1 segments, such as XMP, fail the comparison and are stepped over.
            if (marker == 0xE1 && length >= 16 && bytes.Bytes(at + 4, id, 6) &&
                std::memcmp(id, "Exif\0\0", 6) == 0) {
                // The TIFF structure after the identifier, in its own byte order.
                Reader exif(fd, size, at + 10);
                uint8_t h[2] = {0, 0};
                if (exif.Has(0, 8) && exif.Bytes(0, h, 2) && h[0] == h[1] &&
                    (h[0] == 'I' || h[0] == 'M')) {
                    exif.SetBigEndian(h[0] == 'M');
                    if (exif.U16(2) == 42) orientation = OrientationAt(exif, exif.U32(4));
                }
                // The first EXIF segment settles it, even if its TIFF header is not valid: the
                // orientation then stays 1.
                break;
            }
            // The length counts its own two bytes but not the marker's: a segment at 2 with length
            // 16 is followed by one at 20.
            at += 2ull + length;
        }
    }
    ::close(fd);
    return orientation;
}

std::string JpegFrameNotRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) == 0) {
        Reader bytes(fd, uint64_t(st.st_size), 0);
        bytes.SetBigEndian(true);
        // The segments up to the frame header, from the start-of-image marker.
        uint64_t at = bytes.U16(0) == 0xFFD8 ? 2 : bytes.U16(128) == 0xFFD8 ? 130 : 0;
        while (at != 0 && bytes.Has(at, 4) && (bytes.U16(at) >> 8) == 0xFF) {
            const uint32_t marker = bytes.U16(at) & 0xFF, length = bytes.U16(at + 2);
            if (marker == 0xDA || marker == 0xD9 || length < 2) break;
            // C4, C8 and CC lie in the same range but are not frame headers: they define Huffman
            // tables, are reserved, or set arithmetic coding conditions.
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                               marker != 0xC8 && marker != 0xCC;
            if (frame) {
                const std::string sof = " (SOF" + std::to_string(marker - 0xC0) + ")";
                uint8_t precision = 0, components = 0;
                // After the length come precision (1 byte), lines (2), samples per line (2) and
                // the component count (1). Bytes that cannot be read stay 0.
                bytes.Bytes(at + 4, &precision, 1);
                bytes.Bytes(at + 9, &components, 1);
                const uint32_t lines = bytes.U16(at + 5), samples = bytes.U16(at + 7);
                // The coding process is tested first, so a 12-bit lossless frame is reported as
                // lossless, not by its sample size.
                if (marker == 0xC3 || marker == 0xCB)
                    why = "lossless JPEG coding" + sof + " is not read";
                else if ((marker >= 0xC5 && marker <= 0xC7) || marker >= 0xCD)
                    why = "hierarchical JPEG coding" + sof + " is not read";
                else if (precision != 8)
                    why = std::to_string(precision) + "-bit JPEG samples are not read";
                else if (lines == 0 || samples == 0)
                    why = "a JPEG frame of " + std::to_string(samples) + " x " +
                          std::to_string(lines) + " pixels is not read";
                else if (components == 0 || components > 4)
                    why =
                        "a JPEG frame of " + std::to_string(components) + " components is not read";
                break;
            }
            at += 2ull + length;
        }
    }
    ::close(fd);
    return why;
}

} // namespace tjtool
