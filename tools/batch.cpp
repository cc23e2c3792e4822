// tiffjfif convert -o DIR: many inputs into a folder, on --jobs threads, with
// a progress line, a JSON report line for every input and a summary. Folder
// walks read every folder once and never the output folder; every output
// name, pages included, is claimed once, in the order of the inputs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "batch_progress.h"
#include "convert.h"
#include "output_names.h"
#include "safe_output.h"
#include "tiff_pages.h"

namespace tjtool {

namespace {

struct Job {
    std::string input;
    std::string output; // without the page suffix
    bool walked;        // found in a folder given with -r
};

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A passed-over entry of the batch: in the report and the summary (by
// `why`), but neither converted nor failed.
FileResult Skipped(const std::string& input, const std::string& why,
                   const std::string& detail = "") {
    FileResult r;
    r.input = input;
    r.skipped = true;
    r.category = "skipped: " + why;
    r.reason = detail.empty() ? why : why + ": " + detail;
    r.messages.push_back("skipped: " + r.reason);
    return r;
}

std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A walk through the folders given with -r: every folder (by device and
// inode, so also through links) is read once, the output folder never.
struct FolderWalk {
    FileId output;
    std::map<std::pair<dev_t, ino_t>, std::string> seen; // folder -> the path it was read as
    std::vector<FileResult>* passed;                     // folders passed over, and why
};

// Files under `folder`, sorted, relative to it ("" prefix at the top).
void ListFolder(const std::string& folder, const std::string& relative, FolderWalk& walk,
                std::vector<std::string>* out) {
    const std::string path = folder + relative;
    const FileId id = FileId::Of(path);
    if (!relative.empty() && id.Same(walk.output)) return; // what this batch writes
    const auto [at, fresh] = walk.seen.try_emplace({id.device, id.inode}, WithoutSlash(path));
    if (!fresh) {
        // A link back up (a loop) or a second way into a folder.
        walk.passed->push_back(
            Skipped(WithoutSlash(path), "a folder read already", "it is " + at->second + " again"));
        return;
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
        FileResult r;
        r.input = WithoutSlash(path);
        Problem(r, kExitFailed, "cannot read a folder",
                std::string("cannot read the folder: ") + std::strerror(errno));
        walk.passed->push_back(r);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name[0] == '.') continue;
        names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string rel = relative + name;
        if (IsFolder(folder + rel))
            ListFolder(folder, rel + "/", walk, out);
        else
            out->push_back(rel);
    }
}

std::string WithoutExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return path;
    return path.substr(0, dot);
}

std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Makes the folders of `path` below `root`.
bool MakeFolders(const std::string& root, const std::string& relative) {
    size_t at = 0;
    while ((at = relative.find('/', at)) != std::string::npos) {
        const std::string folder = root + "/" + relative.substr(0, at);
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
        ++at;
    }
    return true;
}

std::string ReportLine(const FileResult& r) {
    std::string out = "{\"input\": " + JsonString(r.input) + ", \"outputs\": [";
    for (size_t i = 0; i < r.written.size(); ++i)
        out += (i ? ", " : "") + JsonString(r.written[i].path);
    const char* status = r.skipped                     ? "skipped"
                         : r.status == kExitOk         ? "ok"
                         : r.status == kExitIncomplete ? "incomplete"
                                                       : "failed";
    out += "], \"pages\": " + std::to_string(r.pages) +
           ", \"written\": " + std::to_string(r.written.size()) + ", \"status\": \"" + status +
           "\", \"reason\": " + (r.reason.empty() ? "null" : JsonString(r.reason)) + "}\n";
    return out;
}

std::string Duration(double seconds) {
    char text[32];
    if (seconds < 0 || !std::isfinite(seconds)) return "?";
    const long s = long(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else
        std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
    return text;
}

// Makes the output folder. Another process of the same batch (GNU
// parallel's workers) may make it at the same moment.
bool MakeOutputFolder(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0777) != 0 && !(errno == EEXIST && IsFolder(dir))) {
        std::fprintf(stderr, "tiffjfif: cannot make the output folder %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// The jobs: plain inputs by their base name, folder contents by their path
// below the folder. Folders without -r, and folders a walk passes over, go
// into *refused.
std::vector<Job> ListJobs(const Options& o, const std::vector<std::string>& inputs,
                          const std::string& extension, std::vector<FileResult>* refused) {
    std::vector<Job> jobs;
    FolderWalk walk{FileId::Of(o.outputDir), {}, refused};
    for (const std::string& input : inputs) {
        if (IsFolder(input)) {
            if (!o.recursive) {
                FileResult r;
                r.input = input;
                Problem(r, kExitFailed, "a folder",
                        "is a folder (use -r to convert the files in it)");
                refused->push_back(r);
                continue;
            }
            std::vector<std::string> files;
            std::string root = input;
            if (root.back() != '/') root += "/";
            ListFolder(root, "", walk, &files);
            for (const std::string& f : files)
                jobs.push_back({root + f, WithoutExtension(f) + extension, true});
        } else {
            jobs.push_back({input, WithoutExtension(BaseName(input)) + extension, false});
        }
    }
    return jobs;
}

// Runs fn(0) .. fn(count - 1) on up to `threads` threads, this one among them.
template <typename Fn>
void OnThreads(uint32_t threads, size_t count, Fn fn) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k; (k = next.fetch_add(1)) < count;) fn(k);
    };
    threads =
        std::max<uint32_t>(1, std::min<uint32_t>(threads, uint32_t(std::max<size_t>(count, 1))));
    std::vector<std::thread> pool;
    for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
}

// What a job is before it runs: its size, the pages its output names are
// claimed for, and why a walk passes it over ("" when it does not).
struct Survey {
    uint64_t bytes = 0;
    uint32_t pages = 1;
    std::string passOver;
};

Survey SurveyJob(const Options& o, const Job& job) {
    Survey s;
    struct stat st {};
    if (::stat(job.input.c_str(), &st) != 0) return s; // the conversion says why
    s.bytes = uint64_t(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        if (job.walked) s.passOver = "not a regular file";
        return s;
    }
    const uint16_t type = o.fileType ? *o.fileType : SniffFileType(job.input);
    if (type == 0) {
        // A file of a folder that is none of the formats read (a text, a PNG
        // written by an earlier run): not a failure. A named input is one.
        if (job.walked && !ReadTiffChain(job.input, false).bigTiff)
            s.passOver = "not a TIFF or JPEG file";
        return s;
    }
    if (type != TJ_FILE_JFIF)
        s.pages = std::max<uint32_t>(
            1,
            uint32_t(ReadTiffChain(job.input, type == TJ_FILE_TIFF_AT_OFFSET).directories.size()));
    return s;
}

std::string OutputOf(const Options& o, const Job& job) {
    return o.outputDir + "/" + job.output;
}

// Claims the output names of every job's pages in the order of the jobs, so
// that the same inputs give the same outputs whatever --jobs is, and makes
// their folders. A job passed over, one whose every name an earlier one
// holds, or one whose folder cannot be made is skipped with its result
// filled in; a page whose name is held is not written when it comes.
std::vector<bool> ClaimOutputs(const Options& o, const std::vector<Job>& jobs,
                               const std::vector<Survey>& surveys, OutputClaims& claims,
                               std::vector<FileResult>& results) {
    std::vector<bool> skip(jobs.size(), false);
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!surveys[i].passOver.empty()) {
            results[i] = Skipped(jobs[i].input, surveys[i].passOver);
            skip[i] = true;
            continue;
        }
        const std::string output = OutputOf(o, jobs[i]);
        std::string held, holder;
        uint32_t free = 0;
        for (uint32_t page = 1; page <= surveys[i].pages; ++page) {
            const std::string name = PageFileName(output, page);
            const std::string h = claims.Claim(name, i, jobs[i].input, page);
            if (h.empty())
                ++free;
            else if (holder.empty())
                held = name, holder = h;
        }
        if (free == 0) {
            results[i].input = jobs[i].input;
            Problem(results[i], kExitFailed, "output name taken",
                    "its output name " + held + " is taken by " + holder);
            skip[i] = true;
        } else if (!MakeFolders(o.outputDir, jobs[i].output)) {
            results[i].input = jobs[i].input;
            Problem(results[i], kExitFailed, "cannot write",
                    "cannot make the folder for " + jobs[i].output);
            skip[i] = true;
        }
    }
    return skip;
}

