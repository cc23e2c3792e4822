// Entry points: routine table, filter information, instance blocks and the
// output routine slots.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation_fixture.h"

namespace {

using ftest::Stream;

// These tests call the filter's exported entry points the way a host would and check exactly which
// memory each one writes. Tables and buffers are first filled with a marker, such as this address
// that no routine has, so a slot or byte left alone can be told from one that was set. The later
// tests follow an instance block from allocation through installing output routines and opening a
// stream to release, and check what survives each step. The last one runs two sections with no
// routine installed by the host.
void* const kSentinel = reinterpret_cast<void*>(uintptr_t{0x5E5E5E5E5E5Eull});

// Turns a function pointer of any signature into the plain pointer type of the table slots, so
// that routines of different types can be compared with them.
void* Fn(auto* f) {
    return reinterpret_cast<void*>(f);
}

// What slot `s` holds after VwGetRtns with `count` slots over a table of sentinels.
void* ExpectedSlot(int s, int count) {
    // Checked before the count, because these two slots are cleared whatever the count is, even 0.
    if (s == 34 || s == 35) return nullptr;
    if (count == 0) return kSentinel;
    // Slot numbers are positions in this list, so its order is part of the interface: a host picks
    // a routine by index.
    static void* const kFirst[15] = {Fn(&VwStreamOpen), Fn(&VwStreamSection), Fn(&VwStreamRead),
                                     Fn(&VwStreamTell), Fn(&VwStreamSeek),    Fn(&VwGetInfo),
                                     Fn(&VwGetData),    Fn(&VwSetData),       Fn(&VwLocalUp),
                                     Fn(&VwLocalDown),  Fn(&VwAllocProc),     Fn(&VwFreeProc),
                                     Fn(&VwSetUser),    Fn(&VwSetSoRtn),      Fn(&VwStreamClose)};
    if (s < 15) return kFirst[s];
    if (s == 15 || s == 16) return nullptr;
    if (s == 17) return Fn(&VwStreamReadRecord);
    // Slot 18 is the nineteenth, so it is filled only from a count of 19 upwards.
    if (s == 18) return count >= 19 ? Fn(&VwDoSpecial) : kSentinel;
    // Slots 19 to 22 change as one group: a count of 23 clears all four, and a lower one leaves
    // them all alone.
    if (s <= 22) return count >= 23 ? nullptr : kSentinel;
    return count >= 30 ? nullptr : kSentinel; // 23 to 33
}

class FoundationRoutineTable : public ::testing::TestWithParam<int> {};

TEST_P(FoundationRoutineTable, WritesOnlyTheSlotsTheCountAllows) {
    const int count = GetParam();
    // The table needs all 36 slots even for a count of 0, since slots 34 and 35 are written
    // regardless and a shorter array would be overrun.
    void* table[36];
    for (void*& slot : table) slot = kSentinel;
    VwGetRtns(table, static_cast<uint16_t>(count));
    for (int s = 0; s < 36; ++s) EXPECT_EQ(table[s], ExpectedSlot(s, count)) << "slot " << s;
}

// 19, 23 and 30 are the counts at which a further group is written; 18 shows the state just before
// the first of them, and 36 covers the full table.
INSTANTIATE_TEST_SUITE_P(FoundationCounts, FoundationRoutineTable,
                         ::testing::Values(0, 18, 19, 23, 30, 36),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return "Count" + std::to_string(p.param);
                         });

// ---- VwGetInfo -------------------------------------------------------------

struct InfoCase {
    uint16_t id;
    std::vector<uint8_t> bytes; // exactly what is written (little-endian machine)
};

class FoundationGetInfo : public ::testing::TestWithParam<InfoCase> {};

// Both halves matter: the answer must match byte for byte, and everything after it must keep the
// 0xEE fill, because a host may pass a buffer just large enough for the answer.
TEST_P(FoundationGetInfo, WritesTheAnswerAndNothingMore) {
    const InfoCase& c = GetParam();
    uint8_t buffer[32];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(VwGetInfo(buffer, c.id), 1);
    for (size_t i = 0; i < sizeof buffer; ++i) {
        const uint8_t want = i < c.bytes.size() ? c.bytes[i] : 0xEE;
        EXPECT_EQ(buffer[i], want) << "id " << c.id << " byte " << i;
    }
}

