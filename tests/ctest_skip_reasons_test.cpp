// ctest names a skipped test without saying why; the build's CTestCustom.cmake
// makes it print every skipped test's reason after the run. Checked with
// ctest itself, on a test list of its own: a GTEST_SKIP in the gtest output
// form, a script that skips by exit code and message, and a test that passes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Removes a test's folder however the test ends.
struct RemovedAtExit {
    fs::path path;
    ~RemovedAtExit() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CtestSkipReasons, EverySkippedTestIsListedWithItsReasonAndNoOther) {
    if (std::system("command -v ctest >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ctest";
    const std::string custom = ReadText(fs::path(TJ_BUILD_DIR) / "CTestCustom.cmake");
    ASSERT_NE(custom.find("CTEST_CUSTOM_POST_TEST"), std::string::npos) << custom;
    char pattern[] = "/tmp/tj-ctest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const RemovedAtExit cleanup{dir};

    // The build's post-test command, pointed at this folder's log.
    std::string here = custom;
    const std::string build = TJ_BUILD_DIR;
    for (size_t at = here.find(build); at != std::string::npos; at = here.find(build, at))
        here.replace(at, build.size(), dir.string()), at += dir.string().size();
    std::ofstream(dir / "CTestCustom.cmake") << here;
    std::ofstream(dir / "CTestTestfile.cmake")
        << "add_test(Gtest.Skips sh -c \"printf '[ RUN      ] A.B\\\\nx.cpp:3: Skipped\\\\n"
           "ExifTool is not installed\\\\n[  SKIPPED ] A.B (0 ms)\\\\n'\")\n"
           "set_tests_properties(Gtest.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "
           "\"\\\\[  SKIPPED \\\\]\")\n"
           "add_test(Script.Skips sh -c \"echo 'compared 0 files'; echo 'no corpus at /x: "
           "skipped'; exit 77\")\n"
           "set_tests_properties(Script.Skips PROPERTIES SKIP_RETURN_CODE 77 "
           "SKIP_REGULAR_EXPRESSION \"no corpus at [^\\n]*: skipped\")\n"
           "add_test(Passes sh -c \"echo '[  SKIPPED ] nothing here'; exit 0\")\n";

    const std::string command = "cd '" + dir.string() + "' && ctest 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const size_t list = out.find("Skipped tests, and why:\n");
    ASSERT_NE(list, std::string::npos) << out;
    const std::string reasons = out.substr(list);
    EXPECT_NE(reasons.find("  Gtest.Skips: ExifTool is not installed\n"), std::string::npos) << out;
    EXPECT_NE(reasons.find("  Script.Skips: no corpus at /x: skipped\n"), std::string::npos) << out;
    EXPECT_EQ(reasons.find("Passes:"), std::string::npos) << out;
}

} // namespace
