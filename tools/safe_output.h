// Output files that never harm an input: a new name or a plain regular file
// is written under a temporary name in its folder and renamed into place once
// complete; a name that is a link (symbolic or hard), a device or a pipe is
// written in place, through the link, so that the link stays; standard output
// is "-".
#pragma once

#include <sys/stat.h>

#include <cstddef>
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

// Whether OUTPUT takes its pages as one stream: standard output, a name that
// is, or links to, something other than a regular file or a folder (a
// device, a pipe, a socket), or one of the process's open descriptors
// (/dev/stdout). Page N of a file has no name of its own there.
bool IsStreamOutput(const std::string& output);

class SafeOutput {
public:
    SafeOutput() = default;
    SafeOutput(const SafeOutput&) = delete;
    SafeOutput& operator=(const SafeOutput&) = delete;
    ~SafeOutput() { Abandon(); }

    // Opens `path` for writing; false with error() set. Nothing at a plain
    // regular file or a new name changes before Commit; a target written in
    // place is emptied now.
    bool Open(const std::string& path);
    std::FILE* fp() const { return fp_; }
    const std::string& path() const { return path_; }
    // Flushes and puts the file in place; false (and the target untouched)
    // when writing failed.
    bool Commit();
    // Flushes what was written so far and keeps it: a later Abandon drops
    // only what follows (several pages into one stream). False when writing
    // failed.
    bool Flush();
    // Drops what was written: a temporary is removed and the target keeps
    // what it held; a regular file written in place is cut back to what was
    // last kept.
    void Abandon();
    const std::string& error() const { return error_; }

private:
    std::FILE* fp_ = nullptr;
    std::string path_, temporary_, error_;
    bool straight_ = false; // stdout, or a target written in place
    bool cutBack_ = false;  // a regular file written in place: Abandon cuts it to kept_
    off_t kept_ = 0;
    int slot_ = -1; // the temporary's entry among those removed on a signal
};

// Makes a signal that ends the command (interrupt, termination, hang-up, a
// broken pipe, a fault, ...) first remove the temporary files of the outputs
// still being written, on every thread, then take its course: the handler it
// replaced runs, or its default action ends the process, so the exit status
// stays the signal's. Signals ignored when the command starts stay ignored.
// Called once at the start of main, before any output is opened.
void RemoveTemporariesOnSignals();

// What a signal that ends a batch says besides: `done` of its `total` files
// were done (`terminal`: a progress line is to be cleared first). total 0:
// no batch is running, and nothing is said.
void NoteBatchProgress(size_t done, size_t total, bool terminal);

} // namespace tjtool