// Two-byte answers are low byte first, so {0x28, 0x17} is 0x1728, or 5928. The list skips 8 and 9;
// build date and build time, which differ from build to build, have tests of their own further
// down.
INSTANTIATE_TEST_SUITE_P(
    FoundationIds, FoundationGetInfo,
    ::testing::Values(InfoCase{1, {100, 0}}, InfoCase{2, {0x28, 0x17}}, InfoCase{3, {0x9A, 0x01}},
                      InfoCase{4, {0x90, 0x01}}, InfoCase{5, {0xB8, 0x01}}, InfoCase{6, {3, 0}},
                      InfoCase{7, {0xDD, 0x05, 0xE0, 0x05, 0xFF, 0x05}}, // 1501 1504 1535
                      InfoCase{10, {0, 0}}, InfoCase{11, {0, 0}},
                      InfoCase{12, {0x78, 0x56, 0x34, 0x12}}, InfoCase{13, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<InfoCase>& p) { return "Id" + std::to_string(p.param.id); });

// A return of 0 is how the caller learns that the buffer holds no answer, so the buffer must be
// untouched.
TEST(FoundationGetInfoIds, OutsideOneToThirteenWritesNothing) {
    for (uint16_t id : {uint16_t{0}, uint16_t{14}, uint16_t{15}, uint16_t{0xFFFF}}) {
        uint8_t buffer[32];
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(VwGetInfo(buffer, id), 0) << id;
        for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE) << "id " << id;
    }
}

// The text has the fixed layout of the standard __DATE__ macro, such as "Jan  7 2020": eleven
// characters and a terminator. Only the form can be tested, as the value depends on the build.
TEST(FoundationGetInfoIds, BuildDateIsMonthDayYearInTwelveBytes) {
    uint8_t buffer[32];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(VwGetInfo(buffer, TJ_INFO_BUILD_DATE), 1);
    const char* d = reinterpret_cast<const char*>(buffer);
    static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string month(d, 3);
    // Every name starts at a multiple of three in the joined string. Without that condition a
    // fragment such as "anF", found at position 1, would pass.
    EXPECT_TRUE(kMonths.find(month) != std::string::npos && kMonths.find(month) % 3 == 0) << month;
    EXPECT_EQ(d[3], ' ');
    // The day: two characters, a blank before a single digit, never a leading zero.
    ASSERT_TRUE(d[4] == ' ' || (d[4] >= '1' && d[4] <= '3')) << d[4];
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(d[5])));
    // A blank counts as zero tens, so " 7" gives 7 and "23" gives 23.
    const int day = (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0');
    EXPECT_GE(day, 1);
    EXPECT_LE(day, 31);
    EXPECT_EQ(d[6], ' ');
    for (int i = 7; i < 11; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(d[i])));
    EXPECT_EQ(d[11], '\0');
    for (int i = 12; i < 32; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
}

// Eight characters in the form hh:mm:ss plus the terminator make nine bytes; the rest of the
// buffer must keep its fill.
TEST(FoundationGetInfoIds, BuildTimeIsHoursMinutesSecondsInNineBytes) {
    uint8_t buffer[32];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(VwGetInfo(buffer, TJ_INFO_BUILD_TIME), 1);
    const char* t = reinterpret_cast<const char*>(buffer);
    for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(t[i])));
    EXPECT_EQ(t[2], ':');
    EXPECT_EQ(t[5], ':');
    EXPECT_EQ(t[8], '\0');
    EXPECT_LE((t[0] - '0') * 10 + (t[1] - '0'), 23);
    EXPECT_LE((t[3] - '0') * 10 + (t[4] - '0'), 59);
    // 60 is allowed because a clock can show a leap second.
    EXPECT_LE((t[6] - '0') * 10 + (t[7] - '0'), 60);
    for (int i = 9; i < 32; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
}

// ---- instance blocks -------------------------------------------------------

TEST(FoundationProc, AllocReturnsZeroedBlockPointingAtItself) {
    void* block = VwAllocProc();
    ASSERT_NE(block, nullptr);
    tj::FilterProc* proc = tj::AsProc(block);
    EXPECT_EQ(proc->self, proc);
    tj::FilterProc copy;
    // Working on a copy lets the one nonzero field, `self`, be cleared for the byte check while
    // the real block keeps it. VwFreeProc needs it at the end to find the memory.
    std::memcpy(&copy, proc, sizeof copy);
    copy.self = nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&copy);
    for (size_t i = 0; i < sizeof copy; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    VwFreeProc(block);
}

