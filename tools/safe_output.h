// Output files that never harm an input: a regular file is written under a
// temporary name in its folder and renamed into place once complete; devices
// and pipes are written straight through; standard output is "-".
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace tjtool {

// The identity of a file (device and inode), following links.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;
    bool directory = false;
    static FileId Of(const std::string& path);
    bool Same(const FileId& other) const {
        return exists && other.exists && device == other.device && inode == other.inode;
    }
};

class SafeOutput {
public:
    SafeOutput() = default;
    SafeOutput(const SafeOutput&) = delete;
    SafeOutput& operator=(const SafeOutput&) = delete;
    ~SafeOutput() { Abandon(); }

    // Opens `path` for writing; false with error() set. Nothing at `path`
    // changes before Commit.
    bool Open(const std::string& path);
    std::FILE* fp() const { return fp_; }
    const std::string& path() const { return path_; }
    // Flushes and puts the file in place; false (and the target untouched)
    // when writing failed.
    bool Commit();
    // Drops what was written; the target keeps what it held.
    void Abandon();
    const std::string& error() const { return error_; }

private:
    std::FILE* fp_ = nullptr;
    std::string path_, temporary_, error_;
    bool straight_ = false; // stdout, a device or a pipe
    int slot_ = -1;         // the temporary's entry among those removed on a signal
};

// Makes a signal that ends the command (interrupt, termination, hang-up, a
// broken pipe, a fault, ...) first remove the temporary files of the outputs
// still being written, on every thread, then take its course: the handler it
// replaced runs, or its default action ends the process, so the exit status
// stays the signal's. Signals ignored when the command starts stay ignored.
// Called once at the start of main, before any output is opened.
void RemoveTemporariesOnSignals();

} // namespace tjtool
