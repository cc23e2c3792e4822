// Entry points of the module: routine table, filter information, instance
// blocks, user values and output routine slots.
#include <cstdlib>
#include <cstring>

#include "base/filter_proc.h"

namespace tj {
// "Mmm dd yyyy|hh:mm:ss" (UTC): the build that last changed the module, in the
// one source the build generates for it (cmake/build_stamp.cmake), so that the
// stamp costs no other file a recompile.
extern const char kBuildStamp[21];
} // namespace tj

using namespace tj;

namespace {

// VwGetInfo writes these out for id 7 in this order, and its loop bound of 3 has to match the
// array length.
constexpr FileTypeId kFileTypes[3] = {TJ_FILE_TIFF, TJ_FILE_TIFF_AT_OFFSET, TJ_FILE_JFIF};

const char (&kStamp)[21] = kBuildStamp;

// Copying bytes instead of storing through a cast pointer lets the host's buffer have any
// alignment; the value keeps the machine's byte order.
void Put16(void* buffer, uint16_t v) {
    std::memcpy(buffer, &v, 2);
}
void Put32(void* buffer, uint32_t v) {
    std::memcpy(buffer, &v, 4);
}

} // namespace

// The table needs room for 36 pointers whatever slotCount says: entries 34 and 35 are cleared
// before the count is looked at, and any nonzero count fills the basic set.
extern "C" void VwGetRtns(void** table, uint16_t slotCount) {
    table[34] = nullptr;
    table[35] = nullptr;
    if (slotCount == 0) return;
    table[TJ_RTN_STREAM_OPEN] = reinterpret_cast<void*>(&VwStreamOpen);
    table[TJ_RTN_STREAM_SECTION] = reinterpret_cast<void*>(&VwStreamSection);
    table[TJ_RTN_STREAM_READ] = reinterpret_cast<void*>(&VwStreamRead);
    table[TJ_RTN_STREAM_TELL] = reinterpret_cast<void*>(&VwStreamTell);
    table[TJ_RTN_STREAM_SEEK] = reinterpret_cast<void*>(&VwStreamSeek);
    table[TJ_RTN_GET_INFO] = reinterpret_cast<void*>(&VwGetInfo);
    table[TJ_RTN_GET_DATA] = reinterpret_cast<void*>(&VwGetData);
    table[TJ_RTN_SET_DATA] = reinterpret_cast<void*>(&VwSetData);
    table[TJ_RTN_LOCAL_UP] = reinterpret_cast<void*>(&VwLocalUp);
    table[TJ_RTN_LOCAL_DOWN] = reinterpret_cast<void*>(&VwLocalDown);
    table[TJ_RTN_ALLOC_PROC] = reinterpret_cast<void*>(&VwAllocProc);
    table[TJ_RTN_FREE_PROC] = reinterpret_cast<void*>(&VwFreeProc);
    table[TJ_RTN_SET_USER] = reinterpret_cast<void*>(&VwSetUser);
    table[TJ_RTN_SET_SO_RTN] = reinterpret_cast<void*>(&VwSetSoRtn);
    table[TJ_RTN_STREAM_CLOSE] = reinterpret_cast<void*>(&VwStreamClose);
    table[15] = nullptr;
    table[16] = nullptr;
    table[TJ_RTN_STREAM_READ_RECORD] = reinterpret_cast<void*>(&VwStreamReadRecord);
    if (slotCount >= 19) table[TJ_RTN_DO_SPECIAL] = reinterpret_cast<void*>(&VwDoSpecial);
    // The optional ranges are cleared whole or left alone: a slotCount of 25 clears 19 to 22 but
    // leaves 23 to 33 as the caller had them.
    if (slotCount >= 23)
        for (int i = 19; i <= 22; ++i) table[i] = nullptr;
    if (slotCount >= 30)
        for (int i = 23; i <= 33; ++i) table[i] = nullptr;
}

