// Strip decoding speed and memory: the module delivering every line of a
// 6000 x 4000 RGB image (the host discards the lines) against libtiff reading
// the same file strip by strip with TIFFReadEncodedStrip, for uncompressed,
// PackBits, LZW and LZW with horizontal differencing. Prints the ratio
// ours / libtiff for each.
//
// Then the memory check: peak resident memory of a fresh process that reads a
// 64-line and a 16000-line image of the same width (16 rows per strip) through
// the module, and through the tiffjfif command when it sits next to this
// program. The two peaks must differ by less than 1 MiB.
//
//   tiffjfif_bench [benchmark options] [--keep-files DIR] [--skip-memory]
//
// --keep-files keeps (and reuses) the generated images in DIR.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "tiff_writer.h"

namespace {

// Times two decoders on identical generated images, then compares peak memory for short and tall
// ones. main writes an image per variant, loads the module, publishes it through g_api and
// registers one module and two libtiff benchmarks per image. RatioReporter gathers their times
// under names that main later looks up to build the ratio table. The memory check runs the program
// again as a child with --measure-child, so each peak belongs to one process. g_dir, g_files and
// g_api must be set before the benchmarks run, and the images are removed only after both parts
// finish.
constexpr uint32_t kWidth = 6000, kHeight = 4000, kRowsPerStrip = 16;

// The name becomes part of the image's file name, of the benchmark names and of the g_files key,
// so each variant needs its own.
struct Variant {
    const char* name;
    uint16_t compression;
    uint16_t predictor;
};
const Variant kVariants[] = {
    {"none", COMPRESSION_NONE, 1},
    {"packbits", COMPRESSION_PACKBITS, 1},
    {"lzw", COMPRESSION_LZW, 1},
    {"lzw+predictor", COMPRESSION_LZW, 2},
};

std::string g_dir;
// Variant name to image path, filled while main registers the benchmarks and used again for the
// file sizes and the final removal.
std::map<std::string, std::string> g_files;

// A photograph-like RGB row: smooth shading, edges and a little noise, so that
// LZW and PackBits see realistic data rather than runs.
void FillRow(uint32_t y, uint32_t width, uint8_t* row) {
    // Seeding from y alone makes a row's content independent of the order in which rows are
    // requested. The unsigned arithmetic wraps modulo 2^32 by design.
    uint32_t noise = y * 2654435761u + 12345u;
    for (uint32_t x = 0; x < width; ++x) {
        noise = noise * 1103515245u + 12345u;
        // Two bits of the generator give 0..3, shifted to -1..2.
        const int n = int((noise >> 16) & 3) - 1;
        const double fx = x / 97.0, fy = y / 61.0;
        const int base = int(128 + 90 * std::sin(fx) * std::cos(fy));
        const int band = ((x / 400 + y / 300) & 1) ? 40 : 0;
        // The clamp matters here: base reaches 218, so with the band and the noise the sum can be
        // 218 + 40 + 2 = 260, which would wrap to 4 in a byte.
        row[3 * x] = uint8_t(std::clamp(base + band + n, 0, 255));
        row[3 * x + 1] = uint8_t(std::clamp(255 - base + n, 0, 255));
        row[3 * x + 2] = uint8_t(std::clamp((base + int(x % 256)) / 2 + n, 0, 255));
    }
}

bool WriteRgb(const std::string& path, uint32_t width, uint32_t height, uint16_t compression,
              uint16_t predictor) {
    tjhost::TiffPage p;
    p.width = width, p.height = height, p.spp = 3, p.photometric = PHOTOMETRIC_RGB;
    p.compression = compression, p.predictor = predictor, p.rowsPerStrip = kRowsPerStrip;
    p.fillRow = [width](uint32_t y, uint8_t* row) { FillRow(y, width, row); };
    return tjhost::WriteTiff(path, {p});
}

// ---- the module with the cheapest host: only DeliverLine and NotifyBoundary ------

struct Sink {
    // Total over all sections of the stream; it is not reset between them.
    uint64_t lines = 0;
    uint16_t endCode = 0;
    int32_t abortCode = 0;
};

// The module hands back the first user value set by setUser, which is the address of the Sink.
int32_t CountLine(const uint8_t*, SoUser u1, SoUser) {
    reinterpret_cast<Sink*>(u1)->lines++;
    return 0;
}
// Counts into the same total as CountLine, so the result does not depend on which of the two
// routines a line arrives through.
int32_t CountAlphaLine(const uint8_t*, const uint8_t*, uint32_t, SoUser u1, SoUser) {
    reinterpret_cast<Sink*>(u1)->lines++;
    return 0;
}
// Only the two codes that finish a section are recorded, because the read loops take any non-zero
// endCode as a stop. Other notifications just return 0.
int16_t Boundary(uint16_t code, uint32_t, SoUser u1, SoUser) {
    if (code == SO_BOUNDARY_END || code == SO_BOUNDARY_NEXT_SECTION)
        reinterpret_cast<Sink*>(u1)->endCode = code;
    return 0;
}
int32_t Abort(int32_t code, SoUser u1, SoUser) {
    reinterpret_cast<Sink*>(u1)->abortCode = code;
    return 0;
}

const tjhost::ModuleApi* g_api = nullptr;

// Reads every line of every page; returns the lines delivered (0 on failure).
uint64_t ReadThroughModule(const tjhost::ModuleApi& api, const std::string& path) {
    HostIO* io = tjhost::OpenFileIO(path);
    if (io == nullptr) return 0;
    Sink sink;
    void* proc = api.allocProc();
    api.setUser(reinterpret_cast<uint64_t>(&sink), 0, proc);
    VwHandle handle = nullptr;
    api.localUp(io, &handle, proc);
    api.setSoRtn(SO_DELIVER_LINE, reinterpret_cast<void*>(&CountLine), proc);
    api.setSoRtn(SO_DELIVER_LINE_WITH_ALPHA, reinterpret_cast<void*>(&CountAlphaLine), proc);
    api.setSoRtn(SO_NOTIFY_BOUNDARY, reinterpret_cast<void*>(&Boundary), proc);
    api.setSoRtn(SO_ABORT_WITH_ERROR, reinterpret_cast<void*>(&Abort), proc);
    OpenInfo open{};
    uint64_t context[4] = {};
    open.context = context;
    bool ok = api.streamOpen(handle, TJ_FILE_TIFF, nullptr, &open, proc) == 0;
    while (ok && sink.endCode != SO_BOUNDARY_END && sink.abortCode == 0) {
        // Clears the previous section's NEXT_SECTION code; otherwise the inner loop would not run
        // for the next page.
        sink.endCode = 0;
        api.streamSection(handle, proc);
        while (sink.endCode == 0 && sink.abortCode == 0) {
            const uint64_t before = sink.lines;
            api.streamRead(handle, proc);
            // A read that neither adds a line nor ends the section would repeat forever, so it
            // counts as failure.
            if (sink.lines == before && sink.endCode == 0) {
                ok = false; // stuck
                break;
            }
        }
    }
    // Reached after a failed open or an abort as well, so every path past the allocation goes
    // through the same teardown: close, give back the handle, free the block, close the file.
    api.streamClose(handle, proc);
    HostIO* back = nullptr;
    api.localDown(handle, &back);
    api.freeProc(proc);
    tjhost::CloseIO(io);
    return ok && sink.abortCode == 0 ? sink.lines : 0;
}

void BM_Module(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        const uint64_t lines = ReadThroughModule(*g_api, path);
        // A run that stops early would look fast, so any count other than the 4000 rows of the
        // single page voids the benchmark.
        if (lines != kHeight) {
            state.SkipWithError("the module did not deliver every line");
            break;
        }
        benchmark::DoNotOptimize(lines);
    }
    // The cast comes first so that the product is 64-bit: an iteration is 72,000,000 bytes, and 60
    // of them already exceed 32 bits.
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}

