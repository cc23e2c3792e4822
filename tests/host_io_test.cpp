// File objects over files and memory, and byte-range streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host_fixtures.h"

using namespace hostfix;
using tjhost::IoFaults;
using tjhost::IoStats;

namespace {

// Owns a file under /tmp that holds the given bytes and is removed with the object. Keep the
// object alive for as long as the path is to be opened.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        // Has to be a writable array, because mkstemp replaces the X characters in place; the path
        // is therefore taken only after the call.
        char name[] = "/tmp/host_io_testXXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            // An empty vector skips the write, since the new file is already empty and `data()`
            // may be null.
            if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
                path_.clear();
            close(fd);
        }
    }
    ~TempFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Both root kinds must behave the same; the tests run over each.
enum class RootKind { File, Memory };

// Each test of this fixture runs once over a file and once over memory, so it may only expect what
// both kinds deliver.
class HostRootIoTest : public ::testing::TestWithParam<RootKind> {
protected:
    // Hides the root kind from the tests. For a file, the bytes go to a temporary file that the
    // fixture keeps until the test is over, after the test's own handle has been closed.
    IoPtr Open(const std::vector<uint8_t>& bytes, const IoFaults& faults = {}) {
        if (GetParam() == RootKind::Memory) return IoPtr(tjhost::OpenMemoryIO(bytes, faults));
        files_.push_back(std::make_unique<TempFile>(bytes));
        return IoPtr(tjhost::OpenFileIO(files_.back()->path(), faults));
    }
    // Held by pointer so that growth of the vector moves only pointers; copying a TempFile and
    // destroying the old one would delete the file.
    std::vector<std::unique_ptr<TempFile>> files_;
};

// Ten bytes read four at a time give 4, 4 and 2, then 0 twice: the end of the data is a successful
// read of nothing, not an error.
TEST_P(HostRootIoTest, ReadsDeliverWhatIsLeftThenZero) {
    IoPtr io = Open(Iota(10));
    ASSERT_TRUE(io);
    uint8_t buf[8];
    const uint32_t expected[] = {4, 4, 2, 0, 0};
    uint32_t offset = 0;
    for (uint32_t want : expected) {
        // Starts at a value no read can return, so a read that forgets to set it is caught.
        uint32_t got = 99;
        ASSERT_EQ(io->read(io.get(), buf, 4, &got), 0);
        ASSERT_EQ(got, want);
        // The data counts up from 0, so each byte's value is its own offset and a wrong position
        // shows at once.
        for (uint32_t i = 0; i < got; ++i) EXPECT_EQ(buf[i], offset + i);
        offset += got;
    }
    const auto& stats = tjhost::Stats(io.get());
    EXPECT_EQ(stats.reads, 5u);
    // The sizes recorded are those asked for: five times 4, although the last three reads
    // delivered less.
    EXPECT_EQ(stats.readSizes, std::vector<uint32_t>(5, 4));
}

// Makes more reads than the statistics keep sizes for. The list must stop at the first
// `kReadSizesKept` entries while the counts and sums go on covering each read.
TEST_P(HostRootIoTest, ReadStatisticsStayBoundedAndTotalsExact) {
    const uint32_t fileSize = 100;
    IoPtr io = Open(Iota(fileSize));
    ASSERT_TRUE(io);
    const size_t kept = IoStats::kReadSizesKept;
    const uint32_t reads = uint32_t(3 * kept + 5);
    uint8_t buf[64];
    std::vector<uint32_t> firstSizes;
    uint64_t asked = 0, delivered = 0, shortReads = 0;
    for (uint32_t i = 0; i < reads; ++i) {
        const uint32_t want = 1 + i % 64;
        // With i = 14 the read asks for 15 bytes at 98 and gets 2; with i = 15 it asks for 16 at
        // 105, past the end, and gets 0.
        const uint32_t at = (i * 7) % 120; // sometimes near or past the end
        const uint32_t expected = at >= fileSize ? 0 : std::min(want, fileSize - at);
        ASSERT_EQ(io->seek(io.get(), HOSTIO_SEEK_SET, at), 0);
        uint32_t got = 0;
        ASSERT_EQ(io->read(io.get(), buf, want, &got), 0);
        ASSERT_EQ(got, expected);
        if (firstSizes.size() < kept) firstSizes.push_back(want);
        asked += want;
        delivered += expected;
        // The comparison adds 0 or 1, so a read that delivers nothing counts as short too.
        shortReads += expected < want;
    }
    // A reference to the live statistics, so the checks after the failed read below see the new
    // values without asking again.
    const IoStats& stats = tjhost::Stats(io.get());
    EXPECT_EQ(stats.reads, reads);
    EXPECT_EQ(stats.readSizes, firstSizes);
    EXPECT_EQ(stats.bytesRequested, asked);
    EXPECT_EQ(stats.bytesDelivered, delivered);
    EXPECT_EQ(stats.largestRead, 64u);
    EXPECT_EQ(stats.shortReads, shortReads);
    EXPECT_EQ(stats.rangeShortReads + stats.decodeErrors + stats.decodeShortReads, 0u)
        << "no derived stream was read";
    // Clearing the sizes makes room for the next ones; a failed read is short too.
    tjhost::Stats(io.get()).readSizes.clear();
    uint32_t got = 0;
    // A null buffer makes the read fail. Its 9 bytes still count as requested, and the request is
    // recorded as the only size after the clearing.
    EXPECT_NE(io->read(io.get(), nullptr, 9, &got), 0);
    EXPECT_EQ(stats.readSizes, std::vector<uint32_t>{9});
    EXPECT_EQ(stats.shortReads, shortReads + 1);
    EXPECT_EQ(stats.bytesRequested, asked + 9);
}

