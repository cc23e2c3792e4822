// PNG image data in bands of rows on several threads (png_deflate.h).
#include "png_deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tjtool {

namespace {

// The deflate window: a band is primed with this much of the data before it.
constexpr size_t kWindow = size_t(32) << 10;
// A band's filter is tried on about this share of its bytes.
constexpr size_t kTrialShare = 8;
// At the default level, bands whose best trial compresses below this ratio
// (documents, graphics) are deflated with zlib at kZlibLevel: its deeper
// matching makes a text page a fifth smaller than ISA-L does, and costs
// little there, as such data deflate quickly. Level 4 (with zlib's strategy
// for filtered data) is the lowest within 3 % of zlib's default level 6 on
// the bench's pages. zlib finds more of such a band's repeats unfiltered, so
// it is left unfiltered unless a filter's trial is more than kNoneMargin
// smaller.
constexpr double kCompressible = 0.25;
constexpr int kZlibLevel = 4;
constexpr double kNoneMargin = 1.1;

// ---- the row filters ----------------------------------------------------------------

enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// One row filtered with `type`: `above` is the row before it (zeros for the
// first), `bpp` the distance to the byte on the left.
void FilterRow(int type, const uint8_t* row, const uint8_t* above, uint8_t* out, size_t n,
               size_t bpp) {
    const size_t left = std::min(bpp, n);
    switch (type) {
    case kNone: std::memcpy(out, row, n); break;
    case kSub:
        std::memcpy(out, row, left);
        for (size_t i = left; i < n; ++i) out[i] = uint8_t(row[i] - row[i - bpp]);
        break;
    case kUp:
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(row[i] - above[i]);
        break;
    case kAverage:
        for (size_t i = 0; i < left; ++i) out[i] = uint8_t(row[i] - (above[i] >> 1));
        for (size_t i = left; i < n; ++i)
            out[i] = uint8_t(row[i] - ((unsigned(row[i - bpp]) + above[i]) >> 1));
        break;
    default:
        // Paeth: with nothing on the left the predictor is the byte above.
        for (size_t i = 0; i < left; ++i) out[i] = uint8_t(row[i] - above[i]);
        // 16-bit arithmetic (the sums stay within -510..510), which the
        // compiler vectorises 8 or 16 bytes at a time.
        for (size_t i = left; i < n; ++i) {
            const int16_t a = row[i - bpp], b = above[i], c = above[i - bpp];
            const int16_t pa = int16_t(std::abs(int16_t(b - c)));
            const int16_t pb = int16_t(std::abs(int16_t(a - c)));
            const int16_t pc = int16_t(std::abs(int16_t(a + b - 2 * c)));
            const int16_t predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            out[i] = uint8_t(row[i] - predicted);
        }
        break;
    }
}

// ---- the compressors, one set per thread ---------------------------------------------

struct Deflaters {
    Deflaters() { isal_deflate_init(&isal); }
    ~Deflaters() {
        if (zlibParams >= 0) deflateEnd(&zlib);
    }
    Deflaters(const Deflaters&) = delete;
    Deflaters& operator=(const Deflaters&) = delete;

