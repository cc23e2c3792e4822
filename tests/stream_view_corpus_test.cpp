// Every TIFF of the shared corpus read twice, once with its strip bytes taken
// from the file object's memory view and once with every byte read: the
// module must deliver the same lines and end the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stream_fixture.h"

#ifndef TJ_CORPUS_DIR
#define TJ_CORPUS_DIR "../shared/corpus"
#endif

namespace {

namespace fs = std::filesystem;

std::vector<std::string> CorpusTiffs() {
    std::vector<std::string> files;
    std::error_code error;
    if (!fs::is_directory(TJ_CORPUS_DIR, error)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(TJ_CORPUS_DIR, error)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".tif" || ext == ".tiff"))
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(StreamViewCorpus, StripBytesFromTheViewGiveWhatReadingGives) {
    const std::vector<std::string> files = CorpusTiffs();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << TJ_CORPUS_DIR;
    uint32_t withLines = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        tjhost::IoFaults readAll;
        readAll.noView = true;
        tjtest::StreamFixture viewed(bytes), read(bytes, readAll);
        const tjhost::RunResult a = viewed.Run(), b = read.Run();
        EXPECT_EQ(a.openStatus, b.openStatus);
        EXPECT_EQ(a.sections, b.sections);
        EXPECT_EQ(a.aborted, b.aborted);
        EXPECT_EQ(a.abortCode, b.abortCode);
        EXPECT_EQ(a.readStatus, b.readStatus);
        EXPECT_EQ(a.damagedReads, b.damagedReads);
        EXPECT_EQ(viewed.recorder.lineCount, read.recorder.lineCount);
        EXPECT_TRUE(viewed.lines() == read.lines()) << "lines differ";
        if (!read.lines().empty()) ++withLines;
    }
    // The corpus holds many readable images; a run that reads none tells nothing.
    EXPECT_GT(withLines, files.size() / 2);
}

} // namespace
