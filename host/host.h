// Reference host: file objects, option service, module loader, output-routine
// recorder and a driver that runs whole documents through the module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "properties.h"
#include "tiffjfif/tiffjfif.h"

namespace tjhost {

// ---- file objects --------------------------------------------------------------

// Faults a test can ask a file object to show.
struct IoFaults {
    bool no64BitOps = false;     // seek64/tell64 are null
    bool query64Refused = false; // query(24) answers non-zero
    bool failSeekToEnd = false;  // seek with origin 2 fails
    bool failTell = false;       // tell fails
    bool failAllSeeks = false;
    bool noView = false;         // query(25) answers non-zero: every byte is read
    int64_t failReadsAfter = -1; // reads fail once this many reads were made (-1: never)
};

// What a file object saw; tests look at it to check chunking and seeking, and
// a host at the damage signals after a run. The memory it takes is bounded:
// readSizes keeps only the first reads, the other fields are totals.
struct IoStats {
    static constexpr size_t kReadSizesKept = 4096;

    uint64_t reads = 0;
    uint64_t seeks = 0;
    // Requested byte count of each read, in order, appended while it holds
    // fewer than kReadSizesKept entries (clearing it makes room again).
    std::vector<uint32_t> readSizes;
    uint64_t bytesRequested = 0; // bytes asked for, over all reads
    uint64_t bytesDelivered = 0; // bytes delivered, over all reads
    uint32_t largestRead = 0;    // largest byte count asked for by one read
    // Reads of this object that delivered fewer bytes than asked (failed ones
    // included). For a file object this is normal at the end of the file: a
    // buffered reader asks for more than is left.
    uint64_t shortReads = 0;

    // Damage signals: counted on the stream where they happen and on every
    // object it was opened over (a range stream's source, a decoding stream's
    // range and the range's file object), and they stay counted after the
    // streams are released. Stats(fileObject) after a run thus holds every
    // event of the derived streams opened over it.
    uint64_t rangeShortReads = 0;  // byte-range stream reads short of the ask
    uint64_t decodeErrors = 0;     // decoding-stream reads that returned non-zero
    uint64_t decodeShortReads = 0; // decoding-stream reads short of the ask
                                   // (failed ones included, so they overlap)
    // Decoding streams whose decoder met data that do not decode (zlib's
    // Z_DATA_ERROR, such as "invalid distance too far back"; a CCITT row
    // libtiff reports): counted once per stream when the decoder meets
    // them, also when no read reached those bytes.
    uint64_t undecodableStreams = 0;