// What the batch tells as files finish: report lines, messages, -v lines and
// the progress line, from any thread.
class BatchLog {
public:
    BatchLog(const Options& o, size_t total)
        : o_(o), total_(total), progress_(!o.quiet && ::isatty(2)) {
        NoteBatchProgress(0, total_, progress_);
    }
    ~BatchLog() {
        if (report_ != nullptr && report_ != stdout) std::fclose(report_);
        NoteBatchProgress(0, 0, false);
    }

    // Opens --report's file; false after saying why it cannot be written.
    bool OpenReport() {
        if (o_.report == "-")
            report_ = stdout;
        else if (!o_.report.empty() && (report_ = std::fopen(o_.report.c_str(), "w")) == nullptr) {
            std::fprintf(stderr, "tiffjfif: cannot write the report %s: %s\n", o_.report.c_str(),
                         std::strerror(errno));
            return false;
        }
        return true;
    }

    // The conversions start: `files` files of `bytes` in all; the rate is
    // measured from now.
    void Start(uint64_t files, uint64_t bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        filesToConvert_ = files;
        bytesToConvert_ = bytes;
        converting_ = std::chrono::steady_clock::now();
        NoteBatchProgress(done_, total_, progress_);
    }

    // A file is done: converted (or tried), `bytes` of input, or refused
    // before its conversion (not counted in the rate).
    void Finished(const FileResult& r, bool converted = false, uint64_t bytes = 0) {
        std::lock_guard<std::mutex> guard(lock_);
        ++done_;
        pagesDone_ += r.written.size();
        if (converted) {
            ++filesConverted_;
            bytesConverted_ += bytes;
            rate_.Update(Since(converting_), filesConverted_, bytesConverted_);
        }
        NoteBatchProgress(done_, total_, progress_);
        if (report_ != nullptr) {
            const std::string line = ReportLine(r);
            std::fwrite(line.data(), 1, line.size(), report_);
            std::fflush(report_);
        }
        if (progress_) std::fprintf(stderr, "\r\033[K");
        if (!o_.quiet) PrintMessages(r);
        if (o_.verbose)
            for (const WrittenPage& w : r.written) PrintWritten(w);
        if (progress_) {
            std::fprintf(stderr, "[%zu/%zu files, %llu pages]", done_, total_,
                         static_cast<unsigned long long>(pagesDone_));
            if (rate_.shown())
                std::fprintf(stderr, " %.1f files/s, %s left", rate_.filesPerSecond(),
                             Duration(rate_.SecondsLeft(filesToConvert_ - filesConverted_,
                                                        bytesToConvert_ - bytesConverted_))
                                 .c_str());
            std::fflush(stderr);
        }
    }