// Offsets are passed as 32-bit unsigned values but act as signed distances for origins 1 and 2.
TEST_P(HostRootIoTest, SeekOriginsAndTell) {
    IoPtr io = Open(Iota(100));
    ASSERT_TRUE(io);
    struct Case {
        uint16_t origin;
        uint32_t offset;
        int32_t rc;        // 0 or non-zero
        uint32_t position; // after the seek (unchanged on failure)
    };
    // The rows run in order on one object and build on each other: 100 - 5 gives 95, then 95 - 15
    // gives 80, then 80 + 5 gives 85. Inserting or moving a row changes what the relative ones
    // after it expect.
    const Case cases[] = {
        {0, 10, 0, 10},
        {2, 0, 0, 100},
        {2, uint32_t(-5), 0, 95},  // from the end, a signed distance
        {1, uint32_t(-15), 0, 80}, // from the current position
        {1, 5, 0, 85},
        {0, 250, 0, 250},            // past the end is allowed
        {2, uint32_t(-101), 1, 250}, // before the start fails
        {7, 0, 1, 250},              // unknown origin
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "origin " << c.origin << " offset " << int32_t(c.offset));
        const int32_t rc = io->seek(io.get(), c.origin, c.offset);
        // Only success or failure is compared, since the value of an error code is not part of
        // what is tested.
        EXPECT_EQ(rc != 0, c.rc != 0);
        uint32_t pos = 0;
        // Asked after failed seeks too, which must leave the position alone: it stays 250 through
        // both refusals.
        ASSERT_EQ(io->tell(io.get(), &pos), 0);
        EXPECT_EQ(pos, c.position);
    }
    // After a seek past the end, reads deliver nothing.
    ASSERT_EQ(io->seek(io.get(), 0, 1000), 0);
    uint8_t b = 0;
    // Starts non-zero so that the 0 expected after the read must have been written by it.
    uint32_t got = 7;
    EXPECT_EQ(io->read(io.get(), &b, 1, &got), 0);
    EXPECT_EQ(got, 0u);
    // A read after a seek starts there.
    ASSERT_EQ(io->seek(io.get(), 0, 42), 0);
    ASSERT_EQ(io->read(io.get(), &b, 1, &got), 0);
    EXPECT_EQ(b, 42);
}

