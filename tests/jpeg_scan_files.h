// JPEG frames of many scans, each scan covering whole components with
// almost no data: progressive Huffman frames (SOF2) whose AC scans are
// end-of-band runs over every block, and progressive arithmetic frames
// (SOF10) whose scans have no data at all (the decoder reads zeros up to
// the marker after them, as the coding allows). A frame has one component
// or three sampled 4:2:0. The scan lists are a few lines each, so that the
// resource test, the work-bound test and measurements share the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tjres {

// One scan: its components (frame indexes), band and successive
// approximation; `bit`, the correction bit a Huffman DC refinement codes
// for every block.
struct ScanSpec {
    std::vector<uint8_t> components;
    uint8_t ss = 0, se = 0, ah = 0, al = 0;
    uint8_t bit = 0;
};

// The frame the scans code.
struct ScanFrame {
    uint16_t width = 8, height = 8;
    int components = 1; // 1, or 3 sampled 4:2:0
    bool arithmetic = false;
    // MCUs of a restart interval: a Huffman scan codes each interval apart
    // (an AC scan one end of block per block), with its restart marker
    // after it; an arithmetic scan still has no data, nor markers.
    uint16_t restartInterval = 0;
    uint8_t dcQuant = 1; // the DC value of the one quantisation table (the others are 1)
    // The whole file made this long (when it is shorter) by APP15 segments
    // after the first scan.
    size_t paddedTo = 0;
};

// Appends the marker segment `marker` with `body` (its length before it).
inline void JpegSegment(std::vector<uint8_t>& b, uint8_t marker, const std::vector<uint8_t>& body) {
    b.insert(b.end(), {0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)});
    b.insert(b.end(), body.begin(), body.end());
}

namespace scan_detail {

using Bytes = std::vector<uint8_t>;

// Entropy-coded bits, most significant first, 0xFF bytes stuffed, the last
// byte padded with ones.
class Bits {
public:
    explicit Bits(Bytes& out) : out_(out) {}
    void Put(uint32_t value, int count) {
        for (int i = count; i-- > 0;) {
            acc_ = uint8_t(acc_ << 1 | (value >> i & 1));
            if (++n_ == 8) Emit();
        }
    }
    void Flush() {
        while (n_ != 0) Put(1, 1);
    }

private:
    void Emit() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0);
        acc_ = 0;
        n_ = 0;
    }
    Bytes& out_;
    uint8_t acc_ = 0;
    int n_ = 0;
};

} // namespace scan_detail

// The MCUs of an interleaved scan of `f`.
inline uint64_t FrameMcus(const ScanFrame& f) {
    const uint32_t size = f.components == 3 ? 16 : 8;
    return uint64_t{(f.width + size - 1u) / size} * ((f.height + size - 1u) / size);
}

// The blocks scan `s` covers: an interleaved scan's MCUs of all their
// blocks, a single component's own blocks.
inline uint64_t ScanBlocks(const ScanFrame& f, const ScanSpec& s) {
    const bool sub = f.components == 3;
    if (s.components.size() > 1) {
        uint64_t perMcu = 0;
        for (const uint8_t c : s.components) perMcu += (sub && c == 0) ? 4 : 1;
        return FrameMcus(f) * perMcu;
    }
    const bool luma = !sub || s.components[0] == 0;
    const uint32_t w = luma ? f.width : (f.width + 1u) / 2u;
    const uint32_t h = luma ? f.height : (f.height + 1u) / 2u;
    return uint64_t{(w + 7u) / 8u} * ((h + 7u) / 8u);
}

