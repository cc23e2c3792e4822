// Decoding streams (kind 19): Deflate through zlib, CCITT fax through libtiff.
//
// A decoding stream turns its source into a seekable stream of decoded bytes.
// Decoding is incremental: a decoder produces the next chunk (a block of
// inflated bytes, or one fax row) only when a read needs it, and the stream
// keeps just the bytes from the current read position on. Seeking backwards
// before what is kept restarts the decoder from the beginning of the source.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "io_internal.h"
#include "libtiff_internal.h"

namespace tjhost::detail {
namespace {

// Results of Decoder::Produce; negative values are fatal statuses.
enum : int32_t { kMore = 0, kEnd = 1, kBadChunk = 2 };

class Decoder {
public:
    Decoder(HostIO* source, const bool* sourceGone) : source_(source), sourceGone_(sourceGone) {}
    virtual ~Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // Back to the first decoded byte.
    virtual void Reset() = 0;
    // Appends the next decoded bytes to `out`. kMore: more may follow; kEnd: this
    // was the last; kBadChunk: the bytes appended are damaged but decoding goes
    // on; negative: the bytes appended are good and nothing more can be decoded.
    virtual int32_t Produce(std::vector<uint8_t>& out) = 0;
    // After a negative Produce: the data did not decode (as opposed to
    // ending early, or the source failing).
    virtual bool Undecodable() const { return false; }

protected:
    int32_t ReadSource(uint64_t position, uint8_t* buffer, uint32_t count, uint32_t* got) {
        *got = 0;
        if (*sourceGone_) return kIoFailed;
        return SourceReadAt(source_, position, buffer, count, got);
    }

private:
    HostIO* source_;
    const bool* sourceGone_;
};

// ---- Deflate ------------------------------------------------------------------------

class DeflateDecoder final : public Decoder {
public:
    // `lsbFirst`: the coded bytes were stored with their bits reversed (FillOrder 2).
    DeflateDecoder(HostIO* source, const bool* sourceGone, bool lsbFirst)
        : Decoder(source, sourceGone), lsbFirst_(lsbFirst) {}
    ~DeflateDecoder() override { End(); }

    void Reset() override {
        End();
        srcPos_ = 0;
        srcEnd_ = false;
        finished_ = false;
        undecodable_ = false;
    }

    bool Undecodable() const override { return undecodable_; }

    int32_t Produce(std::vector<uint8_t>& out) override {
        if (finished_) return kEnd;
        if (!started_) {
            const int32_t rc = Fill();
            if (rc != 0) return rc;
            if (zs_.avail_in == 0) {
                finished_ = true;
                return kEnd;
            }
            if (inflateInit2(&zs_, WindowBits()) != Z_OK) return kIoFailed;
            started_ = true;
        }
        const size_t base = out.size();
        out.resize(base + kChunk);
        zs_.next_out = out.data() + base;
        zs_.avail_out = kChunk;
        int32_t status = kMore;
        while (zs_.avail_out > 0) {
            if (zs_.avail_in == 0 && !srcEnd_) {
                const int32_t rc = Fill();
                if (rc != 0) {
                    status = rc;
                    break;
                }
            }
            const int z = inflate(&zs_, Z_NO_FLUSH);
            if (z == Z_STREAM_END) {
                finished_ = true;
                status = kEnd;
                break;
            }
            if (z == Z_OK) continue;
            // Z_BUF_ERROR with all input used means the data stop early; any
            // other error (Z_DATA_ERROR: "invalid distance too far back", a
            // bad block type or check value...) means they do not decode.
            // Both are damage.
            undecodable_ = z != Z_BUF_ERROR;
            status = HOSTIO_DATA_ERROR;
            break;
        }
        out.resize(base + kChunk - zs_.avail_out);
        if (status < 0) finished_ = true;
        return status;
    }

private:
    static constexpr uint32_t kChunk = 16384;
    static constexpr uint32_t kInput = 16384;

    void End() {
        if (started_) inflateEnd(&zs_);
        started_ = false;
        zs_ = z_stream{};
    }

    int32_t Fill() {
        uint32_t got = 0;
        const int32_t rc = ReadSource(srcPos_, in_, kInput, &got);
        srcPos_ += got;
        if (lsbFirst_) {
            const LibTiff* tiff = Tiff();
            if (tiff == nullptr) return kIoFailed;
            tiff->ReverseBits(in_, got);
        }
        zs_.next_in = in_;
        zs_.avail_in = got;
        if (got == 0) srcEnd_ = true;
        return rc;
    }