    uint64_t derivedOpened = 0; // derived streams opened through this object
    uint64_t derivedReleased = 0;
};

// Behaviour of every file object and derived stream made here:
//   read(buffer, count, &got): 0 with got = bytes delivered (fewer at the end,
//     0 past it); counted in IoStats even when it fails.
//   seek(origin, offset): origin 0 takes the offset as unsigned, origins 1
//     (current) and 2 (end) as a signed 32-bit distance; positions past the end
//     are allowed, before the start fail. seek64 likewise with a 64-bit offset.
//   tell: fails when the position does not fit 32 bits; tell64 always answers.
//   query(24, null): 0 unless no64BitOps or query64Refused.
//   query(25, &view): the file's bytes (a mapped file's, a memory object's),
//     unless noView or failReadsAfter is set, or the file is empty, could
//     not be mapped or was shortened (FileShortened). Other items fail.
//   release: frees a derived stream; on a file object it fails and does nothing.
//   openDerived(&out, 8 or 19, params, 1): 0 and a new stream, or non-zero and
//     out = null (unknown kind or method, null source, CCITT width 0).
// Failures return -1, a decoding stream's damaged data -9 (HOSTIO_DATA_ERROR).
// A derived stream reads its source through the source's own operations, so
// any HostIO can be a source. When a source made here goes away first, its
// derived streams fail their reads instead of touching freed memory.
//
// Decoding streams decode incrementally and keep only the bytes from the read
// position on; seeking back before them restarts decoding from the source's
// start. Deflate takes zlib, gzip or raw deflate data (told apart by the
// header). CCITT streams read their whole source on the first read and decode
// it with libtiff one row ((width + 7) / 8 bytes) at a time; a row that libtiff
// reports as damaged (an error or a warning while decoding it) makes every
// read that touches its bytes return -9, and decoding goes on with the next
// row. A height of 0 in the geometry stands for 65536.

// A file object over a POSIX file, or null when it cannot be opened. The file
// is mapped read-only and served from the mapping (reads past a mapping, or
// of a file that cannot be mapped, go to the file); pages served are dropped
// from the mapping again as reading goes on, so the process does not grow by
// the file's size.
//
// A file that another process shortens while it is mapped does not kill the
// process: the first OpenFileIO installs a SIGBUS handler (passing other
// faults on to the handler it replaced, or to the default action) that, for
// a fault in a file object's mapping, maps zero pages from the faulting page
// to the mapping's end. The access goes on reading zeros, and the object
// counts as shortened (FileShortened): from then on its reads fail and its
// view is refused. A view query also compares the file's size with the
// mapping first. A mapping that cannot be guarded (more than 1024 mapped
// file objects open at once) is not used: reads go to the file.
HostIO* OpenFileIO(const std::string& path, const IoFaults& faults = {});
// Whether the file under a file object made by OpenFileIO was found shorter
// than its mapping: a page past its new end was touched, a view query saw
// the smaller size, or the size asked now is smaller. Bytes taken from the
// view or read after the file shrank may be zeros. False for other objects.
bool FileShortened(HostIO* io);
// For a host that installs its own SIGBUS handler after opening files (and
// so replaces the one OpenFileIO installed): called from that handler with
// the fault's si_addr (si_code BUS_ADRERR), true when the address lies in a
// file object's mapping, which has then been mended as described above; the
// handler should return at once. Safe in a signal handler.
bool RecoverMappedFileFault(const void* address);
// A file object over bytes in memory.
HostIO* OpenMemoryIO(std::vector<uint8_t> bytes, const IoFaults& faults = {});
// Closes a file object made by OpenFileIO / OpenMemoryIO (never a derived stream:
// those are released through their own release operation). Objects not made
// here and null are ignored.
void CloseIO(HostIO* io);
// The statistics of an object made here; for any other object a scratch
// record that is cleared on every call.
IoStats& Stats(HostIO* io);
// Whether the `count` bytes at `bytes` lie in the memory an object made here
// shows as its view (HOSTIO_QUERY_VIEW): they stay readable and unchanged
// until the object is closed. A line the module delivers from there (an
// uncompressed row) may be kept by pointer instead of copied.
bool HoldsInView(HostIO* io, const void* bytes, size_t count);
// Makes an object made here lend memory for the module's next line
// (HOSTIO_QUERY_LINE): the query is answered with what `lender` returns for
// the line's length, and refused when it returns null. An empty function
// (the default) refuses every such query.
void SetLineLender(HostIO* io, std::function<void*(uint32_t bytes)> lender);
// Derived streams (kind 8 and 19) currently alive in the process; tests check it
// returns to its earlier value to catch leaked host streams.
int64_t LiveDerivedStreams();

// ---- option service ------------------------------------------------------------

// Global options answered by UTGetGlobalOption; unset ids are not answered.
// UTGetGlobalOption and UTGetOption return 0 and write the value as 32 bits
// when the id is set and *size >= 4 (the size is left as it is); otherwise 1
// and the value untouched.
void SetGlobalOption(uint32_t id, uint32_t value);
void ClearGlobalOption(uint32_t id);
void ClearGlobalOptions();
// Answer of Win32VGetUseNewSBOHandler (default 1).
void SetUseNewStackHandler(int32_t value);

// Options of one document; its address is the option handle (4th open context value).
class DocumentOptions {
public:
    void Set(uint32_t id, uint32_t value);
    void Clear(uint32_t id);
    bool Get(uint32_t id, uint32_t* value) const;
    void* Handle() { return this; }

private:
    std::vector<std::pair<uint32_t, uint32_t>> values_;
};

// ---- the module ----------------------------------------------------------------

// The entry points of a module, from its routine table.
struct ModuleApi {
    VwStreamOpenFn streamOpen = nullptr;
    VwStreamFn streamSection = nullptr;
    VwStreamFn streamRead = nullptr;
    VwStreamFn streamTell = nullptr;
    VwStreamFn streamSeek = nullptr;
    VwGetInfoFn getInfo = nullptr;
    VwGetDataFn getData = nullptr;
    VwSetDataFn setData = nullptr;
    VwLocalUpFn localUp = nullptr;
    VwLocalDownFn localDown = nullptr;
    VwAllocProcFn allocProc = nullptr;
    VwFreeProcFn freeProc = nullptr;
    VwSetUserFn setUser = nullptr;
    VwSetSoRtnFn setSoRtn = nullptr;
    VwStreamFn streamClose = nullptr;
};

// Fills a ModuleApi from a VwGetRtns function (of a loaded or linked module).
ModuleApi ApiFromGetRtns(VwGetRtnsFn getRtns);

// A module loaded with dlopen; unloaded when destroyed.
class LoadedModule {
public:
    // Loads `path`, or the built module when empty. ok() tells whether it worked.
    explicit LoadedModule(const std::string& path = "");
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    bool ok() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    const ModuleApi& api() const { return api_; }
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
    std::string error_;
    ModuleApi api_;
};

// Path of the module to load: the TJ_MODULE environment variable when set;
// otherwise the module (libtiffjfif.so.<major>, or libtiffjfif.so) found in
// the directory of the host library's own file (dladdr: where the module is
// installed with it; the executable's file when the host library is linked
// into it), then next to the running executable (/proc/self/exe), in the
// same directory, then in the install's library directory relative to it
// (../lib, ../lib/<multiarch>, ../lib64); otherwise the bare file name, for
// the dynamic loader's search. Never a path fixed at build time, so an
// installed host finds its module.
std::string DefaultModulePath();

// ---- file types ----------------------------------------------------------------

// Bytes FileTypeFromBytes needs to tell every file type (fewer do for a
// shorter file).
constexpr size_t kFileTypeBytes = 130;
// The module's file type for a file that begins with `size` bytes at `bytes`:
// TJ_FILE_TIFF for a TIFF header ("II" 42 0 or "MM" 0 42), TJ_FILE_TIFF_AT_OFFSET
// for a binary EPS header (C5 D0 D3 C6, and the 24 bytes that hold the TIFF
// preview's place), TJ_FILE_JFIF for a JPEG start-of-image marker (FF D8), also
// behind a 128-byte Macintosh header marked "JPEG8BIM" at byte 65; 0 for
// anything else (BigTIFF, "II" 43, among them).
uint16_t FileTypeFromBytes(const uint8_t* bytes, size_t size);
// The same for the first bytes of a file object, whose position is put back
// afterwards; 0 also when they cannot be read. Objects made here are read
// without counting in their IoStats or meeting their IoFaults.
uint16_t FileTypeOf(HostIO* io);
// The type a document is opened with: `requested` when it is not 0, else
// FileTypeOf(io), else TJ_FILE_TIFF (the module then refuses what is not a
// TIFF file with its own status). RunDocument and RenderDocument use it.
uint16_t OpenFileType(uint16_t requested, HostIO* io);

// ---- output-routine recorder ---------------------------------------------------

// A run of file bytes the module described (DescribeData 193): its file
// position and length.
struct DataRun {
    uint64_t position = 0;
    uint32_t bytes = 0;
};

// Data the module attached (AttachData): the runs of file bytes that make
// it, in order. An ICC profile the module found broken is present with no
// runs.
struct AttachedData {
    bool present = false;
    std::vector<DataRun> runs;
};

// The most bytes of an ICC profile ReadAttachedData is asked to take by the
// command (64 MiB); a host passes its own bound.
constexpr uint64_t kMaxIccProfileBytes = uint64_t(64) << 20;

// Reads the bytes of attached data from the document's file object into
// *bytes, run after run: from the object's memory view when it has one,
// else by reads, with the object's position put back afterwards (so that a
// stream reading the object meanwhile goes on where it was). False with
// *why when the runs hold more than maxBytes, lie outside the file, or a
// read fails.
bool ReadAttachedData(HostIO* io, const AttachedData& data, uint64_t maxBytes,
                      std::vector<uint8_t>* bytes, std::string* why);

// One delivered scan line (colour and, for alpha lines, alpha bytes).
struct LineView {
    const uint8_t* colour;
    uint32_t colourBytes; // bytes of the colour line as announced by DescribeImage
    const uint8_t* alpha; // null for DeliverLine
    uint32_t alphaBytes;
    uint32_t alphaKind;
};

// Installs every output routine and records each call as one text line.
// user1 of the stream must be the Recorder's address (the driver does this).
// A routine called with a user1 of 0 does nothing and returns 0.
//
// Trace lines, one per call (ids are decimal, kinds, codes and bit sets hex):
//   PutChar 0x41                              (1)
//   PutFormatCode 0x101                       (2)
//   NotifyBoundary 8 -> 0                     (5; " arg=N" before "->" when the
//                                              second argument is not 0)
//   DeclareSectionKind 4 0 0                  (18)
//   AbortWithError 9                          (20)
//   DescribeImage size=52 type=0x10 w=4 h=2 w2=4 lpu=1 bpp=24 one=1 xdpi=72
//       ydpi=72 alpha=0x0                     (26; one line; " r1=N r2=N" added
//                                              when a reserved field is not 0;
//                                              "DescribeImage null" for null)
//   PaletteBegin / PaletteEntry 255 0 0 / PaletteEnd       (27, 28, 29)
//   DeliverLine len=12 crc=1a2b3c4d           (30; "DeliverLine null" for null)
//   BeginElement 0xa0010004 500 var=500       (49; "var=null" without a variable)
//   EndElement 0xa0010004 500                 (50)
//   SelectFormat 2 0 4293918721               (61)
//   PutNumber 1 123                           (62; kind, then the value: kinds 0
//                                              and 1 as integers, 2 as float, 4
//                                              and 5 as double (little/big-endian
//                                              bytes), "?" for another kind,
//                                              "null" without a value)
//   SetCharSet 0x30100                        (90)
//   ObtainDataId -> 1                         (96; stores nextDataId++)
//   DescribeData 27 16384 0 0                 (99)
//   DeliverLineWithAlpha len=12 crc=... alen=4 acrc=... kind=1   (109)
//   AttachData 1 0                            (123; the id, then the kind:
//                                              0 XMP, 1 an ICC profile)
//   StripsBegin size=20 colour=1 comp=5 fill=0 n=3               (135)
//   StripEntry lines=16 w=100 id=1            (136)
// and, from the XMP service: XMPSPutDocPropsImp len=N crc=XXXXXXXX (" status=N"
// added when a read of the stream failed). The service then parses the packet
// and sends its properties through the recorder's routines; it sends nothing
// for a user1 that is not a Recorder, whose routine table it cannot trust.
// The property routines also feed properties(): the calls turned back into
// properties with their rendered values.
// CRCs are Crc32 of the bytes, 8 lowercase hex digits. The colour line length is
// LineBytes of the current image (0 before one), the alpha line is `width`
// bytes. The current image is the last one DescribeImage announced, or the one
// Reannounce set since (Stream::Restore does, for the restored position).
//
// A Recorder is bound to streams by its address, so it cannot be copied.
class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Trace lines, e.g. "DescribeImage size=52 type=0x10 w=4 h=2 ...",
    // "DeliverLine len=12 crc=1a2b3c4d", "NotifyBoundary 8 -> 0".
    const std::vector<std::string>& trace() const {
        FlushQuietBoundaries();
        return trace_;
    }
    std::string TraceText() const; // the trace joined with '\n'
    void ClearTrace() {
        trace_.clear();
        quietBoundaries_ = 0;
    }
    // Keep the bytes of every line (for pixel comparisons); off by default.
    void KeepLines(bool keep) { keepLines_ = keep; }
    const std::vector<std::vector<uint8_t>>& lines() const { return lines_; }
    const std::vector<std::vector<uint8_t>>& alphaLines() const { return alphaLines_; }
    // Do not write DeliverLine calls to the trace (long images); lines still
    // count. A run of N line boundaries answered 0 then shows as one line,
    // "NotifyBoundary 8 -> 0 xN" ("NotifyBoundary 8 -> 0" for one).
    void QuietLines(bool quiet) { quietLines_ = quiet; }
    // Called for every delivered line (streaming consumers such as the convert tool).
    void OnLine(std::function<void(const LineView&)> sink) { onLine_ = std::move(sink); }
    void OnImage(std::function<void(const ImageInfo&)> sink) { onImage_ = std::move(sink); }
    // NotifyBoundary(8) answers 1 after every `n` lines of a read call (0: never);
    // Stream::Read starts the count afresh, and so does every answer of 1.
    void BreakEvery(uint32_t n) { breakEvery_ = n; }