TEST_P(HostRootIoTest, SixtyFourBitOperations) {
    IoPtr io = Open(Iota(16));
    ASSERT_TRUE(io);
    // The two pointers are asserted because the calls below go through them, and a null one would
    // crash the test.
    ASSERT_NE(io->seek64, nullptr);
    ASSERT_NE(io->tell64, nullptr);
    EXPECT_EQ(io->query(io.get(), HOSTIO_QUERY_64BIT, nullptr), 0);
    // A refused query number shows that the success above is a real answer and not one given to
    // every query.
    EXPECT_NE(io->query(io.get(), 25, nullptr), 0);

    // This is 5368709120. Cut to 32 bits it would read as 1073741824, a plausible but wrong
    // position, which is why the 32-bit tell must fail.
    const int64_t far = int64_t(5) << 30; // beyond 32 bits
    ASSERT_EQ(io->seek64(io.get(), 0, far), 0);
    uint64_t pos64 = 0;
    ASSERT_EQ(io->tell64(io.get(), &pos64), 0);
    EXPECT_EQ(pos64, uint64_t(far));
    uint32_t pos32 = 0;
    EXPECT_NE(io->tell(io.get(), &pos32), 0) << "a 32-bit tell cannot answer";
    uint8_t b;
    uint32_t got = 1;
    EXPECT_EQ(io->read(io.get(), &b, 1, &got), 0);
    EXPECT_EQ(got, 0u);
    // Origin 2 counts from the end, so -3 in a 16-byte file gives 13, whatever the far position
    // was before.
    ASSERT_EQ(io->seek64(io.get(), 2, -3), 0);
    ASSERT_EQ(io->tell64(io.get(), &pos64), 0);
    EXPECT_EQ(pos64, 13u);
    EXPECT_NE(io->seek64(io.get(), 0, -1), 0);
}

// Each row turns on at most one fault and lists what must still work, so a fault that spills over
// into another operation is noticed.
TEST_P(HostRootIoTest, FaultsShowAsAsked) {
    struct Case {
        const char* name;
        IoFaults faults;
        // `query64` and `have64` are separate because an object may have the 64-bit operations and
        // still refuse the query that announces them.
        bool seekStart, seekEnd, tell, query64, have64;
        int readsThatWork; // -1: all
    };
    // Starts from the default faults and lets the caller change a single field, so each row shows
    // just what differs.
    auto faults = [](auto set) {
        IoFaults f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"none", {}, true, true, true, true, true, -1},
        {"no64", faults([](IoFaults& f) { f.no64BitOps = true; }), true, true, true, false, false,
         -1},
        {"query refused", faults([](IoFaults& f) { f.query64Refused = true; }), true, true, true,
         false, true, -1},
        {"seek to end", faults([](IoFaults& f) { f.failSeekToEnd = true; }), true, false, true,
         true, true, -1},
        {"tell", faults([](IoFaults& f) { f.failTell = true; }), true, true, false, true, true, -1},
        {"all seeks", faults([](IoFaults& f) { f.failAllSeeks = true; }), false, false, true, true,
         true, -1},
        {"reads after 2", faults([](IoFaults& f) { f.failReadsAfter = 2; }), true, true, true, true,
         true, 2},
        {"reads after 0", faults([](IoFaults& f) { f.failReadsAfter = 0; }), true, true, true, true,
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoPtr io = Open(Iota(32), c.faults);
        ASSERT_TRUE(io);
        EXPECT_EQ(io->seek(io.get(), 0, 4) == 0, c.seekStart);
        EXPECT_EQ(io->seek(io.get(), 2, 0) == 0, c.seekEnd);
        // Without 64-bit operations the pointer is null and must not be called.
        if (c.have64) {
            EXPECT_EQ(io->seek64(io.get(), 2, 0) == 0, c.seekEnd);
        }
        uint32_t pos;
        EXPECT_EQ(io->tell(io.get(), &pos) == 0, c.tell);
        EXPECT_EQ(io->query(io.get(), HOSTIO_QUERY_64BIT, nullptr) == 0, c.query64);
        EXPECT_EQ(io->seek64 != nullptr, c.have64);
        EXPECT_EQ(io->tell64 != nullptr, c.have64);
        // Back to the start, so that five reads of two bytes fit in the 32 bytes. When all seeks
        // fail this one does too, but then the position has never left 0.
        io->seek(io.get(), 0, 0);
        int worked = 0;
        for (int i = 0; i < 5; ++i) {
            uint8_t b[2];
            uint32_t got = 0;
            if (io->read(io.get(), b, 2, &got) == 0 && got == 2) ++worked;
        }
        // With `failReadsAfter` at 2, the first two of the five reads work and the other three
        // fail.
        EXPECT_EQ(worked, c.readsThatWork < 0 ? 5 : c.readsThatWork);
        // Failed reads are counted as well, so the number is 5 in every row.
        EXPECT_EQ(tjhost::Stats(io.get()).reads, 5u);
    }
}

