// The SIMD stages of the JPEG decoder against the scalar ones: every JPEG
// and JPEG-compressed TIFF of the shared corpus, and made files of every
// sampling, decoded by the module and by the module built with the scalar
// stages only, must give the same calls with the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host.h"
#include "jpeg_peer.h"

namespace {

std::string Trace(const tjhost::ModuleApi& api, const std::vector<uint8_t>& file, uint16_t type) {
    HostIO* io = tjhost::OpenMemoryIO(file);
    tjhost::Recorder recorder;
    tjhost::RunOptions options;
    options.fileType = type;
    // Breaks inside iMCU rows exercise resumption as well.
    recorder.BreakEvery(5);
    tjhost::RunDocument(api, io, recorder, options);
    tjhost::CloseIO(io);
    return recorder.TraceText();
}

bool IsJpegish(const std::vector<uint8_t>& f, uint16_t* type) {
    if (f.size() > 2 && f[0] == 0xFF && f[1] == 0xD8) {
        *type = TJ_FILE_JFIF;
        return true;
    }
    // TIFF files: decoded as TIFF; those without JPEG pages decode the same
    // both ways trivially, so only files naming compression 6 or 7 matter,
    // but the check is cheap enough to run on all of them.
    if (f.size() > 4 && ((f[0] == 'I' && f[1] == 'I') || (f[0] == 'M' && f[1] == 'M'))) {
        *type = TJ_FILE_TIFF;
        return true;
    }
    return false;
}

TEST(JpegScalar, SimdAndScalarStagesGiveTheSameBytes) {
    const std::string scalarPath = TJ_SCALAR_MODULE_PATH;
    if (scalarPath.empty()) GTEST_SKIP() << "this build has only the scalar stages";
    tjhost::LoadedModule simd, scalar(scalarPath);
    ASSERT_TRUE(simd.ok()) << simd.error();
    ASSERT_TRUE(scalar.ok()) << scalar.error();

    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (int h : {1, 2, 4})
        for (int v : {1, 2}) {
            tjjpeg::Encoding e;
            e.h = h;
            e.v = v;
            e.restartMcus = h == 2 && v == 2 ? 3 : 0;
            files.emplace_back("made " + std::to_string(h) + "x" + std::to_string(v),
                               tjjpeg::Encode(tjjpeg::Photo(203, 77, 3, 5), e));
        }
    const std::filesystem::path corpus = TJ_CORPUS_DIR;
    std::error_code ec;
    if (std::filesystem::is_directory(corpus, ec)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus, ec)) {
            if (!entry.is_regular_file() || entry.file_size() > 4u << 20) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            files.emplace_back(entry.path().lexically_relative(corpus).string(),
                               std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
        }
    }
    size_t corpusCompared = 0;
    for (const auto& [name, bytes] : files) {
        uint16_t type = 0;
        if (!IsJpegish(bytes, &type)) continue;
        const std::string a = Trace(simd.api(), bytes, type);
        const std::string b = Trace(scalar.api(), bytes, type);
        EXPECT_EQ(a, b) << name;
        // The made files must really decode, or equal traces prove nothing.
        if (name.rfind("made ", 0) == 0)
            EXPECT_NE(a.find("DeliverLine"), std::string::npos) << name;
        else
            ++corpusCompared;
    }
    if (std::filesystem::is_directory(corpus, ec)) {
        EXPECT_GT(corpusCompared, 0u);
    }
}

} // namespace