namespace scan_detail {

// Scan `s`'s entropy-coded data (Huffman): a bit per block for a DC scan
// (difference 0, or the correction bit), end-of-band runs for an AC scan.
inline void HuffmanScanData(Bytes& b, const ScanFrame& f, const ScanSpec& s) {
    Bits bits(b);
    const uint64_t blocks = ScanBlocks(f, s);
    const bool dc = s.ss == 0;
    if (f.restartInterval == 0) {
        if (dc) {
            for (uint64_t i = 0; i < blocks; ++i) bits.Put(s.bit, 1);
        } else {
            // A run of 2^14 + 16383 blocks: code 0, then fourteen ones.
            for (uint64_t i = 0; i < blocks; i += 32767) bits.Put(0x3FFF, 15);
        }
        bits.Flush();
        return;
    }
    // An interleaved scan's MCUs are the frame's; a scan of one component
    // has MCUs of one block.
    const uint64_t mcus = s.components.size() > 1 ? FrameMcus(f) : blocks;
    const uint64_t perMcu = blocks / mcus;
    for (uint64_t m = 0; m < mcus; m += f.restartInterval) {
        const uint64_t n = mcus - m < f.restartInterval ? mcus - m : f.restartInterval;
        for (uint64_t i = 0; i < n * perMcu; ++i) {
            if (dc)
                bits.Put(s.bit, 1);
            else
                bits.Put(2, 2); // the end of this block
        }
        bits.Flush();
        if (m + n < mcus) b.insert(b.end(), {0xFF, uint8_t(0xD0 + m / f.restartInterval % 8)});
    }
}

} // namespace scan_detail

// A progressive frame `f` whose scans are `scans`, in order, then the end
// marker. Huffman (SOF2): the DC table codes only difference 0 (code 0)
// and the AC table only runs of 32767 blocks (code 0) and the end of one
// block (code 10). Arithmetic (SOF10): every scan is its header alone.
inline std::vector<uint8_t> ProgressiveScansJpeg(const ScanFrame& f,
                                                 const std::vector<ScanSpec>& scans) {
    std::vector<uint8_t> b = {0xFF, 0xD8};
    scan_detail::Bytes dqt = {0x00, f.dcQuant};
    dqt.resize(65, 1);
    JpegSegment(b, 0xDB, dqt);
    scan_detail::Bytes sof = {8,
                              uint8_t(f.height >> 8),
                              uint8_t(f.height),
                              uint8_t(f.width >> 8),
                              uint8_t(f.width),
                              uint8_t(f.components)};
    for (int c = 0; c < f.components; ++c)
        sof.insert(sof.end(),
                   {uint8_t(c + 1), uint8_t(f.components == 3 && c == 0 ? 0x22 : 0x11), 0});
    JpegSegment(b, f.arithmetic ? 0xCA : 0xC2, sof);
    if (!f.arithmetic) {
        scan_detail::Bytes dc = {0x00, 1};
        dc.resize(17, 0);
        dc.push_back(0x00);
        JpegSegment(b, 0xC4, dc);
        scan_detail::Bytes ac = {0x10, 1, 1};
        ac.resize(17, 0);
        ac.insert(ac.end(), {0xE0, 0x00});
        JpegSegment(b, 0xC4, ac);
    }
    if (f.restartInterval != 0)
        JpegSegment(b, 0xDD, {uint8_t(f.restartInterval >> 8), uint8_t(f.restartInterval)});
    size_t afterFirstScan = 0;
    for (const ScanSpec& s : scans) {
        scan_detail::Bytes sos = {uint8_t(s.components.size())};
        for (const uint8_t c : s.components) sos.insert(sos.end(), {uint8_t(c + 1), 0x00});
        sos.insert(sos.end(), {s.ss, s.se, uint8_t(s.ah << 4 | s.al)});
        JpegSegment(b, 0xDA, sos);
        if (!f.arithmetic) scan_detail::HuffmanScanData(b, f, s);
        if (afterFirstScan == 0) afterFirstScan = b.size();
    }
    b.insert(b.end(), {0xFF, 0xD9});
    // Padding segments of at most 65533 bytes, none shorter than its header.
    scan_detail::Bytes padding;
    for (size_t left = f.paddedTo > b.size() ? f.paddedTo - b.size() : 0; left >= 4;) {
        const size_t body = left - 4 < 65533 ? left - 4 : 65533;
        JpegSegment(padding, 0xEF, scan_detail::Bytes(body, 0));
        left -= body + 4;
    }
    b.insert(b.begin() + ptrdiff_t(afterFirstScan), padding.begin(), padding.end());
    return b;
}

