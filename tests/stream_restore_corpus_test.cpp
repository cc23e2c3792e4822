// Saved positions across the pages of the shared corpus's multi-page TIFFs.
// Each file runs once straight through; then again with reads broken at
// random lines, positions saved after random calls on any page (and at the
// start of every page's lines) and restored after others, also once the
// later pages were announced (and once more at the document's end, so that
// every file goes back across pages). Every line
// of the second run must be the first run's line at the same section and
// line, and both runs must end the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_manifest.h"
#include "host_fixtures.h"
#include "stream_fixture.h"

#ifndef TJ_CORPUS_DIR
#define TJ_CORPUS_DIR "../shared/corpus"
#endif

namespace {

// Files of the manifest whose features name a TIFF of more than one page.
std::vector<std::string> MultiPageFiles() {
    std::vector<std::string> files;
    for (const auto& [file, features] : tjtest::ReadManifest(TJ_CORPUS_DIR)) {
        if (features.rfind("TIFF;", 0) != 0 && features.rfind("BigTIFF;", 0) != 0) continue;
        const size_t at = features.find("pages=");
        if (at != std::string::npos && std::atoi(features.c_str() + at + 6) > 1)
            files.push_back(file);
    }
    return files;
}

struct Line {
    std::vector<uint8_t> colour, alpha;
    bool operator==(const Line&) const = default;
};

// Where a run stands: the section (0-based, -1 before the first), the next
// line in it, and whether the next call starts a section or reads.
struct Cursor {
    int32_t section = -1;
    uint32_t line = 0;
    bool needSection = true;
};

// How a run ended.
struct Ending {
    enum Kind { kEnd, kOpenFailed, kAbort, kFailedRead, kStuck, kRunaway } kind = kEnd;
    int32_t section = -1;
    int32_t code = 0; // abort code or status
    bool operator==(const Ending&) const = default;
};

std::string Describe(const Ending& e) {
    static const char* const kNames[] = {"document end", "open failed", "abort",
                                         "failed read",  "stuck",       "runaway"};
    return std::string(kNames[e.kind]) + " in section " + std::to_string(e.section) + ", code " +
           std::to_string(e.code);
}

// A saved position with the cursor it stands for.
struct Saved {
    tjhost::SavedPosition position;
    Cursor cursor;
};

using LineSink = std::function<void(const Cursor&, const Line&, bool afterRestore)>;

struct Counts {
    uint32_t restores = 0;
    uint32_t acrossSections = 0; // into the lines of a section other than the current one
};

constexpr uint32_t kMaxRestores = 8;

// Drives one document through the linked module. Without `rng` it runs
// straight through; with it, the schedule is drawn from `rng`.
Ending Drive(const std::string& path, std::mt19937* rng, const LineSink& sink, Counts* counts) {
    hostfix::IoPtr io(tjhost::OpenFileIO(path));
    if (!io) return Ending{Ending::kOpenFailed, -1, -1};
    tjhost::Recorder rec;
    rec.KeepLines(true);
    rec.QuietLines(true);
    tjhost::Stream stream(tjtest::LinkedModule(), io.get(), rec);
    if (const int16_t status = stream.Open(TJ_FILE_TIFF); status != 0 || !rec.aborts.empty())
        return Ending{Ending::kOpenFailed, -1, rec.aborts.empty() ? status : rec.aborts[0]};

    auto draw = [&](uint32_t n) { return uint32_t((*rng)() % n); };
    std::vector<Saved> saved;
    Cursor at;
    bool afterRestore = false;
    auto restore = [&](const Saved& s) {
        counts->restores++;
        if (!s.cursor.needSection && s.cursor.section != at.section) counts->acrossSections++;
        const int16_t seek = stream.Restore(s.position);
        at = s.cursor;
        afterRestore = true;
        return seek;
    };
    if (rng != nullptr && draw(2) == 0) saved.push_back({stream.Save(), at});

    int idleReads = 0;
    for (uint64_t calls = 0; calls < 10000000; ++calls) {
        const size_t linesBefore = rec.lines().size(), alphaBefore = rec.alphaLines().size();
        const uint64_t boundariesBefore = rec.boundaryCalls;
        rec.lastEndCode = 0;
        int16_t status = 0;
        const bool reading = !at.needSection;
        if (!reading) {
            stream.Section();
            at = Cursor{at.section + 1, 0, false};
        } else {
            // Breaks after a random number of lines, now and then none.
            const uint32_t height = rec.haveImage() ? rec.lastImage().height : 1;
            rec.BreakEvery(rng == nullptr || draw(5) == 0 ? 0 : 1 + draw(std::max(1u, height / 6)));
            status = stream.Read();
        }
        const size_t added = rec.lines().size() - linesBefore;
        const size_t alphaAdded = rec.alphaLines().size() - alphaBefore;
        EXPECT_TRUE(alphaAdded == 0 || alphaAdded == added)
            << "lines with and without alpha in one read";
        for (size_t i = 0; i < added; ++i) {
            Line line{rec.lines()[linesBefore + i], {}};
            if (alphaAdded == added) line.alpha = rec.alphaLines()[alphaBefore + i];
            sink(at, line, afterRestore);
            at.line++;
        }

        if (!rec.aborts.empty()) return Ending{Ending::kAbort, at.section, rec.aborts[0]};
        const bool idle = added == 0 && rec.boundaryCalls == boundariesBefore;
        if (rec.lastEndCode == SO_BOUNDARY_END) {
            // Once at the end, back into the lines of an earlier section, when
            // the random schedule went back across none.
            auto earlier = std::find_if(saved.begin(), saved.end(), [&](const Saved& s) {
                return !s.cursor.needSection && s.cursor.section < at.section;
            });
            if (rng == nullptr || counts->acrossSections != 0 || earlier == saved.end())
                return Ending{Ending::kEnd, at.section, 0};
            if (const int16_t seek = restore(*earlier); seek != 0)
                return Ending{Ending::kFailedRead, at.section, seek};
            continue;
        }
        if (rec.lastEndCode == SO_BOUNDARY_NEXT_SECTION) at.needSection = true;
        // Reads that deliver nothing and say nothing end the run as the host's driver does.
        if (reading && idle && status != 0 && status != TJ_STATUS_DAMAGED)
            return Ending{Ending::kFailedRead, at.section, status};
        if (reading) idleReads = idle ? idleReads + 1 : 0;
        if (idleReads >= 2) return Ending{Ending::kStuck, at.section, 0};
        if (rng == nullptr) continue;

        // Saved at random, and always at the start of a section's lines, so
        // that every page with lines has a position to come back to.
        if (draw(4) == 0 || (!reading && !at.needSection)) saved.push_back({stream.Save(), at});
        if (!saved.empty() && counts->restores < kMaxRestores && draw(6) == 0) {
            if (const int16_t seek = restore(saved[draw(uint32_t(saved.size()))]); seek != 0)
                return Ending{Ending::kFailedRead, at.section, seek};
            idleReads = 0;
        }
    }
    return Ending{Ending::kRunaway, at.section, 0};
}

uint32_t SeedOf(const std::string& name) {
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

class StreamRestoreCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(StreamRestoreCorpus, RestoredPositionsGiveTheSameLines) {
    if (GetParam().empty()) GTEST_SKIP() << "no multi-page TIFF in a corpus at " << TJ_CORPUS_DIR;
    const std::string path = std::string(TJ_CORPUS_DIR) + "/" + GetParam();

    std::vector<std::vector<Line>> straight; // [section][line]
    Counts none;
    const Ending first = Drive(
        path, nullptr,
        [&](const Cursor& at, const Line& line, bool) {
            if (size_t(at.section) >= straight.size()) straight.resize(size_t(at.section) + 1);
            EXPECT_EQ(at.line, straight[size_t(at.section)].size());
            straight[size_t(at.section)].push_back(line);
        },
        &none);
    ASSERT_NE(first.kind, Ending::kOpenFailed) << Describe(first);
    ASSERT_NE(first.kind, Ending::kRunaway);

    std::mt19937 rng(SeedOf(GetParam()));
    std::vector<std::vector<bool>> seen(straight.size());
    for (size_t s = 0; s < straight.size(); ++s) seen[s].assign(straight[s].size(), false);
    uint32_t mismatches = 0;
    Counts counts;
    const Ending second = Drive(
        path, &rng,
        [&](const Cursor& at, const Line& line, bool afterRestore) {
            const size_t s = size_t(at.section);
            const bool known = s < straight.size() && at.line < straight[s].size();
            if (known && straight[s][at.line] == line) {
                seen[s][at.line] = true;
                return;
            }
            if (++mismatches <= 5)
                ADD_FAILURE() << GetParam() << ": page " << s + 1 << " line " << at.line
                              << (known ? " differs" : " was not delivered by the straight run")
                              << (afterRestore ? " (after a restore)" : " (before any restore)");
        },
        &counts);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(second, first) << "straight: " << Describe(first)
                             << "; restored: " << Describe(second);
    for (size_t s = 0; s < seen.size(); ++s) {
        const size_t missing = size_t(std::count(seen[s].begin(), seen[s].end(), false));
        EXPECT_EQ(missing, 0u) << "lines of page " << s + 1 << " never delivered after restores";
    }
    // Every file with lines on more than one page went back across pages.
    const size_t pagesWithLines = size_t(std::count_if(
        straight.begin(), straight.end(), [](const std::vector<Line>& p) { return !p.empty(); }));
    if (pagesWithLines > 1) {
        EXPECT_GT(counts.acrossSections, 0u);
    }
    RecordProperty("restores", int(counts.restores));
    RecordProperty("restores_across_sections", int(counts.acrossSections));
}

std::vector<std::string> Files() {
    std::vector<std::string> files = MultiPageFiles();
    if (files.empty()) files.push_back(""); // skipped: no corpus
    return files;
}

INSTANTIATE_TEST_SUITE_P(Corpus, StreamRestoreCorpus, ::testing::ValuesIn(Files()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param.empty() ? "none" : param.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

} // namespace
