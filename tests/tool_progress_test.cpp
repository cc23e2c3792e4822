// The rate and time left of the command's batch progress line, fed with
// made-up finishing times: no figure before a few files and seconds, then a
// smoothed one that follows the real rate without jumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "../tools/batch_progress.h"

namespace {

using tjtool::ProgressRate;

// Files finish `perSecond` a second from `from` to `to` seconds, each of
// `bytes`; the time left is sampled after each one.
struct Feed {
    ProgressRate rate;
    uint64_t files = 0, bytes = 0;
    uint64_t totalFiles = 0, totalBytes = 0;
    double maxStep = 0; // the largest rise of the time left from one file to the next
    double lastLeft = -1;

    void Run(double from, double to, double perSecond, uint64_t fileBytes) {
        for (double t = from + 1 / perSecond; t <= to + 1e-9; t += 1 / perSecond) {
            ++files;
            bytes += fileBytes;
            rate.Update(t, files, bytes);
            const double left = rate.SecondsLeft(totalFiles - files, totalBytes - bytes);
            if (lastLeft > 0 && left > 0) maxStep = std::fmax(maxStep, left / lastLeft);
            if (left > 0) lastLeft = left;
        }
    }
};

TEST(ToolProgress, NoRateBeforeAFewFilesAndSeconds) {
    struct Case {
        const char* name;
        double at;      // when the files finish, seconds
        uint64_t files; // how many finish then
        bool shown;
    };
    const Case cases[] = {
        // A burst at the start (files refused at once, small files) once
        // gave 29845 files/s.
        {"a burst at once", 0.0001, 3, false},
        {"many files, too soon", 0.5, 100, false},
        {"late, but too few files", 30, ProgressRate::kMinFiles - 1, false},
        {"enough of both", ProgressRate::kMinSeconds, ProgressRate::kMinFiles, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressRate rate;
        rate.Update(c.at, c.files, c.files * 1000);
        EXPECT_EQ(rate.shown(), c.shown);
        EXPECT_EQ(rate.SecondsLeft(10, 10000) >= 0, c.shown);
        if (c.shown) {
            EXPECT_NEAR(rate.filesPerSecond(), double(c.files) / c.at, 1e-9);
        }
    }
}

TEST(ToolProgress, SmoothedRateFollowsTheRealOneWithoutJumps) {
    // 10 files a second for a minute, then 5 a second: the rate settles on
    // each, and the time left never rises by more than a few percent from
    // one file to the next.
    Feed f;
    f.totalFiles = 2000;
    f.totalBytes = 2000 * 1000;
    f.Run(0, 60, 10, 1000);
    EXPECT_NEAR(f.rate.filesPerSecond(), 10, 0.2);
    EXPECT_NEAR(f.rate.SecondsLeft(f.totalFiles - f.files, f.totalBytes - f.bytes),
                double(f.totalFiles - f.files) / 10, 3);
    EXPECT_LT(f.maxStep, 1.05);
    f.Run(60, 120, 5, 1000);
    EXPECT_NEAR(f.rate.filesPerSecond(), 5, 0.2);
    EXPECT_LT(f.maxStep, 1.10) << "the time left jumped when the rate halved";

    // The largest files first: a file rate that rises as files get smaller,
    // while the bytes go at one pace: the time left follows the bytes.
    Feed sizes;
    sizes.totalFiles = 40 + 400;
    sizes.totalBytes = 40 * 10000 + 400 * 1000;
    sizes.Run(0, 40, 1, 10000);
    const double left =
        sizes.rate.SecondsLeft(sizes.totalFiles - sizes.files, sizes.totalBytes - sizes.bytes);
    EXPECT_NEAR(left, 40, 4) << "400 files of a tenth the size go ten times as fast";
}

} // namespace
