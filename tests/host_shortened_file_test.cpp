// A mapped input that another process shortens while it is read: the file
// object fails from then on instead of the process dying of SIGBUS, faults
// elsewhere still end the process, and whole documents through the host's
// drivers end as failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host_fixtures.h"
#include "render.h"
#include "stream_fixture.h"

using namespace hostfix;

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// A file in /tmp holding `bytes`, removed at the end.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        char name[] = "/tmp/host_shortened_testXXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) path_.clear();
        close(fd);
    }
    ~TempFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    const std::string& path() const { return path_; }
    bool Resize(uint64_t size) const { return truncate(path_.c_str(), off_t(size)) == 0; }

private:
    std::string path_;
};

int32_t ReadAt(HostIO* io, uint32_t at, uint32_t count, uint32_t* got) {
    std::vector<uint8_t> buffer(count);
    if (io->seek(io, HOSTIO_SEEK_SET, at) != 0) return -100;
    return io->read(io, buffer.data(), count, got);
}

TEST(HostShortenedFile, FileObjectFailsOnceItsFileIsShorterThanTheMapping) {
    // Pattern bytes are never 0, so zeros read back stand out.
    const std::vector<uint8_t> bytes = Pattern(64 * kPage, 3);
    const uint64_t kept = 2 * kPage;
    const uint32_t lost = uint32_t(40 * kPage + 5);
    enum class How { TouchView, Read, AskView };
    struct Case {
        const char* name;
        How how; // what meets the shorter file first
    };
    const Case cases[] = {
        {"a byte of the view past the new end", How::TouchView},
        {"a read past the new end", How::Read},
        {"a view query", How::AskView},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(bytes);
        ASSERT_FALSE(file.path().empty());
        IoPtr io(tjhost::OpenFileIO(file.path()));
        ASSERT_TRUE(io);
        HostIOView view{};
        ASSERT_EQ(io->query(io.get(), HOSTIO_QUERY_VIEW, &view), 0);
        ASSERT_EQ(view.size, bytes.size());
        EXPECT_FALSE(tjhost::FileShortened(io.get()));
        ASSERT_TRUE(file.Resize(kept));

        uint32_t got = 99;
        switch (c.how) {
        case How::TouchView: {
            const volatile uint8_t* v = static_cast<const uint8_t*>(view.bytes);
            EXPECT_EQ(v[lost], 0) << "the lost pages read as zeros";
            EXPECT_EQ(v[kPage + 7], bytes[kPage + 7]) << "the pages the file still holds are kept";
            break;
        }
        case How::Read:
            EXPECT_NE(ReadAt(io.get(), lost, 64, &got), 0);
            EXPECT_EQ(got, 0u);
            break;
        case How::AskView: EXPECT_NE(io->query(io.get(), HOSTIO_QUERY_VIEW, &view), 0); break;
        }
        // From then on nothing is served, not even what the file still holds.
        got = 99;
        EXPECT_NE(ReadAt(io.get(), 0, 16, &got), 0);
        EXPECT_EQ(got, 0u);
        EXPECT_NE(io->query(io.get(), HOSTIO_QUERY_VIEW, &view), 0);
        EXPECT_TRUE(tjhost::FileShortened(io.get()));
    }
}

TEST(HostShortenedFile, FileThatGrowsIsNotShortened) {
    const std::vector<uint8_t> bytes = Pattern(4 * kPage, 5);
    TempFile file(bytes);
    IoPtr io(tjhost::OpenFileIO(file.path()));
    ASSERT_TRUE(io);
    ASSERT_TRUE(file.Resize(8 * kPage));
    HostIOView view{};
    EXPECT_EQ(io->query(io.get(), HOSTIO_QUERY_VIEW, &view), 0);
    EXPECT_EQ(view.size, bytes.size());
    uint32_t got = 0;
    EXPECT_EQ(ReadAt(io.get(), uint32_t(3 * kPage), uint32_t(2 * kPage), &got), 0);
    EXPECT_EQ(got, 2 * kPage) << "the part past the mapping comes from the file";
    EXPECT_FALSE(tjhost::FileShortened(io.get()));
}

