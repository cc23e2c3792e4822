// Arithmetic-coded JPEG (SOF9, SOF10) against libjpeg at the coefficient
// level: the blocks the module's entropy decoder stores must be the ones
// libjpeg's jpeg_read_coefficients gives, for intact files of every
// sampling, conditioning, restart interval and progression, and for damaged
// ones (cut short: decoded from zeros past the end; bytes flipped or the
// data replaced by noise: magnitudes and runs past their range, after
// which the blocks up to the next restart stay empty). The transform is
// left out: damaged data give coefficients past its range, where libjpeg's
// own transforms disagree with one another. Also: DAC segments out of
// range are refused, and noise never makes the decoder fail or stall.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/filter_proc.h"
#include "jpeg/decoder.h"
#include "jpeg_peer.h"
#include "stream_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tjtest::StreamFixture;

// The blocks of each component, `across` x `down` of 64 coefficients in
// natural order.
struct Plane {
    uint32_t across = 0, down = 0;
    std::vector<int16_t> coefficients;
    const int16_t* block(uint32_t y, uint32_t x) const {
        return &coefficients[(size_t(y) * across + x) * 64];
    }
};

struct PeerState {
    tjjpeg::ErrorJump err;
    jpeg_decompress_struct cinfo;
};

// libjpeg's coefficients of `file`; false when it gives up on the file.
bool PeerCoefficients(PeerState* s, const Bytes* file, std::vector<Plane>* planes) {
    tjjpeg::InstallErrors(&s->err);
    s->cinfo.err = &s->err.mgr;
    if (setjmp(s->err.jump)) {
        jpeg_destroy_decompress(&s->cinfo);
        return false;
    }
    jpeg_create_decompress(&s->cinfo);
    jpeg_mem_src(&s->cinfo, file->data(), static_cast<unsigned long>(file->size()));
    jpeg_read_header(&s->cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&s->cinfo);
    planes->resize(size_t(s->cinfo.num_components));
    for (int c = 0; c < s->cinfo.num_components; ++c) {
        const jpeg_component_info& comp = s->cinfo.comp_info[c];
        Plane& p = (*planes)[size_t(c)];
        // The arrays hold whole MCUs of the interleaved layout.
        p.across = (comp.width_in_blocks + comp.h_samp_factor - 1) / comp.h_samp_factor *
                   comp.h_samp_factor;
        p.down = (comp.height_in_blocks + comp.v_samp_factor - 1) / comp.v_samp_factor *
                 comp.v_samp_factor;
        p.coefficients.assign(size_t(p.across) * p.down * 64, 0);
        for (uint32_t y = 0; y < p.down; ++y) {
            JBLOCKARRAY row = (*s->cinfo.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&s->cinfo), arrays[c], y, 1, FALSE);
            for (uint32_t x = 0; x < p.across; ++x)
                for (int k = 0; k < 64; ++k)
                    p.coefficients[(size_t(y) * p.across + x) * 64 + k] = row[0][x][k];
        }
    }
    jpeg_finish_decompress(&s->cinfo);
    jpeg_destroy_decompress(&s->cinfo);
    return true;
}

// The first block of `ours` (block rows from `firstRow`, `across` blocks
// each) that differs from libjpeg's, as text; empty when none does.
std::string FirstDifference(const int16_t* ours, uint32_t across, uint32_t firstRow, uint32_t rows,
                            const Plane& peer, int component) {
    for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t y = firstRow + r;
        if (y >= peer.down) break;
        for (uint32_t x = 0; x < across && x < peer.across; ++x) {
            const int16_t* a = ours + (size_t(r) * across + x) * 64;
            if (std::memcmp(a, peer.block(y, x), 64 * sizeof(int16_t)) == 0) continue;
            std::string s = "component " + std::to_string(component) + " block row " +
                            std::to_string(y) + " block " + std::to_string(x) + ": ours";
            for (int k = 0; k < 64; ++k) s += " " + std::to_string(a[k]);
            s += "; libjpeg's";
            for (int k = 0; k < 64; ++k) s += " " + std::to_string(peer.block(y, x)[k]);
            return s;
        }
    }
    return "";
}