// The memory view shows the object's bytes from position 0, unless the
// object has read faults, the test turned it off or there is nothing to show;
// derived streams never offer one.
TEST_P(HostRootIoTest, MemoryViewHoldsTheBytesUnlessReadsMustBeSeen) {
    // Long enough for the window checks below, which ask for 50 bytes from offset 100.
    const std::vector<uint8_t> bytes = Pattern(5000, 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        IoFaults faults;
        bool view;
    };
    IoFaults noView, readFaults;
    noView.noView = true;
    readFaults.failReadsAfter = 3;
    const Case cases[] = {
        {"plain", bytes, {}, true},
        {"turned off", bytes, noView, false},
        {"read faults", bytes, readFaults, false},
        {"empty", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoPtr io = Open(c.bytes, c.faults);
        ASSERT_TRUE(io);
        HostIOView view{};
        const bool answered = io->query(io.get(), HOSTIO_QUERY_VIEW, &view) == 0;
        EXPECT_EQ(answered, c.view);
        if (answered) {
            ASSERT_NE(view.bytes, nullptr);
            ASSERT_EQ(view.size, c.bytes.size());
            EXPECT_EQ(std::memcmp(view.bytes, c.bytes.data(), c.bytes.size()), 0);
            // Bytes of the view stay valid while the object is open; others are not its own.
            const auto* at = static_cast<const uint8_t*>(view.bytes);
            EXPECT_TRUE(tjhost::HoldsInView(io.get(), at, c.bytes.size()));
            EXPECT_TRUE(tjhost::HoldsInView(io.get(), at + 100, 50));
            // Starts one byte late with the full size, so the window ends one byte past the view
            // and must be refused.
            EXPECT_FALSE(tjhost::HoldsInView(io.get(), at + 1, c.bytes.size()));
            // These bytes have the same content but lie in the test's own vector: the answer
            // depends on the address, not on what is stored there.
            EXPECT_FALSE(tjhost::HoldsInView(io.get(), c.bytes.data(), 10));
        }
        // A view query needs a place to put its answer, so null is refused even by an object that
        // has a view.
        EXPECT_NE(io->query(io.get(), HOSTIO_QUERY_VIEW, nullptr), 0);
        EXPECT_NE(io->query(io.get(), 27, &view), 0);
        if (!c.bytes.empty()) {
            // The range is opened even where the root does offer a view, which shows that a
            // derived stream does not pass its source's view on.
            DerivedPtr range = OpenRange(io.get(), 10, 99);
            ASSERT_TRUE(range);
            EXPECT_NE(range->query(range.get(), HOSTIO_QUERY_VIEW, &view), 0);
        }
    }
}

// A line is lent only while a lender is set and gives memory; the lender
// learns the line's length.
TEST_P(HostRootIoTest, LinesAreLentOnlyByALender) {
    IoPtr io = Open(Pattern(100, 1));
    ASSERT_TRUE(io);
    // Returns the query's answer and stores the line it was given. The record starts zeroed, so a
    // refused query leaves the line null.
    auto ask = [&](uint32_t bytes, void** line) {
        HostIOLine record{};
        record.bytes = bytes;
        const int32_t answer = io->query(io.get(), HOSTIO_QUERY_LINE, &record);
        *line = record.line;
        return answer;
    };
    void* line = nullptr;
    EXPECT_NE(ask(40, &line), 0);
    std::vector<uint8_t> memory(64);
    uint32_t asked = 0;
    // The lender captures `asked` and `memory` by reference, so it must not be called once they
    // are gone.
    tjhost::SetLineLender(io.get(), [&](uint32_t bytes) -> void* {
        asked = bytes;
        // Answers null above 64 bytes, so the request for 65 below is refused while the one for 40
        // succeeds.
        return bytes <= memory.size() ? memory.data() : nullptr;
    });
    EXPECT_EQ(ask(40, &line), 0);
    EXPECT_EQ(line, memory.data());
    EXPECT_EQ(asked, 40u);
    EXPECT_NE(ask(65, &line), 0); // the lender has no room: refused
    EXPECT_EQ(line, nullptr);
    EXPECT_NE(io->query(io.get(), HOSTIO_QUERY_LINE, nullptr), 0);
    // An empty lender turns lending off again. It also drops the references to locals that are
    // destroyed before `io`.
    tjhost::SetLineLender(io.get(), nullptr);
    EXPECT_NE(ask(40, &line), 0);
}

// Calling `release` on a root object must fail and leave it usable, because its owner closes it
// through `CloseIO`; freeing it here would make that a second free.
TEST_P(HostRootIoTest, ReleaseDoesNotFreeTheFileObject) {
    IoPtr io = Open(Iota(4));
    ASSERT_TRUE(io);
    EXPECT_NE(io->release(io.get()), 0);
    uint8_t b[4];
    uint32_t got = 0;
    EXPECT_EQ(io->read(io.get(), b, 4, &got), 0);
    EXPECT_EQ(got, 4u);
}

INSTANTIATE_TEST_SUITE_P(Roots, HostRootIoTest, ::testing::Values(RootKind::File, RootKind::Memory),
                         [](const auto& pi) {
                             // Gives each instance a readable suffix in place of an index; the
                             // names must differ from each other.
                             return pi.param == RootKind::File ? "File" : "Memory";
                         });

// Resident kilobytes of the mapping that starts at `start`, from /proc/self/smaps;
// -1 when it is not found.
long MappingRssKb(const void* start) {
    // Scans the mappings line by line, remembers whether the current block is the wanted one, and
    // returns the first Rss value inside it. `start` must be the first address of a mapping, since
    // an address in the middle matches no header line.
    std::ifstream smaps("/proc/self/smaps");
    char head[32];
    // The dash is part of the search text, so an address that merely begins with the same digits
    // does not match.
    std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        // A header line looks like "7f00a000-7f00b000 r--p": a hex digit first, and a dash before
        // the first space. Lines such as "Rss: 4 kB" have no dash, so they leave `inside` as it
        // was.
        if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') &&
            std::isxdigit(static_cast<unsigned char>(line[0])))
            inside = line.rfind(head, 0) == 0;
        else if (inside && line.rfind("Rss:", 0) == 0)
            return std::strtol(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

// Reading a mapped file through, by reads or through the view, does not keep
// the whole file resident in the process: pages served are dropped again.
TEST(HostFileIoTest, MappedPagesServedAreDroppedAgain) {
    // This is 16 MiB, well above the limit checked at the end, so a mapping that kept all its
    // pages would be caught.
    const std::vector<uint8_t> bytes = Pattern(16u << 20, 9);
    TempFile file(bytes);
    for (bool byView : {false, true}) {
        SCOPED_TRACE(byView ? "view" : "reads");
        IoPtr io(tjhost::OpenFileIO(file.path()));
        ASSERT_TRUE(io);
        HostIOView view{};
        // The view's address is needed in both rounds, because it is how the mapping is found in
        // smaps.
        ASSERT_EQ(io->query(io.get(), HOSTIO_QUERY_VIEW, &view), 0);
        long largest = 0;
        // Adds up bytes that were read, so that the page accesses have a result that is used.
        uint64_t sum = 0;
        // Four reads of this size make 262140 bytes, 4 fewer than the loop's step. After 64 steps
        // the reads are just 256 bytes short of the end.
        std::vector<uint8_t> buf(65535);
        for (size_t at = 0; at < bytes.size(); at += 256 * 1024) {
            if (byView) {
                // As the module does: ask for the view, then take a window from it.
                ASSERT_EQ(io->query(io.get(), HOSTIO_QUERY_VIEW, &view), 0);
                const auto* p = static_cast<const uint8_t*>(view.bytes);
                // One byte in every 4096 is enough to bring each page of the window into memory.
                for (size_t i = at; i < at + 256 * 1024 && i < bytes.size(); i += 4096) sum += p[i];
            } else {
                for (size_t i = 0; i < 4; ++i) {
                    uint32_t got = 0;
                    ASSERT_EQ(io->read(io.get(), buf.data(), 65535, &got), 0);
                    sum += buf[0];
                }
            }
            // Taken after each step, since the limit is on the peak during the pass and not on
            // what is left at the end.
            largest = std::max(largest, MappingRssKb(view.bytes));
        }
        EXPECT_GT(sum, 0u);
        ASSERT_GE(largest, 0) << "mapping not found";
        // The kernel may map a file's pages 2 MB at a time (large folios).
        EXPECT_LE(largest, 6144) << "KB resident of a 16 MB file";
        // What the view shows is still the file, after the trimming.
        EXPECT_EQ(std::memcmp(view.bytes, bytes.data(), bytes.size()), 0);
    }
}

// The raw pointers can be compared directly, as a null result leaves nothing to close.
TEST(HostFileIoTest, UnopenablePathsGiveNull) {
    EXPECT_EQ(tjhost::OpenFileIO("/nonexistent/dir/file.tif"), nullptr);
    EXPECT_EQ(tjhost::OpenFileIO("/tmp"), nullptr) << "a directory is no file";
}

TEST(HostFileIoTest, StatsOfForeignObjectIsScratch) {
    HostIO foreign{};
    tjhost::Stats(&foreign).reads = 5;
    // The 5 written just before is gone: each request for a foreign object's statistics starts
    // from zero, so nothing can be collected there.
    EXPECT_EQ(tjhost::Stats(&foreign).reads, 0u);
    tjhost::CloseIO(&foreign); // not ours: ignored
    tjhost::CloseIO(nullptr);
}

// ---- byte-range streams ------------------------------------------------------------

TEST(HostRangeStreamTest, CoversInclusiveRangeClippedBySource) {
    // Byte i of the source has the value i, so a range's bytes can be checked from its first
    // position alone.
    IoPtr root(tjhost::OpenMemoryIO(Iota(256)));
    struct Case {
        uint64_t first, last;
        size_t size; // bytes the stream delivers
    };
    // Both ends are included, so 10..19 is 10 bytes; 250..300 is cut at 255 and gives 6. A range
    // that is reversed or lies past the source still opens and simply reads as empty.
    const Case cases[] = {
        {10, 19, 10},
        {0, 255, 256},
        {0, 0, 1},
        {250, 300, 6},
        {5, 4, 0},
        {300, 400, 0},
        {uint64_t(1) << 33, (uint64_t(1) << 33) + 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
        DerivedPtr range = OpenRange(root.get(), c.first, c.last);
        ASSERT_TRUE(range);
        // Reads 7 bytes at a time so that ranges do not arrive in one piece: 10..19 comes as 7 and
        // then 3.
        const ReadResult r = ReadBytes(range.get(), 1000, 7);
        EXPECT_EQ(r.rc, 0);
        ASSERT_EQ(r.bytes.size(), c.size);
        for (size_t i = 0; i < r.bytes.size(); ++i) EXPECT_EQ(r.bytes[i], uint8_t(c.first + i));
        // At the end, reads keep delivering nothing.
        uint8_t b;
        // Starts non-zero, so a read at the end has to set it to 0 itself.
        uint32_t got = 5;
        EXPECT_EQ(range->read(range.get(), &b, 1, &got), 0);
        EXPECT_EQ(got, 0u);
    }
}

TEST(HostRangeStreamTest, PositionsAreRelativeToTheRange) {
    IoPtr root(tjhost::OpenMemoryIO(Iota(256)));
    DerivedPtr range = OpenRange(root.get(), 100, 149); // 50 bytes
    ASSERT_TRUE(range);
    EXPECT_EQ(range->query(range.get(), HOSTIO_QUERY_64BIT, nullptr), 0);
    struct Step {
        uint16_t origin;
        int64_t offset;
        uint64_t position;
        int firstByte; // -1: nothing to read there
    };
    // The rows depend on each other through the byte read at the end of each step. After the third
    // row that read leaves the position at 49, so -10 from there gives 39, which is byte 139 of
    // the source.
    const Step steps[] = {
        {0, 3, 3, 103},    {2, 0, 50, -1},  {2, -2, 48, 148},
        {1, -10, 39, 139}, {0, 60, 60, -1}, {0, 0, 0, 100},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.origin << "," << s.offset);
        // The cast through int32_t keeps a negative distance as its 32-bit pattern, the form
        // `seek` takes.
        ASSERT_EQ(range->seek(range.get(), s.origin, uint32_t(int32_t(s.offset))), 0);
        uint32_t pos32 = 0;
        ASSERT_EQ(range->tell(range.get(), &pos32), 0);
        EXPECT_EQ(pos32, s.position);
        // Seeks to the same place again with the 64-bit call, so both sets of operations must
        // agree on what a position means.
        ASSERT_EQ(range->seek64(range.get(), 0, int64_t(s.position)), 0);
        uint64_t pos64 = 0;
        ASSERT_EQ(range->tell64(range.get(), &pos64), 0);
        EXPECT_EQ(pos64, s.position);
        uint8_t b = 0;
        uint32_t got = 0;
        ASSERT_EQ(range->read(range.get(), &b, 1, &got), 0);
        if (s.firstByte < 0) {
            EXPECT_EQ(got, 0u);
        } else {
            ASSERT_EQ(got, 1u);
            EXPECT_EQ(b, s.firstByte);
        }
    }
    // The range has 50 bytes, so -51 from the end would be position -1.
    EXPECT_NE(range->seek(range.get(), 2, uint32_t(-51)), 0);
}

TEST(HostRangeStreamTest, NestsAndReadsThroughItsSourcesOperations) {
    IoPtr root(tjhost::OpenMemoryIO(Iota(256)));
    DerivedPtr outer = OpenRange(root.get(), 10, 19);
    ASSERT_TRUE(outer);
    // Positions 2 to 5 of the outer range, which itself starts at 10, are bytes 12 to 15 of the
    // root.
    DerivedPtr inner = OpenRange(outer.get(), 2, 5);
    ASSERT_TRUE(inner);
    // The outer stream's position must not matter to the inner one.
    outer->seek(outer.get(), 0, 9);
    ReadResult r = ReadBytes(inner.get(), 100);
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{12, 13, 14, 15}));
    // An inner range beyond the outer one is cut at the outer end.
    DerivedPtr beyond = OpenRange(outer.get(), 8, 30);
    // The outer range has ten bytes, so only its positions 8 and 9 are left: bytes 18 and 19 of
    // the root.
    r = ReadBytes(beyond.get(), 100);
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{18, 19}));
    EXPECT_GT(tjhost::Stats(outer.get()).seeks, 0u);
    // A stream is counted at its direct source: both later ranges belong to the outer one, and the
    // root keeps a count of 1.
    EXPECT_EQ(tjhost::Stats(outer.get()).derivedOpened, 2u);
    EXPECT_EQ(tjhost::Stats(root.get()).derivedOpened, 1u);
}

