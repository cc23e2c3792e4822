// The work of JPEG frames of many scans is bounded: the scans of a
// progressive or multi-scan frame are decoded up to TJ_OPT_MAX_JPEG_SCANS
// of them, and while the blocks they visit stay within
// TJ_OPT_MAX_JPEG_SCAN_RATIO per byte of the file from the first scan on;
// a scan past either ends them, every line is still delivered, from the
// scans decoded, and the image reports damage. The crafted files (scans of
// no data, or of end-of-band runs, over frames of tens of thousands of
// blocks) must come out as the same frames with only the scans the limits
// allow; the options must move the bounds (the document's value before the
// global one); real progressions must decode as libjpeg decodes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "jpeg/jpeg.h"
#include "jpeg_peer.h"
#include "jpeg_scan_files.h"
#include "stream_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Options = std::vector<std::pair<uint32_t, uint32_t>>;
using tjres::ScanFrame;
using tjres::ScanSpec;

constexpr uint32_t kNoBound = 0xFFFFFFFFu;
const Options kUnbounded = {{TJ_OPT_MAX_JPEG_SCANS, kNoBound},
                            {TJ_OPT_MAX_JPEG_SCAN_RATIO, kNoBound}};

struct Outcome {
    int16_t openStatus = 0;
    bool aborted = false;
    bool damaged = false;
    int16_t readStatus = 0; // of a read that failed
    std::vector<Bytes> lines;
};

// A run of the JFIF file `file` through the linked module, with the
// document options `document` and the global options `global`.
Outcome RunJfif(const Bytes& file, const Options& document = {}, const Options& global = {}) {
    for (const auto& [id, value] : global) tjhost::SetGlobalOption(id, value);
    tjtest::StreamFixture s(file);
    for (const auto& [id, value] : document) s.options.Set(id, value);
    const tjhost::RunResult r = s.Run(TJ_FILE_JFIF);
    for (const auto& [id, value] : global) tjhost::ClearGlobalOption(id);
    return {r.openStatus, r.aborted, r.damaged, r.readStatus, s.lines()};
}

// Every line delivered, none failed.
void ExpectEveryLine(const Outcome& o, uint32_t height, const std::string& name) {
    EXPECT_EQ(o.openStatus, 0) << name;
    EXPECT_FALSE(o.aborted) << name;
    EXPECT_EQ(o.readStatus, 0) << name;
    EXPECT_EQ(o.lines.size(), height) << name;
}

// Offset of the first SOS marker.
size_t FirstScanAt(const Bytes& file) {
    return tjjpeg::ScanMarker(file, 0);
}

// How many of `scans` the default limits let a frame decode from a file of
// `fileBytes` bytes whose first scan begins at `firstScanAt`.
size_t ScansWithinDefaults(const ScanFrame& f, const std::vector<ScanSpec>& scans, size_t fileBytes,
                           size_t firstScanAt) {
    const uint64_t allowance = uint64_t{tj::kDefaultMaxJpegScanRatio} * (fileBytes - firstScanAt);
    uint64_t visits = 0;
    size_t n = 0;
    for (; n < scans.size() && n < tj::kDefaultMaxJpegScans; ++n) {
        visits += tjres::ScanBlocks(f, scans[n]);
        if (visits > allowance) break;
    }
    return n;
}

// The lines of libjpeg's decoding, one vector a line.
std::vector<Bytes> PeerLines(const tjjpeg::Decoded& d) {
    std::vector<Bytes> lines;
    const size_t bytes = size_t(d.image.width) * d.image.components;
    for (uint32_t y = 0; y < d.image.height; ++y)
        lines.emplace_back(d.image.row(y), d.image.row(y) + bytes);
    return lines;
}

// `file` cut before its scan `n` (from 0), with the end marker.
Bytes FirstScans(const Bytes& file, int n) {
    const size_t at = tjjpeg::ScanMarker(file, n);
    if (at == 0) return file;
    Bytes cut(file.begin(), file.begin() + ptrdiff_t(at));
    cut.insert(cut.end(), {0xFF, 0xD9});
    return cut;
}