// The module's blocks of `file` against `peer`: a one-scan frame MCU row by
// MCU row through the entropy decoder's slot, a whole-image one after its
// scan loop. Empty when every block agrees.
std::string CompareWithModule(const Bytes& file, const std::vector<Plane>& peer) {
    StreamFixture f(file);
    if (f.Open(TJ_FILE_JFIF) != 0) return "the module refuses it";
    auto* proc = static_cast<tj::FilterProc*>(f.stream->proc());
    tj::JpegDecoder* d = tj::CurrentDecoder(proc);
    if (!d || !d->begun) return "no decoder";
    if (d->coef.span == tj::CoefficientSpan::kWholeImage) {
        tj::DecodeWholeImageScans(proc, d);
        for (int c = 0; c < d->componentCount && c < int(peer.size()); ++c) {
            const tj::ComponentBlocks& b = d->coef.components[c];
            const std::string diff =
                FirstDifference(b.blocks, b.blocksPerRow, 0, b.rows, peer[size_t(c)], c);
            if (!diff.empty()) return diff;
        }
        return "";
    }
    for (int32_t row = 0; row < d->mcuRows; ++row) {
        tj::BeginCoefficientRow(d, row);
        d->entropy->decodeMcuRow(proc, d, row);
        for (int i = 0; i < d->scanComponentCount; ++i) {
            const tj::ComponentInfo& c = *d->scanComponents[i];
            const tj::ComponentBlocks& b = d->coef.components[c.componentIndex];
            const std::string diff = FirstDifference(b.blocks, b.blocksPerRow, b.firstRow, b.rows,
                                                     peer[c.componentIndex], c.componentIndex);
            if (!diff.empty()) return "MCU row " + std::to_string(row) + ", " + diff;
        }
    }
    return "";
}

// ---- the cases ----------------------------------------------------------------------------

enum class Damage { kNone, kCut, kCutAtScanData, kFlipped, kNoise, kOnes };

