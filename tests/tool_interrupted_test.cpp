// The tiffjfif command interrupted in the middle of writing: by a signal, or
// by another process shortening its input. Either way no temporary output is
// left behind; a signal keeps its own exit status, a shortened input makes
// the conversion fail with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conformance_images.h"
#include "host_fixtures.h"
#include "tiff_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An uncompressed RGB image of 2048 x 2048 (12 MB): large enough that the
// command is caught while it writes the output.
const std::vector<uint8_t>& BigTiff() {
    static const std::vector<uint8_t> file = [] {
        const uint32_t width = 2048, height = 2048, rowsPerStrip = 16;
        const std::vector<uint8_t> pixels = hostfix::Pattern(size_t(width) * 3 * height, 21);
        const size_t strip = size_t(width) * 3 * rowsPerStrip;
        std::vector<std::vector<uint8_t>> strips;
        for (size_t at = 0; at < pixels.size(); at += strip)
            strips.emplace_back(pixels.begin() + ptrdiff_t(at),
                                pixels.begin() + ptrdiff_t(at + strip));
        tjtest::TiffBuilder b;
        b.Image(width, height, 8, 3, 2).Long(278, {rowsPerStrip}).Strips(std::move(strips));
        return b.Build();
    }();
    return file;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// Names in `dir` that start with a dot: the command's temporary outputs.
std::vector<std::string> Temporaries(const std::string& dir, uintmax_t atLeast = 0) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(dir, error)) {
        const std::string name = e.path().filename().string();
        std::error_code sizeError;
        if (name[0] == '.' && e.file_size(sizeError) >= atLeast) names.push_back(name);
    }
    return names;
}

class ToolInterrupted : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TJ_TOOL_PATH).empty()) GTEST_SKIP() << "the command is not built";
        ASSERT_FALSE(dir_.path.empty());
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the command with `args`, standard error into the folder's
    // "stderr"; the signals sent here take their default action in it.
    void Start(const std::vector<std::string>& args) {
        std::vector<std::string> all{TJ_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, (dir_.path + "/stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        ASSERT_EQ(posix_spawn(&pid_, all[0].c_str(), &files, &attr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
    }

    // Whether the command has ended (it is left to Wait to collect).
    bool Ended() {
        siginfo_t info{};
        return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
               info.si_pid != 0;
    }

    // Waits until `count` temporaries in `folder` hold some bytes (the pages
    // are being written), then stops the command there. False when it ended
    // or did not get so far.
    bool StopWhileWriting(const std::string& folder, size_t count) {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end && !Ended()) {
            if (Temporaries(folder, 1).size() >= count) {
                kill(pid_, SIGSTOP);
                siginfo_t info{};
                waitid(P_PID, id_t(pid_), &info, WSTOPPED | WEXITED | WNOWAIT);
                if (Temporaries(folder).size() >= count) return true;
                kill(pid_, SIGCONT); // a page was done meanwhile: wait for the next
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::string Stderr() const {
        const std::vector<uint8_t> bytes = tjconf::ReadBytes(dir_.path + "/stderr");
        return std::string(bytes.begin(), bytes.end());
    }

    tjconf::TempDir dir_{"tool_interrupted"};
    pid_t pid_ = -1;
};

TEST_F(ToolInterrupted, SignalsRemoveTheTemporariesAndKeepTheirStatus) {
    const std::string& dir = dir_.path;
    ASSERT_TRUE(WriteFile(dir + "/a.tif", BigTiff()));
    ASSERT_TRUE(WriteFile(dir + "/b.tif", BigTiff()));
    struct Case {
        const char* name;
        int signal;
        bool batch; // two inputs into a folder, on two threads
    };
    const Case cases[] = {
        {"terminate", SIGTERM, false},        {"interrupt", SIGINT, false},
        {"hang-up", SIGHUP, false},           {"broken pipe", SIGPIPE, false},
        {"terminate a batch", SIGTERM, true}, {"interrupt a batch", SIGINT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/out";
        fs::remove_all(out);
        ASSERT_TRUE(fs::create_directory(out));
        if (c.batch)
            Start({"convert", "-q", "--jobs", "2", dir + "/a.tif", dir + "/b.tif", "-o", out});
        else
            Start({"convert", dir + "/a.tif", out + "/a.png"});
        ASSERT_TRUE(StopWhileWriting(out, c.batch ? 2 : 1)) << Stderr();
        kill(pid_, c.signal);
        kill(pid_, SIGCONT);
        const int status = Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
            << "status " << status << ": " << Stderr();
        EXPECT_EQ(Temporaries(out), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(out + "/a.png"));
        // A batch says how far it got, also with -q: both files were under way.
        if (c.batch) {
            EXPECT_NE(Stderr().find("stopped the batch: 0 of 2 files done"), std::string::npos)
                << Stderr();
        }
    }
}

// The input shrinks while the command writes from its mapping: rows read by
// the PNG writer meet the missing pages in the process, rows gathered for a
// PNM output meet them in the kernel's writev. Both end as a failure that
// says why, without the signal that used to end the command.
TEST_F(ToolInterrupted, InputShortenedMidWayFailsAndLeavesNoTemporary) {
    const std::string& dir = dir_.path;
    const std::string input = dir + "/in.tif";
    const uint64_t keep = 64 * 1024;
    for (const bool pnmThroughPipe : {false, true}) {
        SCOPED_TRACE(pnmThroughPipe ? "PNM into a pipe" : "PNG into a file");
        ASSERT_TRUE(WriteFile(input, BigTiff()));
        const std::string out = dir + (pnmThroughPipe ? "/out.ppm" : "/out.png");
        fs::remove(out);
        if (!pnmThroughPipe) {
            Start({"convert", input, out});
            ASSERT_TRUE(StopWhileWriting(dir, 1)) << Stderr();
            ASSERT_EQ(truncate(input.c_str(), off_t(keep)), 0);
            kill(pid_, SIGCONT);
        } else {
            // The reader takes 1 MB and pauses: the command waits in writev
            // with rows still in the mapping when the file shrinks.
            ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
            Start({"convert", input, out});
            const int fd = open(out.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            std::vector<char> buffer(64 * 1024);
            uint64_t got = 0;
            bool shortened = false, writerSeen = false;
            const auto end = Clock::now() + std::chrono::seconds(60);
            while (Clock::now() < end) {
                if (!shortened && got >= 1024 * 1024) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ASSERT_EQ(truncate(input.c_str(), off_t(keep)), 0);
                    shortened = true;
                }
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 10);
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n > 0) got += uint64_t(n), writerSeen = true;
                if (n == 0 && (writerSeen || Ended())) break;
            }
            close(fd);
            EXPECT_TRUE(shortened) << got << " bytes read";
            EXPECT_LT(got, BigTiff().size()) << "the output stopped early";
        }
        const int status = Wait();
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ": " << Stderr();
        EXPECT_EQ(WEXITSTATUS(status), 1) << Stderr();
        EXPECT_NE(Stderr().find("the file changed while it was read"), std::string::npos)
            << Stderr();
        EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
        if (!pnmThroughPipe) {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

} // namespace