    // What the module reported.
    const ImageInfo& lastImage() const { return image_; } // the current image
    bool haveImage() const { return haveImage_; }
    // Makes `info` the current image, as DescribeImage does but without a trace
    // line or an OnImage call: a restored stream position goes on with the
    // image its section announced, and the module does not announce it again.
    void Reannounce(const ImageInfo& info);
    // No current image: lines are sized 0 until the next DescribeImage.
    void ForgetImage();
    // The document properties the stream sent (section 1 is the first
    // section start; properties sent at open have section 0).
    const std::vector<Property>& properties() const { return props_.properties(); }
    PropertyAssembler& assembler() { return props_; }
    std::vector<int32_t> aborts;                 // AbortWithError codes, in order
    std::vector<uint32_t> abortDirectories;      // with each, StreamDirectory() when it came
    std::vector<std::array<uint8_t, 3>> palette; // entries of the last palette
    std::vector<StripsRecord> stripsBegun;
    std::vector<StripRecord> strips;
    uint64_t lineCount = 0;     // lines delivered over the whole stream
    uint32_t nextDataId = 1;    // the id ObtainDataId hands out next
    uint16_t lastEndCode = 0;   // last NotifyBoundary 2 or 3 (0 after Install / reset)
    uint64_t boundaryCalls = 0; // NotifyBoundary calls of any code
    // DescribeImage calls (null records not counted).
    uint64_t imagesDescribed = 0;
    // The ICC profile of the current image: what the module attached with
    // SO_ATTACH_ICC_PROFILE (open flag TJ_OPEN_ICC_AS_DATA) since its
    // DescribeImage; not present when it sent none.
    const AttachedData& iccProfile() const { return icc_; }

