// The module's platform behaviour: independent streams on several threads at
// once, and the stack-guard failure handled as the host asks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "libtiff_writer.h"
#include "stream_fixture.h"

extern "C" void __stack_chk_fail(void);

namespace {

using tjtest::LibtiffPage;

std::vector<uint8_t> MakeFile(uint16_t compression, uint32_t seed) {
    LibtiffPage p;
    p.width = 61;
    p.height = 47;
    p.spp = 3;
    p.photometric = PHOTOMETRIC_RGB;
    p.compression = compression;
    p.predictor = compression == COMPRESSION_LZW ? 2 : 1;
    p.rowsPerStrip = 7;
    p.pixels = tjtest::PatternPixels(p, seed);
    LibtiffPage second = p;
    second.compression = COMPRESSION_PACKBITS;
    second.predictor = 1;
    return tjtest::WriteWithLibtiff({p, second});
}

std::string TraceOf(const std::vector<uint8_t>& file, uint32_t breakEvery) {
    HostIO* io = tjhost::OpenMemoryIO(file);
    tjhost::Recorder recorder;
    recorder.BreakEvery(breakEvery);
    tjhost::RunDocument(tjtest::LinkedModule(), io, recorder);
    tjhost::CloseIO(io);
    std::string text;
    for (const std::string& line : recorder.trace())
        if (line.rfind("NotifyBoundary 8", 0) != 0)
            text += line + "\n"; // answers differ with breaks
    return text;
}

TEST(ModulePlatform, StreamsOnSeveralThreadsAtOnceGiveTheirOwnResults) {
    const std::vector<std::vector<uint8_t>> files = {
        MakeFile(COMPRESSION_LZW, 1), MakeFile(COMPRESSION_ADOBE_DEFLATE, 2),
        MakeFile(COMPRESSION_NONE, 3), MakeFile(COMPRESSION_LZW, 4)};
    std::vector<std::string> alone;
    for (const auto& f : files) alone.push_back(TraceOf(f, 0));
    std::vector<std::string> together(files.size() * 3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < together.size(); ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round)
                together[i] = TraceOf(files[i % files.size()], static_cast<uint32_t>(i % 3));
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < together.size(); ++i) {
        EXPECT_FALSE(alone[i % files.size()].empty());
        EXPECT_EQ(together[i], alone[i % files.size()]) << "stream " << i;
    }
}

// Runs the stack-guard failure in a child process; returns the signal that
// ended it (0 when it exited normally).
int StackGuardSignal(int32_t useNewHandler) {
    const pid_t child = fork();
    if (child == 0) {
        tjhost::SetUseNewStackHandler(useNewHandler);
        // Keep the runtime's report off the test output.
        freopen("/dev/null", "w", stderr);
        __stack_chk_fail();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(ModulePlatform, StackGuardFailureEndsTheProcessAsTheHostAsks) {
    EXPECT_EQ(StackGuardSignal(1), SIGSYS);
    // The runtime's own report ends the process with an abort.
    EXPECT_EQ(StackGuardSignal(0), SIGABRT);
}

} // namespace