    // zlib and gzip wrappers are recognised by their header; anything else is
    // taken as raw deflate data.
    int WindowBits() const {
        if (zs_.avail_in >= 2) {
            const unsigned b0 = in_[0], b1 = in_[1];
            if ((b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0) return 15;
            if (b0 == 0x1f && b1 == 0x8b) return 15 + 16;
        }
        return -15;
    }

    z_stream zs_{};
    bool lsbFirst_ = false;
    bool started_ = false, finished_ = false, srcEnd_ = false, undecodable_ = false;
    uint64_t srcPos_ = 0;
    uint8_t in_[kInput];
};

// ---- CCITT fax through libtiff ----------------------------------------------------------

struct MemFile {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buffer, tmsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    if (n <= 0 || m->pos >= m->size) return 0;
    const uint64_t take = std::min<uint64_t>(uint64_t(n), m->size - m->pos);
    std::memcpy(buffer, m->data + m->pos, take);
    m->pos += take;
    return tmsize_t(take);
}
tmsize_t MemWrite(thandle_t, void*, tmsize_t) {
    return -1;
}
toff_t MemSeek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<MemFile*>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = m->pos;
    else if (whence == SEEK_END)
        base = m->size;
    m->pos = base + offset;
    return m->pos;
}
int MemClose(thandle_t) {
    return 0;
}
toff_t MemSize(thandle_t h) {
    return static_cast<MemFile*>(h)->size;
}
int MemMap(thandle_t, void**, toff_t*) {
    return 0;
}
void MemUnmap(thandle_t, void*, toff_t) {}

void PutLE16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void PutLE32(std::vector<uint8_t>& v, uint32_t x) {
    PutLE16(v, x & 0xffff);
    PutLE16(v, x >> 16);
}

class CcittDecoder final : public Decoder {
public:
    CcittDecoder(HostIO* source, const bool* sourceGone, const HostDecodeParams& p)
        : Decoder(source, sourceGone) {
        width_ = p.geometry & 0xffff;
        height_ = p.geometry >> 16;
        if (height_ == 0) height_ = 65536; // the height field holds only the low 16 bits
        rowBytes_ = (width_ + 7) / 8;
        if (p.flags & HOSTIO_CCITT_MH)
            compression_ = COMPRESSION_CCITTRLE;
        else if (p.k < 0 || (p.flags & HOSTIO_CCITT_T6))
            compression_ = COMPRESSION_CCITTFAX4;
        else
            compression_ = COMPRESSION_CCITTFAX3;
        t4Options_ = (p.k > 0 ? GROUP3OPT_2DENCODING : 0) |
                     ((p.flags & HOSTIO_CCITT_FILL_BITS) ? GROUP3OPT_FILLBITS : 0);
        photometric_ = (p.flags & HOSTIO_CCITT_WHITE_IS_ZERO) ? PHOTOMETRIC_MINISWHITE
                                                              : PHOTOMETRIC_MINISBLACK;
        fillOrder_ = (p.flags & HOSTIO_CCITT_LSB_FIRST) ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB;
    }
    ~CcittDecoder() override {
        if (tif_ != nullptr) tiff_->Close(tif_);
    }

    void Reset() override {
        nextRow_ = 0;
        if (loaded_ && loadStatus_ != 0) loaded_ = false; // try the source again
    }

    bool Undecodable() const override { return loaded_ && loadStatus_ == HOSTIO_DATA_ERROR; }

    int32_t Produce(std::vector<uint8_t>& out) override {
        if (!loaded_) {
            loadStatus_ = Load();
            loaded_ = true;
        }
        if (loadStatus_ != 0) return loadStatus_;
        if (nextRow_ >= height_) return kEnd;
        const size_t base = out.size();
        out.resize(base + rowBytes_, 0);
        errorSeen_ = false;
        const int r = tiff_->ReadScanline(tif_, out.data() + base, nextRow_, 0);
        nextRow_++;
        if (r < 0 || errorSeen_) return kBadChunk;
        return nextRow_ >= height_ ? kEnd : kMore;
    }

private:
    // libtiff reports damage in a row as an error (bad code words) or as a
    // warning (premature end of data, wrong row length) and then still fills
    // the row; either way the row counts as damaged. Returning 1 keeps libtiff's
    // global handlers quiet.
    static int OnReport(TIFF*, void* user, const char*, const char*, va_list) {
        static_cast<CcittDecoder*>(user)->errorSeen_ = true;
        return 1;
    }

