#include "tiff_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace tjtool {

namespace {

// Numbers of the TIFF data in a file, read where they lie.
class Reader {
public:
    Reader(int fd, uint64_t size, uint64_t base) : fd_(fd), size_(size), base_(base) {}
    void SetBigEndian(bool big) { big_ = big; }
    bool Has(uint64_t at, uint64_t n) const { return base_ + at + n <= size_; }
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

std::string CompressionName(uint32_t c) {
    switch (c) {
    case 9:
    case 10: return "JBIG";
    case 32946: return "the old code of Deflate (32946)";
    case 34712: return "JPEG 2000";
    case 34676:
    case 34677: return "SGI LogLuv";
    case 32908:
    case 32909: return "Pixar";
    case 34925: return "LZMA";
    case 50000: return "Zstandard";
    case 50001: return "WebP";
    default: return "compression " + std::to_string(c);
    }
}

// Why the module passes over a directory with these tags ("" when it reads it).
std::string NotRead(const Reader& r, uint32_t dir) {
    const uint32_t count = r.U16(dir);
    uint32_t bits = 1, compression = 1, photometric = 0, samples = 1, planar = 1;
    bool tiled = false, hasWidth = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = dir + 2ull + 12ull * i;
        if (!r.Has(e, 12)) return "the directory runs past the end of the file";
        const uint32_t tag = r.U16(e), type = r.U16(e + 2), n = r.U32(e + 4);
        // The first value: inside the entry, or at its offset.
        const bool inside = (type == 3 ? 2ull : 4ull) * n <= 4;
        uint64_t at = e + 8;
        if (!inside) {
            at = r.U32(e + 8);
            if (!r.Has(at, 4)) continue;
        }
        const uint32_t v = type == 3 ? r.U16(at) : r.U32(at);
        switch (tag) {
        case 256: hasWidth = true; break;
        case 258: bits = v; break;
        case 259: compression = v; break;
        case 262: photometric = v; break;
        case 277: samples = v; break;
        case 284: planar = v; break;
        case 322: tiled = true; break;
        default: break;
        }
    }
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
    if (bits == 32 || bits == 12 || bits == 24 || bits == 64)
        return std::to_string(bits) + "-bit samples are not read";
    // Separate planes are read for 8- and 16-bit samples of the strip codecs.
    const bool planeCodec = compression == 1 || compression == 5 || compression == 8 ||
                            compression == 32773 || compression == 32946;
    if (planar == 2 && samples > 1 && compression != 6 &&
        (!planeCodec || (bits != 8 && bits != 16)))
        return "separate colour planes of " + std::to_string(bits) + "-bit samples or " +
               CompressionName(compression) + " are not read";
    if (photometric == 8 || photometric == 9 || photometric == 10)
        return "the CIE L*a*b* colour model is not read";
    if (photometric == 32844 || photometric == 32845) return "the LogLuv colour model is not read";
    (void)tiled;
    return "";
}

} // namespace

uint32_t TiffChain::Position(uint32_t offset) const {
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
            chain.bigTiff = r.U16(2) == 43;
            chain.ok = r.U16(2) == 42;
        }
        std::set<uint32_t> seen;
        uint32_t dir = chain.ok ? r.U32(4) : 0;
        while (dir != 0 && seen.insert(dir).second && r.Has(dir, 2) &&
               chain.directories.size() < 100000) {
            TiffDirectory d;
            d.offset = dir;
            d.notRead = NotRead(r, dir);
            chain.directories.push_back(d);
            const uint64_t next = dir + 2ull + 12ull * r.U16(dir);
            if (!r.Has(next, 4)) break;
            dir = r.U32(next);
        }
    }
    ::close(fd);
    return chain;
}

} // namespace tjtool