// A process ended by a fault: by SIGBUS, or through a sanitizer's handler
// of deadly signals (installed before the guard, which passes the fault on
// to it), which reports "BUS" and exits with 1, or aborts when its options
// ask for that. The test's own exits (0, 2 to 5) never count.
bool EndedByTheFault(int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// The guard mends only the mappings of open file objects: a fault in any
// other mapping, or in the range of a file object already closed, still
// ends the process.
TEST(HostShortenedFileDeathTest, FaultsOutsideOpenFileObjectsStillEndTheProcess) {
    const std::vector<uint8_t> bytes = Pattern(16 * kPage, 7);
    const TempFile file(bytes);
    for (const bool sameRange : {false, true}) {
        SCOPED_TRACE(sameRange ? "in the range of a closed file object"
                               : "in a mapping of the process's own");
        const TempFile other(bytes);
        EXPECT_EXIT(
            {
                IoPtr io(tjhost::OpenFileIO(file.path())); // installs the guard
                HostIOView view{};
                void* at = nullptr;
                if (sameRange) {
                    if (io->query(io.get(), HOSTIO_QUERY_VIEW, &view) != 0) _exit(2);
                    at = const_cast<void*>(view.bytes);
                    io.reset();
                }
                const int fd = open(other.path().c_str(), O_RDWR);
                void* p = mmap(at, bytes.size(), PROT_READ,
                               MAP_PRIVATE | (at ? MAP_FIXED_NOREPLACE : 0), fd, 0);
                if (p == MAP_FAILED || (at != nullptr && p != at)) _exit(3);
                if (ftruncate(fd, 0) != 0) _exit(4);
                const volatile uint8_t* v = static_cast<const uint8_t*>(p);
                _exit(v[5 * kPage] == 0 ? 0 : 5); // 0: mended as if it were a file object's
            },
            EndedByTheFault, "");
    }
}

// ---- whole documents ---------------------------------------------------------------

constexpr uint32_t kWidth = 256, kHeight = 1024, kRowsPerStrip = 8;

// PackBits of `row`: literal runs of up to 128 bytes.
std::vector<uint8_t> PackBits(const uint8_t* row, size_t bytes) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < bytes; at += 128) {
        const size_t n = std::min<size_t>(128, bytes - at);
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), row + at, row + at + n);
    }
    return out;
}

// An RGB 8-bit image in strips of kRowsPerStrip rows, about 770 KB.
std::vector<uint8_t> RgbFile(uint16_t compression) {
    const size_t rowBytes = size_t(kWidth) * 3;
    const std::vector<uint8_t> pixels = Pattern(rowBytes * kHeight, 11);
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t y = 0; y < kHeight; y += kRowsPerStrip) {
        std::vector<uint8_t> strip;
        for (uint32_t r = y; r < y + kRowsPerStrip; ++r) {
            const uint8_t* row = pixels.data() + r * rowBytes;
            if (compression == 1)
                strip.insert(strip.end(), row, row + rowBytes);
            else {
                const std::vector<uint8_t> packed = PackBits(row, rowBytes);
                strip.insert(strip.end(), packed.begin(), packed.end());
            }
        }
        strips.push_back(std::move(strip));
    }
    tjtest::TiffBuilder b;
    b.Image(kWidth, kHeight, 8, 3, 2, compression)
        .Long(278, {kRowsPerStrip})
        .Strips(std::move(strips));
    return b.Build();
}

// Takes every row, reading its bytes as a writer does, and shortens the
// file to `keep` bytes after `after` rows (0: never). A late writer keeps
// the rows that lie in the view and writes them with writev when the page
// ends, as the command's PNM output does; it shortens the file just before.
class ShorteningSink : public tjhost::PageSink {
public:
    ShorteningSink(const TempFile& file, uint32_t after, uint64_t keep, bool late)
        : file_(file), after_(after), keep_(keep), late_(late) {}
    bool BeginPage(uint32_t, const tjhost::RenderFormat& format, const tjhost::Palette&) override {
        rowBytes_ = tjhost::RenderedRowBytes(format);
        return true;
    }
    bool Row(const uint8_t* row) override {
        for (size_t i = 0; i < rowBytes_; ++i) sum_ += row[i];
        if (++rows == after_) {
            EXPECT_TRUE(file_.Resize(keep_));
        }
        return true;
    }
    bool RowInPlace(const uint8_t* row) override {
        if (!late_) return Row(row);
        kept_.push_back({const_cast<uint8_t*>(row), rowBytes_});
        ++rows;
        return true;
    }
    bool EndPage(bool isComplete) override {
        ended = true;
        complete = isComplete;
        if (!late_ || kept_.empty()) return true;
        EXPECT_TRUE(file_.Resize(keep_));
        FILE* out = std::tmpfile();
        bool ok = out != nullptr;
        for (size_t at = 0; ok && at < kept_.size(); at += 512)
            ok = writev(fileno(out), kept_.data() + at,
                        int(std::min<size_t>(512, kept_.size() - at))) ==
                 ssize_t(std::min<size_t>(512, kept_.size() - at) * rowBytes_);
        if (out != nullptr) std::fclose(out);
        return ok;
    }
    uint32_t rows = 0;
    bool ended = false, complete = false;

private:
    const TempFile& file_;
    const uint32_t after_;
    const uint64_t keep_;
    const bool late_;
    size_t rowBytes_ = 0;
    uint64_t sum_ = 0;
    std::vector<iovec> kept_;
};