struct Case {
    const char* name;
    uint32_t width, height;
    int components;
    tjjpeg::Encoding encoding;
    Damage damage = Damage::kNone;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

tjjpeg::Encoding Arith(J_COLOR_SPACE space, int h = 1, int v = 1) {
    tjjpeg::Encoding e;
    e.jpegSpace = space;
    e.h = h, e.v = v;
    e.arithmetic = true;
    return e;
}
tjjpeg::Encoding With(tjjpeg::Encoding e, void (*change)(tjjpeg::Encoding&)) {
    change(e);
    return e;
}

// The entropy-coded data (after the first scan header) replaced by noise
// without 0xFF bytes, the end marker kept.
Bytes WithNoise(Bytes f, uint32_t seed) {
    const size_t begin = tjjpeg::FirstScanData(f), end = tjjpeg::EndOfImage(f);
    std::mt19937 rng(seed);
    for (size_t i = begin; i < end; ++i) f[i] = static_cast<uint8_t>(rng() % 255);
    return f;
}

// The entropy-coded data replaced by ones (0xFF 0x00, a stuffed 0xFF): the
// code stands at the top of every interval, so that each fresh bin decides
// 1, and the first DC magnitude runs past its largest category.
Bytes WithOnes(Bytes f) {
    const size_t begin = tjjpeg::FirstScanData(f), end = tjjpeg::EndOfImage(f);
    for (size_t i = begin; i + 1 < end; i += 2) f[i] = 0xFF, f[i + 1] = 0;
    return f;
}

Bytes Damaged(const Bytes& f, Damage damage) {
    switch (damage) {
    case Damage::kNone: return f;
    case Damage::kCut: return Bytes(f.begin(), f.begin() + ptrdiff_t(f.size() / 2));
    case Damage::kCutAtScanData:
        return Bytes(f.begin(), f.begin() + ptrdiff_t(tjjpeg::FirstScanData(f) + 3));
    case Damage::kFlipped: return tjjpeg::FlipBits(f, 0.2, 12);
    case Damage::kNoise: return WithNoise(f, 17);
    case Damage::kOnes: return WithOnes(f);
    }
    return f;
}

using E = tjjpeg::Encoding;
const Case kCases[] = {
    {"grey", 333, 250, 1, Arith(JCS_GRAYSCALE)},
    {"grey_1x1", 1, 1, 1, Arith(JCS_GRAYSCALE)},
    {"ycc420", 333, 250, 3, Arith(JCS_YCbCr, 2, 2)},
    {"ycc422_restart7", 101, 37, 3, With(Arith(JCS_YCbCr, 2, 1), [](E& e) { e.restartMcus = 7; })},
    {"ycc411", 101, 37, 3, Arith(JCS_YCbCr, 4, 1)},
    {"cmyk_restart1", 64, 64, 4, With(Arith(JCS_CMYK), [](E& e) { e.restartMcus = 1; })},
    {"grey_q100", 101, 37, 1, With(Arith(JCS_GRAYSCALE), [](E& e) { e.quality = 100; })},
    {"ycc444_q100_restart2rows", 333, 250, 3,
     With(Arith(JCS_YCbCr), [](E& e) { e.quality = 100, e.restartRows = 2; })},
    // Conditioning: the bounds of a small DC difference and the AC band of
    // the first X bins, at their extremes.
    {"grey_L0_U0_Kx1", 101, 37, 1,
     With(Arith(JCS_GRAYSCALE), [](E& e) { e.dcL = 0, e.dcU = 0, e.acKx = 1; })},
    {"ycc420_L3_U9_Kx40", 101, 37, 3,
     With(Arith(JCS_YCbCr, 2, 2), [](E& e) { e.dcL = 3, e.dcU = 9, e.acKx = 40; })},
    {"grey_L15_U15_Kx63", 101, 37, 1,
     With(Arith(JCS_GRAYSCALE), [](E& e) { e.dcL = 15, e.dcU = 15, e.acKx = 63; })},
    {"progressive_ycc420", 333, 250, 3,
     With(Arith(JCS_YCbCr, 2, 2), [](E& e) { e.progressive = true; })},
    {"progressive_grey_restart3_L2_U4_Kx12", 101, 37, 1,
     With(
         Arith(JCS_GRAYSCALE),
         [](E& e) { e.progressive = true, e.restartMcus = 3, e.dcL = 2, e.dcU = 4, e.acKx = 12; })},
    {"scans3_ycc420", 101, 37, 3,
     With(Arith(JCS_YCbCr, 2, 2),
          [](E& e) {
              e.scans = {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63),
                         tjjpeg::Scan({2}, 0, 63)};
          })},
    // Damaged.
    {"grey_cut", 333, 250, 1, Arith(JCS_GRAYSCALE), Damage::kCut},
    {"ycc420_cut", 333, 250, 3, Arith(JCS_YCbCr, 2, 2), Damage::kCut},
    {"ycc420_restart5_cut", 333, 250, 3,
     With(Arith(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 5; }), Damage::kCut},
    {"ycc444_cut_at_the_scan_data", 64, 64, 3, Arith(JCS_YCbCr), Damage::kCutAtScanData},
    {"progressive_ycc420_cut", 333, 250, 3,
     With(Arith(JCS_YCbCr, 2, 2), [](E& e) { e.progressive = true; }), Damage::kCut},
    {"grey_flipped", 333, 250, 1, Arith(JCS_GRAYSCALE), Damage::kFlipped},
    {"ycc420_restart3_flipped", 333, 250, 3,
     With(Arith(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 3; }), Damage::kFlipped},
    {"progressive_grey_flipped", 333, 250, 1,
     With(Arith(JCS_GRAYSCALE), [](E& e) { e.progressive = true; }), Damage::kFlipped},
    {"grey_noise", 101, 37, 1, Arith(JCS_GRAYSCALE), Damage::kNoise},
    {"ycc420_restart2_noise", 101, 37, 3,
     With(Arith(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 2; }), Damage::kNoise},
    {"progressive_ycc444_noise", 64, 64, 3,
     With(Arith(JCS_YCbCr), [](E& e) { e.progressive = true; }), Damage::kNoise},
    {"grey_ones", 101, 37, 1, Arith(JCS_GRAYSCALE), Damage::kOnes},
    {"ycc420_restart4_ones", 101, 37, 3,
     With(Arith(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 4; }), Damage::kOnes},
    {"progressive_grey_ones", 64, 64, 1,
     With(Arith(JCS_GRAYSCALE), [](E& e) { e.progressive = true; }), Damage::kOnes},
};

class JpegArithmetic : public ::testing::TestWithParam<Case> {};

TEST_P(JpegArithmetic, BlocksAreLibjpegs) {
    const Case& c = GetParam();
    const Bytes intact =
        tjjpeg::Encode(tjjpeg::Photo(c.width, c.height, c.components, 9), c.encoding);
    ASSERT_FALSE(intact.empty()) << "libjpeg could not encode it";
    const Bytes file = Damaged(intact, c.damage);
    PeerState state;
    std::vector<Plane> peer;
    ASSERT_TRUE(PeerCoefficients(&state, &file, &peer)) << state.err.message;
    if (c.damage == Damage::kNone) {
        EXPECT_FALSE(state.err.damaged) << "libjpeg warns";
    }
    const std::string diff = CompareWithModule(file, peer);
    EXPECT_TRUE(diff.empty()) << diff;
}

