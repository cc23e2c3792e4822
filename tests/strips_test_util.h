// Helpers shared by the strip codec tests: a deterministic generator, an LZW
// code packer, an LZW decoder state owned by the test, and libtiff writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tiffio.h>
#include <unistd.h>

#include "strips/codecs.h"
#include "tiff_writer.h"
#include "tiff/directory.h"

namespace tj::testing_strips {

using Bytes = std::vector<uint8_t>;

// Small deterministic generator (splitmix64).
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t Next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

private:
    uint64_t s_;
};

// Kinds of image content used by the round trips.
enum class Content { Noise, LowEntropy, Smooth, Runs, Constant };

inline Bytes MakeImage(Content kind, uint32_t width, uint32_t height, uint32_t spp, uint64_t seed) {
    Rng rng(seed);
    const size_t rowBytes = static_cast<size_t>(width) * spp;
    Bytes img(rowBytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = img.data() + y * rowBytes;
        for (size_t i = 0; i < rowBytes; ++i) {
            const uint32_t x = static_cast<uint32_t>(i / spp), c = static_cast<uint32_t>(i % spp);
            switch (kind) {
            case Content::Noise: row[i] = static_cast<uint8_t>(rng.Next()); break;
            case Content::LowEntropy: row[i] = static_cast<uint8_t>(rng.Below(4) * 17); break;
            case Content::Smooth:
                row[i] = static_cast<uint8_t>(x / 3 + y / 2 + c * 40 + rng.Below(3));
                break;
            case Content::Runs:
                row[i] =
                    (i == 0 || rng.Below(8) == 0) ? static_cast<uint8_t>(rng.Next()) : row[i - 1];
                break;
            case Content::Constant: row[i] = 0x5A; break;
            }
        }
    }
    return img;
}

// Packs LZW codes MSB first. Put() takes an explicit width; PutCodes() uses
// the width a TIFF reader expects: 9 bits after Clear, one more each time the
// count of codes since Clear brings the next entry to a power of two (the
// switch comes one code early), at most 12.
class CodeWriter {
public:
    void Put(uint32_t code, uint32_t width) {
        acc_ = (acc_ << width) | code;
        bits_ += width;
        total_ += width;
        while (bits_ >= 8) {
            bytes_.push_back(static_cast<uint8_t>(acc_ >> (bits_ - 8)));
            bits_ -= 8;
        }
        acc_ &= (1ull << bits_) - 1;
    }
    void PutCodes(const std::vector<uint16_t>& codes) {
        for (uint16_t c : codes) {
            Put(c, width_);
            if (c == 256) {
                width_ = 9;
                next_ = 258;
            } else if (++next_ == (1u << width_) && width_ < 12) {
                ++width_;
            }
        }
    }
    uint32_t width() const { return width_; }
    uint64_t bitCount() const { return total_; }
    Bytes Finish() {
        if (bits_ != 0) bytes_.push_back(static_cast<uint8_t>(acc_ << (8 - bits_)));
        bits_ = 0;
        acc_ = 0;
        return bytes_;
    }

private:
    Bytes bytes_;
    uint64_t acc_ = 0;
    uint32_t bits_ = 0;
    uint64_t total_ = 0;
    uint32_t width_ = 9;
    uint32_t next_ = 258;
};

inline Bytes PackCodes(const std::vector<uint16_t>& codes) {
    CodeWriter w;
    w.PutCodes(codes);
    return w.Finish();
}

// A directory with an LZW state, set up the way directory reading sets it up.
// The coded buffer is exactly one byte longer than the data, the smallest the
// decoder may be given, so that the sanitizers catch any access past it.
class LzwHarness {
public:
    explicit LzwHarness(uint32_t codeCapacity = kLzwCodeChunk) : table_(kLzwTableEntries) {
        for (uint32_t i = 0; i < 256; ++i)
            table_[i] = LzwEntry{static_cast<uint8_t>(i), 0, 1, 65535};
        table_[256].length = 1;
        state_.table = table_.data();
        state_.codes = static_cast<uint16_t*>(std::malloc(codeCapacity * sizeof(uint16_t) + 1));
        state_.codeCapacity = codeCapacity;
    }
    ~LzwHarness() { std::free(state_.codes); }
    LzwHarness(const LzwHarness&) = delete;
    LzwHarness& operator=(const LzwHarness&) = delete;

    // Decodes `data` into a buffer of exactly `capacity` bytes, first filled
    // with 0xEE, and returns the status.
    int16_t Decode(const Bytes& data, uint32_t capacity, Bytes* out) {
        LoadCoded(data);
        auto buffer = std::make_unique<uint8_t[]>(capacity ? capacity : 1);
        std::memset(buffer.get(), 0xEE, capacity);
        const int16_t status = tj::ToInt(
            LzwDecodeStrip(&state_, coded_.get(), static_cast<uint32_t>(data.size() + 1),
                           static_cast<uint32_t>(data.size()), capacity, buffer.get(), &produced_));
        out->assign(buffer.get(), buffer.get() + capacity);
        // The strip reader's way (bytes after the decoded ones not kept, the
        // coded data not exchanged) must decode the same bytes with the same
        // result.
        auto coded = std::make_unique<uint8_t[]>(data.size() + 1);
        if (!data.empty()) std::memcpy(coded.get(), data.data(), data.size());
        coded[data.size()] = 0xA5;
        auto scratch = std::make_unique<uint8_t[]>(capacity ? capacity : 1);
        std::memset(scratch.get(), 0x11, capacity);
        uint32_t produced = 0;
        const int16_t scratchStatus = tj::ToInt(LzwDecodeStrip(
            &state_, coded.get(), static_cast<uint32_t>(data.size() + 1),
            static_cast<uint32_t>(data.size()), capacity, scratch.get(), &produced, false));
        EXPECT_EQ(scratchStatus, status);
        EXPECT_EQ(produced, produced_);
        if (produced == produced_ && produced <= capacity) {
            EXPECT_EQ(std::memcmp(scratch.get(), buffer.get(), produced), 0)
                << "decoded bytes differ without keeping the bytes after them";
        }
        return status;
    }