// A document whose file is shortened after some of its rows were delivered
// fails, and the page being rendered is not complete; left alone, the same
// documents succeed.
TEST(HostShortenedFile, DocumentsFailWhenTheirFileShrinksMidWay) {
    enum Driver { kRender, kRenderLate, kRun }; // RenderDocument (late writer), RunDocument
    constexpr uint32_t kLinesPerRead = 16;      // of RunDocument
    struct Case {
        const char* name;
        uint16_t compression;
        bool noView; // the module reads every byte instead of taking the view
        Driver driver;
        uint32_t after; // rows delivered before the file is shortened (0: never)
    };
    const Case cases[] = {
        {"uncompressed rows in the view, rendered", 1, false, kRender, 300},
        {"uncompressed rows read, rendered", 1, true, kRender, 300},
        {"PackBits strips decoded from the view, rendered", 32773, false, kRender, 300},
        {"uncompressed rows in the view, written late", 1, false, kRenderLate, kHeight},
        {"uncompressed rows in the view, run", 1, false, kRun, 300},
        {"PackBits strips read, run", 32773, true, kRun, 300},
        {"uncompressed rows in the view, left alone", 1, false, kRender, 0},
        {"uncompressed rows in the view, written late, left alone", 1, false, kRenderLate, 0},
        {"PackBits strips read, left alone", 32773, true, kRun, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = RgbFile(c.compression);
        const uint64_t keep = bytes.size() / 4; // rows up to about 250 are kept
        TempFile file(bytes);
        tjhost::IoFaults faults;
        faults.noView = c.noView;
        IoPtr io(tjhost::OpenFileIO(file.path(), faults));
        ASSERT_TRUE(io);
        tjhost::Recorder recorder;
        bool inputChanged = false, complete = false;
        uint64_t rows = 0;
        if (c.driver != kRun) {
            const bool late = c.driver == kRenderLate;
            ShorteningSink sink(file, late ? 0 : c.after, keep, late && c.after != 0);
            const tjhost::RenderResult r =
                tjhost::RenderDocument(tjtest::LinkedModule(), io.get(), recorder, sink);
            EXPECT_EQ(r.openStatus, 0);
            inputChanged = r.inputChanged;
            // The late writer fails (EFAULT) on rows the module had passed on whole.
            complete = sink.ended && sink.complete && !r.renderFailed;
            rows = sink.rows;
        } else {
            uint64_t sum = 0;
            recorder.QuietLines(true);
            recorder.OnLine([&](const tjhost::LineView& line) {
                for (uint32_t i = 0; i < line.colourBytes; ++i) sum += line.colour[i];
                if (++rows == c.after) {
                    EXPECT_TRUE(file.Resize(keep));
                }
            });
            recorder.BreakEvery(kLinesPerRead);
            const tjhost::RunResult r =
                tjhost::RunDocument(tjtest::LinkedModule(), io.get(), recorder);
            EXPECT_EQ(r.openStatus, 0);
            inputChanged = r.inputChanged;
            complete = rows == kHeight && !r.damaged && !r.aborted;
        }
        const bool shortened = c.after != 0;
        EXPECT_EQ(inputChanged, shortened);
        EXPECT_EQ(tjhost::FileShortened(io.get()), shortened);
        // The renderer takes no row after it noticed; RunDocument stops after
        // the read under way (left to go on, the module fills the rest of the
        // image with zeros as damaged data).
        if (!shortened) {
            EXPECT_TRUE(complete) << rows << " rows";
        } else {
            EXPECT_FALSE(complete) << rows << " rows";
            if (c.driver == kRender) {
                EXPECT_LT(rows, kHeight);
            }
            if (c.driver == kRun) {
                EXPECT_LE(rows, c.after + kLinesPerRead);
            }
        }
    }
}

} // namespace