    // Reads the whole source and wraps it as the single strip of a TIFF file
    // held in memory, which libtiff then decodes row by row.
    int32_t Load() {
        if (tiff_ == nullptr) return kIoFailed; // libtiff is not there
        if (tif_ != nullptr) {
            tiff_->Close(tif_);
            tif_ = nullptr;
        }
        std::vector<uint8_t> strip;
        for (;;) {
            const size_t at = strip.size();
            if (at > (size_t(1) << 31)) return HOSTIO_DATA_ERROR; // beyond any strip
            strip.resize(at + 65536);
            uint32_t got = 0;
            const int32_t rc = ReadSource(at, strip.data() + at, 65536, &got);
            strip.resize(at + got);
            if (rc != 0) return rc;
            if (got == 0) break;
        }

        struct Entry {
            uint16_t tag, type;
            uint32_t value;
        };
        const uint32_t entryCount = 11;
        const uint32_t dataOffset = 8 + 2 + entryCount * 12 + 4;
        const Entry entries[entryCount] = {
            {TIFFTAG_IMAGEWIDTH, TIFF_LONG, width_},
            {TIFFTAG_IMAGELENGTH, TIFF_LONG, height_},
            {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1},
            {TIFFTAG_COMPRESSION, TIFF_SHORT, compression_},
            {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, photometric_},
            {TIFFTAG_FILLORDER, TIFF_SHORT, fillOrder_},
            {TIFFTAG_STRIPOFFSETS, TIFF_LONG, dataOffset},
            {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1},
            {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, height_},
            {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, uint32_t(strip.size())},
            {uint16_t(compression_ == COMPRESSION_CCITTFAX4 ? TIFFTAG_GROUP4OPTIONS
                                                            : TIFFTAG_GROUP3OPTIONS),
             TIFF_LONG, compression_ == COMPRESSION_CCITTFAX3 ? t4Options_ : 0},
        };
        file_.clear();
        file_.reserve(dataOffset + strip.size());
        file_.insert(file_.end(), {'I', 'I', 42, 0});
        PutLE32(file_, 8);
        PutLE16(file_, entryCount);
        for (const Entry& e : entries) {
            PutLE16(file_, e.tag);
            PutLE16(file_, e.type);
            PutLE32(file_, 1);
            PutLE32(file_, e.value); // a SHORT sits in the first two bytes
        }
        PutLE32(file_, 0);
        file_.insert(file_.end(), strip.begin(), strip.end());
        mem_ = MemFile{file_.data(), file_.size(), 0};

        TIFFOpenOptions* opts = tiff_->OpenOptionsAlloc();
        if (opts == nullptr) return kIoFailed;
        tiff_->OpenOptionsSetErrorHandlerExtR(opts, &OnReport, this);
        tiff_->OpenOptionsSetWarningHandlerExtR(opts, &OnReport, this);
        tif_ = tiff_->ClientOpenExt("fax strip", "rm", &mem_, &MemRead, &MemWrite, &MemSeek,
                                    &MemClose, &MemSize, &MemMap, &MemUnmap, opts);
        tiff_->OpenOptionsFree(opts);
        if (tif_ == nullptr) return HOSTIO_DATA_ERROR;
        if (tiff_->ScanlineSize64(tif_) != uint64_t(rowBytes_)) return HOSTIO_DATA_ERROR;
        return 0;
    }

    uint32_t width_ = 0, height_ = 0, rowBytes_ = 0;
    uint32_t compression_ = 0, t4Options_ = 0, photometric_ = 0, fillOrder_ = 0;
    bool loaded_ = false, errorSeen_ = false;
    int32_t loadStatus_ = 0;
    uint32_t nextRow_ = 0;
    std::vector<uint8_t> file_;
    MemFile mem_;
    const LibTiff* tiff_ = Tiff();
    TIFF* tif_ = nullptr;
};

// ---- the stream -----------------------------------------------------------------------

class DecodeStream final : public IoObject {
public:
    DecodeStream() : IoObject(Kind::Decode) {}
    const bool* GoneFlag() const { return &sourceGone_; }
    void SetDecoder(std::unique_ptr<Decoder> decoder) { dec_ = std::move(decoder); }

