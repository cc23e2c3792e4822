// The recorder, the option and XMP services, the module loader, and the
// stream driver, run against a scripted stand-in module.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>

#include "host_fixtures.h"
#include "render.h"

using namespace hostfix;
using tjhost::Recorder;

namespace {

// ---- a scripted stand-in module -------------------------------------------------------

struct FakeProc {
    // The two values FakeSetUser stores here are appended by Call as the last arguments of a
    // routine. The routines find their recorder through user1, so it has to be set before the
    // first call.
    uint64_t user1 = 0, user2 = 0;
    HostIO* io = nullptr;
    // Indexed directly by routine id. Ids start at 1, so slot 0 stays null and the extra element
    // makes SO_LAST_ID itself a valid index.
    void* routines[SO_LAST_ID + 1] = {};
    uint32_t section = 0;   // sections started
    uint32_t linesDone = 0; // lines of the current section
    bool aborted = false;   // the last read aborted
};

// What one read call of the stand-in does: deliver lines as usual (or
// nothing at all), then return `status`; with `decodes`, it first reads a
// decoding stream over its file, whose bytes are no Deflate data.
struct ReadStep {
    // The defaults describe an ordinary read that delivers and returns 0. FakeRead uses a default
    // ReadStep once the scripted steps run out, so a test lists just the reads up to the last
    // unusual one.
    bool delivers = true;
    int16_t status = 0;
    bool decodes = false;
};

// The first group of fields is filled in by a test before the run and steers the fakes. The second
// group is written by the fakes and checked afterwards, which works even though the FakeProc
// itself has been deleted by then.
struct Script {
    int16_t openStatus = 0;
    std::vector<uint32_t> sectionLines;  // lines of each section; a section past them ends
    std::vector<uint32_t> sectionWidths; // bytes of each section's lines (3 when not given)
    int abortSection = 0;                // 1-based section whose read aborts after a line
    bool staysAfterAbort = false;        // the section start after an abort repeats its section
    bool stuck = false;                  // reads deliver nothing and say nothing
    std::vector<ReadStep> readSteps;     // the n-th read call; later ones deliver and return 0
    // what the stand-in saw
    int allocs = 0, frees = 0, localUps = 0, localDowns = 0, opens = 0, sections = 0, reads = 0,
        closes = 0;
    uint32_t openFlags = 0;
    // Starts at 1 so that a test can tell "open never ran" from the two values FakeOpen
    // distinguishes: 0 or a handle taken from the context, and 99 for a null context.
    uint64_t openContext3 = 1;
    uint64_t user1 = 0;
    HostIO* io = nullptr;
    // Shared by all FakeProc objects: bytes 0-3 hold the section and bytes 4-7 the lines done, as
    // written by KeepPosition. The other bytes stay zero unless FakeSetData fills them.
    uint8_t save[TJ_SAVE_BLOCK_SIZE] = {};
};
// The fakes are plain functions without a place for test state, so they share this one script. It
// has to be reset between runs, or the counters and the saved position of one run leak into the
// next.
Script g;

FakeProc* P(void* proc) {
    return static_cast<FakeProc*>(proc);
}

// Sections are numbered from 1. With widths {3, 40}, section 2 gives 40 and section 3 falls back
// to 3. Section 0 wraps to the largest uint32_t on subtraction and also falls back to 3.
uint32_t SectionWidth(uint32_t section) {
    return section - 1 < g.sectionWidths.size() ? g.sectionWidths[section - 1] : 3;
}

// The stand-in's stream position lives in the save block, as the module's does.
void KeepPosition(const FakeProc* p) {
    // The layout must match FakeSeek, which reads the same two fields back. FakeSection calls this
    // once the image is announced and FakeRead after each line it delivers, so a save taken
    // between two calls names the next line to deliver.
    std::memcpy(g.save, &p->section, 4);
    std::memcpy(g.save + 4, &p->linesDone, 4);
}

// Fn must be the signature the routine was installed with, because the table keeps it as a bare
// void*. The id must already have a routine, as the pointer is called without a check. Fn comes
// first in the template list since it cannot be deduced, while the argument types are.
template <class Fn, class... Args>
auto Call(FakeProc* p, int id, Args... args) {
    return reinterpret_cast<Fn>(p->routines[id])(args..., p->user1, p->user2);
}

// Tests compare this count with that of FakeFree to see that the host releases what it allocates,
// also after a failed open or an abort.
void* FakeAlloc() {
    g.allocs++;
    return new FakeProc;
}
void FakeFree(void* proc) {
    g.frees++;
    delete P(proc);
}
// user1 is copied into the script as well, because the proc is gone when a test checks that the
// host passed the address of its recorder.
void FakeSetUser(uint64_t u1, uint64_t u2, void* proc) {
    P(proc)->user1 = u1;
    P(proc)->user2 = u2;
    g.user1 = u1;
}
// The handle given to the host is the proc itself. That lets FakeLocalDown get from the handle
// alone back to the stream it was brought up with.
void FakeLocalUp(HostIO* io, VwHandle* handle, void* proc) {
    g.localUps++;
    P(proc)->io = io;
    *handle = proc;
}
// Hands the stream back to the host and notes it in the script, so a test can check that the
// stream coming out at the end is the one that went in.
void FakeLocalDown(VwHandle handle, HostIO** io) {
    g.localDowns++;
    *io = P(handle)->io;
    g.io = *io;
}
// An id outside 1 to SO_LAST_ID is dropped, which keeps the write inside the table, and the answer
// is still 0. The caller therefore gets no sign that a routine was not kept.
int16_t FakeSetSoRtn(int16_t id, void* routine, void* proc) {
    if (id >= 1 && id <= SO_LAST_ID) P(proc)->routines[id] = routine;
    return 0;
}
// The OpenInfo goes both ways. The host's flags have to be recorded before they are overwritten
// with 4, the value the stream test expects to read back. The answer fields are filled in even
// when the scripted status is a failure.
int16_t FakeOpen(VwHandle, uint16_t, void*, OpenInfo* info, void*) {
    g.opens++;
    g.openFlags = info->flags;
    g.openContext3 = info->context != nullptr ? info->context[3] : 99;
    info->flags = 4;
    info->answer = 0x10100;
    std::strcpy(info->name, "TIFF");
    return g.openStatus;
}
// Starts the next section and announces it in a fixed order: data, image, palette. The position is
// saved last. A section past the scripted ones announces no image and reports the end of the
// document instead, which is how a document without sections ends with no read at all.
int16_t FakeSection(VwHandle, void* proc) {
    FakeProc* p = P(proc);
    g.sections++;
    // With an abort in section 2, the next start normally moves to section 3. With staysAfterAbort
    // it repeats section 2, as a module would that cannot get past a bad page. The flag is cleared
    // just below, so another abort is needed to repeat the section again.
    if (!(g.staysAfterAbort && p->aborted)) p->section++;
    p->aborted = false;
    p->linesDone = 0;
    Call<SoDescribeDataFn>(p, SO_DESCRIBE_DATA, 27u, 16384u, 0u, 0u);
    // With no sections scripted, the first start already makes section 1 > 0 and ends the
    // document. This return also keeps FakeRead from being needed for a section that has no entry
    // in sectionLines.
    if (p->section > g.sectionLines.size()) {
        Call<SoNotifyBoundaryFn>(p, SO_NOTIFY_BOUNDARY, uint16_t(SO_BOUNDARY_END), 0u);
        return 0;
    }
    const uint32_t width = SectionWidth(p->section);
    // At 8 bits per pixel and one sample each, a line is exactly width bytes, matching the buffer
    // FakeRead builds. The height is the section's scripted line count.
    ImageInfo info{52, TJ_PIX_GREY, width, g.sectionLines[p->section - 1], width, 1, 8, 1, 0, 0,
                   0,  0,           0};
    Call<SoDescribeImageFn>(p, SO_DESCRIBE_IMAGE, static_cast<const ImageInfo*>(&info));
    Call<SoPaletteBeginFn>(p, SO_PALETTE_BEGIN);
    // The first colour component carries the section number, so a test can tell which section's
    // palette the recorder holds: {1, 0, 0} belongs to the first page.
    Call<SoPaletteEntryFn>(p, SO_PALETTE_ENTRY, uint8_t(p->section), uint8_t(0), uint8_t(0));
    Call<SoPaletteEndFn>(p, SO_PALETTE_END);
    KeepPosition(p);
    return 0;
}
// One read of a decoding stream over `io`: an error and nothing delivered
// when the bytes are no Deflate data.
void ReadThroughDecoder(HostIO* io) {
    // The result of the read is dropped on purpose: what matters is the error counted in the
    // statistics of `io`, which the damage test reads. The derived stream belongs to this function
    // once openDerived succeeds, so it is released here; after a failed open there is nothing to
    // release.
    HostDecodeParams params{};
    params.source = io;
    params.method = HOSTIO_METHOD_DEFLATE;
    HostIO* decode = nullptr;
    if (io->openDerived(&decode, HOSTIO_KIND_DECODE, &params, 1) != 0) return;
    uint8_t bytes[8];
    uint32_t got = 0;
    decode->read(decode, bytes, sizeof bytes, &got);
    decode->release(decode);
}
// Goes on from linesDone, delivering a line and then asking the host at the line boundary whether
// to stop. Five lines with a break every two therefore take three reads of 2, 2 and 1 lines. When
// the section is used up, a final boundary says whether another one follows.
int16_t FakeRead(VwHandle, void* proc) {
    FakeProc* p = P(proc);
    g.reads++;
    // The counter was raised just before, so it is 1-based here and the first read takes
    // readSteps[0]. Reads beyond the list get the default step.
    const ReadStep step =
        size_t(g.reads) <= g.readSteps.size() ? g.readSteps[g.reads - 1] : ReadStep{};
    if (step.decodes) ReadThroughDecoder(p->io);
    // Such a read makes no call to the host at all, neither a line nor a boundary. The host can
    // notice the lack of progress just from that silence and the returned status.
    if (g.stuck || !step.delivers) return step.status;
    const uint32_t lines = g.sectionLines[p->section - 1];
    while (p->linesDone < lines) {
        // Exactly one line's bytes: a host that sizes the line otherwise reads past them.
        std::vector<uint8_t> line(SectionWidth(p->section), 7);
        // The first two bytes name the section and the line, so lines from different places differ
        // and a test can recognise a line that is delivered a second time. The width must
        // therefore be at least 2.
        line[0] = uint8_t(p->section);
        line[1] = uint8_t(p->linesDone);
        Call<SoDeliverLineFn>(p, SO_DELIVER_LINE, static_cast<const uint8_t*>(line.data()));
        p->linesDone++;
        // The line has to be counted and saved before the abort or the boundary call below.
        // Otherwise a position saved after a break would deliver this line again.
        KeepPosition(p);
        // Aborts after the first line of the section, so that line still counts as delivered. The
        // host learns of the abort through the routine; the 9 returned replaces any scripted
        // status.
        if (int(p->section) == g.abortSection) {
            p->aborted = true;
            Call<SoAbortWithErrorFn>(p, SO_ABORT_WITH_ERROR, int32_t(SO_ERR_UNREADABLE));
            return 9;
        }
        const int16_t stop =
            Call<SoNotifyBoundaryFn>(p, SO_NOTIFY_BOUNDARY, uint16_t(SO_BOUNDARY_LINE), 0u);
        if (stop != 0 && p->linesDone < lines) return step.status;
    }
    // The last section reports the end of the document itself, so a host need not start one more
    // section to find out. Earlier sections report that another one follows.
    const bool more = p->section < g.sectionLines.size();
    Call<SoNotifyBoundaryFn>(p, SO_NOTIFY_BOUNDARY,
                             uint16_t(more ? SO_BOUNDARY_NEXT_SECTION : SO_BOUNDARY_END), 0u);
    return step.status;
}
// Takes the position from the shared save block, so the host has to call setData before it seeks.
// After restoring section 1 with 2 lines done, the next read starts at the third line of section
// 1.
int16_t FakeSeek(VwHandle, void* proc) {
    FakeProc* p = P(proc);
    std::memcpy(&p->section, g.save, 4);
    std::memcpy(&p->linesDone, g.save + 4, 4);
    return 0;
}
int16_t FakeClose(VwHandle, void*) {
    g.closes++;
    return 0;
}
// Copies the full block whatever the caller has room for, so the buffer must hold
// TJ_SAVE_BLOCK_SIZE bytes. FakeSetData reads the same amount from its source.
void FakeGetData(void* save, void*) {
    std::memcpy(save, g.save, TJ_SAVE_BLOCK_SIZE);
}
void FakeSetData(const void* save, void*) {
    std::memcpy(g.save, save, TJ_SAVE_BLOCK_SIZE);
}

tjhost::ModuleApi FakeApi() {
    tjhost::ModuleApi api;
    api.allocProc = &FakeAlloc;
    api.freeProc = &FakeFree;
    api.setUser = &FakeSetUser;
    api.localUp = &FakeLocalUp;
    api.localDown = &FakeLocalDown;
    api.setSoRtn = &FakeSetSoRtn;
    api.streamOpen = &FakeOpen;
    api.streamSection = &FakeSection;
    api.streamRead = &FakeRead;
    api.streamSeek = &FakeSeek;
    api.streamClose = &FakeClose;
    api.getData = &FakeGetData;
    api.setData = &FakeSetData;
    return api;
}

// Gives each test a fresh script, a small in-memory stream and a recorder. Tests that loop over a
// table must also reset `g` and use a new recorder per case, because SetUp runs once per test and
// not once per case.
class HostDriverTest : public ::testing::Test {
protected:
    void SetUp() override { g = Script{}; }
    const tjhost::ModuleApi api = FakeApi();
    IoPtr io{tjhost::OpenMemoryIO(Iota(16))};
    Recorder rec;
};

// Compares whole trace lines, so the text must include the answer: "NotifyBoundary 8 -> 1" counts
// breaks and leaves out the boundaries answered 0.
size_t Count(const Recorder& r, const std::string& line) {
    return size_t(std::count(r.trace().begin(), r.trace().end(), line));
}

// ---- RunDocument -------------------------------------------------------------------------

TEST_F(HostDriverTest, RunsSectionsAcrossBreaks) {
    struct Case {
        const char* name;
        std::vector<uint32_t> lines;
        uint32_t breakEvery;
        int reads;
        size_t breaks; // answers of 1
    };
    const Case cases[] = {
        {"no breaks", {5, 3}, 0, 2, 0},
        {"break every 2", {5, 3}, 2, 5, 3},       // 2+2+1, then 2+1
        {"break on the last line", {4}, 2, 2, 2}, // the last line's answer is not looked at
        {"one section", {1}, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g = Script{};
        g.sectionLines = c.lines;
        Recorder r;
        r.BreakEvery(c.breakEvery);
        const tjhost::RunResult result = tjhost::RunDocument(api, io.get(), r);
        EXPECT_EQ(result.openStatus, 0);
        EXPECT_EQ(result.sections, c.lines.size());
        EXPECT_FALSE(result.aborted);
        EXPECT_EQ(g.reads, c.reads);
        EXPECT_EQ(Count(r, "NotifyBoundary 8 -> 1"), c.breaks);
        uint64_t total = 0;
        for (uint32_t n : c.lines) total += n;
        EXPECT_EQ(r.lineCount, total);
        EXPECT_EQ(r.lastEndCode, SO_BOUNDARY_END);
        // The recorder's address is the first user value, and the routines depend on that to find
        // the object to record into.
        EXPECT_EQ(g.user1, reinterpret_cast<uint64_t>(&r));
        EXPECT_EQ(g.io, io.get());
        EXPECT_EQ(g.closes, 1);
        EXPECT_EQ(g.localDowns, 1);
        EXPECT_EQ(g.frees, g.allocs);
    }
}

// Section 1 delivers its 2 lines and section 2 one line before it aborts, which makes 3. Section 3
// is never started, yet the stream is closed and the proc freed as after a normal end.
TEST_F(HostDriverTest, StopsAtAnAbortAndStillCloses) {
    g.sectionLines = {2, 4, 1};
    g.abortSection = 2;
    const tjhost::RunResult result = tjhost::RunDocument(api, io.get(), rec);
    EXPECT_TRUE(result.aborted);
    EXPECT_EQ(result.abortCode, SO_ERR_UNREADABLE);
    EXPECT_EQ(result.abortSection, 2u);
    EXPECT_EQ(result.sections, 2u);
    EXPECT_EQ(rec.aborts, std::vector<int32_t>{SO_ERR_UNREADABLE});
    EXPECT_EQ(rec.lineCount, 3u);
    EXPECT_EQ(g.closes, 1);
    EXPECT_EQ(g.frees, 1);
}

// The status of the module is passed on unchanged. No section may be started on a document that
// did not open, but the proc and its local state still have to be taken down.
TEST_F(HostDriverTest, FailedOpenStartsNoSection) {
    g.openStatus = 9;
    g.sectionLines = {1};
    const tjhost::RunResult result = tjhost::RunDocument(api, io.get(), rec);
    EXPECT_EQ(result.openStatus, 9);
    EXPECT_EQ(result.sections, 0u);
    EXPECT_EQ(g.sections, 0);
    EXPECT_EQ(g.frees, 1);
    EXPECT_EQ(g.localDowns, 1);
}

TEST_F(HostDriverTest, BoundsRunawayAndStuckModules) {
    struct Case {
        const char* name;
        bool stuck;
        std::vector<uint32_t> lines;
        uint32_t maxSections;
        uint32_t sections;
        int reads;
        bool reportsStuck;
    };
    // A stuck module gets a second read before the host gives up, hence 2 reads. The limit case
    // has 50 sections of one line and stops after 3. In the last case the end comes with the
    // section start, which counts as a section although nothing is read.
    const Case cases[] = {
        {"stuck read", true, {3}, 10, 1, 2, true},
        {"section limit", false, std::vector<uint32_t>(50, 1), 3, 3, 3, false},
        {"end at section start", false, {}, 10, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g = Script{};
        g.stuck = c.stuck;
        g.sectionLines = c.lines;
        Recorder r;
        tjhost::RunOptions options;
        options.maxSections = c.maxSections;
        const tjhost::RunResult result = tjhost::RunDocument(api, io.get(), r, options);
        EXPECT_EQ(result.sections, c.sections);
        EXPECT_EQ(g.reads, c.reads);
        EXPECT_EQ(result.stuck, c.reportsStuck);
        EXPECT_EQ(result.readStatus, 0);
        EXPECT_EQ(g.closes, 1);
    }
}

// What a status means depends on whether the read delivered anything. A failure with no line ends
// the run and is reported; a failure that came with a line is passed over. Damage is counted and
// the run goes on, unless two reads in a row deliver nothing, which counts as stuck.
TEST_F(HostDriverTest, FailedReadsEndTheDocumentAndDamageDoesNot) {
    const ReadStep line{true, 0}, nothing{false, 0};
    const ReadStep outOfOrder{false, TJ_STATUS_OUT_OF_ORDER},
        unreadable{false, TJ_STATUS_UNREADABLE};
    const ReadStep damagedLine{true, TJ_STATUS_DAMAGED}, damagedNothing{false, TJ_STATUS_DAMAGED};
    const ReadStep failedLine{true, TJ_STATUS_UNREADABLE};
    struct Case {
        const char* name;
        std::vector<ReadStep> steps;
        int reads;
        uint64_t lines;
        int16_t readStatus;
        uint64_t damagedReads;
        bool stuck;
    };
    // Two sections of 3 and 2 lines, one line per read: 5 reads when nothing goes wrong.
    const Case cases[] = {
        {"out of order at once", {outOfOrder}, 1, 0, TJ_STATUS_OUT_OF_ORDER, 0, false},
        {"unreadable after a line", {line, unreadable}, 2, 1, TJ_STATUS_UNREADABLE, 0, false},
        {"empty read, then a failed one",
         {nothing, outOfOrder},
         2,
         0,
         TJ_STATUS_OUT_OF_ORDER,
         0,
         false},
        {"a failure that delivered a line goes on", {failedLine}, 5, 5, 0, 0, false},
        {"damaged lines go on", {line, damagedLine, line, damagedLine}, 5, 5, 0, 2, false},
        {"damage with nothing delivered, twice",
         {damagedNothing, damagedNothing},
         2,
         0,
         0,
         2,
         true},
        {"damage with nothing delivered, once", {damagedNothing}, 6, 5, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g = Script{};
        // With one empty damaged read in front, the 5 lines take 6 reads. When an empty read is
        // followed by an empty failed one, the failure is reported and the run is not called
        // stuck.
        g.sectionLines = {3, 2};
        g.readSteps = c.steps;
        Recorder r;
        // A break after every line makes one read deliver one line, so the n-th scripted step
        // decides about the n-th line as long as no earlier read came back empty.
        r.BreakEvery(1);
        const tjhost::RunResult result = tjhost::RunDocument(api, io.get(), r);
        EXPECT_EQ(g.reads, c.reads);
        EXPECT_EQ(r.lineCount, c.lines);
        EXPECT_EQ(result.readStatus, c.readStatus);
        EXPECT_EQ(result.damagedReads, c.damagedReads);
        EXPECT_EQ(result.damaged, c.damagedReads != 0);
        EXPECT_EQ(result.stuck, c.stuck);
        EXPECT_FALSE(result.aborted);
        EXPECT_EQ(g.closes, 1);
    }
}

// ---- RenderDocument ------------------------------------------------------------------------

// Counts the pages a render hands over.
struct CountingSink : tjhost::PageSink {
    // Returning true from all three callbacks accepts the page and its rows, so a render that
    // stops early was stopped by the module or the options and not by this sink.
    bool BeginPage(uint32_t, const tjhost::RenderFormat&, const tjhost::Palette&) override {
        ++begun;
        return true;
    }
    bool Row(const uint8_t*) override {
        ++rows;
        return true;
    }
    // `complete` adds 1 for a page that got all its rows and 0 for a failed one. Comparing `ended`
    // with `begun` shows that failed pages are closed too.
    bool EndPage(bool complete) override {
        ++ended;
        whole += complete;
        return true;
    }
    int begun = 0, ended = 0, whole = 0, rows = 0;
};

// After a page fails, a render asked to go on starts the next section; it
// stops when the module fails again where it failed (it did not move on),
// instead of failing the same page until the page limit.
TEST_F(HostDriverTest, RenderGoesOnAfterAFailedPageUnlessTheModuleStaysOnIt) {
    struct Case {
        const char* name;
        bool goOn, stays;
        int sections;    // section starts the module saw
        size_t failures; // RenderResult::failures
        int whole;       // pages ended complete
        bool ended;      // the module ended the document
    };
    // Sections have 2, 4 and 1 lines, and the second aborts. Stopping there leaves page 1 whole
    // after 2 starts. Going on makes a third start and pages 1 and 3 whole. A module that stays
    // starts sections 1, 2 and 2, fails twice and leaves one whole page.
    const Case cases[] = {
        {"stops at the failure", false, false, 2, 1, 1, false},
        {"goes on after it", true, false, 3, 1, 2, true},
        {"stops where the module stays", true, true, 3, 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g = Script{};
        g.sectionLines = {2, 4, 1};
        g.abortSection = 2;
        g.staysAfterAbort = c.stays;
        Recorder r;
        CountingSink sink;
        tjhost::RenderOptions options;
        options.goOnAfterFailedPage = c.goOn;
        // Far above the 3 section starts expected at most, so the page limit cannot be what ends a
        // case.
        options.maxPages = 50;
        const tjhost::RenderResult result = tjhost::RenderDocument(api, io.get(), r, sink, options);
        EXPECT_EQ(g.sections, c.sections);
        // Fatal on a mismatch, because the checks below index the first failure and an empty list
        // must not get there.
        ASSERT_EQ(result.failures.size(), c.failures);
        EXPECT_EQ(result.failures[0].page, 2u);
        EXPECT_EQ(result.failures[0].code, SO_ERR_UNREADABLE);
        EXPECT_TRUE(result.failures[0].described);
        EXPECT_EQ(result.failures[0].lines, 1u);
        // Stays set when the render goes on and reaches the end of the document, so `aborted`
        // alone does not mean that the output stops at the failed page.
        EXPECT_TRUE(result.aborted);
        EXPECT_EQ(result.abortPage, 2u);
        EXPECT_EQ(sink.whole, c.whole);
        EXPECT_EQ(sink.ended, sink.begun);
        EXPECT_EQ(result.ended, c.ended);
        EXPECT_EQ(g.closes, 1);
    }
}

// ---- Stream ------------------------------------------------------------------------------

TEST_F(HostDriverTest, StreamPassesOpenFlagsAndOptionHandle) {
    // Lives outside the block so that its handle is still valid while the stream uses it. The
    // inner blocks end the streams early, which lets the close counts be checked after each
    // destructor.
    tjhost::DocumentOptions options;
    {
        tjhost::Stream stream(api, io.get(), rec);
        EXPECT_EQ(stream.Open(TJ_FILE_TIFF, TJ_OPEN_FLAG_100, &options), 0);
        EXPECT_EQ(g.openFlags, uint32_t(TJ_OPEN_FLAG_100));
        EXPECT_EQ(g.openContext3, reinterpret_cast<uint64_t>(options.Handle()));
        EXPECT_EQ(stream.openInfo().flags, 4u);
        EXPECT_STREQ(stream.openInfo().name, "TIFF");
    }
    EXPECT_EQ(g.closes, 1);
    {
        tjhost::Stream stream(api, io.get(), rec);
        stream.Open(TJ_FILE_JFIF);
        // Without document options the slot is 0 and not 99, so the module still gets a context,
        // just with no option handle in it.
        EXPECT_EQ(g.openContext3, 0u);
        EXPECT_EQ(stream.Close(), 0);
    }
    EXPECT_EQ(g.closes, 2) << "closed once, not again by the destructor";
    { tjhost::Stream unopened(api, io.get(), rec); }
    // A stream that was never opened is not closed, but the counts below show that it allocates a
    // proc on construction and frees it again: 3 streams, 3 of each, 2 closes.
    EXPECT_EQ(g.closes, 2);
    EXPECT_EQ(g.allocs, 3);
    EXPECT_EQ(g.frees, 3);
}

// The module copies a full block whatever it is given, so a shorter vector has to be filled up to
// TJ_SAVE_BLOCK_SIZE before it is passed on. The first, complete block also shows that no old
// bytes survive behind the short one.
TEST_F(HostDriverTest, StreamCopiesTheSaveBlock) {
    tjhost::Stream stream(api, io.get(), rec);
    std::vector<uint8_t> save = Iota(TJ_SAVE_BLOCK_SIZE, 1);
    stream.SetData(save);
    EXPECT_EQ(stream.GetData(), save);
    stream.SetData({9, 8, 7}); // short: the rest is zero
    std::vector<uint8_t> expected(TJ_SAVE_BLOCK_SIZE, 0);
    expected[0] = 9, expected[1] = 8, expected[2] = 7;
    EXPECT_EQ(stream.GetData(), expected);
}

// Decoding errors are counted on the file and outlive a single run, so a run has to report just
// what was added while it ran. With damage before and during, the file shows 2 errors and the run
// 1.
TEST_F(HostDriverTest, DecodingDamageOfTheRunMarksItDamaged) {
    struct Case {
        const char* name;
        bool before; // a damaged decoding stream was read before the run
        bool during;
    };
    const Case cases[] = {
        {"none", false, false},
        {"before the run only", true, false},
        {"during the run", false, true},
        {"before and during", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g = Script{};
        g.sectionLines = {2};
        g.readSteps = {ReadStep{true, 0, c.during}};
        // A file of its own for each case, because the statistics belong to the file and would
        // otherwise add up from case to case.
        IoPtr file(tjhost::OpenMemoryIO(Iota(16)));
        if (c.before) ReadThroughDecoder(file.get());
        Recorder r;
        const tjhost::RunResult result = tjhost::RunDocument(api, file.get(), r);
        EXPECT_EQ(result.damaged, c.during);
        EXPECT_EQ(result.decodeErrors, c.during ? 1u : 0u);
        EXPECT_EQ(result.decodeShortReads, c.during ? 1u : 0u);
        // The read itself returned status 0, so this counter stays 0 while `damaged` is still set.
        // Damage reaches the result by two separate ways: the read status and the decoding
        // statistics.
        EXPECT_EQ(result.damagedReads, 0u);
        EXPECT_EQ(tjhost::Stats(file.get()).decodeErrors, uint64_t(c.before) + c.during);
        EXPECT_EQ(r.lineCount, 2u);
    }
}

TEST_F(HostDriverTest, RestoredPositionGoesOnWithTheImageOfItsSection) {
    // A narrow first page, a wide second one; positions saved on the first
    // are restored after the second was announced.
    g.sectionLines = {4, 2};
    // The recorder sizes a line by the last image it saw. If the 40-byte image stayed in force
    // after going back to page 1, it would read 40 bytes from a 3-byte line.
    g.sectionWidths = {3, 40};
    rec.KeepLines(true);
    tjhost::Stream stream(api, io.get(), rec);
    ASSERT_EQ(stream.Open(TJ_FILE_TIFF), 0);
    // Taken before any section starts, so the saved block is all zero: section 0, no lines done.
    // Restoring it makes the next section start announce section 1 again.
    const tjhost::SavedPosition atOpen = stream.Save();
    EXPECT_FALSE(atOpen.haveImage);
    stream.Section();
    rec.BreakEvery(2);
    stream.Read();
    const tjhost::SavedPosition midPage = stream.Save();
    ASSERT_TRUE(midPage.haveImage);
    EXPECT_EQ(midPage.image.width, 3u);
    rec.BreakEvery(0);
    stream.Read();
    stream.Section();
    stream.Read();
    // Four lines from page 1 and two from page 2. The lines at index 2 and 3 are the rest of page
    // 1, which the read after the restore has to deliver again as index 6 and 7.
    ASSERT_EQ(rec.lines().size(), 6u);
    ASSERT_EQ(rec.lastImage().width, 40u);
    const std::string traceBefore = rec.TraceText();

    ASSERT_EQ(stream.Restore(midPage), 0);
    EXPECT_EQ(rec.TraceText(), traceBefore) << "a restore adds nothing to the trace";
    EXPECT_EQ(rec.lastImage().width, 3u);
    EXPECT_EQ(rec.palette, (std::vector<std::array<uint8_t, 3>>{{1, 0, 0}})) << "the first page's";
    stream.Read();
    ASSERT_EQ(rec.lines().size(), 8u);
    EXPECT_EQ(rec.lines()[6], rec.lines()[2]);
    EXPECT_EQ(rec.lines()[7], rec.lines()[3]);
    EXPECT_EQ(rec.lines()[7].size(), 3u);

    // A position before any image: the recorder has none until the module
    // announces the first page again.
    ASSERT_EQ(stream.Restore(atOpen), 0);
    EXPECT_FALSE(rec.haveImage());
    EXPECT_TRUE(rec.palette.empty());
    stream.Section();
    EXPECT_EQ(rec.lastImage().width, 3u);
}

TEST_F(HostDriverTest, StreamReadRestartsTheBreakCount) {
    // Ten lines leave room for two full reads of three, so neither is cut short by the end of the
    // section.
    g.sectionLines = {10};
    rec.BreakEvery(3);
    tjhost::Stream stream(api, io.get(), rec);
    ASSERT_EQ(stream.Open(TJ_FILE_TIFF), 0);
    stream.Section();
    stream.Read();
    EXPECT_EQ(rec.lineCount, 3u);
    stream.Read();
    EXPECT_EQ(rec.lineCount, 6u);
}

// ---- the recorder ---------------------------------------------------------------------------

// Installs a recorder into a stand-in block and hands out its routines.
struct Installed {
    // Held by value and not through FakeAlloc, so the allocation counts are left alone. The
    // recorder is kept as a bare address and must outlive this object.
    FakeProc proc;
    explicit Installed(Recorder& r) {
        proc.user1 = reinterpret_cast<uint64_t>(&r);
        r.Install(FakeApi(), &proc);
    }
    template <class Fn, class... Args>
    auto operator()(int id, Args... args) {
        return Call<Fn>(&proc, id, args...);
    }
};

TEST(HostRecorderTest, InstallsEveryRoutineTheModuleCalls) {
    Recorder r;
    Installed in(r);
    // Compared as a whole list, so a routine missing from the table and one installed in addition
    // both show up. The ids must be in ascending order because the loop collects them that way.
    const std::vector<int> expected = {1,  2,  5,  18, 20, 26, 27,  28,  29,  30, 49,
                                       50, 61, 62, 90, 96, 99, 109, 123, 135, 136};
    std::vector<int> installed;
    for (int id = 1; id <= SO_LAST_ID; ++id)
        if (in.proc.routines[id] != nullptr) installed.push_back(id);
    EXPECT_EQ(installed, expected);
}

TEST(HostRecorderTest, FormatsEachCall) {
    Recorder r;
    Installed in(r);
    uint32_t var = 500;
    const StripsRecord strips{20, 1, 5, 0, 3};
    const StripRecord strip{16, 100, 1};
    const int32_t negative = -5;
    const uint32_t unsignedValue = 123;
    const float floatValue = 1e10f;
    // Below 2^53 and therefore held exactly by a double. Its 14 digits have to be printed in full
    // and without an exponent, while the float above prints as 1e+10.
    const double doubleValue = 99999999999999.0;
    uint8_t doubleLE[8], doubleBE[8];
    std::memcpy(doubleLE, &doubleValue, 8);
    const double half = 2.5;
    uint8_t halfBytes[8];
    std::memcpy(halfBytes, &half, 8);
    // Reverses the bytes of 2.5, not those of doubleValue, so the two byte orders are tested with
    // different numbers. Number kind 4 takes the bytes as they lie in memory and kind 5 takes them
    // reversed.
    for (int i = 0; i < 8; ++i) doubleBE[i] = halfBytes[7 - i];

    struct Case {
        std::function<void()> call;
        const char* line;
    };
    // The order of the cases does not matter for the trace, which is cleared before each one. The
    // checks after the loop depend on the whole table, though: they look at what the calls left
    // behind in the recorder's other fields.
    const Case cases[] = {
        {[&] { in.operator()<SoPutCharFn>(SO_PUT_CHAR, uint16_t('A')); }, "PutChar 0x41"},
        {[&] { in.operator()<SoPutFormatCodeFn>(SO_PUT_FORMAT_CODE, uint16_t(0x101)); },
         "PutFormatCode 0x101"},
        {[&] { in.operator()<SoNotifyBoundaryFn>(SO_NOTIFY_BOUNDARY, uint16_t(8), 0u); },
         "NotifyBoundary 8 -> 0"},
        {[&] { in.operator()<SoNotifyBoundaryFn>(SO_NOTIFY_BOUNDARY, uint16_t(3), 7u); },
         "NotifyBoundary 3 arg=7 -> 0"},
        {[&] { in.operator()<SoDeclareSectionKindFn>(SO_DECLARE_SECTION_KIND, 4u, 0u, 0u); },
         "DeclareSectionKind 4 0 0"},
        {[&] { in.operator()<SoAbortWithErrorFn>(SO_ABORT_WITH_ERROR, int32_t(833)); },
         "AbortWithError 833"},
        {[&] { in.operator()<SoPaletteBeginFn>(SO_PALETTE_BEGIN); }, "PaletteBegin"},
        {[&] {
             in.operator()<SoPaletteEntryFn>(SO_PALETTE_ENTRY, uint8_t(255), uint8_t(0),
                                             uint8_t(7));
         },
         "PaletteEntry 255 0 7"},
        {[&] { in.operator()<SoPaletteEndFn>(SO_PALETTE_END); }, "PaletteEnd"},
        {[&] { in.operator()<SoBeginElementFn>(SO_BEGIN_ELEMENT, 0xA0010004u, 500u, &var); },
         "BeginElement 0xa0010004 500 var=500"},
        {[&] {
             in.operator()<SoBeginElementFn>(SO_BEGIN_ELEMENT, 0x80400000u, 0x10000000u,
                                             static_cast<uint32_t*>(nullptr));
         },
         "BeginElement 0x80400000 268435456 var=null"},
        {[&] { in.operator()<SoEndElementFn>(SO_END_ELEMENT, 0x201C0000u, 0xFFFFFFFFu); },
         "EndElement 0x201c0000 4294967295"},
        {[&] { in.operator()<SoSelectFormatFn>(SO_SELECT_FORMAT, 2u, 0u, 0xFFF00001u); },
         "SelectFormat 2 0 4293918721"},
        {[&] {
             in.operator()<SoPutNumberFn>(SO_PUT_NUMBER, uint16_t(0), 0u, (const void*)&negative);
         },
         "PutNumber 0 -5"},
        {[&] {
             in.operator()<SoPutNumberFn>(SO_PUT_NUMBER, uint16_t(1), 0u,
                                          (const void*)&unsignedValue);
         },
         "PutNumber 1 123"},
        {[&] {
             in.operator()<SoPutNumberFn>(SO_PUT_NUMBER, uint16_t(2), 0u, (const void*)&floatValue);
         },
         "PutNumber 2 1e+10"},
        {[&] {
             in.operator()<SoPutNumberFn>(SO_PUT_NUMBER, uint16_t(4), 0u, (const void*)doubleLE);
         },
         "PutNumber 4 99999999999999"},
        {[&] {
             in.operator()<SoPutNumberFn>(SO_PUT_NUMBER, uint16_t(5), 0u, (const void*)doubleBE);
         },
         "PutNumber 5 2.5"},
        {[&] {
             in.operator()<SoPutNumberFn>(SO_PUT_NUMBER, uint16_t(3), 0u, (const void*)doubleBE);
         },
         "PutNumber 3 ?"},
        {[&] { in.operator()<SoSetCharSetFn>(SO_SET_CHAR_SET, 0x30100u); }, "SetCharSet 0x30100"},
        {[&] { in.operator()<SoDescribeDataFn>(SO_DESCRIBE_DATA, 193u, 8u, 4096u, 77u); },
         "DescribeData 193 8 4096 77"},
        {[&] { in.operator()<SoAttachDataFn>(SO_ATTACH_DATA, 1u, 0u); }, "AttachData 1 0"},
        {[&] { in.operator()<SoStripsBeginFn>(SO_STRIPS_BEGIN, &strips); },
         "StripsBegin size=20 colour=1 comp=5 fill=0 n=3"},
        {[&] { in.operator()<SoStripEntryFn>(SO_STRIP_ENTRY, &strip); },
         "StripEntry lines=16 w=100 id=1"},
    };
    for (const Case& c : cases) {
        // Clears the trace but not the collected aborts, palette and strips, which have to last
        // until the checks after the loop.
        r.ClearTrace();
        c.call();
        ASSERT_EQ(r.trace().size(), 1u) << c.line;
        EXPECT_EQ(r.trace()[0], c.line);
    }
    EXPECT_EQ(r.aborts, std::vector<int32_t>{833});
    ASSERT_EQ(r.palette.size(), 1u);
    EXPECT_EQ(r.palette[0], (std::array<uint8_t, 3>{255, 0, 7}));
    ASSERT_EQ(r.stripsBegun.size(), 1u);
    EXPECT_EQ(r.stripsBegun[0].compressionCode, 5u);
    ASSERT_EQ(r.strips.size(), 1u);
    EXPECT_EQ(r.strips[0].width, 100u);
    // Comes from the boundary call with code 3. The one with code 8 is a line boundary and leaves
    // the end code alone.
    EXPECT_EQ(r.lastEndCode, SO_BOUNDARY_NEXT_SECTION);
}

TEST(HostRecorderTest, LinesFollowTheLastImage) {
    struct Case {
        uint32_t bpp, width, length;
    };
    // A line takes width times bits per pixel, rounded up to whole bytes: 10 pixels of 1 bit need
    // 2 bytes, 3 pixels of 4 bits also need 2. There is no padding beyond that, as 3 pixels of 8
    // bits give 3 and not 4.
    const Case cases[] = {{24, 4, 12}, {1, 10, 2}, {1, 8, 1}, {8, 3, 3}, {32, 5, 20}, {4, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << "x" << c.width);
        Recorder r;
        r.KeepLines(true);
        Installed in(r);
        ImageInfo info{52, TJ_PIX_RGB, c.width, 2, c.width, 1, c.bpp, 1, 72, 72, 0, 0, 0};
        in.operator()<SoDescribeImageFn>(SO_DESCRIBE_IMAGE, static_cast<const ImageInfo*>(&info));
        EXPECT_TRUE(r.haveImage());
        EXPECT_EQ(Recorder::LineBytes(info), c.length);
        // Both buffers are longer than the longest line of the table, 20 bytes. A recorder that
        // takes a wrong length then gets another checksum instead of reading past the end.
        const std::vector<uint8_t> colour = Iota(64, 3), alpha = Iota(64, 200);
        in.operator()<SoDeliverLineFn>(SO_DELIVER_LINE, colour.data());
        in.operator()<SoDeliverLineWithAlphaFn>(SO_DELIVER_LINE_WITH_ALPHA, colour.data(),
                                                alpha.data(), 32u);
        const std::string crc = [&] {
            // Eight hex digits and the terminating zero.
            char buf[9];
            std::snprintf(buf, sizeof buf, "%08x", tjhost::Crc32(colour.data(), c.length));
            return std::string(buf);
        }();
        char acrc[9];
        // Alpha has one byte per pixel whatever the colour depth, so its length is the width: 10
        // bytes for the 1-bit line whose colour takes 2.
        std::snprintf(acrc, sizeof acrc, "%08x", tjhost::Crc32(alpha.data(), c.width));
        ASSERT_EQ(r.trace().size(), 3u);
        EXPECT_EQ(r.trace()[1], "DeliverLine len=" + std::to_string(c.length) + " crc=" + crc);
        EXPECT_EQ(r.trace()[2], "DeliverLineWithAlpha len=" + std::to_string(c.length) +
                                    " crc=" + crc + " alen=" + std::to_string(c.width) +
                                    " acrc=" + acrc + " kind=32");
        ASSERT_EQ(r.lines().size(), 2u);
        EXPECT_EQ(r.lines()[0], std::vector<uint8_t>(colour.begin(), colour.begin() + c.length));
        EXPECT_EQ(r.lines()[1], r.lines()[0]);
        ASSERT_EQ(r.alphaLines().size(), 1u);
        EXPECT_EQ(r.alphaLines()[0], std::vector<uint8_t>(alpha.begin(), alpha.begin() + c.width));
        EXPECT_EQ(r.lineCount, 2u);
    }
}

TEST(HostRecorderTest, DescribeImageLine) {
    Recorder r;
    ImageInfo info{52, 0x10, 4, 2, 4, 1, 24, 1, 72, 72, 0x1001, 0, 0};
    r.Image(info);
    // The reserved fields are left out of the trace while both are 0. One non-zero value brings in
    // both, hence "r1=0 r2=5" in the second line.
    info.reserved2 = 5;
    r.Image(info);
    EXPECT_EQ(r.TraceText(),
              "DescribeImage size=52 type=0x10 w=4 h=2 w2=4 lpu=1 bpp=24 one=1 xdpi=72 ydpi=72 "
              "alpha=0x1001\n"
              "DescribeImage size=52 type=0x10 w=4 h=2 w2=4 lpu=1 bpp=24 one=1 xdpi=72 ydpi=72 "
              "alpha=0x1001 r1=0 r2=5");
}

// Quiet mode affects the trace alone. The line count and the callbacks still see both lines, so a
// caller can consume a large image without building a trace line per row.
TEST(HostRecorderTest, QuietLinesStillReachTheSink) {
    Recorder r;
    r.QuietLines(true);
    std::vector<uint32_t> seen;
    ImageInfo announced{};
    r.OnImage([&](const ImageInfo& i) { announced = i; });
    r.OnLine([&](const tjhost::LineView& v) {
        seen.push_back(v.colourBytes);
        EXPECT_EQ(v.alpha, nullptr);
    });
    ImageInfo info{52, TJ_PIX_GREY, 7, 1, 7, 1, 8, 1, 0, 0, 0, 0, 0};
    r.Image(info);
    const uint8_t line[7] = {};
    r.Line(line, nullptr, 0);
    r.Line(line, nullptr, 0);
    EXPECT_EQ(r.trace().size(), 1u) << "only DescribeImage";
    EXPECT_EQ(r.lineCount, 2u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{7, 7}));
    EXPECT_EQ(announced.width, 7u);
}

// Quiet, runs of line boundaries answered 0 become one counted trace line, in
// their place among the other calls; breaks and unusual arguments stay listed.
TEST(HostRecorderTest, QuietLineBoundariesAreCountedInPlace) {
    Recorder r;
    r.QuietLines(true);
    r.BreakEvery(4);
    for (int i = 0; i < 5; ++i) r.Boundary(SO_BOUNDARY_LINE); // 0 0 0 1 0
    // The unusual argument keeps this call out of the counted run, but it still counts towards the
    // break. After the break at call 4, calls 5 to 7 answer 0 and call 8 answers 1.
    r.Boundary(SO_BOUNDARY_LINE, 9);
    r.Boundary(SO_BOUNDARY_LINE);
    r.Boundary(SO_BOUNDARY_LINE);
    r.Boundary(SO_BOUNDARY_END);
    EXPECT_EQ(r.trace(),
              (std::vector<std::string>{"NotifyBoundary 8 -> 0 x3", "NotifyBoundary 8 -> 1",
                                        "NotifyBoundary 8 -> 0", "NotifyBoundary 8 arg=9 -> 0",
                                        "NotifyBoundary 8 -> 0", "NotifyBoundary 8 -> 1",
                                        "NotifyBoundary 2 -> 0"}));
    r.Boundary(SO_BOUNDARY_LINE);
    r.Boundary(SO_BOUNDARY_LINE);
    // The run is still open here, since no other call has followed it, and yet it must already
    // show in the text with its count. A run of one is written without a count, as the list above
    // shows.
    EXPECT_EQ(r.TraceText().substr(r.TraceText().rfind('\n') + 1), "NotifyBoundary 8 -> 0 x2");
    r.ClearTrace();
    EXPECT_TRUE(r.trace().empty());
}

TEST(HostRecorderTest, BoundaryAnswersAndEndCodes) {
    Recorder r;
    r.BreakEvery(3);
    std::string answers;
    // Breaks come on the calls 3 and 6, and the last two calls are short of the next one. Line
    // boundaries do not touch the end code, so it is still 0 afterwards.
    for (int i = 0; i < 8; ++i) answers += char('0' + r.Boundary(SO_BOUNDARY_LINE));
    EXPECT_EQ(answers, "00100100");
    EXPECT_EQ(r.lastEndCode, 0);
    r.Boundary(SO_BOUNDARY_NEXT_SECTION);
    EXPECT_EQ(r.lastEndCode, SO_BOUNDARY_NEXT_SECTION);
    r.Boundary(SO_BOUNDARY_END);
    EXPECT_EQ(r.lastEndCode, SO_BOUNDARY_END);
    EXPECT_EQ(r.Boundary(SO_BOUNDARY_END), 0);
    // Eight line boundaries, one next-section and two end calls: each call counts, whatever its
    // code or answer.
    EXPECT_EQ(r.boundaryCalls, 11u);
    Installed in(r); // installing starts afresh
    EXPECT_EQ(r.lastEndCode, 0);
    EXPECT_EQ(in.operator()<SoNotifyBoundaryFn>(SO_NOTIFY_BOUNDARY, uint16_t(8), 0u), 0);
}

TEST(HostRecorderTest, ObtainDataIdHandsOutNumbersInTurn) {
    Recorder r;
    Installed in(r);
    // The next number to hand out. It goes up by one with each request, so 41 is followed by 42.
    r.nextDataId = 41;
    uint32_t a = 0, b = 0;
    in.operator()<SoObtainDataIdFn>(SO_OBTAIN_DATA_ID, &a);
    in.operator()<SoObtainDataIdFn>(SO_OBTAIN_DATA_ID, &b);
    EXPECT_EQ(a, 41u);
    EXPECT_EQ(b, 42u);
    EXPECT_EQ(r.TraceText(), "ObtainDataId -> 41\nObtainDataId -> 42");
}

// A routine must recognise a user value that is 0 or points to something other than a recorder,
// and then leave its output argument as it was. The recorder installed here stays empty because
// the calls can no longer reach it.
TEST(HostRecorderTest, RoutinesWithoutARecorderDoNothing) {
    Recorder r;
    Installed in(r);
    int notARecorder = 0;
    for (uint64_t user1 : {uint64_t(0), reinterpret_cast<uint64_t>(&notARecorder)}) {
        in.proc.user1 = user1;
        uint32_t id = 77;
        in.operator()<SoObtainDataIdFn>(SO_OBTAIN_DATA_ID, &id);
        EXPECT_EQ(id, 77u);
        in.operator()<SoAbortWithErrorFn>(SO_ABORT_WITH_ERROR, int32_t(9));
    }
    EXPECT_TRUE(r.trace().empty());
    EXPECT_TRUE(r.aborts.empty());
}

// The usual check value shows that this is the common CRC-32, so checksums in a trace can be
// compared with those of other tools. A length of 0 must give 0 without touching the pointer.
TEST(HostRecorderTest, Crc32MatchesTheUsualCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(tjhost::Crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(tjhost::Crc32(nullptr, 0), 0u);
}

// ---- option and XMP services ------------------------------------------------------------------

TEST(HostOptionsTest, GlobalOptionsAnswerOnlyWhenSet) {
    // Global options belong to the whole process, so a value set elsewhere could still be there.
    // The test clears the option at its start and again at its end.
    tjhost::ClearGlobalOption(TJ_OPT_INPUT_BUFFER_KB);
    // The sevens serve as a marker: a call that refuses to answer must leave them as they are, and
    // one that answers may change just the first element.
    uint32_t value[4] = {7, 7, 7, 7};
    uint32_t size = 16;
    EXPECT_NE(UTGetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, value, &size), 0);
    EXPECT_EQ(value[0], 7u);

    tjhost::SetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, 64);
    struct Case {
        uint32_t size;
        bool answers;
    };
    // The caller's size must leave room for 32 bits. 4 and 16 are enough; 3 and 0 are refused and
    // nothing is written.
    for (const Case& c : {Case{16, true}, Case{4, true}, Case{3, false}, Case{0, false}}) {
        SCOPED_TRACE(c.size);
        uint32_t v[4] = {7, 7, 7, 7};
        size = c.size;
        EXPECT_EQ(UTGetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, v, &size) == 0, c.answers);
        EXPECT_EQ(v[0], c.answers ? 64u : 7u);
        EXPECT_EQ(v[1], 7u) << "only 32 bits are written";
    }
    size = 4;
    // A null value or size pointer is refused with a non-zero result, also while the option is
    // set.
    EXPECT_NE(UTGetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, nullptr, &size), 0);
    EXPECT_NE(UTGetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, value, nullptr), 0);

    tjhost::SetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, 0); // set to 0 still answers
    size = 4;
    EXPECT_EQ(UTGetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, value, &size), 0);
    EXPECT_EQ(value[0], 0u);
    tjhost::ClearGlobalOption(TJ_OPT_INPUT_BUFFER_KB);
    EXPECT_NE(UTGetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, value, &size), 0);
}