// Returns 1 once the answer is written, or 0 for an unknown id, with the buffer untouched. The
// buffer must fit the id asked for: 12 bytes for id 8, 9 for id 9, 6 for id 7, 4 for ids 12 and
// 13, and 2 for the rest.
extern "C" uint16_t VwGetInfo(void* buffer, uint16_t infoId) {
    switch (infoId) {
    case 1: Put16(buffer, TJ_SAVE_BLOCK_SIZE); return 1;
    case 2: Put16(buffer, 5928); return 1;
    case 3: Put16(buffer, 410); return 1;
    case 4: Put16(buffer, 400); return 1;
    case 5: Put16(buffer, 440); return 1;
    case 6: Put16(buffer, 3); return 1;
    case 7:
        for (int i = 0; i < 3; ++i) Put16(static_cast<uint8_t*>(buffer) + 2 * i, kFileTypes[i]);
        return 1;
    case 8: { // "Mmm dd yyyy" with a blank before a single-digit day
        char date[12];
        std::memcpy(date, kStamp, 11);
        // Index 4 is the tens digit of the day, so "Mar 05 2024" becomes "Mar  5 2024" and the
        // length stays 11.
        if (date[4] == '0') date[4] = ' ';
        date[11] = '\0';
        std::memcpy(buffer, date, 12);
        return 1;
    }
    case 9: { // "hh:mm:ss"
        char time[9];
        // Offset 12 skips the 11 date characters and the separator at index 11.
        std::memcpy(time, kStamp + 12, 8);
        time[8] = '\0';
        std::memcpy(buffer, time, 9);
        return 1;
    }
    case 10:
    case 11: Put16(buffer, 0); return 1;
    case 12: Put32(buffer, 0x12345678u); return 1;
    case 13: Put32(buffer, 0); return 1;
    default: return 0;
    }
}

extern "C" void* VwAllocProc(void) {
    // Zeroed memory matters: the first VwStreamOpen calls ReleaseStream on this block before it
    // clears anything.
    auto* proc = static_cast<FilterProc*>(std::calloc(1, sizeof(FilterProc)));
    if (proc) proc->self = proc;
    return proc;
}

// Frees the block alone; what an open stream holds is released by VwStreamClose, which must come
// first.
extern "C" void VwFreeProc(void* block) {
    if (!block) return;
    FilterProc* proc = AsProc(block);
    if (proc->self) std::free(proc->self);
}

extern "C" void VwSetUser(uint64_t user1, uint64_t user2, void* block) {
    FilterProc* proc = AsProc(block);
    proc->user1 = user1;
    proc->user2 = user2;
}

// Returns 0 whether the routine was stored or the id ignored. VwStreamOpen clears only what lies
// before the routines, so slots set earlier survive it.
extern "C" int16_t VwSetSoRtn(int16_t routineId, void* routine, void* block) {
    if (routineId < SO_FIRST_ID || routineId > SO_LAST_ID || routineId == 119 || routineId == 120)
        return 0;
    // Passing null installs the do-nothing routine, so a slot once set never goes back to a null
    // pointer.
    AsProc(block)->routines.slot[routineId] = routine ? routine : reinterpret_cast<void*>(&SODummy);
    return 0;
}

extern "C" int16_t VwStreamTell(VwHandle, void*) {
    return 0;
}
extern "C" int16_t VwDoSpecial(void) {
    return 0;
}
extern "C" void VwStreamReadRecord(void) {}
extern "C" void VwGetSectionData(void) {}
extern "C" void VwSetSectionData(void) {}
extern "C" int32_t SODummy(void) {
    return 0;
}

extern "C" void VwGetData(void* saveArea, void* block) {
    std::memcpy(saveArea, &AsProc(block)->save, sizeof(SaveBlock));
}

extern "C" void VwSetData(const void* saveArea, void* block) {
    FilterProc* proc = AsProc(block);
    // The stream's own position is kept until the seek has checked this one.
    if (!proc->restorePending) proc->keptSave = proc->save;
    std::memcpy(&proc->save, saveArea, sizeof(SaveBlock));
    // Nothing is validated here; the flag makes the next section start or read run
    // AdoptRestoredBlock before using the block.
    proc->restorePending = 1;
}