    int32_t DoRead(uint8_t* buffer, uint32_t count, uint32_t* got) override {
        if (pos_ < winStart_) Restart();
        const uint64_t want = pos_ > std::numeric_limits<uint64_t>::max() - count
                                  ? std::numeric_limits<uint64_t>::max()
                                  : pos_ + count;
        while (WinEnd() < want && state_ == kMore) Step();

        uint64_t end = std::min(want, WinEnd());
        bool damaged = false;
        for (const auto& [badStart, badEnd] : bad_) {
            if (badEnd > pos_ && badStart < end) {
                end = std::max(pos_, badStart);
                damaged = true;
                break;
            }
        }
        const uint64_t n = end > pos_ ? end - pos_ : 0;
        if (n > 0) std::memcpy(buffer, win_.data() + (pos_ - winStart_), n);
        pos_ += n;
        *got = uint32_t(n);
        if (damaged) return HOSTIO_DATA_ERROR;
        if (n < count && state_ < 0) return state_;
        return 0;
    }

    int32_t DoSeek(uint16_t origin, int64_t offset) override {
        if (origin != HOSTIO_SEEK_END)
            return SeekTarget(origin, offset, pos_, std::numeric_limits<uint64_t>::max(), &pos_)
                       ? 0
                       : kIoFailed;
        // The end is known only after decoding everything.
        const uint64_t from = pos_;
        if (pos_ < winStart_) Restart();
        while (state_ == kMore) {
            pos_ = WinEnd();
            Step();
        }
        pos_ = from;
        if (state_ < 0) return state_;
        return SeekTarget(origin, offset, from, WinEnd(), &pos_) ? 0 : kIoFailed;
    }

    int32_t DoTell(uint64_t* position) override {
        *position = pos_;
        return 0;
    }

private:
    uint64_t WinEnd() const { return winStart_ + win_.size(); }

    void Restart() {
        dec_->Reset();
        win_.clear();
        winStart_ = 0;
        bad_.clear();
        state_ = kMore;
    }

    // Drops what lies before the read position, then decodes one more chunk.
    void Step() {
        const uint64_t keepFrom = std::min(pos_, WinEnd());
        if (keepFrom > winStart_) {
            win_.erase(win_.begin(), win_.begin() + ptrdiff_t(keepFrom - winStart_));
            winStart_ = keepFrom;
            bad_.erase(std::remove_if(bad_.begin(), bad_.end(),
                                      [&](const auto& r) { return r.second <= winStart_; }),
                       bad_.end());
        }
        const uint64_t before = WinEnd();
        int32_t rc = dec_->Produce(win_);
        // Data that do not decode are counted where the decoder meets them,
        // also beyond the bytes any read reaches.
        if ((rc == kBadChunk || (rc < 0 && dec_->Undecodable())) && !damageCounted_) {
            damageCounted_ = true;
            CountUndecodable();
        }
        if (rc == kBadChunk) {
            bad_.emplace_back(before, WinEnd());
            rc = kMore;
        }
        state_ = rc;
    }

    std::unique_ptr<Decoder> dec_;
    std::vector<uint8_t> win_; // decoded bytes from winStart_ on
    uint64_t winStart_ = 0;
    uint64_t pos_ = 0;
    int32_t state_ = kMore;                          // kMore, kEnd or a fatal status
    std::vector<std::pair<uint64_t, uint64_t>> bad_; // damaged decoded ranges, in order
    bool damageCounted_ = false;                     // in IoStats::undecodableStreams
};

} // namespace

IoObject* MakeDecodeStream(const HostDecodeParams& params, int32_t* status) {
    *status = kIoFailed;
    if (params.method != HOSTIO_METHOD_DEFLATE && params.method != HOSTIO_METHOD_CCITT)
        return nullptr;
    if (params.method == HOSTIO_METHOD_CCITT && (params.geometry & 0xffff) == 0) return nullptr;
    auto stream = std::make_unique<DecodeStream>();
    if (params.method == HOSTIO_METHOD_DEFLATE)
        stream->SetDecoder(std::make_unique<DeflateDecoder>(
            params.source, stream->GoneFlag(), (params.flags & HOSTIO_DEFLATE_LSB_FIRST) != 0));
    else
        stream->SetDecoder(
            std::make_unique<CcittDecoder>(params.source, stream->GoneFlag(), params));
    *status = 0;
    return stream.release();
}

} // namespace tjhost::detail