TEST(HostOptionsTest, DocumentOptionsByHandle) {
    tjhost::DocumentOptions doc;
    doc.Set(TJ_OPT_NO_IMAGE_DATA, 1);
    doc.Set(TJ_OPT_PASS_THROUGH, 3);
    doc.Set(TJ_OPT_PASS_THROUGH, 5); // the second value wins
    uint32_t v = 0, size = 4;
    EXPECT_EQ(UTGetOption(doc.Handle(), TJ_OPT_PASS_THROUGH, &v, &size), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(UTGetOption(doc.Handle(), TJ_OPT_NO_IMAGE_DATA, &v, &size), 0);
    EXPECT_EQ(v, 1u);
    doc.Clear(TJ_OPT_NO_IMAGE_DATA);
    EXPECT_NE(UTGetOption(doc.Handle(), TJ_OPT_NO_IMAGE_DATA, &v, &size), 0);
    EXPECT_NE(UTGetOption(nullptr, TJ_OPT_PASS_THROUGH, &v, &size), 0);
    // Document options are not global ones.
    tjhost::ClearGlobalOption(TJ_OPT_PASS_THROUGH);
    // The option is still set to 5 in the document at this point, so an answer here would mean
    // that the two stores are mixed up.
    EXPECT_NE(UTGetGlobalOption(TJ_OPT_PASS_THROUGH, &v, &size), 0);
}

TEST(HostOptionsTest, StackHandlerPolicy) {
    // The setting is global and has no reset here: after this test it remains at 1.
    tjhost::SetUseNewStackHandler(0);
    EXPECT_EQ(Win32VGetUseNewSBOHandler(), 0);
    tjhost::SetUseNewStackHandler(1);
    EXPECT_EQ(Win32VGetUseNewSBOHandler(), 1);
}

TEST(HostXmpServiceTest, ReadsTheWholePacketAndRecordsIt) {
    const std::string packet = "<x:xmpmeta>hello</x:xmpmeta>";
    std::vector<uint8_t> file = Iota(10);
    // The filler on both sides of the packet makes a wrong start or end visible in the checksum.
    // It also brings the file to 10 + 28 + 5000 = 5038 bytes, more than the 4096 the
    // failing-stream test sees from one read.
    file.insert(file.end(), packet.begin(), packet.end());
    file.resize(file.size() + 5000, 'z');
    IoPtr root(tjhost::OpenMemoryIO(file));
    // The last position is inclusive, hence the - 1: the 28 bytes of the packet lie at 10 to 37.
    // The range reads through `root`, which is declared first and so outlives it.
    DerivedPtr range = OpenRange(root.get(), 10, 10 + packet.size() - 1);
    Recorder r;
    EXPECT_EQ(XMPSPutDocPropsImp(range.get(), nullptr, reinterpret_cast<uint64_t>(&r), 0), 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "XMPSPutDocPropsImp len=%zu crc=%08x", packet.size(),
                  tjhost::Crc32(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
    EXPECT_EQ(r.TraceText(), expected);

    // A long stream is read to its end too.
    DerivedPtr all = OpenRange(root.get(), 0, file.size() - 1);
    r.ClearTrace();
    XMPSPutDocPropsImp(all.get(), nullptr, reinterpret_cast<uint64_t>(&r), 0);
    std::snprintf(expected, sizeof expected, "XMPSPutDocPropsImp len=%zu crc=%08x", file.size(),
                  tjhost::Crc32(file.data(), file.size()));
    EXPECT_EQ(r.TraceText(), expected);
}

TEST(HostXmpServiceTest, FailingStreamAndForeignUserValue) {
    tjhost::IoFaults faults;
    // Lets one read succeed and fails those after it. The service keeps the 4096 bytes it got,
    // records them with status=-1 and does not drop the packet.
    faults.failReadsAfter = 1;
    IoPtr root(tjhost::OpenMemoryIO(Iota(10000), faults));
    Recorder r;
    XMPSPutDocPropsImp(root.get(), nullptr, reinterpret_cast<uint64_t>(&r), 0);
    ASSERT_EQ(r.trace().size(), 1u);
    EXPECT_NE(r.trace()[0].find("len=4096 "), std::string::npos) << r.trace()[0];
    EXPECT_NE(r.trace()[0].find(" status=-1"), std::string::npos) << r.trace()[0];
    // Not a recorder: the packet is read but recorded nowhere.
    IoPtr other(tjhost::OpenMemoryIO(Iota(10)));
    int notARecorder = 0;
    EXPECT_EQ(
        XMPSPutDocPropsImp(other.get(), nullptr, reinterpret_cast<uint64_t>(&notARecorder), 0), 0);
    // A user value of 0 is treated like a foreign one: the call succeeds and the trace keeps the
    // single entry from above.
    EXPECT_EQ(XMPSPutDocPropsImp(other.get(), nullptr, 0, 0), 0);
    EXPECT_EQ(r.trace().size(), 1u);
}

// ---- the loader ---------------------------------------------------------------------------------

char g_slotMarks[TJ_RTN_TABLE_SLOTS];
uint16_t g_slotCount = 0;
// Fills each slot with an address of its own, so a field of the API can be traced back to the slot
// it was taken from. The addresses belong to chars and are meant to be compared, not called.
void MarkingGetRtns(void** table, uint16_t count) {
    g_slotCount = count;
    for (int i = 0; i < TJ_RTN_TABLE_SLOTS; ++i) table[i] = &g_slotMarks[i];
}

TEST(HostLoaderTest, RoutineTableSlotsMapToTheApi) {
    const tjhost::ModuleApi api = tjhost::ApiFromGetRtns(&MarkingGetRtns);
    EXPECT_EQ(g_slotCount, TJ_RTN_TABLE_SLOTS);
    auto mark = [](int slot) { return static_cast<void*>(&g_slotMarks[slot]); };
    // Written in slot order, which is the layout a module and the loader have to agree on. A
    // swapped pair would still load but call the wrong routine, so the mismatch is reported with
    // its slot number.
    const std::pair<void*, int> fields[] = {
        {reinterpret_cast<void*>(api.streamOpen), 0},
        {reinterpret_cast<void*>(api.streamSection), 1},
        {reinterpret_cast<void*>(api.streamRead), 2},
        {reinterpret_cast<void*>(api.streamTell), 3},
        {reinterpret_cast<void*>(api.streamSeek), 4},
        {reinterpret_cast<void*>(api.getInfo), 5},
        {reinterpret_cast<void*>(api.getData), 6},
        {reinterpret_cast<void*>(api.setData), 7},
        {reinterpret_cast<void*>(api.localUp), 8},
        {reinterpret_cast<void*>(api.localDown), 9},
        {reinterpret_cast<void*>(api.allocProc), 10},
        {reinterpret_cast<void*>(api.freeProc), 11},
        {reinterpret_cast<void*>(api.setUser), 12},
        {reinterpret_cast<void*>(api.setSoRtn), 13},
        {reinterpret_cast<void*>(api.streamClose), 14},
    };
    for (const auto& [field, slot] : fields) EXPECT_EQ(field, mark(slot)) << "slot " << slot;
    // Without an entry point there is no table to read, and the result is an API whose streamOpen
    // is null.
    const tjhost::ModuleApi none = tjhost::ApiFromGetRtns(nullptr);
    EXPECT_EQ(none.streamOpen, nullptr);
}

TEST(HostLoaderTest, ReportsWhyLoadingFailed) {
    tjhost::LoadedModule missing("/nonexistent/libnothing.so");
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().empty());
    // Asking a module that failed to load for a symbol must be harmless and give null.
    EXPECT_EQ(missing.symbol("VwGetRtns"), nullptr);
    // A real library without the entry point.
    tjhost::LoadedModule notAModule("libz.so.1");
    EXPECT_FALSE(notAModule.ok());
    // The library has to load first for this to hold: the error then names the entry point that
    // was not found, not the file.
    EXPECT_NE(notAModule.error().find("VwGetRtns"), std::string::npos) << notAModule.error();
}

TEST(HostLoaderTest, ModulePathComesFromTheEnvironmentFirst) {
    const char* before = std::getenv("TJ_MODULE");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    const std::string saved = before != nullptr ? before : "";
    setenv("TJ_MODULE", "/some/where/libtiffjfif.so", 1);
    EXPECT_EQ(tjhost::DefaultModulePath(), "/some/where/libtiffjfif.so");
    unsetenv("TJ_MODULE");
    EXPECT_NE(tjhost::DefaultModulePath(), "/some/where/libtiffjfif.so");
    // Puts the variable back for later tests in the same process. If it was not set before, the
    // unsetenv above has already restored that state. The checks before this are non-fatal, so a
    // mismatch does not skip the restoring.
    if (before != nullptr) setenv("TJ_MODULE", saved.c_str(), 1);
}

} // namespace