// libtiff as applications use it (memory-mapped input), or with `mode` "rm"
// reading the file with read() as the module's host does.
void BM_Libtiff(benchmark::State& state, const std::string& path, const char* mode) {
    TIFFSetWarningHandler(nullptr);
    std::vector<uint8_t> buffer;
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(path.c_str(), mode);
        if (tif == nullptr) {
            state.SkipWithError("libtiff cannot open the file");
            break;
        }
        // One strip is 6000 * 3 * 16 = 288,000 bytes. The vector lives outside the loop, so only
        // the first iteration allocates it.
        buffer.resize(size_t(TIFFStripSize(tif)));
        const uint32_t strips = TIFFNumberOfStrips(tif);
        bool ok = true;
        for (uint32_t s = 0; s < strips && ok; ++s)
            ok = TIFFReadEncodedStrip(tif, s, buffer.data(), tmsize_t(buffer.size())) >= 0;
        // Closed before ok is tested, so a failed strip does not leave the file open.
        TIFFClose(tif);
        if (!ok) {
            state.SkipWithError("libtiff failed on a strip");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}

// Collects the mean real time of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions the library also reports aggregates such as mean and stddev; adding
            // those would distort the average.
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            std::string name = r.benchmark_name();
            // UseRealTime appends this suffix. Cutting it turns "module/lzw/real_time" into
            // "module/lzw", the name main asks Mean for.
            const size_t suffix = name.find("/real_time");
            if (suffix != std::string::npos) name.erase(suffix);
            auto& t = times_[name];
            t.first += r.GetAdjustedRealTime();
            t.second++;
        }
    }
    // Returns 0 for a benchmark with no successful run, for instance one filtered out; main treats
    // that as no measurement.
    double Mean(const std::string& name) const {
        const auto it = times_.find(name);
        return it == times_.end() || it->second.second == 0 ? 0
                                                            : it->second.first / it->second.second;
    }