    // Clears the progress line and closes the report.
    void Close() {
        NoteBatchProgress(0, 0, false);
        if (progress_) std::fprintf(stderr, "\r\033[K");
        if (report_ != nullptr && report_ != stdout) std::fclose(report_);
        report_ = nullptr;
    }

    // Seconds since the batch started.
    double Elapsed() const { return Since(start_); }

private:
    static double Since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }

    const Options& o_;
    const size_t total_;
    const bool progress_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point converting_ = start_;
    std::FILE* report_ = nullptr;
    std::mutex lock_;
    size_t done_ = 0;
    uint64_t pagesDone_ = 0;
    uint64_t filesToConvert_ = 0, bytesToConvert_ = 0;
    uint64_t filesConverted_ = 0, bytesConverted_ = 0;
    ProgressRate rate_;
};

// The jobs by size, the largest files first, so that no big file starts last
// and keeps one thread busy after the others have run dry.
std::vector<size_t> LargestFirst(const std::vector<Survey>& surveys) {
    std::vector<size_t> order(surveys.size());
    for (size_t i = 0; i < surveys.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return surveys[a].bytes > surveys[b].bytes; });
    return order;
}

// Converts the jobs not skipped on up to --jobs threads, this one among them.
void RunJobs(const Options& o, const tjhost::ModuleApi& api, const OutputFormat& format,
             const std::vector<Job>& jobs, const std::vector<Survey>& surveys,
             const std::vector<bool>& skip, OutputClaims& claims, std::vector<FileResult>& results,
             BatchLog& log) {
    std::vector<size_t> order;
    uint64_t bytes = 0;
    for (size_t i : LargestFirst(surveys))
        if (!skip[i]) order.push_back(i), bytes += surveys[i].bytes;
    log.Start(order.size(), bytes);
    OnThreads(o.jobs, order.size(), [&](size_t k) {
        const size_t i = order[k];
        results[i] = ConvertFile(o, api, jobs[i].input, OutputOf(o, jobs[i]), format, &claims, i);
        log.Finished(results[i], true, surveys[i].bytes);
    });
}

