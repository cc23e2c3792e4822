// tiffjfif convert -o DIR: many inputs into a folder, on --jobs threads, with
// a progress line, a JSON report line for every input and a summary.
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
#include <thread>

#include "convert.h"

namespace tjtool {

namespace {

struct Job {
    std::string input;
    std::string output; // without the page suffix
};

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Files under `folder`, sorted, relative to it ("" prefix at the top).
void ListFolder(const std::string& folder, const std::string& relative,
                std::vector<std::string>* out) {
    DIR* d = ::opendir((folder + relative).c_str());
    if (d == nullptr) return;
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
            ListFolder(folder, rel + "/", out);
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
    const char* status = r.status == kExitOk           ? "ok"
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
// below the folder. Folders without -r go into *refused.
std::vector<Job> ListJobs(const Options& o, const std::vector<std::string>& inputs,
                          const std::string& extension, std::vector<FileResult>* refused) {
    std::vector<Job> jobs;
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
            ListFolder(root, "", &files);
            for (const std::string& f : files)
                jobs.push_back({root + f, WithoutExtension(f) + extension});
        } else {
            jobs.push_back({input, WithoutExtension(BaseName(input)) + extension});
        }
    }
    return jobs;
}

// Claims every job's output name and makes its folders; a job whose name an
// earlier one took, or whose folder cannot be made, is skipped with its
// result filled in.
std::vector<bool> ClaimOutputs(const Options& o, const std::vector<Job>& jobs,
                               std::vector<FileResult>& results) {
    std::vector<bool> skip(jobs.size(), false);
    std::map<std::string, std::string> taken; // output name -> input
    for (size_t i = 0; i < jobs.size(); ++i) {
        auto [it, fresh] = taken.emplace(jobs[i].output, jobs[i].input);
        if (!fresh) {
            results[i].input = jobs[i].input;
            Problem(results[i], kExitFailed, "output name in use",
                    "its output name " + jobs[i].output + " is already used by " + it->second);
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
        : o_(o), total_(total), progress_(!o.quiet && ::isatty(2)) {}
    ~BatchLog() {
        if (report_ != nullptr && report_ != stdout) std::fclose(report_);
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

    void Finished(const FileResult& r) {
        std::lock_guard<std::mutex> guard(lock_);
        ++done_;
        pagesDone_ += r.written.size();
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
            const double elapsed = Elapsed();
            const double rate = elapsed > 0 ? double(done_) / elapsed : 0;
            std::fprintf(stderr, "[%zu/%zu files, %llu pages] %.1f files/s, %s left", done_, total_,
                         static_cast<unsigned long long>(pagesDone_), rate,
                         Duration(rate > 0 ? double(total_ - done_) / rate : -1).c_str());
            std::fflush(stderr);
        }
    }

    // Clears the progress line and closes the report.
    void Close() {
        if (progress_) std::fprintf(stderr, "\r\033[K");
        if (report_ != nullptr && report_ != stdout) std::fclose(report_);
        report_ = nullptr;
    }

    // Seconds since the batch started.
    double Elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    const Options& o_;
    const size_t total_;
    const bool progress_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::FILE* report_ = nullptr;
    std::mutex lock_;
    size_t done_ = 0;
    uint64_t pagesDone_ = 0;
};

// The jobs by size, the largest files first, so that no big file starts last
// and keeps one thread busy after the others have run dry.
std::vector<size_t> LargestFirst(const std::vector<Job>& jobs) {
    std::vector<size_t> order(jobs.size());
    std::vector<uint64_t> sizes(jobs.size(), 0);
    for (size_t i = 0; i < jobs.size(); ++i) {
        order[i] = i;
        struct stat st {};
        if (::stat(jobs[i].input.c_str(), &st) == 0) sizes[i] = uint64_t(st.st_size);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

// Converts the jobs not skipped on up to --jobs threads, this one among them.
void RunJobs(const Options& o, const tjhost::ModuleApi& api, const OutputFormat& format,
             const std::vector<Job>& jobs, const std::vector<bool>& skip,
             std::vector<FileResult>& results, BatchLog& log) {
    const std::vector<size_t> order = LargestFirst(jobs);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k; (k = next.fetch_add(1)) < jobs.size();) {
            const size_t i = order[k];
            if (skip[i]) continue;
            results[i] =
                ConvertFile(o, api, jobs[i].input, o.outputDir + "/" + jobs[i].output, format);
            log.Finished(results[i]);
        }
    };
    const uint32_t threads = std::max<uint32_t>(
        1, std::min<uint32_t>(o.jobs, uint32_t(std::max<size_t>(jobs.size(), 1))));
    std::vector<std::thread> pool;
    for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
}

// The summary: converted, with problems, failed by reason; and the exit code.
int Summary(const Options& o, const std::vector<FileResult>& results, double elapsed) {
    size_t ok = 0, incomplete = 0, failed = 0;
    std::map<std::string, size_t> reasons;
    for (const FileResult& r : results) {
        if (r.status == kExitOk)
            ++ok;
        else if (r.status == kExitIncomplete)
            ++incomplete, ++reasons["written, " + r.category];
        else
            ++failed, ++reasons[r.category];
    }
    if (!o.quiet) {
        std::fprintf(stderr, "%zu files in %.1f s: %zu converted, %zu with problems, %zu failed\n",
                     results.size(), elapsed, ok, incomplete, failed);
        for (const auto& [why, n] : reasons) std::fprintf(stderr, "  %6zu  %s\n", n, why.c_str());
    }
    if (failed != 0) return kExitFailed;
    return incomplete != 0 ? kExitIncomplete : kExitOk;
}

int ConvertMany(const Options& o, const tjhost::ModuleApi& api,
                const std::vector<std::string>& inputs) {
    const OutputFormat& format = o.format != nullptr ? *o.format : PngFormat();
    if (!MakeOutputFolder(o.outputDir)) return kExitFailed;
    std::vector<FileResult> refused;
    const std::vector<Job> jobs = ListJobs(o, inputs, "." + format.extensions.front(), &refused);
    std::vector<FileResult> results(jobs.size());
    const std::vector<bool> skip = ClaimOutputs(o, jobs, results);

    BatchLog log(o, jobs.size() + refused.size());
    if (!log.OpenReport()) return kExitFailed;
    for (const FileResult& r : refused) log.Finished(r);
    for (size_t i = 0; i < jobs.size(); ++i)
        if (skip[i]) log.Finished(results[i]);
    RunJobs(o, api, format, jobs, skip, results, log);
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