    // Installs the recorder's routines into a stream with VwSetSoRtn, and clears
    // lastEndCode and the break count.
    void Install(const ModuleApi& api, void* proc);
    // Bytes of one colour line for an ImageInfo: (bitsPerPixel * width + 7) / 8.
    static uint32_t LineBytes(const ImageInfo& info);

    // Routine bodies (public so that the C trampolines can reach them).
    void Add(std::string line);
    void Image(const ImageInfo& info);
    void Line(const uint8_t* colour, const uint8_t* alpha, uint32_t kind);
    int16_t Boundary(uint16_t code, uint32_t arg = 0);
    // ObtainDataId, DescribeData and AttachData: the runs of attached data.
    void DataBegun();
    void DataRunDescribed(uint32_t code, uint32_t position, uint32_t bytes);
    void DataAttached(uint32_t kind);
    // The directory the installed stream is on (the save block's second
    // field), 0 before Install: what a property is noted with.
    uint32_t StreamDirectory() const;

private:
    void FlushQuietBoundaries() const;
    mutable std::vector<std::string> trace_;
    mutable uint64_t quietBoundaries_ = 0; // quiet line boundaries not yet in trace_
    std::vector<std::vector<uint8_t>> lines_, alphaLines_;
    bool keepLines_ = false, quietLines_ = false;
    std::function<void(const LineView&)> onLine_;
    std::function<void(const ImageInfo&)> onImage_;
    ImageInfo image_{};
    bool haveImage_ = false;
    uint32_t breakEvery_ = 0, linesSinceBreak_ = 0;
    PropertyAssembler props_;
    AttachedData described_; // the runs described since the last ObtainDataId
    AttachedData icc_;
    VwGetDataFn getData_ = nullptr; // of the installed stream
    void* proc_ = nullptr;
    friend struct RecorderAccess;
};