// The summary: converted, with problems, failed by reason; and the exit code.
int Summary(const Options& o, const std::vector<FileResult>& results, double elapsed) {
    size_t ok = 0, incomplete = 0, failed = 0, skipped = 0;
    std::map<std::string, size_t> reasons;
    for (const FileResult& r : results) {
        if (r.skipped)
            ++skipped, ++reasons[r.category];
        else if (r.status == kExitOk)
            ++ok;
        else if (r.status == kExitIncomplete)
            ++incomplete, ++reasons["written, " + r.category];
        else
            ++failed, ++reasons[r.category];
    }
    if (!o.quiet) {
        std::fprintf(stderr, "%zu files in %.1f s: %zu converted, %zu with problems, %zu failed",
                     results.size(), elapsed, ok, incomplete, failed);
        if (skipped != 0) std::fprintf(stderr, ", %zu skipped", skipped);
        std::fprintf(stderr, "\n");
        for (const auto& [why, n] : reasons) std::fprintf(stderr, "  %6zu  %s\n", n, why.c_str());
    }
    if (failed != 0) return kExitFailed;
    return incomplete != 0 ? kExitIncomplete : kExitOk;
}

int ConvertMany(const Options& o, const tjhost::ModuleApi& api,
                const std::vector<std::string>& inputs) {
    const OutputFormat& format = o.format != nullptr ? *o.format : PngFormat();
    if (!MakeOutputFolder(o.outputDir)) return kExitFailed;
    // One budget of threads: the jobs, and the cores they leave compress PNG bands.
    const uint32_t cores = UsableCores();
    SetPngOutput({o.pngLevel, cores - std::min(cores, o.jobs), o.jobs});
    std::vector<FileResult> refused;
    const std::vector<Job> jobs = ListJobs(o, inputs, "." + format.extensions.front(), &refused);
    BatchLog log(o, jobs.size() + refused.size());
    if (!log.OpenReport()) return kExitFailed;

    std::vector<Survey> surveys(jobs.size());
    OnThreads(o.jobs, jobs.size(), [&](size_t i) { surveys[i] = SurveyJob(o, jobs[i]); });
    OutputClaims claims;
    std::vector<FileResult> results(jobs.size());
    const std::vector<bool> skip = ClaimOutputs(o, jobs, surveys, claims, results);
    for (const FileResult& r : refused) log.Finished(r);
    for (size_t i = 0; i < jobs.size(); ++i)
        if (skip[i]) log.Finished(results[i]);
    RunJobs(o, api, format, jobs, surveys, skip, claims, results, log);
    log.Close();

    results.insert(results.end(), refused.begin(), refused.end());
    return Summary(o, results, log.Elapsed());
}

bool ReadList(const std::string& path, std::vector<std::string>* out) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) return false;
        in = &file;
    }
    for (std::string line; std::getline(*in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out->push_back(line);
    }
    return true;
}

} // namespace

int ConvertBatch(const Options& o, const tjhost::ModuleApi& api) {
    std::vector<std::string> inputs = o.args;
    if (!o.filesFrom.empty() && !ReadList(o.filesFrom, &inputs)) {
        std::fprintf(stderr, "tiffjfif: cannot read the list %s: %s\n", o.filesFrom.c_str(),
                     std::strerror(errno));
        return kExitFailed;
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "tiffjfif: no input files (see tiffjfif convert --help)\n");
        return kExitUsage;
    }
    return ConvertMany(o, api, inputs);
}

} // namespace tjtool
