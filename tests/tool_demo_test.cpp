// `tiffjfif demo` (make run): every sample it lists was written where its last
// line says, and its JPEG sample, written by the command itself, is a file
// libjpeg reads that the module decodes to the same pixels, without being
// told the file's type.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixtures.h"
#include "jpeg_peer.h"
#include "stream_fixture.h"

namespace {

namespace fs = std::filesystem;

std::pair<std::string, int> RunShell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Removes a test's folder however the test ends.
struct RemovedAtExit {
    fs::path path;
    ~RemovedAtExit() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

TEST(ToolDemo, SaysWhereItsPngFilesWentAndConvertsAJpegSample) {
    if (std::string(TJ_TOOL_PATH).empty()) GTEST_SKIP() << "the command is not built";
    char pattern[] = "/tmp/tj-demo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = fs::canonical(pattern);
    const RemovedAtExit cleanup{root};
    // A relative folder: the summary must still name it in full.
    const auto [out, status] =
        RunShell("cd '" + root.string() + "' && '" TJ_TOOL_PATH "' demo samples");
    ASSERT_EQ(status, 0) << out;
    const fs::path dir = root / "samples";

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("(\\d+) PNG files from (\\d+) samples are in "
                                             "(\\S+)/\\n$")))
        << out;
    EXPECT_EQ(fs::path(m[3].str()), dir);
    const size_t pngs = std::stoul(m[1].str());
    size_t listed = 0;
    const std::regex written("-> (\\S+\\.png) ");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), written);
         it != std::sregex_iterator(); ++it, ++listed)
        EXPECT_TRUE(fs::is_regular_file(dir / (*it)[1].str())) << (*it)[1].str();
    EXPECT_EQ(listed, pngs);
    EXPECT_NE(out.find("photo-ycbcr420.jpg"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_regular_file(dir / "photo-ycbcr420.png"));

    // The JPEG sample: baseline 4:2:0, read by libjpeg without a warning.
    const std::vector<uint8_t> jpeg = ReadFile(dir / "photo-ycbcr420.jpg");
    const tjjpeg::Decoded peer = tjjpeg::Decode(jpeg);
    ASSERT_TRUE(peer.ok) << peer.error;
    EXPECT_FALSE(peer.damaged);
    EXPECT_FALSE(peer.progressive);
    EXPECT_EQ(peer.mcuRows, 16u);
    ASSERT_EQ(peer.image.components, 3);

    hostfix::IoPtr io(tjhost::OpenMemoryIO(jpeg));
    tjhost::Recorder recorder;
    recorder.KeepLines(true);
    const tjhost::RunResult r = tjhost::RunDocument(tjtest::LinkedModule(), io.get(), recorder);
    ASSERT_EQ(r.openStatus, 0);
    EXPECT_FALSE(r.aborted || r.damaged);
    EXPECT_EQ(recorder.lastImage().width, peer.image.width);
    ASSERT_EQ(recorder.lines().size(), size_t(peer.image.height));
    for (uint32_t y = 0; y < peer.image.height; ++y)
        ASSERT_EQ(recorder.lines()[y],
                  std::vector<uint8_t>(peer.image.row(y), peer.image.row(y) + 3 * peer.image.width))
            << "line " << y;
    bool comment = false;
    for (const tjhost::Property& p : recorder.properties())
        comment = comment || (p.name == "Comment" && p.Utf8() == "tiffjfif demo");
    EXPECT_TRUE(comment);
}

} // namespace