    // zlib at `level` with `strategy`, raw deflate, reset; null when it
    // cannot be made.
    z_stream* Zlib(int level, int strategy) {
        const int params = level * 16 + strategy;
        if (zlibParams != params) {
            if (zlibParams >= 0) deflateEnd(&zlib);
            zlib = z_stream{};
            zlibParams = -1;
            if (deflateInit2(&zlib, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return nullptr;
            zlibParams = params;
        }
        deflateReset(&zlib);
        return &zlib;
    }

    isal_zstream isal;
    std::vector<uint8_t> isalLevelBuffer = std::vector<uint8_t>(ISAL_DEF_LVL3_DEFAULT);
    z_stream zlib{};
    int zlibParams = -1;                // level and strategy of `zlib`, -1 before it is made
    std::vector<uint8_t> sample, trial; // the filter trials' input and output
};

Deflaters& ThreadDeflaters() {
    thread_local Deflaters deflaters;
    return deflaters;
}

// Deflates `in` with ISA-L at `level` into *out (grown as needed), after
// `dict`; ends the stream when `last`, else on a byte boundary. The bytes
// written, or nullopt when ISA-L fails.
std::optional<size_t> IsalDeflate(Deflaters& d, int level, const uint8_t* dict, size_t dictBytes,
                                  const uint8_t* in, size_t inBytes, bool last,
                                  std::vector<uint8_t>* out) {
    isal_zstream& s = d.isal;
    isal_deflate_init(&s);
    s.level = uint32_t(level);
    s.level_buf = d.isalLevelBuffer.data();
    s.level_buf_size = uint32_t(d.isalLevelBuffer.size());
    s.gzip_flag = IGZIP_DEFLATE;
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    if (dictBytes != 0 &&
        isal_deflate_set_dict(&s, const_cast<uint8_t*>(dict), uint32_t(dictBytes)) != COMP_OK)
        return std::nullopt;
    s.next_in = const_cast<uint8_t*>(in);
    s.avail_in = uint32_t(inBytes);
    size_t produced = 0;
    for (;;) {
        if (out->size() - produced < 4096) out->resize(out->size() + out->size() / 2 + 8192);
        s.next_out = out->data() + produced;
        s.avail_out = uint32_t(std::min<size_t>(out->size() - produced, UINT32_MAX));
        if (isal_deflate(&s) != COMP_OK) return std::nullopt;
        produced = size_t(s.next_out - out->data());
        // Everything is out once input is used up and output space is left.
        if (s.avail_in == 0 && s.avail_out > 0 && (!last || s.internal_state.state == ZSTATE_END))
            return produced;
    }
}

// The same with zlib.
std::optional<size_t> ZlibDeflate(Deflaters& d, int level, int strategy, const uint8_t* dict,
                                  size_t dictBytes, const uint8_t* in, size_t inBytes, bool last,
                                  std::vector<uint8_t>* out) {
    z_stream* z = d.Zlib(level, strategy);
    if (z == nullptr) return std::nullopt;
    if (dictBytes != 0 && deflateSetDictionary(z, dict, uInt(dictBytes)) != Z_OK)
        return std::nullopt;
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = uInt(inBytes);
    size_t produced = 0;
    for (;;) {
        if (out->size() - produced < 4096) out->resize(out->size() + out->size() / 2 + 8192);
        z->next_out = out->data() + produced;
        z->avail_out = uInt(std::min<size_t>(out->size() - produced, UINT32_MAX));
        const int r = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return std::nullopt;
        produced = size_t(z->next_out - out->data());
        if (last ? r == Z_STREAM_END : z->avail_in == 0 && z->avail_out > 0) return produced;
    }
}

void Put32(uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v >> 24);
    at[1] = uint8_t(v >> 16);
    at[2] = uint8_t(v >> 8);
    at[3] = uint8_t(v);
}

// ---- the process's settings ------------------------------------------------------------

std::mutex settingsLock;
std::optional<PngOutputSettings> settings;

} // namespace

bool ParsePngLevel(const std::string& name, PngLevel* level) {
    for (PngLevel l : {PngLevel::Fast, PngLevel::Default, PngLevel::Small})
        if (name == PngLevelName(l)) {
            *level = l;
            return true;
        }
    return false;
}

const char* PngLevelName(PngLevel level) {
    switch (level) {
    case PngLevel::Fast: return "fast";
    case PngLevel::Small: return "small";
    case PngLevel::Default: break;
    }
    return "default";
}

uint32_t UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return uint32_t(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void SetPngOutput(const PngOutputSettings& s) {
    std::lock_guard<std::mutex> guard(settingsLock);
    settings = s;
    settings->helpers = std::min(s.helpers, kMaxPngHelpers);
    settings->writers = std::max(1u, s.writers);
}

PngOutputSettings PngOutput() {
    std::lock_guard<std::mutex> guard(settingsLock);
    if (settings) return *settings;
    PngOutputSettings s;
    s.helpers = std::min(UsableCores() - 1, kMaxPngHelpers);
    return s;
}

BandPool& SharedBandPool() {
    // Made once and kept to the end of the process: its threads wait for
    // work until then.
    static BandPool* const pool = new BandPool(PngOutput().helpers);
    return *pool;
}

PngDataOptions PngDataOptionsFor(const PngOutputSettings& s, uint32_t poolThreads) {
    PngDataOptions o;
    o.level = s.level;
    // Two bands for each thread the page may count on: one compressed, one
    // waiting, so that no thread runs dry while the rows of the next come in.
    o.inFlight = 2 * (1 + poolThreads / std::max(1u, s.writers));
    return o;
}

// ---- the pool ---------------------------------------------------------------------------

BandPool::BandPool(uint32_t threads) {
    for (uint32_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

BandPool::~BandPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void BandPool::Submit(PoolTask* task) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(task);
    }
    wake_.notify_one();
}

bool BandPool::TakeBack(PoolTask* task) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto at = std::find(queue_.begin(), queue_.end(), task);
    if (at == queue_.end()) return false;
    queue_.erase(at);
    return true;
}

void BandPool::Work() {
    for (;;) {
        PoolTask* task = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = queue_.front();
            queue_.pop_front();
        }
        task->Run();
    }
}