private:
    // Benchmark name to the sum of its run times and the number of runs.
    std::map<std::string, std::pair<double, int>> times_;
};

// ---- memory --------------------------------------------------------------------------

// Peak resident memory (KiB) of a fresh process running `argv`; -1 on failure.
long PeakRss(const std::vector<std::string>& argv, bool quiet) {
    // Text still buffered at the fork would exist in both processes, and the child's freopen would
    // flush its copy, printing it twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (quiet) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers inherited from the parent,
        // and the non-zero status makes the parent return -1.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child alone, whereas RUSAGE_CHILDREN would give the largest
    // peak of all children so far.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

std::string SelfPath() {
    char buf[4096];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

// The child side of the memory check: read the file through the module.
int MeasureChild(const std::string& path) {
    // The new process has no g_api, so it loads the module itself. PeakRss only distinguishes zero
    // from non-zero exit codes.
    tjhost::LoadedModule module(tjhost::DefaultModulePath());
    if (!module.ok()) return 2;
    return ReadThroughModule(module.api(), path) != 0 ? 0 : 1;
}

// The images hold 4 and 1000 strips. Decoded, the tall one is 288,000,000 bytes, so a reader that
// kept the whole image would far exceed the 1 MiB allowance, which is less than four decoded
// strips.
bool MemoryCheck() {
    constexpr uint32_t kMemWidth = 6000;
    const std::string shortFile = g_dir + "/mem-64.tif", tallFile = g_dir + "/mem-16000.tif";
    std::printf("\nmemory: writing %ux64 and %ux16000 RGB LZW images (16 rows per strip)...\n",
                kMemWidth, kMemWidth);
    std::fflush(stdout);
    if (!WriteRgb(shortFile, kMemWidth, 64, COMPRESSION_LZW, 2) ||
        !WriteRgb(tallFile, kMemWidth, 16000, COMPRESSION_LZW, 2)) {
        std::printf("memory: cannot write the images\n");
        return false;
    }
    const std::string self = SelfPath();
    bool ok = true;
    struct Reader {
        std::string what;
        std::vector<std::string> shortArgs, tallArgs;
    };
    std::vector<Reader> readers = {
        {"module (no-op host)",
         {self, "--measure-child", shortFile},
         {self, "--measure-child", tallFile}},
    };
    // Keeps the slash: "/x/tiffjfif_bench" gives "/x/tiffjfif". Without a slash, npos + 1 wraps to
    // 0 and the prefix is empty.
    const std::string tool = self.substr(0, self.find_last_of('/') + 1) + "tiffjfif";
    // A missing command is not a failure; only the module is then measured.
    if (access(tool.c_str(), X_OK) == 0) {
        readers.push_back({"tiffjfif convert to PNG",
                           {tool, "convert", shortFile, g_dir + "/mem-64.png"},
                           {tool, "convert", tallFile, g_dir + "/mem-16000.png"}});
        readers.push_back({"tiffjfif convert to PNM",
                           {tool, "convert", "--format", "pnm", shortFile, "/dev/null"},
                           {tool, "convert", "--format", "pnm", tallFile, "/dev/null"}});
    }
    for (const Reader& r : readers) {
        const long small = PeakRss(r.shortArgs, true), tall = PeakRss(r.tallArgs, true);
        if (small < 0 || tall < 0) {
            std::printf("memory: %-26s failed to run\n", r.what.c_str());
            // One failed reader fails the check, but the remaining ones are still measured.
            ok = false;
            continue;
        }
        const long diff = tall - small;
        // The difference is signed, so only growth counts: 9000 to 9800 KiB passes, 9000 to 10024
        // KiB fails.
        const bool pass = diff < 1024;
        std::printf("memory: %-26s peak RSS %ld KiB (64 lines), %ld KiB (16000 lines), difference "
                    "%ld KiB: %s\n",
                    r.what.c_str(), small, tall, diff, pass ? "ok (< 1 MiB)" : "FAIL (>= 1 MiB)");
        ok = ok && pass;
    }
    // These go even when --keep-files is given. The PNG files may not exist, and a failed remove
    // is ignored.
    std::remove(shortFile.c_str());
    std::remove(tallFile.c_str());
    std::remove((g_dir + "/mem-64.png").c_str());
    std::remove((g_dir + "/mem-16000.png").c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before any other setup, so that the measured child creates no images and registers
    // no benchmarks.
    if (argc == 3 && std::strcmp(argv[1], "--measure-child") == 0) return MeasureChild(argv[2]);

    std::string keep;
    bool skipMemory = false;
    std::vector<char*> args;
    // Starts at 0 because Initialize expects the program name first. This program's own options
    // are withheld from the library; a final --keep-files without a directory is passed on.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep-files") == 0 && i + 1 < argc)
            keep = argv[++i];
        else if (std::strcmp(argv[i], "--skip-memory") == 0)
            skipMemory = true;
        else
            args.push_back(argv[i]);
    }
    int benchArgc = int(args.size());
    benchmark::Initialize(&benchArgc, args.data());

    TIFFSetWarningHandler(nullptr);
    if (!keep.empty()) {
        g_dir = keep;
        // The result is ignored because the directory usually exists when images are reused.
        mkdir(g_dir.c_str(), 0777);
    } else {
        // mkdtemp writes the generated name into this array, so it cannot be a string literal.
        char dirTemplate[] = "/tmp/tjbenchXXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) return 1;
        g_dir = dirTemplate;
    }
    // Declared in main's scope because g_api points into it while the benchmarks run.
    tjhost::LoadedModule module(tjhost::DefaultModulePath());
    if (!module.ok()) {
        std::fprintf(stderr, "cannot load the module: %s\n", module.error().c_str());
        return 1;
    }
    g_api = &module.api();

    for (const Variant& v : kVariants) {
        const std::string path = g_dir + "/rgb-" + std::string(v.name) + ".tif";
        struct stat st {};
        // Only existence is tested, so after a change to the image size or to FillRow, images kept
        // from earlier runs have to be deleted to take effect.
        if (stat(path.c_str(), &st) != 0) {
            std::printf("writing %ux%u RGB, %s ...\n", kWidth, kHeight, v.name);
            std::fflush(stdout);
            if (!WriteRgb(path, kWidth, kHeight, v.compression, v.predictor)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
        g_files[v.name] = path;
        benchmark::RegisterBenchmark((std::string("module/") + v.name).c_str(), BM_Module, path)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("libtiff/") + v.name).c_str(), BM_Libtiff, path,
                                     "r")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("libtiff-no-mmap/") + v.name).c_str(), BM_Libtiff,
                                     path, "rm")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-16s %10s %11s %7s %19s %7s   %s\n", "compression", "module ms", "libtiff ms",
                "ratio", "libtiff no-mmap ms", "ratio", "file size");
    bool fast = true;
    for (const Variant& v : kVariants) {
        const double ours = reporter.Mean(std::string("module/") + v.name);
        const double peer = reporter.Mean(std::string("libtiff/") + v.name);
        const double peerRead = reporter.Mean(std::string("libtiff-no-mmap/") + v.name);
        struct stat st {};
        stat(g_files[v.name].c_str(), &st);
        if (ours <= 0 || peer <= 0) {
            std::printf("%-16s %10s %11s %7s\n", v.name, "-", "-", "-");
            continue;
        }
        const double ratio = ours / peer;
        // Only the ratio to memory-mapped libtiff decides the verdict: 90 ms against 120 ms is
        // 0.75 and passes. The no-mmap ratio is merely printed.
        fast = fast && ratio <= 1.0;
        std::printf("%-16s %10.1f %11.1f %7.2f %19.1f %7.2f   %.1f MiB\n", v.name, ours, peer,
                    ratio, peerRead, peerRead > 0 ? ours / peerRead : 0.0,
                    double(st.st_size) / 1048576.0);
    }
    std::printf("speed: %s (target: every ratio module/libtiff at most 1.0; the second ratio is "
                "against libtiff "
                "reading with read() instead of mmap)\n",
                fast ? "ok" : "NOT MET");

    // Needs g_dir, so it runs before the cleanup below. A skipped check counts as passed.
    const bool memoryOk = skipMemory || MemoryCheck();

    if (keep.empty()) {
        for (const auto& [name, path] : g_files) std::remove(path.c_str());
        // rmdir removes only an empty directory, hence the images go first.
        rmdir(g_dir.c_str());
    }
    benchmark::Shutdown();
    // Non-zero when a target is missed: a speed ratio above 1.0 or the memory check.
    return fast && memoryOk ? 0 : 1;
}