TEST(FoundationProc, FreeReleasesWhatSelfNamesAndNothingWhenNull) {
    // A block whose self is null is left alone (the sanitizer reports a double
    // free below if it was not).
    void* block = VwAllocProc();
    ASSERT_NE(block, nullptr);
    // With `self` cleared, VwFreeProc has nothing to release, so the test still owns the block and
    // frees it directly.
    tj::AsProc(block)->self = nullptr;
    VwFreeProc(block);
    std::free(block);

    // The memory freed is the one self points at (the leak checker reports it
    // if it is not freed, and a bad free if the block itself were freed).
    tj::FilterProc outer{};
    // `outer` lives on the stack and only its `self` target comes from the heap, so releasing the
    // argument instead of what it names would be an invalid free.
    outer.self = static_cast<tj::FilterProc*>(std::calloc(1, sizeof(tj::FilterProc)));
    VwFreeProc(&outer);
}

TEST(FoundationProc, SetUserStoresBothValues) {
    Stream s(ftest::PatternFile(64), {}, false);
    // All sixteen bytes differ, so swapped arguments or a value cut to 32 bits would show up.
    VwSetUser(0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, s.block);
    EXPECT_EQ(s.proc()->user1, 0x1122334455667788ull);
    EXPECT_EQ(s.proc()->user2, 0x99AABBCCDDEEFF00ull);
}