// ---- the image data ----------------------------------------------------------------------

struct PngDataWriter::Band final : PoolTask {
    explicit Band(PngDataWriter* w) : owner(w) {}
    void Run() override { owner->Compress(*this); }

    PngDataWriter* const owner;
    uint64_t index = 0;
    uint32_t firstRow = 0, rows = 0;
    bool last = false;             // ends the stream
    std::vector<uint8_t> raw;      // rows x rowBytes
    std::vector<uint8_t> filtered; // rows x (1 + rowBytes): each row's filter type, then the row
    std::vector<uint8_t> out;      // the deflate data
    size_t outBytes = 0;
    uint32_t adler = 1; // of `filtered`
    bool failed = false;
    // The owner's alone: the band may still be in the pool's queue.
    bool queued = false;
    bool dropped = false; // taken back unrun
    // Under the owner's lock.
    bool filterDone = false;
    bool done = false;
};

PngDataWriter::PngDataWriter(std::FILE* out, size_t rowBytes, uint32_t pixelBytes, uint32_t rows,
                             const PngDataOptions& options, BandPool& pool)
    : out_(out), rowBytes_(std::max<size_t>(1, rowBytes)), pixelBytes_(std::max(1u, pixelBytes)),
      rows_(rows), options_(options), pool_(pool),
      bandRows_(uint32_t(std::clamp<size_t>(options.bandBytes / rowBytes_, 1, UINT32_MAX))),
      zeros_(rowBytes_, 0) {
    const uint32_t slots = std::max(2u, options.inFlight) + 1;
    for (uint32_t i = 0; i < slots; ++i) slots_.push_back(new Band(this));
}

PngDataWriter::~PngDataWriter() {
    // Bands no thread has taken are dropped; the others are waited for.
    // Threads take a writer's bands oldest first, so none of those waits on
    // one dropped.
    std::unique_lock<std::mutex> guard(lock_);
    for (uint64_t i = written_; i < next_; ++i) {
        Band& b = Slot(i);
        if (b.queued && pool_.TakeBack(&b)) b.dropped = true;
        b.queued = false;
    }
    changed_.wait(guard, [this] {
        for (uint64_t i = written_; i < next_; ++i)
            if (!Slot(i).dropped && !Slot(i).done) return false;
        return true;
    });
    guard.unlock();
    for (Band* b : slots_) delete b;
}

uint8_t* PngDataWriter::RowMemory() {
    if (failed_ || received_ >= rows_ || (!filling_ && !StartBand())) return nullptr;
    Band& b = Slot(next_);
    return b.raw.data() + size_t(received_ - b.firstRow) * rowBytes_;
}

bool PngDataWriter::Row(const uint8_t* row) {
    if (failed_ || received_ >= rows_ || (!filling_ && !StartBand())) return false;
    Band& b = Slot(next_);
    uint8_t* at = b.raw.data() + size_t(received_ - b.firstRow) * rowBytes_;
    if (row != at) std::memcpy(at, row, rowBytes_);
    if (++received_ == b.firstRow + b.rows) Submit(b);
    return !failed_;
}

bool PngDataWriter::Finish() {
    if (failed_ || received_ != rows_) return false;
    while (!failed_ && written_ < next_) {
        WaitFor(Slot(written_));
        WriteDone();
    }
    return !failed_ && WriteChunk("IEND", nullptr, 0, nullptr, 0, nullptr, 0);
}

