// The PNM writer: PBM for bilevel pages, PGM for grey, PPM for RGB and
// palette pages, PAM for pages with alpha. Rows go straight to the file
// descriptor in gathered writes.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "writer.h"

namespace tjtool {

namespace {

using tjhost::Palette;
using tjhost::RenderFormat;
using tjhost::RenderKind;

class PnmImageWriter : public ImageWriter {
public:
    bool BeginPage(std::FILE* out, const RenderFormat& format, const Palette& palette, uint32_t,
                   uint32_t) override {
        fp_ = out;
        format_ = format;
        palette_ = palette;
        rows_ = 0;
        return Header();
    }

    bool Row(const uint8_t* row) override { return PnmRow(row, false); }
    bool RowInPlace(const uint8_t* row) override { return PnmRow(row, true); }

    // Rows of grey or RGB bytes are written as they come: the next one may
    // be decoded straight into the gathered output.
    uint8_t* LendRow(size_t bytes, bool* failed) override {
        const RenderKind kind = format_.kind;
        if (rows_ == 0 || (kind != RenderKind::Grey8 && kind != RenderKind::Rgb8) ||
            bytes != tjhost::RenderedRowBytes(format_) || bytes > capacity_)
            return nullptr;
        if (used_ + bytes > capacity_ && !Flush()) {
            *failed = true;
            return nullptr;
        }
        return pending_.get() + used_;
    }

    bool FinishPage() override { return Flush(); }

    void EndPage() override {
        used_ = queued_ = 0;
        queue_.clear();
    }

private:
    bool Header() {
        const RenderFormat& f = format_;
        int n = 0;
        switch (f.kind) {
        case RenderKind::Grey1: n = std::fprintf(fp_, "P4\n%u %u\n", f.width, f.height); break;
        case RenderKind::Grey8: n = std::fprintf(fp_, "P5\n%u %u\n255\n", f.width, f.height); break;
        case RenderKind::Indexed:
        case RenderKind::Rgb8: n = std::fprintf(fp_, "P6\n%u %u\n255\n", f.width, f.height); break;
        case RenderKind::GreyAlpha8:
        case RenderKind::Rgba8:
            n = std::fprintf(fp_,
                             "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                             f.width, f.height, f.kind == RenderKind::Rgba8 ? 4u : 2u,
                             f.kind == RenderKind::Rgba8 ? "RGB_ALPHA" : "GRAYSCALE_ALPHA");
            break;
        }
        return n >= 0;
    }

    // `inPlace`: the row stays valid until the document is closed, and goes
    // out from where it is.
    bool PnmRow(const uint8_t* row, bool inPlace) {
        const RenderFormat& f = format_;
        const uint8_t* out = row;
        size_t bytes = tjhost::RenderedRowBytes(f);
        if (f.kind == RenderKind::Grey1) { // PBM: 1 is black
            scratch_.assign(row, row + bytes);
            for (auto& b : scratch_) b = uint8_t(~b);
            if ((f.width & 7) != 0) scratch_[bytes - 1] &= uint8_t(0xFF00 >> (f.width & 7));
            out = scratch_.data();
        } else if (f.kind == RenderKind::Indexed) {
            scratch_.resize(size_t(f.width) * 4);
            tjhost::RowToRgba(f, palette_, row, scratch_.data());
            for (uint32_t p = 0; p < f.width; ++p)
                std::memmove(&scratch_[p * 3], &scratch_[p * 4], 3);
            bytes = size_t(f.width) * 3;
            out = scratch_.data();
        }
        // Rows are gathered into writes of about 256 KB, straight to the file
        // descriptor: a system call per row costs more than the copy into a
        // buffer that stays in cache. Rows that stay valid are written from
        // where they lie, without that copy. What the stream holds (the
        // header) goes first.
        if (rows_++ == 0) {
            used_ = queued_ = 0;
            queue_.clear();
            if (capacity_ < std::max(kChunk, bytes)) {
                capacity_ = std::max(kChunk, bytes);
                pending_.reset(new uint8_t[capacity_]); // not cleared: every byte is written before
                                                        // it goes out
            }
            if (std::fflush(fp_) != 0) return false;
        }
        if (inPlace && out == row) return Queue(out, bytes);
        // A row decoded into the memory LendRow gave is in place already.
        uint8_t* at = pending_.get() + used_;
        if (out != at || used_ + bytes > capacity_) {
            if (used_ + bytes > capacity_ && !Flush()) return false;
            at = pending_.get() + used_;
            std::memcpy(at, out, bytes);
        }
        used_ += bytes;
        return Queue(at, bytes);
    }

    // Adds `bytes` bytes at `at` to the rows to be written, and writes them
    // all once about 256 KB are gathered.
    bool Queue(const uint8_t* at, size_t bytes) {
        if (!queue_.empty() &&
            static_cast<const uint8_t*>(queue_.back().iov_base) + queue_.back().iov_len == at)
            queue_.back().iov_len += bytes;
        else
            queue_.push_back({const_cast<uint8_t*>(at), bytes});
        queued_ += bytes;
        if (queued_ >= kChunk || queue_.size() >= kMaxPieces) return Flush();
        return true;
    }

    // Writes the gathered rows.
    bool Flush() {
        const int fd = fileno(fp_);
        for (size_t i = 0; i < queue_.size();) {
            const int pieces = int(std::min(queue_.size() - i, kMaxPieces));
            ssize_t n = ::writev(fd, queue_.data() + i, pieces);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            // Past what was written, partly written pieces included.
            for (; i < queue_.size() && size_t(n) >= queue_[i].iov_len; ++i)
                n -= ssize_t(queue_[i].iov_len);
            if (n > 0) {
                queue_[i].iov_base = static_cast<uint8_t*>(queue_[i].iov_base) + n;
                queue_[i].iov_len -= size_t(n);
            }
        }
        queue_.clear();
        queued_ = 0;
        used_ = 0;
        return true;
    }

    static constexpr size_t kChunk = 256 * 1024;
    static constexpr size_t kMaxPieces = 512; // within the system's limit of pieces a write takes
    std::FILE* fp_ = nullptr;
    RenderFormat format_;
    Palette palette_;
    uint64_t rows_ = 0;
    std::vector<uint8_t> scratch_;
    std::unique_ptr<uint8_t[]> pending_; // copied rows not yet written: used_ of capacity_ bytes
    size_t used_ = 0, capacity_ = 0;
    std::vector<iovec> queue_; // rows to write, copied ones in pending_, in order
    size_t queued_ = 0;        // their bytes
};

} // namespace

const OutputFormat& PnmFormat() {
    static const OutputFormat format{"pnm", "PNM", {"pnm", "pbm", "pgm", "ppm", "pam"}, true, [] {
                                         return std::unique_ptr<ImageWriter>(new PnmImageWriter);
                                     }};
    return format;
}

} // namespace tjtool