// ---- one stream driven by hand -------------------------------------------------

// A stream position as a host keeps it: the module's save block (VwGetData)
// and the image, with its palette, that the position's section announced.
// The module does not announce the image again when the position is restored
// (VwSetData + VwStreamSeek), so the recorder must be given it back: lines
// sized by an image announced later would be read past the module's row.
struct SavedPosition {
    std::vector<uint8_t> block; // TJ_SAVE_BLOCK_SIZE bytes
    ImageInfo image{};
    bool haveImage = false; // false before the first DescribeImage
    std::vector<std::array<uint8_t, 3>> palette;
};

// Owns the instance block, the file handle and the open record of one stream:
// AllocProc, SetUser, LocalUp and the recorder's routines on construction,
// Close (when opened), LocalDown and FreeProc on destruction.
class Stream {
public:
    Stream(const ModuleApi& api, HostIO* io, Recorder& recorder);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Open counts as done even when it fails: close is safe after a failed open
    // and frees what the open took, so the destructor then closes too.
    int16_t Open(uint16_t fileType, uint32_t openFlags = 0, DocumentOptions* options = nullptr);
    int16_t Section();
    int16_t Read();
    int16_t Seek();
    int16_t Close();
    // The status the last Open, Section, Read or Seek returned.
    int16_t lastStatus() const { return lastStatus_; }
    // The directory the module is on (the save block's second field: the
    // offset of the current section's directory, relative to the TIFF data).
    uint32_t SectionDirectory();
    // The module's save block alone (VwGetData / VwSetData). SetData copies
    // at most TJ_SAVE_BLOCK_SIZE bytes and zeroes the rest.
    std::vector<uint8_t> GetData();
    void SetData(const std::vector<uint8_t>& save);
    // GetData, with the recorder's current image and palette.
    SavedPosition Save();
    // SetData, the saved image and palette given back to the recorder (no
    // trace line), then Seek; returns the seek's status. The caller knows
    // what comes next at the position (a section start or a read).
    int16_t Restore(const SavedPosition& position);
    void* proc() const { return proc_; }
    VwHandle handle() const { return handle_; }
    OpenInfo& openInfo() { return openInfo_; }

private:
    const ModuleApi& api_;
    Recorder& recorder_;
    void* proc_ = nullptr;
    VwHandle handle_ = nullptr;
    OpenInfo openInfo_{};
    uint64_t context_[4]{};
    bool opened_ = false;
    int16_t lastStatus_ = 0;
};

