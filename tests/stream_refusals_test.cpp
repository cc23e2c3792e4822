// A directory the module refuses: the section start returns the status of
// the check that refused it (more than the abort code says), the
// directory's properties reach the host before the abort, and the host
// learns which directory the module was on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "stream_fixture.h"

using tjtest::StreamFixture;
using tjtest::TiffBuilder;

namespace {

struct RefusalCase {
    const char* name;
    std::function<void(TiffBuilder&)> make;
    int16_t status;    // what the section start returns
    int32_t abortCode; // what AbortWithError receives
    uint32_t refuseLzw = 0;
};

// A one-strip page of the given size, sample bits and colour model, with a
// Make tag.
void Page(TiffBuilder& b, uint32_t width, uint32_t height, uint16_t bps, uint16_t photometric,
          uint16_t compression = 1) {
    b.Image(width, height, bps, 1, photometric, compression)
        .Ascii(271, "Maker")
        .Strips({std::vector<uint8_t>(48, 0)});
}

const RefusalCase kRefusals[] = {
    // A row of 65535 bytes is more than the whole file could hold.
    {"row beyond the file", [](TiffBuilder& b) { Page(b, 65535, 65535, 8, 1); }, 41, 9},
    {"12-bit samples", [](TiffBuilder& b) { Page(b, 8, 4, 12, 1); }, 12, 9},
    {"colour filter array", [](TiffBuilder& b) { Page(b, 8, 4, 8, 32803); }, 833, 833},
    {"LZW refused by option", [](TiffBuilder& b) { Page(b, 8, 4, 8, 1, 5); }, 270, 270, 1},
};

class StreamRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StreamRefusal, SaysWhyAndSendsTheDirectorysPropertiesFirst) {
    const RefusalCase& c = GetParam();
    if (c.refuseLzw) tjhost::SetGlobalOption(TJ_OPT_REFUSE_LZW, 1);
    TiffBuilder b;
    c.make(b);
    const std::vector<uint8_t> file = b.Build();
    const uint32_t directory = b.ifdOffsets()[0];
    {
        StreamFixture f(file);
        ASSERT_EQ(f.Open(), 0);
        EXPECT_EQ(f.stream->Section(), c.status) << c.name;
        ASSERT_EQ(f.recorder.aborts, std::vector<int32_t>{c.abortCode}) << c.name;
        EXPECT_EQ(f.recorder.abortDirectories, std::vector<uint32_t>{directory}) << c.name;
        // The page's own tags, noted with its directory, before the abort.
        const std::vector<tjhost::Property>& props = f.recorder.properties();
        const auto make = std::find_if(props.begin(), props.end(),
                                       [](const tjhost::Property& p) { return p.name == "Make"; });
        ASSERT_NE(make, props.end()) << c.name << "\n" << f.recorder.TraceText();
        EXPECT_EQ(make->Utf8(), "Maker");
        EXPECT_EQ(make->directory, directory);
        const std::vector<std::string>& trace = f.recorder.trace();
        const auto property = std::find_if(trace.begin(), trace.end(), [](const std::string& t) {
            return t.rfind("BeginElement 0xa0010004", 0) == 0;
        });
        const auto abort = std::find_if(trace.begin(), trace.end(), [](const std::string& t) {
            return t.rfind("AbortWithError", 0) == 0;
        });
        EXPECT_LT(property - trace.begin(), abort - trace.begin()) << c.name;
    }
    // The host's driver notes the same place.
    HostIO* io = tjhost::OpenMemoryIO(file);
    tjhost::Recorder recorder;
    tjhost::RunOptions run;
    run.fileType = TJ_FILE_TIFF;
    const tjhost::RunResult r = tjhost::RunDocument(tjtest::LinkedModule(), io, recorder, run);
    tjhost::CloseIO(io);
    if (c.refuseLzw) tjhost::ClearGlobalOption(TJ_OPT_REFUSE_LZW);
    EXPECT_TRUE(r.aborted) << c.name;
    EXPECT_EQ(r.abortCode, c.abortCode) << c.name;
    EXPECT_EQ(r.abortStatus, c.status) << c.name;
    EXPECT_EQ(r.abortDirectory, directory) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamRefusal, ::testing::ValuesIn(kRefusals), tjtest::CaseName());

// Properties of directories the module passes over go with their own
// directory, not with the page that follows them.
TEST(StreamRefusals, PropertiesOfAPassedOverDirectoryNameIt) {
    TiffBuilder b;
    Page(b, 8, 4, 12, 1);
    b.Page();
    b.Image(8, 4, 8, 1, 1).Ascii(271, "Second").Strips({std::vector<uint8_t>(32, 0)});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_TRUE(f.recorder.aborts.empty());
    std::vector<std::pair<std::string, uint32_t>> makes;
    for (const tjhost::Property& p : f.recorder.properties())
        if (p.name == "Make") makes.emplace_back(p.Utf8(), p.directory);
    const std::vector<std::pair<std::string, uint32_t>> want = {{"Maker", b.ifdOffsets()[0]},
                                                                {"Second", b.ifdOffsets()[1]}};
    EXPECT_EQ(makes, want);
}

} // namespace