// A file object written elsewhere: 32-bit operations only, reading from a string.
struct ForeignIo {
    // Must come first, because `Of` turns a pointer to the operations into a pointer to the whole
    // object.
    HostIO ops;
    std::string data;
    uint32_t pos;
    int seeks;

    static ForeignIo* Of(HostIO* io) { return reinterpret_cast<ForeignIo*>(io); }
    static int32_t Read(HostIO* io, void* buf, uint32_t n, uint32_t* got) {
        ForeignIo* f = Of(io);
        // Deliver at most 3 bytes per call, as a slow device might.
        uint32_t take = 0;
        // The position may lie past the end, since `Seek` accepts any offset. Testing first keeps
        // the subtraction from wrapping and leaves `take` at 0.
        if (f->pos < f->data.size())
            take = std::min<uint32_t>({n, 3u, uint32_t(f->data.size() - f->pos)});
        std::memcpy(buf, f->data.data() + f->pos, take);
        f->pos += take;
        *got = take;
        return 0;
    }
    // Knows only absolute seeks, so a range stream over this object has to compute the source
    // position itself.
    static int32_t Seek(HostIO* io, uint16_t origin, uint32_t offset) {
        ForeignIo* f = Of(io);
        f->seeks++;
        if (origin != 0) return -1;
        f->pos = offset;
        return 0;
    }
};