// ---- whole documents -----------------------------------------------------------

struct RunOptions {
    uint16_t fileType = 0; // 0: from the file's first bytes (OpenFileType)
    uint32_t openFlags = 0;
    DocumentOptions* options = nullptr;
    uint32_t maxSections = 10000; // stops runaway documents
};

struct RunResult {
    int16_t openStatus = 0;
    uint32_t sections = 0;     // sections started
    bool aborted = false;      // AbortWithError was called
    int32_t abortCode = 0;     // the first code
    uint32_t abortSection = 0; // 1-based section in which it came
    // Where the module was when it aborted: the status the aborting call
    // returned, and the directory it was on (as Stream::SectionDirectory;
    // 0 for JPEG files and aborts during open).
    int16_t abortStatus = 0;
    uint32_t abortDirectory = 0;
    bool stuck = false; // two reads in a row delivered nothing and said nothing
    // Status of the read that ended the document by failing: not 0 and not
    // TJ_STATUS_DAMAGED, with no line delivered and no NotifyBoundary sent.
    // 0 when no read ended it so.
    int16_t readStatus = 0;

    // The file was shortened while it was read: a page of the mapping past
    // its new end was touched, or a view query saw the smaller size (see
    // OpenFileIO). What was read from there on may be zeros: a failure.
    bool inputChanged = false;

    // Damage: the module filled in data the file does not hold.
    bool damaged = false;          // any of the four counts below is not 0
    uint64_t damagedReads = 0;     // reads that returned TJ_STATUS_DAMAGED
    uint64_t decodeErrors = 0;     // growth of Stats(io).decodeErrors during the run
    uint64_t decodeShortReads = 0; // growth of Stats(io).decodeShortReads during the run
    // Growth of Stats(io).undecodableStreams during the run.
    uint64_t undecodableStreams = 0;

    // For each described page, in order: the file offset of the directory
    // it was read from (relative to the TIFF data; 0 for JPEG files), as
    // RenderResult::pageDirectories.
    std::vector<uint32_t> pageDirectories;
};

// Runs a document: open, then section / read until NotifyBoundary(2) or an abort,
// then close. Reads are repeated after breaks until the section ends; a
// NotifyBoundary(3) goes on with the next section. Two reads in a row that
// deliver no line and send no NotifyBoundary end the document (stuck), and so
// do a read that fails that way (readStatus) and maxSections. A read that
// returns TJ_STATUS_DAMAGED is counted and reading goes on. An abort during
// open ends it with abortSection 0. The short reads of file objects and range
// streams do not count as damage: read-ahead past the end is normal. A file
// found shortened (after any open, section or read) sets inputChanged and
// ends the run.
RunResult RunDocument(const ModuleApi& api, HostIO* io, Recorder& recorder,
                      const RunOptions& options = {});

// CRC-32 of bytes, as the trace prints it.
uint32_t Crc32(const uint8_t* data, size_t size);

} // namespace tjhost
