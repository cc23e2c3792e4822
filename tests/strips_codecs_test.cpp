// Unit tests of the strip codecs: PackBits, LZW, Predictor 2, bit reversal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_feature_sets.h"
#include "strips/codec_table.h"
#include "strips/codecs.h"
#include "strips_test_util.h"
#include "tiff/compression.h"

namespace tj {
namespace {

using testing_strips::Bytes;
using testing_strips::CodeWriter;
using testing_strips::Content;
using testing_strips::LzwHarness;
using testing_strips::PackCodes;

constexpr uint8_t kUntouched = 0xEE;

// ---- PackBits --------------------------------------------------------------

// The row stages for `cpu`; by default those this processor runs.
std::vector<PackBitsRowVariant> RowStages(const CpuFeatures& cpu = ProbeCpu()) {
    PackBitsRowVariant list[2];
    const int n = PackBitsRowVariants(cpu, list);
    return {list, list + n};
}

TEST(StripsPackBits, TheChosenRowStageIsTheFastestListed) {
    for (const CpuFeatures& cpu : testing_cpu::FeatureSets()) {
        SCOPED_TRACE(testing_cpu::Describe(cpu));
        const std::vector<PackBitsRowVariant> stages = RowStages(cpu);
        ASSERT_FALSE(stages.empty());
        EXPECT_STREQ(stages[0].name, "scalar");
        for (const PackBitsRowVariant& stage : stages)
            EXPECT_TRUE(testing_cpu::Allows(cpu, stage.name)) << stage.name;
        EXPECT_EQ(ChoosePackBitsRow(cpu), stages.back().fn);
    }
}

struct PackBitsCase {
    const char* name;
    Bytes coded;
    uint32_t rowBytes;
    uint32_t rows;
    Bytes expected; // rows * rowBytes bytes; kUntouched where nothing is written
};

TEST(StripsPackBits, DecodesRowByRow) {
    const uint8_t U = kUntouched;
    const std::vector<PackBitsCase> cases = {
        {"literal and run", {0x02, 1, 2, 3, 0xFE, 9}, 6, 1, {1, 2, 3, 9, 9, 9}},
        {"0x80 takes only itself", {0x80, 0x01, 0x41, 0x42}, 2, 1, {0x41, 0x42}},
        {"0x80 between rows", {0x00, 7, 0x80, 0x00, 8}, 1, 2, {7, 8}},
        // The literal is cut at the row end and only its first byte is taken:
        // 43 becomes the control byte of row 2 (a literal of which only 44 exists).
        {"literal cut at row end",
         {0xFE, 0x41, 0x02, 0x42, 0x43, 0x44},
         4,
         2,
         {0x41, 0x41, 0x41, 0x42, 0x44, U, U, U}},
        {"run cut at row end", {0xFC, 5, 0x00, 6}, 3, 2, {5, 5, 5, 6, U, U}},
        {"run control as last byte", {0x01, 0x41, 0x42, 0xFD}, 5, 1, {0x41, 0x42, U, U, U}},
        {"literal past the data", {0x05, 1, 2, 3}, 6, 1, {1, 2, 3, U, U, U}},
        {"128-byte run", {0x81, 0x33}, 128, 1, Bytes(128, 0x33)},
        {"data end at a row end leaves later rows", {0x01, 1, 2}, 2, 3, {1, 2, U, U, U, U}},
        {"no rows", {0x00, 1}, 1, 0, {}},
        {"no data", {}, 2, 1, {U, U}},
    };
    for (const PackBitsRowVariant& stage : RowStages()) {
        for (const PackBitsCase& c : cases) {
            SCOPED_TRACE(std::string(stage.name) + ": " + c.name);
            Bytes out(c.expected.size(), kUntouched);
            // Exactly sized buffers, so that the sanitizers see any access past them.
            auto coded = std::make_unique<uint8_t[]>(c.coded.size() ? c.coded.size() : 1);
            std::copy(c.coded.begin(), c.coded.end(), coded.get());
            auto dest = std::make_unique<uint8_t[]>(out.size() ? out.size() : 1);
            std::fill(dest.get(), dest.get() + out.size(), kUntouched);
            EXPECT_EQ(tj::ToInt(PackBitsDecode(stage.fn, coded.get(), dest.get(), c.rowBytes,
                                               c.rows, static_cast<uint32_t>(c.coded.size()))),
                      0);
            out.assign(dest.get(), dest.get() + out.size());
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST(StripsPackBits, DecodesLibtiffStrips) {
    struct Layout {
        uint32_t width, height;
        uint16_t spp;
        uint32_t rowsPerStrip;
        Content content;
    };
    const Layout layouts[] = {
        {1, 1, 1, 1, Content::Noise},      {5, 7, 3, 2, Content::Runs},
        {129, 9, 1, 4, Content::Constant}, {300, 20, 3, 7, Content::Runs},
        {257, 13, 4, 13, Content::Noise},  {1000, 5, 1, 2, Content::LowEntropy},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(std::to_string(l.width) + "x" + std::to_string(l.height) + "x" +
                     std::to_string(l.spp));
        const Bytes image = testing_strips::MakeImage(l.content, l.width, l.height, l.spp, l.width);
        std::vector<Bytes> strips;
        ASSERT_TRUE(testing_strips::WriteAndReadRawStrips(
            {l.width, l.height, l.spp, l.rowsPerStrip, COMPRESSION_PACKBITS}, image, &strips));
        const uint32_t rowBytes = l.width * l.spp;
        for (const PackBitsRowVariant& stage : RowStages()) {
            for (size_t s = 0; s < strips.size(); ++s) {
                const uint32_t first = static_cast<uint32_t>(s) * l.rowsPerStrip;
                const uint32_t rows = std::min(l.rowsPerStrip, l.height - first);
                Bytes out(static_cast<size_t>(rows) * rowBytes, kUntouched);
                tj::ToInt(PackBitsDecode(stage.fn, strips[s].data(), out.data(), rowBytes, rows,
                                         static_cast<uint32_t>(strips[s].size())));
                EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin() + first * rowBytes))
                    << stage.name << ", strip " << s;
            }
        }
    }
}

// Random op streams (literals, runs, no-ops, ops crossing row ends, data cut
// anywhere) against a plain byte-at-a-time decoder of the same row rules:
// the bytes the data wrote must agree, and their count.
TEST(StripsPackBits, RandomOpsMatchAPlainDecoder) {
    // Returns the count of leading bytes written; `out` holds them.
    auto plain = [](const Bytes& in, uint32_t rowBytes, uint32_t rows, Bytes& out) {
        out.assign(static_cast<size_t>(rowBytes) * rows, 0);
        size_t at = 0, produced = 0;
        for (uint32_t r = 0; r < rows && at < in.size(); ++r) {
            const size_t row = static_cast<size_t>(r) * rowBytes;
            size_t x = 0; // where the next op starts; may pass the row's end
            while (x < rowBytes && at < in.size()) {
                const int n = static_cast<int8_t>(in[at++]);
                if (n == -128) continue;
                const size_t count =
                    n < 0 ? static_cast<size_t>(1 - n) : static_cast<size_t>(n) + 1;
                size_t take = std::min<size_t>(count, rowBytes - x);
                if (n >= 0) take = std::min(take, in.size() - at);
                if (n < 0 && at >= in.size()) take = 0; // the run's byte is missing
                for (size_t i = 0; i < take; ++i) out[row + x + i] = n < 0 ? in[at] : in[at + i];
                if (take > 0) produced = row + x + take;
                at += n < 0 ? (at < in.size() ? 1 : 0) : take;
                x += count;
            }
        }
        return produced;
    };
    testing_strips::Rng rng(77);
    for (uint32_t rowBytes : {1u, 7u, 127u, 128u, 129u, 300u, 1000u}) {
        for (int trial = 0; trial < 40; ++trial) {
            SCOPED_TRACE(std::to_string(rowBytes) + " bytes, trial " + std::to_string(trial));
            const uint32_t rows = 1 + rng.Below(4);
            Bytes coded;
            while (coded.size() < static_cast<size_t>(rowBytes) * rows * 3 / 2 + 4) {
                const uint32_t kind = rng.Below(10);
                if (kind == 0) {
                    coded.push_back(0x80);
                } else if (kind < 4) {
                    const uint32_t count = 2 + rng.Below(127);
                    coded.push_back(static_cast<uint8_t>(1 - static_cast<int>(count)));
                    coded.push_back(static_cast<uint8_t>(rng.Next()));
                } else {
                    const uint32_t count = kind < 8 ? 128 : 1 + rng.Below(128);
                    coded.push_back(static_cast<uint8_t>(count - 1));
                    for (uint32_t i = 0; i < count; ++i)
                        coded.push_back(static_cast<uint8_t>(rng.Next()));
                }
            }
            if (trial % 2 == 1) coded.resize(rng.Below(static_cast<uint32_t>(coded.size())));
            Bytes expected;
            const size_t written = plain(coded, rowBytes, rows, expected);
            // Exactly sized buffers, so that the sanitizers see any access past them.
            auto in = std::make_unique<uint8_t[]>(coded.empty() ? 1 : coded.size());
            std::copy(coded.begin(), coded.end(), in.get());
            auto dest = std::make_unique<uint8_t[]>(expected.size());
            uint32_t produced = 0;
            tj::ToInt(PackBitsDecode(ChoosePackBitsRow(ProbeCpu()), in.get(), dest.get(), rowBytes,
                                     rows, static_cast<uint32_t>(coded.size()), &produced));
            ASSERT_EQ(produced, written);
            EXPECT_TRUE(std::equal(dest.get(), dest.get() + produced, expected.begin()));
            // Every row stage of this build and CPU, row by row, gives the same.
            PackBitsRowVariant variants[2];
            const int count = PackBitsRowVariants(ProbeCpu(), variants);
            for (int v = 0; v < count; ++v) {
                SCOPED_TRACE(variants[v].name);
                auto rowsOut = std::make_unique<uint8_t[]>(expected.size());
                uint32_t consumed = 0;
                size_t held = 0;
                for (uint32_t r = 0; r < rows; ++r) {
                    uint32_t used = 0, rowHeld = 0;
                    const bool more = variants[v].fn(
                        in.get() + consumed, static_cast<uint32_t>(coded.size()) - consumed,
                        rowsOut.get() + static_cast<size_t>(r) * rowBytes, rowBytes, &used,
                        &rowHeld);
                    if (rowHeld > 0) held = static_cast<size_t>(r) * rowBytes + rowHeld;
                    if (!more) break;
                    consumed += used;
                }
                ASSERT_EQ(held, written);
                EXPECT_TRUE(std::equal(rowsOut.get(), rowsOut.get() + held, expected.begin()));
            }
        }
    }
}

// ---- Predictor 2 and bit order ---------------------------------------------

TEST(StripsPredictor, RestoresRows) {
    struct Case {
        uint16_t spp;
        uint32_t width;
        Bytes row, expected;
    };
    const Case cases[] = {
        {1, 4, {0x10, 0x01, 0x01, 0xFF}, {0x10, 0x11, 0x12, 0x11}},
        {3, 2, {0x10, 0x20, 0x30, 0x01, 0x02, 0x03}, {0x10, 0x20, 0x30, 0x11, 0x22, 0x33}},
        {2, 2, {0x10, 0x20, 0x01, 0x01}, {0x10, 0x20, 0x11, 0x21}},
        {4, 3, {1, 2, 3, 4, 0xFF, 1, 1, 1, 1, 0xFF, 0, 2}, {1, 2, 3, 4, 0, 3, 4, 5, 1, 2, 4, 7}},
        {5, 2, {1, 2, 3, 4, 5, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 6, 6, 6, 6}},
        {3, 1, {7, 8, 9}, {7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("spp " + std::to_string(c.spp));
        const Bytes source = c.row;
        Bytes into(c.row.size() + 12, kUntouched);
        EXPECT_EQ(
            tj::ToInt(UndoPredictorInto(8, c.spp, c.width, false, source.data(), into.data())), 0);
        EXPECT_EQ(Bytes(into.begin(), into.begin() + c.expected.size()), c.expected);
        EXPECT_EQ(into[c.expected.size()], kUntouched); // nothing past the row
        EXPECT_EQ(source, c.row);
    }
}

TEST(StripsPredictor, RefusesOtherSampleSizes) {
    const Bytes source = {1, 2, 3, 4};
    // 8- and 16-bit samples are restored; other sizes are refused.
    for (uint16_t bits : {1, 4, 12}) {
        Bytes row(16, kUntouched);
        EXPECT_EQ(tj::ToInt(UndoPredictorInto(bits, 1, 4, false, source.data(), row.data())), 1);
        EXPECT_EQ(row, Bytes(16, kUntouched));
    }
    const Bytes wide = {0xFF, 0x00, 0x02, 0x00, 0x01, 0x01}; // 255, 2, 257 little-endian
    Bytes restored(6, kUntouched);
    EXPECT_EQ(tj::ToInt(UndoPredictorInto(16, 1, 3, false, wide.data(), restored.data())), 0);
    EXPECT_EQ(restored, (Bytes{0xFF, 0x00, 0x01, 0x01, 0x02, 0x02})); // 255, 257, 514
}

TEST(StripsReverseBits, MatchesLibtiff) {
    Bytes named = {0x01, 0xA0, 0xFF, 0x00};
    EXPECT_EQ(tj::ToInt(ReverseBits(named.data(), 3)), 0);
    EXPECT_EQ(named, (Bytes{0x80, 0x05, 0xFF, 0x00})); // the count is respected

    Bytes all(256), oracle(256);
    for (int i = 0; i < 256; ++i) all[i] = oracle[i] = static_cast<uint8_t>(i);
    tj::ToInt(ReverseBits(all.data(), 256));
    TIFFReverseBits(oracle.data(), 256);
    EXPECT_EQ(all, oracle);
}

// ---- LZW: hand-made code sequences -----------------------------------------

struct LzwCase {
    const char* name;
    std::vector<uint16_t> codes; // packed with the reader's widths
    uint32_t capacity;
    int16_t status;
    Bytes expected; // `capacity` bytes; kUntouched where nothing is written
};

TEST(StripsLzw, DecodesCodeSequences) {
    const uint8_t U = kUntouched;
    const std::vector<LzwCase> cases = {
        {"string entry", {256, 65, 66, 258, 257}, 4, 0, {0x41, 0x42, 0x41, 0x42}},
        {"code equal to next", {256, 65, 258, 257}, 3, 0, {0x41, 0x41, 0x41}},
        {"output full cuts the last string", {256, 65, 66, 258, 257}, 3, 0, {0x41, 0x42, 0x41}},
        {"cut inside code equal to next",
         {256, 65, 258, 259, 257},
         5,
         0,
         {0x41, 0x41, 0x41, 0x41, 0x41}},
        {"no clear first", {65, 66, 257}, 4, 2002, {U, U, U, U}},
        {"empty data", {}, 2, 2002, {U, U}},
        {"code above next", {256, 65, 259, 257}, 4, 2001, {0x41, U, U, U}},
        {"string code right after clear", {256, 65, 256, 258, 257}, 4, 2001, {0x41, U, U, U}},
        {"repeated clears", {256, 256, 256, 67, 257}, 2, 0, {0x43, U}},
        {"clear resets the table",
         {256, 65, 66, 256, 67, 258, 257},
         6,
         0,
         {0x41, 0x42, 0x43, 0x43, 0x43, U}},
        {"end right after clear", {256, 257, 65}, 2, 0, {U, U}},
        {"clear as last code", {256, 66, 256}, 2, 0, {0x42, U}},
        {"no end code", {256, 65, 66, 258}, 6, 0, {0x41, 0x42, 0x41, 0x42, U, U}},
        {"codes after the end code are ignored", {256, 65, 257, 66}, 2, 0, {0x41, U}},
        {"zero capacity", {256, 65, 257}, 0, 0, {}},
        {"zero capacity still checks the code after clear", {256, 300}, 0, 2001, {}},
        {"chain of entries",
         {256, 97, 98, 258, 260, 259, 257},
         11,
         0,
         {'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', U, U}},
        // 27 bits in 4 bytes: the 5 bits left over hold no code.
        {"no end code, bits left over", {256, 65, 66}, 4, 0, {0x41, 0x42, U, U}},
    };
    for (const LzwCase& c : cases) {
        SCOPED_TRACE(c.name);
        LzwHarness lzw;
        Bytes out;
        EXPECT_EQ(lzw.Decode(PackCodes(c.codes), c.capacity, &out), c.status);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(lzw.DecodeTwoPass(PackCodes(c.codes), c.capacity, &out), c.status);
        EXPECT_EQ(out, c.expected);
    }
}

// Strings are copied in 16-byte pieces; whatever way decoding ends before the
// output is full, the bytes after the decoded ones must be as they were.
TEST(StripsLzw, LeavesTheRestOfTheOutput) {
    for (uint32_t k : {1u, 5u, 14u, 15u, 16u, 17u, 30u, 60u}) {
        // Codes equal to next, strings of 2, 3, ... k + 1 bytes of 'A'; then
        // literals.
        std::vector<uint16_t> codes = {256, 65};
        for (uint32_t i = 0; i < k; ++i) codes.push_back(static_cast<uint16_t>(258 + i));
        for (uint32_t i = 0; i < k; ++i) codes.push_back(static_cast<uint16_t>(66 + i % 3));
        Bytes decoded(static_cast<size_t>(k + 1) * (k + 2) / 2, 0x41);
        for (uint32_t i = 0; i < k; ++i) decoded.push_back(static_cast<uint8_t>(66 + i % 3));

        struct Ending {
            const char* name;
            std::vector<uint16_t> tail;
            int16_t status;
        };
        const Ending endings[] = {{"end code", {257}, 0},
                                  {"no end code", {}, 0},
                                  {"code above next", {511, 257}, 2001},
                                  {"clear then a string", {256, 300}, 2001}};
        for (const Ending& e : endings) {
            SCOPED_TRACE(std::to_string(k) + " " + e.name);
            std::vector<uint16_t> all = codes;
            all.insert(all.end(), e.tail.begin(), e.tail.end());
            Bytes expected = decoded;
            expected.resize(decoded.size() + 40, kUntouched);
            Bytes out;
            LzwHarness lzw;
            EXPECT_EQ(lzw.Decode(PackCodes(all), static_cast<uint32_t>(expected.size()), &out),
                      e.status);
            EXPECT_EQ(out, expected);
            EXPECT_EQ(
                lzw.DecodeTwoPass(PackCodes(all), static_cast<uint32_t>(expected.size()), &out),
                e.status);
            EXPECT_EQ(out, expected);
        }
    }
}

TEST(StripsLzw, RefusesAFullTable) {
    // Without a Clear, the entry after 4096 cannot be made.
    // The first literal after Clear makes no entry, each later one makes one:
    // 3840 literals make entries 258 to 4096.
    const uint32_t literals = 3840;
    std::vector<uint16_t> codes = {256};
    for (uint32_t i = 0; i < literals; ++i) codes.push_back(65);
    Bytes out;
    LzwHarness lzw;
    EXPECT_EQ(lzw.Decode(PackCodes(codes), 100000, &out), 2001);
    EXPECT_EQ(out[literals - 1], 0x41); // the last code was expanded first
    EXPECT_EQ(out[literals], kUntouched);
    codes.pop_back();
    LzwHarness ok;
    EXPECT_EQ(ok.Decode(PackCodes(codes), 100000, &out), 0);
}

TEST(StripsLzw, NeedsAState) {
    uint8_t coded[4] = {0x80, 0x00, 0x00, 0x00};
    uint8_t out[4];
    EXPECT_EQ(tj::ToInt(LzwDecodeStrip(nullptr, coded, 4, 3, 4, out)), 1002);
}

TEST(StripsLzw, ReadsCodesOfEveryWidth) {
    // Several Clear cycles, each running up to 12-bit codes; the reader must
    // give back exactly the codes written, and leave the data word-swapped.
    testing_strips::Rng rng(7);
    std::vector<uint16_t> codes;
    for (uint32_t run : {4000u, 600u, 3000u, 2u, 2500u}) {
        codes.push_back(256);
        for (uint32_t i = 0; i < run; ++i) codes.push_back(static_cast<uint16_t>(rng.Below(256)));
        // The largest code the width allows at that point.
        codes.push_back(static_cast<uint16_t>(std::min(258u + run - 2, 4095u)));
    }
    codes.push_back(257);
    const Bytes data = PackCodes(codes);
    LzwHarness lzw;
    int16_t status = -1;
    EXPECT_EQ(lzw.ReadCodes(data, &status), codes);
    EXPECT_EQ(status, 0);
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        ASSERT_EQ(lzw.coded()[i], data[i + 1]);
        ASSERT_EQ(lzw.coded()[i + 1], data[i]);
    }
}

TEST(StripsLzw, GrowsTheCodeList) {
    LzwHarness lzw(4);
    std::vector<uint16_t> codes = {256};
    for (int i = 0; i < 20000; ++i) {
        if (i % 3000 == 0) codes.push_back(256);
        codes.push_back(static_cast<uint16_t>('a' + i % 26));
    }
    codes.push_back(257);
    int16_t status = -1;
    EXPECT_EQ(lzw.ReadCodes(PackCodes(codes), &status), codes);
    EXPECT_EQ(status, 0);
    EXPECT_GE(lzw.state().codeCapacity, codes.size());
    EXPECT_EQ((lzw.state().codeCapacity - 4) % kLzwCodeChunk, 0u);

    // One long cycle without Clear: after the table's end, codes stay 12 bits.
    LzwHarness longCycle(4);
    std::vector<uint16_t> longCodes = {256};
    for (int i = 0; i < 20000; ++i) longCodes.push_back(static_cast<uint16_t>(i % 256));
    EXPECT_EQ(longCycle.ReadCodes(PackCodes(longCodes), &status), longCodes);

    // A later, shorter strip keeps the grown list.
    const uint32_t grown = lzw.state().codeCapacity;
    Bytes out;
    EXPECT_EQ(lzw.Decode(PackCodes({256, 65, 257}), 1, &out), 0);
    EXPECT_EQ(lzw.state().codeCapacity, grown);
}

// Codes after a Clear: `count` literals that make a recognisable byte pattern.
std::vector<uint16_t> Literals(uint32_t count) {
    std::vector<uint16_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(0x30 + i % 41));
    return v;
}
Bytes LiteralBytes(uint32_t count) {
    Bytes v;
    for (uint16_t c : Literals(count)) v.push_back(static_cast<uint8_t>(c));
    return v;
}

// Width changes: the end code in the old width right before a change.
TEST(StripsLzw, EndCodeBeforeAWidthChange) {
    // 256 and 254 codes of 9 bits leave exactly 9 bits in the current word;
    // the reader's next entry is 512 then.
    std::vector<uint16_t> prefix = {256};
    for (uint16_t c : Literals(254)) prefix.push_back(c);
    const Bytes bytes254 = LiteralBytes(254);

    struct Case {
        const char* name;
        std::vector<uint16_t> leading; // Clears put before the prefix
        uint32_t lastCode, lastWidth;
        std::vector<uint16_t> tail; // codes after the prefix as read
        int16_t status;
        Bytes expected;
    };
    const Case cases[] = {
        {"9-bit end code filling the word", {}, 257, 9, {257}, 0, bytes254},
        {"10-bit end code", {}, 257, 10, {257}, 0, bytes254},
        {"10-bit literal after the change",
         {},
         0x7A,
         10,
         {0x7A},
         0,
         [&] {
             Bytes b = bytes254;
             b.push_back(0x7A);
             return b;
         }()},
        // One more Clear in front shifts the words: the 9-bit end code no
        // longer fills one, so it is read with 10 bits as 514 (257 * 2), a
        // code beyond the table.
        {"9-bit end code not filling the word", {256}, 257, 9, {514}, 2001, bytes254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> codes = c.leading;
        codes.insert(codes.end(), prefix.begin(), prefix.end());
        CodeWriter w;
        w.PutCodes(codes);
        w.Put(c.lastCode, c.lastWidth);
        const Bytes data = w.Finish();

        std::vector<uint16_t> expectedCodes = codes;
        expectedCodes.insert(expectedCodes.end(), c.tail.begin(), c.tail.end());
        LzwHarness lzw;
        int16_t status = -1;
        EXPECT_EQ(lzw.ReadCodes(data, &status), expectedCodes);

        // One byte more than expected, so that a full output does not end it.
        Bytes out, expected = c.expected;
        expected.push_back(kUntouched);
        LzwHarness decoder;
        EXPECT_EQ(decoder.Decode(data, static_cast<uint32_t>(expected.size()), &out), c.status);
        EXPECT_EQ(out, expected);
    }
}

// At the change to 11 bits, a code 514 whose first 10 bits are 257 and that
// fills the rest of the word is a code, not an end code: libtiff reads it so.
TEST(StripsLzw, Code514AtTheChangeTo11Bits) {
    // Leading Clears shift the position so that the word has 10 bits left
    // when the reader's next entry reaches 1024 (766 codes after the Clear).
    for (uint32_t leading = 0; leading < 16; ++leading) {
        std::vector<uint16_t> codes(leading + 1, 256);
        for (uint16_t c : Literals(766)) codes.push_back(c);
        CodeWriter probe;
        probe.PutCodes(codes);
        if (probe.bitCount() % 16 != 6) continue;
        SCOPED_TRACE("leading Clears: " + std::to_string(leading));
        ASSERT_EQ(probe.width(), 11u);

        // Entry 514 is the 257th literal followed by the 258th.
        Bytes expected = LiteralBytes(766);
        expected.push_back(expected[256]);
        expected.push_back(expected[257]);

        for (bool endCode : {true, false}) {
            CodeWriter w;
            w.PutCodes(codes);
            w.Put(514, 11);
            if (endCode) w.Put(257, 11);
            const Bytes data = w.Finish();
            Bytes oracle;
            ASSERT_TRUE(testing_strips::LibtiffDecodeLzw(
                data, static_cast<uint32_t>(expected.size()), 1, &oracle));
            ASSERT_EQ(oracle, expected);
            Bytes out;
            LzwHarness lzw;
            EXPECT_EQ(lzw.Decode(data, static_cast<uint32_t>(expected.size()), &out), 0);
            EXPECT_EQ(out, expected);
        }

        // Where the data end after those 10 bits, they are the end code.
        CodeWriter w;
        w.PutCodes(codes);
        w.Put(257, 10);
        const Bytes data = w.Finish();
        ASSERT_EQ(data.size() % 2, 0u);
        Bytes out;
        LzwHarness lzw;
        EXPECT_EQ(lzw.Decode(data, 766, &out), 0);
        EXPECT_EQ(out, LiteralBytes(766));
        int16_t status = -1;
        EXPECT_EQ(lzw.ReadCodes(data, &status).back(), 257);
        return;
    }
    FAIL() << "no alignment found";
}

// The repair of a last code and end code that were written 11 bits wide
// where the reader had changed to 12: read as 2X, 1028, restored as X, 257.
TEST(StripsLzw, RepairsAnEndCodeWrittenTooNarrow) {
    std::vector<uint16_t> codes = {256};
    for (uint16_t c : Literals(1790)) codes.push_back(c);
    CodeWriter w;
    w.PutCodes(codes);
    ASSERT_EQ(w.width(), 12u);
    w.Put(1000, 11); // entry 1000: literals 742 and 743 (from 0)
    w.Put(257, 11);
    const Bytes data = w.Finish();

    Bytes expected = LiteralBytes(1790);
    expected.push_back(expected[742]);
    expected.push_back(expected[743]);

    LzwHarness lzw;
    int16_t status = -1;
    const std::vector<uint16_t> read = lzw.ReadCodes(data, &status);
    ASSERT_GE(read.size(), 2u);
    EXPECT_EQ(read[read.size() - 2], 1000);
    EXPECT_EQ(read.back(), 257);
    Bytes out;
    LzwHarness decoder;
    EXPECT_EQ(decoder.Decode(data, static_cast<uint32_t>(expected.size()), &out), 0);
    EXPECT_EQ(out, expected);
}

// The same repair far into a long strip: at this list length (L + 255) * 2
// again gives 4096 in 16 bits, and the code before the 1028 is the last one of
// a run of 4095 codes that the strip decoder reads before expanding them, held
// back for the next run.
TEST(StripsLzw, RepairsAnEndCodeAfterManyCycles) {
    std::vector<uint16_t> codes;
    Bytes expected;
    const Bytes cycle = LiteralBytes(3071);
    for (int c = 0; c < 3072; ++c) { // 3072 codes per cycle, a multiple of 16 bits
        codes.push_back(256);
        for (uint16_t l : Literals(3071)) codes.push_back(l);
        expected.insert(expected.end(), cycle.begin(), cycle.end());
    }
    codes.push_back(256);
    for (uint16_t c : Literals(1790)) codes.push_back(c);
    ASSERT_EQ(codes.size() + 2, 4095u * 2305 + 2);
    CodeWriter w;
    w.PutCodes(codes);
    ASSERT_EQ(w.bitCount() % 16, 7u); // as in the single-cycle case above
    w.Put(1000, 11);
    w.Put(257, 11);
    const Bytes data = w.Finish();
    const Bytes last = LiteralBytes(1790);
    expected.insert(expected.end(), last.begin(), last.end());
    expected.push_back(last[742]);
    expected.push_back(last[743]);

    Bytes out;
    LzwHarness lzw;
    EXPECT_EQ(lzw.Decode(data, static_cast<uint32_t>(expected.size()), &out), 0);
    EXPECT_TRUE(out == expected);
}

// A well-formed strip whose code before the end code is a real 1028, at the
// list length and position where the repair above applies, is left alone:
// the end code after it still fits in the data.
TEST(StripsLzw, KeepsARealCode1028BeforeTheEnd) {
    std::vector<uint16_t> codes = {256, 256};
    for (uint16_t c : Literals(1790)) codes.push_back(c);
    codes.push_back(1028);
    codes.push_back(257);
    const Bytes data = PackCodes(codes);
    ASSERT_EQ(data.size(), 2339u); // the 1028 ends in the last whole word

    // Entry 1028: literals 770 and 771 (from 0) of the second cycle.
    Bytes expected = LiteralBytes(1790);
    expected.push_back(expected[770]);
    expected.push_back(expected[771]);
    Bytes oracle;
    ASSERT_TRUE(
        testing_strips::LibtiffDecodeLzw(data, static_cast<uint32_t>(expected.size()), 1, &oracle));
    ASSERT_EQ(oracle, expected);

    Bytes out;
    LzwHarness lzw;
    EXPECT_EQ(lzw.Decode(data, static_cast<uint32_t>(expected.size()), &out), 0);
    EXPECT_EQ(out, expected);
}

// Strips of odd length: the last byte holds the end of the last code.
TEST(StripsLzw, UsesTheLastByteOfOddStrips) {
    struct Case {
        std::vector<uint16_t> codes;
        Bytes expected;
    };
    const Case cases[] = {
        {{256, 65, 66, 257}, {0x41, 0x42}},                     // 36 bits: 5 bytes
        {{256, 65}, {0x41}},                                    // 18 bits: 3 bytes, no end code
        {{256, 65, 66, 67, 68, 257}, {0x41, 0x42, 0x43, 0x44}}, // 54 bits: 7 bytes
        {{256, 65, 66, 258, 259, 260},                          // 54 bits: 7 bytes, no end code
         {0x41, 0x42, 0x41, 0x42, 0x42, 0x41, 0x41, 0x42, 0x42}},
    };
    for (const Case& c : cases) {
        const Bytes data = PackCodes(c.codes);
        ASSERT_EQ(data.size() % 2, 1u);
        LzwHarness lzw;
        int16_t status = -1;
        EXPECT_EQ(lzw.ReadCodes(data, &status), c.codes);
        Bytes out, expected = c.expected;
        expected.push_back(kUntouched);
        EXPECT_EQ(lzw.Decode(data, static_cast<uint32_t>(expected.size()), &out), 0);
        EXPECT_EQ(out, expected);
    }
}

// ---- the codec table ---------------------------------------------------------

// The directory's list and the strip reader's table name the same
// compressions: one the directory passes to the strip reader without
// operations there would be refused at every row, and operations of one the
// directory does not pass on would go unbounded by its largest expansion.
TEST(StripsCodecTable, HoldsEveryCompressionTheDirectoryPassesOn) {
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        const uint16_t c = static_cast<uint16_t>(code);
        const bool operations = StripCodecFor(c).compression == c && c != 0;
        EXPECT_EQ(operations, CompressionOf(c).code == c && CompressionOf(c).StripDecoded())
            << code;
    }
    for (const Compression& c : KnownCompressions()) {
        const StripCodec& codec = StripCodecFor(c.code);
        EXPECT_NE(codec.setUp, nullptr) << c.name;
        EXPECT_NE(codec.readRow, nullptr) << c.name;
    }
}

} // namespace
} // namespace tj