TEST(HostRangeStreamTest, WorksOverAForeignFileObject) {
    // Zeroes all operations, and only `read` and `seek` are filled in. The range stream must do
    // without the tell and 64-bit calls.
    ForeignIo foreign{};
    foreign.ops.read = &ForeignIo::Read;
    foreign.ops.seek = &ForeignIo::Seek;
    foreign.data = "0123456789abcdef";
    // The empty root only supplies `openDerived`; the bytes come from the source named in the
    // parameters.
    IoPtr root(tjhost::OpenMemoryIO({}));
    HostRangeParams params{&foreign.ops, 4, 12};
    HostIO* out = nullptr;
    ASSERT_EQ(root->openDerived(&out, HOSTIO_KIND_RANGE, &params, 1), 0);
    DerivedPtr range(out);
    // Asks for 8 bytes at a time from a source that gives at most 3 per call, so short deliveries
    // must not be taken for the end.
    const ReadResult r = ReadBytes(range.get(), 100, 8);
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "456789abc");
    EXPECT_GT(foreign.seeks, 0);
    // A range beyond 4 GiB cannot be reached with 32-bit seeks only.
    params = {&foreign.ops, uint64_t(1) << 32, (uint64_t(1) << 32) + 4};
    // Opening succeeds and the failure comes with the first read. An offset of 1 << 32 cut to 32
    // bits would be 0, and the read would quietly return the start of the string.
    ASSERT_EQ(root->openDerived(&out, HOSTIO_KIND_RANGE, &params, 1), 0);
    DerivedPtr far(out);
    uint8_t b;
    uint32_t got = 0;
    EXPECT_NE(far->read(far.get(), &b, 1, &got), 0);
}