TEST(FoundationProc, SaveBlockCopiesOutAndBack) {
    Stream s(ftest::PatternFile(64));
    // Four spare bytes follow the block to catch a copy that runs too long.
    uint8_t save[TJ_SAVE_BLOCK_SIZE + 4];
    std::memset(save, 0xEE, sizeof save);
    s.proc()->save.nextDirOffset = 0x01020304;
    VwGetData(save, s.block);
    EXPECT_EQ(std::memcmp(save, &s.proc()->save, TJ_SAVE_BLOCK_SIZE), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(save[TJ_SAVE_BLOCK_SIZE + i], 0xEE);
    // Replacing the lowest byte of 0x01020304 gives 0x01020355 once the block is copied back,
    // which proves that VwSetData takes its data from the caller's buffer.
    save[8] = 0x55; // nextDirOffset's low byte
    VwSetData(save, s.block);
    EXPECT_EQ(s.proc()->save.nextDirOffset, 0x01020355u);
}

// ---- output routine slots --------------------------------------------------

int32_t RoutineA() {
    // Returning a different number from RoutineB keeps the two bodies distinct. A linker that
    // folds identical functions could otherwise give both the same address, and the slot checks
    // could not tell them apart.
    return 1;
}
int32_t RoutineB() {
    return 2;
}

TEST(FoundationRoutines, LocalUpFillsEverySlotWithDummy) {
    void* block = VwAllocProc();
    tj::FilterProc* proc = tj::AsProc(block);
    // A fresh block is all zero; the marker shows that VwLocalUp overwrites slots whatever they
    // held before.
    for (void*& slot : proc->routines.slot) slot = kSentinel;
    HostIO* io = tjhost::OpenMemoryIO({});
    VwHandle handle = nullptr;
    VwLocalUp(io, &handle, block);
    ASSERT_NE(handle, nullptr);
    for (int id = 1; id <= SO_LAST_ID; ++id) {
        // These two ids have no slot of their own, so nothing is promised about their positions.
        if (id == 119 || id == 120) continue;
        EXPECT_EQ(proc->routines.slot[id], Fn(&SODummy)) << id;
    }
    HostIO* back = nullptr;
    // The handle wraps the host's file object, and VwLocalDown hands that same object back. It is
    // still the test's to close.
    VwLocalDown(handle, &back);
    EXPECT_EQ(back, io);
    VwFreeProc(block);
    tjhost::CloseIO(io);
}

TEST(FoundationRoutines, IdsWithoutAPlaceChangeNothing) {
    Stream s(ftest::PatternFile(64), {}, false);
    VwSetUser(7, 8, s.block);
    // A snapshot of the whole block, with nonzero user values in it, catches a stray write
    // anywhere and not just in the routine slots.
    std::vector<uint8_t> before(sizeof(tj::FilterProc));
    std::memcpy(before.data(), s.block, before.size());
    // Covers zero, the gap at 119 and 120, the first id past 141, and negative and extreme values,
    // which would index outside the slots if used unchecked.
    for (int id : {0, 119, 120, 142, -1, 32767, -32768}) {
        VwSetSoRtn(static_cast<int16_t>(id), Fn(&RoutineA), s.block);
        EXPECT_EQ(std::memcmp(before.data(), s.block, before.size()), 0) << "id " << id;
    }
}

TEST(FoundationRoutines, SecondInstallWinsAndNullGivesDummy) {
    Stream s(ftest::PatternFile(64), {}, false);
    // Takes both ends of the valid range and the ids on either side of the gap at 119 and 120.
    for (int id : {1, 5, 118, 121, 141}) {
        VwSetSoRtn(static_cast<int16_t>(id), Fn(&RoutineA), s.block);
        VwSetSoRtn(static_cast<int16_t>(id), Fn(&RoutineB), s.block);
        EXPECT_EQ(s.proc()->routines.slot[id], Fn(&RoutineB)) << id;
        // Installing null must restore SODummy and not store the null, so that a slot can always
        // be called without a test.
        VwSetSoRtn(static_cast<int16_t>(id), nullptr, s.block);
        EXPECT_EQ(s.proc()->routines.slot[id], Fn(&SODummy)) << id;
    }
    // Neighbours are untouched.
    EXPECT_EQ(s.proc()->routines.slot[2], Fn(&SODummy));
    EXPECT_EQ(s.proc()->routines.slot[140], Fn(&SODummy));
}

TEST(FoundationRoutines, InstalledRoutinesAndUserValuesSurviveOpen) {
    // The third argument is false here, and the test opens the stream itself further down, after
    // the routines and user values are in place.
    Stream s(ftest::PatternFile(64), {}, false);
    VwSetUser(7, 8, s.block);
    VwSetSoRtn(SO_DELIVER_LINE, Fn(&RoutineA), s.block);
    VwSetSoRtn(141, Fn(&RoutineB), s.block);
    // A stale size that differs from the real 64 bytes shows that open sets this field afresh
    // while keeping the host's settings.
    s.proc()->fileSize = 12345; // open clears the stream fields
    ASSERT_EQ(s.Open(), 0);
    EXPECT_EQ(s.proc()->routines.slot[SO_DELIVER_LINE], Fn(&RoutineA));
    EXPECT_EQ(s.proc()->routines.slot[141], Fn(&RoutineB));
    EXPECT_EQ(s.proc()->routines.slot[SO_NOTIFY_BOUNDARY], Fn(&SODummy));
    EXPECT_EQ(s.proc()->user1, 7u);
    EXPECT_EQ(s.proc()->user2, 8u);
    EXPECT_EQ(s.proc()->self, s.proc());
    EXPECT_EQ(s.proc()->fileSize, 64u);
}

TEST(FoundationRoutines, HostWithoutRoutinesCanRunEveryEntryPoint) {
    tjtest::TiffBuilder b;
    // Two pages, so the loop below can run twice: six one-byte pixels (3 by 2) on the first and
    // two (2 by 1) on the second.
    b.Image(3, 2, 8, 1, 1).Strips({{1, 2, 3, 4, 5, 6}}).Page();
    b.Image(2, 1, 8, 1, 1).Strips({{7, 8}});
    Stream s(b.Build()); // no VwSetSoRtn at all: every call lands in SODummy
    ASSERT_EQ(s.openStatus, 0);
    for (int section = 0; section < 2; ++section) {
        VwStreamSection(s.handle, s.block);
        uint8_t save[TJ_SAVE_BLOCK_SIZE];
        // The state is saved before the first read and put back before the seek, so the second
        // read repeats from the same point, as a host does when it returns to an earlier position.
        VwGetData(save, s.block);
        VwStreamRead(s.handle, s.block);
        VwSetData(save, s.block);
        VwStreamSeek(s.handle, s.block);
        VwStreamRead(s.handle, s.block);
        EXPECT_EQ(VwStreamTell(s.handle, s.block), 0);
    }
    EXPECT_EQ(VwDoSpecial(), 0);
    VwStreamReadRecord();
    VwGetSectionData();
    VwSetSectionData();
    EXPECT_EQ(SODummy(), 0);
}

} // namespace