// Each crafted file ends its scans where the limits say, as damage, and
// delivers what the scans before gave: the lines of the same frame with
// those scans alone, decoded without limits.
TEST(JpegScanWork, CraftedFilesKeepTheScansTheLimitsAllow) {
    for (const tjres::ScanFile& f : tjres::ManyScanFiles()) {
        const Bytes file = f.File();
        const size_t kept = ScansWithinDefaults(f.frame, f.scans, file.size(), FirstScanAt(file));
        ASSERT_LT(kept, f.scans.size()) << f.name << ": no limit is met";
        ASSERT_GT(kept, 1u) << f.name;
        const Outcome bounded = RunJfif(file);
        ExpectEveryLine(bounded, f.frame.height, f.name);
        EXPECT_TRUE(bounded.damaged) << f.name;
        tjres::ScanFile alone = f;
        alone.scans.resize(kept);
        const Outcome expected = RunJfif(alone.File(), kUnbounded);
        ExpectEveryLine(expected, f.frame.height, f.name + " (the scans kept)");
        EXPECT_TRUE(bounded.lines == expected.lines) << f.name << ": " << kept << " scans kept";
    }
}

// A grey frame whose last scan, a DC refinement, raises every sample from
// 128 to 130 (DC quantised by 16): the first DC scan at Al 1, `bands` scans
// of the band 1..63 (end-of-band runs), the refinement.
Bytes RefinedLast(uint16_t size, int bands) {
    std::vector<ScanSpec> scans = {{{0}, 0, 0, 0, 1}};
    for (int i = 0; i < bands; ++i) scans.push_back({{0}, 1, 63, 0, 0});
    scans.push_back({{0}, 0, 0, 1, 0, 1});
    ScanFrame f;
    f.width = f.height = size;
    f.dcQuant = 16;
    return tjres::ProgressiveScansJpeg(f, scans);
}

TEST(JpegScanWork, TheHostsOptionsMoveTheBounds) {
    // 152 scans over 64 blocks: only the number of scans counts.
    const Bytes scans = RefinedLast(64, 150);
    // 62 scans over 16384 blocks in about 5 KB: only the blocks count.
    const Bytes blocks = RefinedLast(1024, 60);
    const uint64_t visits = 62 * uint64_t{16384};
    const uint64_t fromFirstScan = blocks.size() - FirstScanAt(blocks);
    const auto ratio = uint32_t((visits + fromFirstScan - 1) / fromFirstScan);
    ASSERT_GT(ratio, tj::kDefaultMaxJpegScanRatio);
    struct Row {
        const char* name;
        const Bytes* file;
        Options document, global;
        bool refined; // the last scan decoded
    };
    const Row rows[] = {
        {"152 scans, default limit", &scans, {}, {}, false},
        {"152 scans, limit 152", &scans, {{TJ_OPT_MAX_JPEG_SCANS, 152}}, {}, true},
        {"152 scans, limit 151", &scans, {{TJ_OPT_MAX_JPEG_SCANS, 151}}, {}, false},
        {"152 scans, no limit", &scans, {{TJ_OPT_MAX_JPEG_SCANS, kNoBound}}, {}, true},
        {"152 scans, global limit 152", &scans, {}, {{TJ_OPT_MAX_JPEG_SCANS, 152}}, true},
        {"152 scans, document 151 before global 152",
         &scans,
         {{TJ_OPT_MAX_JPEG_SCANS, 151}},
         {{TJ_OPT_MAX_JPEG_SCANS, 152}},
         false},
        {"152 scans, the ratio does not count",
         &scans,
         {{TJ_OPT_MAX_JPEG_SCAN_RATIO, 1}},
         {},
         false},
        {"16384 blocks, default ratio", &blocks, {}, {}, false},
        {"16384 blocks, the ratio they need",
         &blocks,
         {{TJ_OPT_MAX_JPEG_SCAN_RATIO, ratio}},
         {},
         true},
        {"16384 blocks, one less", &blocks, {{TJ_OPT_MAX_JPEG_SCAN_RATIO, ratio - 1}}, {}, false},
        {"16384 blocks, no bound", &blocks, {{TJ_OPT_MAX_JPEG_SCAN_RATIO, kNoBound}}, {}, true},
        {"16384 blocks, global ratio", &blocks, {}, {{TJ_OPT_MAX_JPEG_SCAN_RATIO, ratio}}, true},
    };
    for (const Row& r : rows) {
        const uint16_t size = r.file == &scans ? 64 : 1024;
        const Outcome o = RunJfif(*r.file, r.document, r.global);
        ExpectEveryLine(o, size, r.name);
        if (o.lines.size() != size) continue;
        EXPECT_EQ(o.damaged, !r.refined) << r.name;
        // Every sample as the last scan decoded leaves it.
        const Bytes want(size, r.refined ? 130 : 128);
        EXPECT_TRUE(o.lines.front() == want && o.lines.back() == want) << r.name;
    }
}