// Sets up band next_ in its slot once fewer than inFlight bands are out:
// then the slot's earlier band and the band after that one are written, so
// no thread reads the slot's rows any more (a band reads the last row and
// the filtered tail of the band before it).
bool PngDataWriter::StartBand() {
    for (;;) {
        WriteDone();
        if (failed_) return false;
        if (next_ - written_ < std::max(2u, options_.inFlight)) break;
        WaitFor(Slot(written_));
    }
    Band& b = Slot(next_);
    b.index = next_;
    b.firstRow = uint32_t(next_ * bandRows_);
    b.rows = std::min(bandRows_, rows_ - b.firstRow);
    b.last = b.firstRow + b.rows == rows_;
    b.raw.resize(size_t(b.rows) * rowBytes_);
    b.filtered.resize(size_t(b.rows) * (rowBytes_ + 1));
    b.out.resize(b.filtered.size() + b.filtered.size() / 16 + 8192);
    b.outBytes = 0;
    b.failed = b.queued = b.dropped = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        b.filterDone = b.done = false;
    }
    filling_ = true;
    return true;
}

void PngDataWriter::Submit(Band& b) {
    filling_ = false;
    ++next_;
    b.queued = true;
    pool_.Submit(&b);
    WriteDone();
}

// Waits until `band` is compressed, meanwhile compressing the writer's
// oldest bands that no thread has taken yet.
void PngDataWriter::WaitFor(Band& band) {
    std::unique_lock<std::mutex> guard(lock_);
    while (!band.done) {
        Band* mine = nullptr;
        for (uint64_t i = written_; i < next_ && mine == nullptr; ++i) {
            Band& b = Slot(i);
            if (b.queued && pool_.TakeBack(&b)) mine = &b;
            b.queued = false;
        }
        if (mine != nullptr) {
            guard.unlock();
            Compress(*mine);
            guard.lock();
            continue;
        }
        changed_.wait(guard);
    }
}

// Writes the bands that are compressed, in order.
void PngDataWriter::WriteDone() {
    while (!failed_ && written_ < next_) {
        Band& b = Slot(written_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!b.done) return;
        }
        if (b.failed) {
            failed_ = true;
            return;
        }
        const size_t bytes = b.filtered.size();
        adler_ =
            written_ == 0 ? b.adler : uint32_t(adler32_combine(adler_, b.adler, z_off_t(bytes)));
        // The zlib header: deflate, a 32 KB window, and how hard it was
        // compressed (the check bits make it a multiple of 31).
        uint8_t header[2] = {0x78, options_.level == PngLevel::Fast    ? uint8_t(0x01)
                                   : options_.level == PngLevel::Small ? uint8_t(0xDA)
                                                                       : uint8_t(0x9C)};
        uint8_t trailer[4];
        Put32(trailer, adler_);
        if (!WriteChunk("IDAT", header, written_ == 0 ? 2 : 0, b.out.data(), b.outBytes, trailer,
                        b.last ? 4 : 0)) {
            failed_ = true;
            return;
        }
        ++written_;
    }
}

bool PngDataWriter::WriteChunk(const char* type, const uint8_t* a, size_t aBytes, const uint8_t* b,
                               size_t bBytes, const uint8_t* c, size_t cBytes) {
    const size_t length = aBytes + bBytes + cBytes;
    if (length > 0x7FFFFFFFu) return false;
    uint8_t head[8];
    Put32(head, uint32_t(length));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = crc32_gzip_refl(0, head + 4, 4);
    if (aBytes != 0) crc = crc32_gzip_refl(crc, a, aBytes);
    if (bBytes != 0) crc = crc32_gzip_refl(crc, b, bBytes);
    if (cBytes != 0) crc = crc32_gzip_refl(crc, c, cBytes);
    uint8_t tail[4];
    Put32(tail, crc);
    return std::fwrite(head, 1, 8, out_) == 8 &&
           (aBytes == 0 || std::fwrite(a, 1, aBytes, out_) == aBytes) &&
           (bBytes == 0 || std::fwrite(b, 1, bBytes, out_) == bBytes) &&
           (cBytes == 0 || std::fwrite(c, 1, cBytes, out_) == cBytes) &&
           std::fwrite(tail, 1, 4, out_) == 4;
}