// A DC first scan of every component, then `count` scans of `kind`, each
// over the whole of the first component: "ac-first" (band 1..63 coded
// afresh, Al 0: a repeat the progression allows), "ac-refine" (after a
// first scan of 1..63 at Al 1 of every component, refinements Ah 1 Al 0,
// repeated), "dc-first" (every component's DC afresh, Al 0).
inline std::vector<ScanSpec> RepeatedScans(int components, const std::string& kind, int count) {
    std::vector<uint8_t> all;
    for (int c = 0; c < components; ++c) all.push_back(uint8_t(c));
    std::vector<ScanSpec> scans = {{all, 0, 0, 0, 0}};
    if (kind == "ac-refine")
        for (int c = 0; c < components; ++c) scans.push_back({{uint8_t(c)}, 1, 63, 0, 1});
    for (int i = 0; i < count; ++i) {
        if (kind == "dc-first")
            scans.push_back({all, 0, 0, 0, 0});
        else
            scans.push_back({{0}, 1, 63, uint8_t(kind == "ac-refine" ? 1 : 0), 0});
    }
    return scans;
}

// A progression that never repeats itself: the DC of every component at
// full precision, then for each coefficient k from 1 on and each component a
// first scan of band k..k at Al 13 and its thirteen refinements down to Al
// 0; `count` of those scans at most.
inline std::vector<ScanSpec> CoefficientProgression(int components, int count) {
    std::vector<uint8_t> all;
    for (int c = 0; c < components; ++c) all.push_back(uint8_t(c));
    std::vector<ScanSpec> scans = {{all, 0, 0, 0, 0}};
    for (int k = 1; k < 64; ++k)
        for (int c = 0; c < components; ++c)
            for (int al = 13; al >= 0; --al) {
                if (int(scans.size()) > count) return scans;
                scans.push_back({{uint8_t(c)},
                                 uint8_t(k),
                                 uint8_t(k),
                                 uint8_t(al == 13 ? 0 : al + 1),
                                 uint8_t(al)});
            }
    return scans;
}

// A named file of many scans: its frame and scans.
struct ScanFile {
    std::string name;
    ScanFrame frame;
    std::vector<ScanSpec> scans;
    std::vector<uint8_t> File() const { return ProgressiveScansJpeg(frame, scans); }
};

// Files of at most 8000 bytes whose scans would visit a frame of 30000 to
// 60000 blocks 250 to 380 times (arithmetic-coded scans of no data at all,
// some with a restart interval of one MCU; Huffman scans of end-of-band
// runs), and a progression that never repeats itself, as long.
inline std::vector<ScanFile> ManyScanFiles() {
    return {
        {"jpeg-arithmetic-empty-refinements.jpg",
         {1088, 1088, 1, true, 0, 1, 7990},
         RepeatedScans(1, "ac-refine", 380)},
        {"jpeg-arithmetic-empty-refinements-420-restart-1.jpg",
         {880, 880, 3, true, 1, 1, 7990},
         RepeatedScans(3, "ac-refine", 380)},
        {"jpeg-arithmetic-empty-bands-restart-1.jpg",
         {1088, 1088, 1, true, 1, 1, 7990},
         RepeatedScans(1, "ac-first", 380)},
        {"jpeg-arithmetic-coefficient-progression.jpg",
         {1088, 1088, 1, true, 1, 1, 7990},
         CoefficientProgression(1, 380)},
        {"jpeg-progressive-end-of-band-runs.jpg",
         {1408, 1408, 1, false, 0, 1, 7990},
         RepeatedScans(1, "ac-first", 250)},
    };
}

} // namespace tjres
