// The image data of a PNG file (its IDAT chunks and IEND), compressed in
// bands of rows on several threads. Each band's rows get the filter that a
// trial compression of a sample of them finds best, then are deflated,
// primed with the 32 KB of filtered data before the band, and end on a byte
// boundary (a sync flush), so that the bands join into one zlib stream; its
// Adler-32 is combined from the bands'. Photographic bands go through ISA-L,
// bands that compress well through zlib, whose deeper matching pays there.
// Rows stream in: at most a few bands per thread are held at once, whatever
// the image's height.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tjtool {

// How hard PNG image data are compressed (--png-level).
enum class PngLevel {
    Fast,    // ISA-L's fastest matching for every band
    Default, // ISA-L's best matching; zlib level 4 for bands that compress well
    Small,   // zlib level 9 for every band
};

// "fast", "default", "small"; false for another name.
bool ParsePngLevel(const std::string& name, PngLevel* level);
const char* PngLevelName(PngLevel level);

// The cores this process may run on (its CPU affinity), at least 1.
uint32_t UsableCores();

// Work for a BandPool; it runs once, on a pool thread or on its owner's.
class PoolTask {
public:
    virtual void Run() = 0;

protected:
    ~PoolTask() = default;
};

// Threads that run tasks in the order they were submitted. A task is in the
// queue until a thread takes it, or its owner takes it back to run it
// itself (or to drop it): owners never wait for a task nobody will run.
class BandPool {
public:
    explicit BandPool(uint32_t threads);
    ~BandPool(); // runs what is queued, then ends the threads
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;

    uint32_t threads() const { return uint32_t(threads_.size()); }
    void Submit(PoolTask* task);
    // True when `task` was still queued: it is out of the queue now, and the
    // caller runs it (or drops it). False: a thread has taken it.
    bool TakeBack(PoolTask* task);

private:
    void Work();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<PoolTask*> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The most helper threads: with the writer's own, 16 threads compress a
// page's bands, which keeps a conversion near 40 MiB on any machine (two
// bands of 256 KiB rows in flight per thread, about 0.8 MiB each with their
// filtered rows and output, and 0.75 MiB of compressor state per thread).
constexpr uint32_t kMaxPngHelpers = 15;

// What the command's PNG pages are compressed with, for the whole process.
struct PngOutputSettings {
    PngLevel level = PngLevel::Default;
    // Threads besides the ones that write pages: the cores left when each
    // page being written at once has one (at most kMaxPngHelpers).
    uint32_t helpers = 0;
    uint32_t writers = 1; // pages written at once (convert --jobs)
};

// Set before the first page is written (the shared pool's threads are made
// then). Without a call: the default level, one writer, helpers for every
// other usable core.
void SetPngOutput(const PngOutputSettings& settings);
PngOutputSettings PngOutput();
// The threads every page's bands share, made on first use.
BandPool& SharedBandPool();

struct PngDataOptions {
    PngLevel level = PngLevel::Default;
    // Raw row bytes per band; a band holds at least one row.
    size_t bandBytes = size_t(256) << 10;
    // The most bands compressed or waiting to be written at once (at least 2).
    uint32_t inFlight = 2;
};

// The options of a page written with the process's settings.
PngDataOptions PngDataOptionsFor(const PngOutputSettings& settings, uint32_t poolThreads);

// Writes the rows of one image as PNG image data: IDAT chunks, then IEND,
// into `out` after the header chunks. A writer that is dropped before
// Finish waits for the bands its threads still compress.
class PngDataWriter {
public:
    // rowBytes: one row as PNG packs it (without its filter type byte);
    // pixelBytes: the filters' distance, bytes per pixel (1 below 8 bits).
    PngDataWriter(std::FILE* out, size_t rowBytes, uint32_t pixelBytes, uint32_t rows,
                  const PngDataOptions& options, BandPool& pool);
    ~PngDataWriter();
    PngDataWriter(const PngDataWriter&) = delete;
    PngDataWriter& operator=(const PngDataWriter&) = delete;

    // Where the next row may be put, so that Row need not copy it; null
    // when writing failed or every row is in.
    uint8_t* RowMemory();
    // The next row, top to bottom; false when writing failed or the image
    // has all its rows.
    bool Row(const uint8_t* row);
    // After the last row: writes the rest of the data and IEND. False when
    // a row is missing or writing failed.
    bool Finish();
    // Writing failed (a row may have been lent before).
    bool failed() const { return failed_; }

private:
    struct Band;

    Band& Slot(uint64_t index) { return *slots_[index % slots_.size()]; }
    bool StartBand();
    void Submit(Band& band);
    void WaitFor(Band& band);
    void WriteDone();
    void Compress(Band& band);
    bool WriteChunk(const char* type, const uint8_t* a, size_t aBytes, const uint8_t* b,
                    size_t bBytes, const uint8_t* c, size_t cBytes);

    std::FILE* const out_;
    const size_t rowBytes_;
    const uint32_t pixelBytes_;
    const uint32_t rows_;
    const PngDataOptions options_;
    BandPool& pool_;
    const uint32_t bandRows_;
    const std::vector<uint8_t> zeros_; // the row above the first
    std::vector<Band*> slots_;         // inFlight + 1, reused in turn

    uint32_t received_ = 0; // rows in
    uint64_t next_ = 0;     // the band being filled (filling_) or to be filled
    bool filling_ = false;
    uint64_t written_ = 0; // bands written out
    uint32_t adler_ = 1;   // of the bands written
    bool failed_ = false;

    std::mutex lock_; // guards the bands' states
    std::condition_variable changed_;
};

} // namespace tjtool