// Filters the band's rows with the filter that compresses a sample of them
// best (ISA-L's fastest level), then deflates them after the 32 KB before
// the band.
void PngDataWriter::Compress(Band& b) {
    Deflaters& d = ThreadDeflaters();
    // The row above row `y` of the band.
    auto above = [&](uint32_t y) -> const uint8_t* {
        if (y > 0) return b.raw.data() + size_t(y - 1) * rowBytes_;
        if (b.index == 0) return zeros_.data();
        const Band& before = Slot(b.index - 1);
        return before.raw.data() + size_t(before.rows - 1) * rowBytes_;
    };

    // The trial: rows spread over the band, at most a share of its bytes.
    const size_t target = std::max<size_t>(options_.bandBytes / kTrialShare, 1024);
    const size_t perRow = std::min(rowBytes_, target);
    const uint32_t count = uint32_t(std::clamp<size_t>((target + perRow - 1) / perRow, 1, b.rows));
    const uint32_t step = b.rows / count;
    const size_t sampleBytes = size_t(count) * perRow;
    d.sample.resize(sampleBytes);
    int best = kNone;
    size_t bestBytes = SIZE_MAX, noneBytes = SIZE_MAX;
    for (int type = kNone; type <= kPaeth; ++type) {
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t y = k * step;
            FilterRow(type, b.raw.data() + size_t(y) * rowBytes_, above(y),
                      d.sample.data() + size_t(k) * perRow, perRow, pixelBytes_);
        }
        if (d.trial.size() < sampleBytes + sampleBytes / 8 + 8192)
            d.trial.resize(sampleBytes + sampleBytes / 8 + 8192);
        const std::optional<size_t> bytes =
            IsalDeflate(d, 1, nullptr, 0, d.sample.data(), sampleBytes, true, &d.trial);
        if (bytes && *bytes < bestBytes) best = type, bestBytes = *bytes;
        if (bytes && type == kNone) noneBytes = *bytes;
    }
    const bool compressible = double(bestBytes) < kCompressible * double(sampleBytes);
    if (compressible && options_.level == PngLevel::Default &&
        double(noneBytes) <= kNoneMargin * double(bestBytes))
        best = kNone;

    for (uint32_t y = 0; y < b.rows; ++y) {
        uint8_t* out = b.filtered.data() + size_t(y) * (rowBytes_ + 1);
        out[0] = uint8_t(best);
        FilterRow(best, b.raw.data() + size_t(y) * rowBytes_, above(y), out + 1, rowBytes_,
                  pixelBytes_);
    }
    b.adler = isal_adler32(1, b.filtered.data(), b.filtered.size());

    // The 32 KB before the band: the filtered tail of the band before it,
    // once a thread has filtered that.
    const uint8_t* dict = nullptr;
    size_t dictBytes = 0;
    {
        std::unique_lock<std::mutex> guard(lock_);
        b.filterDone = true;
        changed_.notify_all();
        if (b.index > 0) {
            const Band& before = Slot(b.index - 1);
            changed_.wait(guard, [&] { return before.filterDone; });
            dictBytes = std::min(kWindow, before.filtered.size());
            dict = before.filtered.data() + before.filtered.size() - dictBytes;
        }
    }

    const uint8_t* in = b.filtered.data();
    const size_t inBytes = b.filtered.size();
    std::optional<size_t> bytes;
    switch (options_.level) {
    case PngLevel::Fast:
        bytes = IsalDeflate(d, 1, dict, dictBytes, in, inBytes, b.last, &b.out);
        break;
    case PngLevel::Default:
        bytes = compressible ? ZlibDeflate(d, kZlibLevel, Z_FILTERED, dict, dictBytes, in, inBytes,
                                           b.last, &b.out)
                             : IsalDeflate(d, 3, dict, dictBytes, in, inBytes, b.last, &b.out);
        break;
    case PngLevel::Small:
        bytes = ZlibDeflate(d, 9, Z_DEFAULT_STRATEGY, dict, dictBytes, in, inBytes, b.last, &b.out);
        break;
    }
    std::lock_guard<std::mutex> guard(lock_);
    b.outBytes = bytes.value_or(0);
    b.failed = !bytes;
    b.done = true;
    changed_.notify_all();
}

} // namespace tjtool