INSTANTIATE_TEST_SUITE_P(Files, JpegArithmetic, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// ---- DAC segments ---------------------------------------------------------------------------

// The file's DAC segment with entry `entry` set to `table`, `value` (libjpeg
// writes one for the DC table, then one for the AC table).
Bytes WithConditioning(Bytes f, uint8_t table, uint8_t value, size_t entry = 0) {
    for (size_t at = 2; at + 4 <= f.size() && f[at] == 0xFF;) {
        const size_t length = size_t(f[at + 2]) << 8 | f[at + 3];
        if (f[at + 1] == 0xCC && length >= 4 + 2 * entry) {
            f[at + 4 + 2 * entry] = table;
            f[at + 5 + 2 * entry] = value;
            return f;
        }
        at += 2 + length;
    }
    return {};
}

// Values in range open like the file itself; L above U, Kx of 0 or past 63,
// or a table class past 1, are refused at the open.
TEST(JpegArithmeticConditioning, ValuesOutOfRangeAreRefused) {
    const Bytes file = tjjpeg::Encode(tjjpeg::Photo(37, 21, 1, 3), Arith(JCS_GRAYSCALE));
    struct Entry {
        const char* name;
        uint8_t table, value;
        bool refused;
    };
    const Entry entries[] = {
        {"DC L 0 U 1", 0x00, 0x10, false},   {"DC L 5 U 5", 0x00, 0x55, false},
        {"DC L 15 U 15", 0x00, 0xFF, false}, {"DC L 2 U 1", 0x00, 0x12, true},
        {"DC L 15 U 0", 0x00, 0x0F, true},   {"AC Kx 1", 0x10, 1, false},
        {"AC Kx 63", 0x10, 63, false},       {"AC Kx 0", 0x10, 0, true},
        {"AC Kx 64", 0x10, 64, true},        {"AC Kx 255", 0x10, 255, true},
        {"class 2", 0x20, 5, true},          {"unused DC table 9", 0x09, 0x10, false},
    };
    for (const Entry& e : entries) {
        const Bytes edited = WithConditioning(file, e.table, e.value);
        ASSERT_FALSE(edited.empty()) << "no DAC segment";
        StreamFixture f(edited);
        const int16_t status = f.Open(TJ_FILE_JFIF);
        EXPECT_EQ(status != 0, e.refused) << e.name << ": status " << status;
    }
}

// A table's conditioning from a DAC segment decodes as libjpeg decodes it:
// edited values change the decoding (so they are used), and agree with
// libjpeg's decoding of the same bytes.
TEST(JpegArithmeticConditioning, EditedValuesAreUsedAsLibjpegUsesThem) {
    const Bytes file = tjjpeg::Encode(tjjpeg::Photo(64, 40, 1, 4), Arith(JCS_GRAYSCALE));
    PeerState state;
    std::vector<Plane> original;
    ASSERT_TRUE(PeerCoefficients(&state, &file, &original));
    for (const auto& [table, value] : std::vector<std::pair<uint8_t, uint8_t>>{
             {0x00, 0x85}, {0x00, 0xFF}, {0x10, 1}, {0x10, 30}}) {
        const Bytes edited = WithConditioning(file, table, value, table >> 4);
        std::vector<Plane> peer;
        ASSERT_TRUE(PeerCoefficients(&state, &edited, &peer));
        EXPECT_NE(peer[0].coefficients, original[0].coefficients)
            << "table " << int(table) << " value " << int(value) << " changes nothing";
        const std::string diff = CompareWithModule(edited, peer);
        EXPECT_TRUE(diff.empty()) << "table " << int(table) << " value " << int(value) << ": "
                                  << diff;
    }
}

// ---- noise ------------------------------------------------------------------------------------

// Noise for entropy data in files of each kind: the open succeeds, every
// line comes, and the image ends, without an abort or a stall.
TEST(JpegArithmeticNoise, EveryLineComesAndTheImageEnds) {
    const tjjpeg::Encoding encodings[] = {
        Arith(JCS_GRAYSCALE),
        With(Arith(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 4; }),
        With(Arith(JCS_YCbCr, 2, 1), [](E& e) { e.progressive = true; }),
        With(Arith(JCS_CMYK), [](E& e) { e.progressive = true, e.restartMcus = 1; }),
    };
    for (const tjjpeg::Encoding& e : encodings) {
        const int components = e.jpegSpace == JCS_GRAYSCALE ? 1 : e.jpegSpace == JCS_CMYK ? 4 : 3;
        const Bytes file = tjjpeg::Encode(tjjpeg::Photo(45, 29, components, 2), e);
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            StreamFixture f(WithNoise(file, seed));
            const tjhost::RunResult run = f.Run(TJ_FILE_JFIF);
            EXPECT_EQ(run.openStatus, 0) << "seed " << seed;
            EXPECT_FALSE(run.aborted) << "seed " << seed;
            EXPECT_FALSE(run.stuck) << "seed " << seed;
            EXPECT_EQ(f.lines().size(), 29u) << "seed " << seed;
            EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END) << "seed " << seed;
        }
    }
}

} // namespace