TEST(HostRangeStreamTest, CountsOpenAndReleasedStreams) {
    // The count is shared by the whole process, so the test checks differences from this value and
    // not absolute numbers.
    const int64_t liveBefore = tjhost::LiveDerivedStreams();
    IoPtr root(tjhost::OpenMemoryIO(Iota(64)));
    {
        DerivedPtr a = OpenRange(root.get(), 0, 9);
        DerivedPtr b = OpenRange(root.get(), 10, 19);
        DerivedPtr c = OpenRange(a.get(), 1, 2);
        EXPECT_EQ(tjhost::LiveDerivedStreams(), liveBefore + 3);
        EXPECT_EQ(tjhost::Stats(root.get()).derivedOpened, 2u);
        EXPECT_EQ(tjhost::Stats(root.get()).derivedReleased, 0u);
        c.reset();
        // Releasing `c` is credited to `a`, its direct source, and not to the root.
        EXPECT_EQ(tjhost::Stats(a.get()).derivedReleased, 1u);
    }
    // Leaving the block released `a` and `b`, the two streams opened straight from the root.
    EXPECT_EQ(tjhost::Stats(root.get()).derivedReleased, 2u);
    EXPECT_EQ(tjhost::LiveDerivedStreams(), liveBefore);
}

TEST(HostRangeStreamTest, OutlivingItsSourceFailsReadsSafely) {
    IoPtr root(tjhost::OpenMemoryIO(Iota(64)));
    DerivedPtr range = OpenRange(root.get(), 0, 9);
    DerivedPtr inner = OpenRange(range.get(), 0, 3);
    // Closes the root while two streams still depend on it. From here on their reads must fail and
    // report 0 bytes, not touch the closed object.
    root.reset();
    uint8_t b[4];
    uint32_t got = 9;
    EXPECT_NE(range->read(range.get(), b, 4, &got), 0);
    EXPECT_EQ(got, 0u);
    // Now the middle of the chain goes as well, so the inner stream has lost its direct source and
    // must still be able to refuse a read.
    range.reset(); // before its own child
    EXPECT_NE(inner->read(inner.get(), b, 4, &got), 0);
}