    // The same through the two passes, LzwReadCodes then LzwDecodeCodes.
    int16_t DecodeTwoPass(const Bytes& data, uint32_t capacity, Bytes* out) {
        LoadCoded(data);
        auto buffer = std::make_unique<uint8_t[]>(capacity ? capacity : 1);
        std::memset(buffer.get(), 0xEE, capacity);
        uint32_t n = 0;
        int16_t status =
            tj::ToInt(LzwReadCodes(coded_.get(), static_cast<uint32_t>(data.size()), &n, &state_));
        if (status == 0) status = tj::ToInt(LzwDecodeCodes(&state_, n, buffer.get(), capacity));
        out->assign(buffer.get(), buffer.get() + capacity);
        return status;
    }

    // Reads the codes of `data` and returns them (empty on a non-zero status).
    std::vector<uint16_t> ReadCodes(const Bytes& data, int16_t* status) {
        LoadCoded(data);
        uint32_t n = 0;
        *status =
            tj::ToInt(LzwReadCodes(coded_.get(), static_cast<uint32_t>(data.size()), &n, &state_));
        if (*status != 0) return {};
        return std::vector<uint16_t>(state_.codes, state_.codes + n);
    }

    const uint8_t* coded() const { return coded_.get(); }
    LzwState& state() { return state_; }
    // Bytes the last Decode reported as decoded.
    uint32_t produced() const { return produced_; }

private:
    void LoadCoded(const Bytes& data) {
        coded_ = std::make_unique<uint8_t[]>(data.size() + 1);
        if (!data.empty()) std::memcpy(coded_.get(), data.data(), data.size());
        coded_[data.size()] = 0xA5; // not part of the data
    }

    std::vector<LzwEntry> table_;
    LzwState state_{};
    uint32_t produced_ = 0;
    std::unique_ptr<uint8_t[]> coded_;
};

// A temporary file name that is removed when the object goes.
class TempPath {
public:
    TempPath() {
        char name[] = "/tmp/strips_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
    }
    ~TempPath() { std::remove(path_.c_str()); }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

struct TiffLayout {
    uint32_t width;
    uint32_t height;
    uint16_t spp;
    uint32_t rowsPerStrip;
    uint16_t compression; // COMPRESSION_LZW or COMPRESSION_PACKBITS
    uint16_t predictor = PREDICTOR_NONE;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
};

// Writes an 8-bit image with libtiff's encoder and returns the raw strips.
inline bool WriteAndReadRawStrips(const TiffLayout& l, const Bytes& image,
                                  std::vector<Bytes>* strips) {
    TempPath path;
    tjhost::TiffPage page;
    page.width = l.width, page.height = l.height, page.spp = l.spp;
    page.photometric = l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (l.spp == 4 || l.spp == 2) page.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    page.rowsPerStrip = l.rowsPerStrip;
    page.compression = l.compression;
    page.fillOrder = l.fillOrder;
    page.predictor = l.predictor;
    page.pixels = image;
    if (!tjhost::WriteTiff(path.c_str(), {page})) return false;

    TIFF* in = TIFFOpen(path.c_str(), "r");
    if (in == nullptr) return false;
    bool ok = true;
    strips->clear();
    uint64_t* counts = nullptr;
    TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts);
    for (uint32_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
        Bytes raw(counts[s]);
        if (TIFFReadRawStrip(in, s, raw.data(), static_cast<tmsize_t>(raw.size())) !=
            static_cast<tmsize_t>(raw.size()))
            ok = false;
        strips->push_back(std::move(raw));
    }
    TIFFClose(in);
    return ok;
}

// Lets libtiff decode one hand-made LZW strip of `rowBytes` x `rows` gray
// bytes: the strip is stored raw and read back through libtiff's decoder.
inline bool LibtiffDecodeLzw(const Bytes& coded, uint32_t rowBytes, uint32_t rows, Bytes* out) {
    TempPath path;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, rowBytes);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    Bytes copy = coded;
    const bool wrote =
        TIFFWriteRawStrip(t, 0, copy.data(), static_cast<tmsize_t>(copy.size())) >= 0;
    TIFFClose(t);
    if (!wrote) return false;
    t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return false;
    out->assign(static_cast<size_t>(rowBytes) * rows, 0);
    const tmsize_t got =
        TIFFReadEncodedStrip(t, 0, out->data(), static_cast<tmsize_t>(out->size()));
    TIFFClose(t);
    return got == static_cast<tmsize_t>(out->size());
}

} // namespace tj::testing_strips