// Progressions an encoder writes decode as libjpeg decodes them, without
// damage; a script of 128 scans (each coefficient coded apart, in two
// bits) is cut after the default limit's 100 as libjpeg decodes its first
// 100, and decodes whole without the limit.
TEST(JpegScanWork, RealProgressionsDecodeAsLibjpeg) {
    using tjjpeg::Encoding;
    Encoding colour;
    colour.h = colour.v = 2;
    colour.progressive = true;
    Encoding grey = colour;
    grey.jpegSpace = JCS_GRAYSCALE;
    Encoding arithmetic = colour;
    arithmetic.arithmetic = true;
    Encoding fullColour = colour;
    fullColour.h = fullColour.v = 1;
    Encoding coefficients = grey;
    coefficients.scans.push_back(tjjpeg::Scan({0}, 0, 0, 0, 1));
    for (int k = 1; k < 64; ++k) coefficients.scans.push_back(tjjpeg::Scan({0}, k, k, 0, 1));
    coefficients.scans.push_back(tjjpeg::Scan({0}, 0, 0, 1, 0));
    for (int k = 1; k < 64; ++k) coefficients.scans.push_back(tjjpeg::Scan({0}, k, k, 1, 0));
    ASSERT_EQ(coefficients.scans.size(), 128u);
    struct Row {
        const char* name;
        Encoding encoding;
        int components;
        Options options;
        int scansDecoded; // 0: all
    };
    const Row rows[] = {
        {"progressive 4:2:0", colour, 3, {}, 0},
        {"progressive 4:4:4", fullColour, 3, {}, 0},
        {"progressive grey", grey, 1, {}, 0},
        {"progressive arithmetic 4:2:0", arithmetic, 3, {}, 0},
        {"128 scans, default limit", coefficients, 1, {}, int(tj::kDefaultMaxJpegScans)},
        {"128 scans, no limit", coefficients, 1, {{TJ_OPT_MAX_JPEG_SCANS, kNoBound}}, 0},
    };
    for (const Row& r : rows) {
        const Bytes file = tjjpeg::Encode(tjjpeg::Photo(333, 250, r.components, 5), r.encoding);
        ASSERT_FALSE(file.empty()) << r.name << ": libjpeg could not encode it";
        const tjjpeg::Decoded peer =
            tjjpeg::Decode(r.scansDecoded != 0 ? FirstScans(file, r.scansDecoded) : file);
        ASSERT_TRUE(peer.ok && !peer.damaged) << r.name << ": " << peer.error;
        const Outcome o = RunJfif(file, r.options);
        ExpectEveryLine(o, 250, r.name);
        EXPECT_EQ(o.damaged, r.scansDecoded != 0) << r.name;
        EXPECT_TRUE(o.lines == PeerLines(peer)) << r.name;
    }
}

} // namespace