TEST(HostRangeStreamTest, RefusesUnusableRequests) {
    IoPtr root(tjhost::OpenMemoryIO(Iota(8)));
    HostRangeParams good{root.get(), 0, 3};
    HostRangeParams noSource{nullptr, 0, 3};
    HostDecodeParams badMethod{};
    badMethod.source = root.get();
    badMethod.method = 5;
    HostDecodeParams noWidth{};
    noWidth.source = root.get();
    noWidth.method = HOSTIO_METHOD_CCITT;
    // The width sits in the low 16 bits and the height in the high ones, so this is a height of 10
    // with a width of 0.
    noWidth.geometry = 10u << 16;
    struct Case {
        const char* name;
        uint32_t kind;
        void* params;
    };
    // Each row has one thing wrong; the unknown kind, for instance, comes with parameters that
    // would do for a range.
    const Case cases[] = {
        {"unknown kind", 7, &good},
        {"null params", HOSTIO_KIND_RANGE, nullptr},
        {"no source", HOSTIO_KIND_RANGE, &noSource},
        {"unknown method", HOSTIO_KIND_DECODE, &badMethod},
        {"fax without width", HOSTIO_KIND_DECODE, &noWidth},
    };
    const int64_t liveBefore = tjhost::LiveDerivedStreams();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set to a real pointer beforehand, so the null expected below proves that a refused
        // request clears the result.
        HostIO* out = root.get(); // must be cleared
        EXPECT_NE(root->openDerived(&out, c.kind, c.params, 1), 0);
        EXPECT_EQ(out, nullptr);
    }
    // With no place for the result the request must fail, even though its parameters are good.
    EXPECT_NE(root->openDerived(nullptr, HOSTIO_KIND_RANGE, &good, 1), 0);
    EXPECT_EQ(tjhost::LiveDerivedStreams(), liveBefore);
    // Refused requests leave no trace: neither the live count nor the source's count of opened
    // streams may move.
    EXPECT_EQ(tjhost::Stats(root.get()).derivedOpened, 0u);
}

} // namespace
