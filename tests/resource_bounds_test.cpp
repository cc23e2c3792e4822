// What a small hostile file can cost: each file of resource_files.h (JPEG
// frames declaring far more pixels than their data hold, strips sharing one
// frame or one compressed stream, restart markers out of sequence) is
// converted by the command under the default limits, to PNM on /dev/null
// (the module and the host alone) and to PNG (the whole command), and each
// run must end within 1 s of processor time and 64 MB resident. Sanitizer and
// unoptimised builds are slower and larger by nature: there the bounds are
// 10 s and 1 GB, which still catch work without bound.
//
// TJ_RESOURCE_FILES_DIR, when set, receives a copy of every file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "resource_files.h"
#include "stream_fixture.h"

#ifndef TJ_TOOL_PATH
#define TJ_TOOL_PATH ""
#endif

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr bool kSlowBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(undefined_behavior_sanitizer)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
#else
constexpr bool kSlowBuild = false;
#endif

constexpr double kCpuSeconds = kSlowBuild ? 10.0 : 1.0;
constexpr long kResidentKb = kSlowBuild ? 1024 * 1024 : 64 * 1024;

struct Measured {
    bool ended = false; // exited by itself (any status), not killed
    int exit = -1;
    int signal = 0;
    double cpuSeconds = 0;
    long residentKb = 0;

    bool Within() const { return ended && cpuSeconds <= kCpuSeconds && residentKb <= kResidentKb; }
    std::string Text() const {
        char s[160];
        std::snprintf(s, sizeof s, "%s, %.2f s of processor time, %ld MB resident",
                      ended    ? ("exit status " + std::to_string(exit)).c_str()
                      : signal ? ("stopped by signal " + std::to_string(signal)).c_str()
                               : "did not end",
                      cpuSeconds, residentKb / 1024);
        return s;
    }
};

// Runs the command with `args` in a child whose processor time and file
// writes are bounded (so that a runaway ends), and measures what it took.
Measured Measure(const std::vector<std::string>& args) {
    std::vector<std::string> all{TJ_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Measured m;
    const pid_t pid = fork();
    if (pid < 0) return m;
    if (pid == 0) {
        const rlim_t cpu = rlim_t(kCpuSeconds) + 1;
        const rlimit cpuLimit{cpu, cpu + 1};
        const rlimit fileLimit{rlim_t(1) << 30, rlim_t(1) << 30};
        setrlimit(RLIMIT_CPU, &cpuLimit);
        setrlimit(RLIMIT_FSIZE, &fileLimit);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m.ended = WIFEXITED(status);
    m.exit = m.ended ? WEXITSTATUS(status) : -1;
    m.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    m.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.residentKb = usage.ru_maxrss;
    return m;
}

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/tj-resource-XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~TempDir() {
        std::error_code e;
        if (!path.empty()) fs::remove_all(path, e);
    }
};

void Write(const std::string& path, const tjres::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class ResourceBounds : public ::testing::TestWithParam<tjres::ResourceFile> {};

TEST_P(ResourceBounds, EachConversionEndsWithinASecondAnd64MB) {
    if (std::string(TJ_TOOL_PATH).empty()) GTEST_SKIP() << "the command is not built";
    const tjres::ResourceFile& f = GetParam();
    ASSERT_FALSE(f.bytes.empty());
    ASSERT_LT(f.bytes.size(), 8000u) << "a small file";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string in = dir.path + "/" + f.name;
    Write(in, f.bytes);
    if (const char* copy = std::getenv("TJ_RESOURCE_FILES_DIR"))
        Write(copy + ("/" + f.name), f.bytes);
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"PNM to /dev/null", {"convert", "-q", "--format", "pnm", in, "/dev/null"}},
        {"PNG", {"convert", "-q", in, dir.path + "/out.png"}}};
    for (const auto& [what, args] : runs) {
        const Measured m = Measure(args);
        EXPECT_TRUE(m.Within()) << what << ": " << m.Text();
        // A conversion that stopped by a signal did not end by itself.
        EXPECT_TRUE(m.exit == 0 || m.exit == 1 || m.exit == 3) << what << ": " << m.Text();
    }
}

// gtest names from the file names.
struct FileName {
    std::string operator()(const ::testing::TestParamInfo<tjres::ResourceFile>& p) const {
        std::string out;
        for (char c : p.param.name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Files, ResourceBounds, ::testing::ValuesIn(tjres::ResourceFiles()),
                         FileName());

} // namespace
