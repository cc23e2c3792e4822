// Standard input as a document: its bytes are read once, whole, into an
// anonymous memory file (bounded by --stdin-limit-mb), which the command then
// opens by name like any input: its type is sniffed from its first bytes,
// its pages read and mapped as a file's are.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli.h"

namespace tjtool {

namespace {

struct HeldInput {
    bool read = false;
    std::string path; // the memory file, by its descriptor
    std::string error;
};

// Copies standard input into a new memory file; false with *error.
bool HoldStandardInput(uint64_t limit, HeldInput* held) {
    if (::isatty(STDIN_FILENO)) {
        held->error = "standard input is a terminal: pipe or redirect a file into it";
        return false;
    }
    const int fd = ::memfd_create("tiffjfif-stdin", MFD_CLOEXEC);
    if (fd < 0) {
        held->error = std::string("cannot hold standard input: ") + std::strerror(errno);
        return false;
    }
    static char chunk[1 << 16];
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            held->error = std::string("reading standard input failed: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        total += uint64_t(n);
        if (total > limit) {
            held->error = "standard input holds more than " + std::to_string(limit >> 20) +
                          " MiB (--stdin-limit-mb): name a file instead";
            ::close(fd);
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, chunk + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                held->error = std::string("cannot hold standard input: ") + std::strerror(errno);
                ::close(fd);
                return false;
            }
            done += w;
        }
    }
    // The descriptor stays open for the whole run: the name below is the file.
    held->path = "/proc/self/fd/" + std::to_string(fd);
    return true;
}

} // namespace

std::string StandardInputPath(const Options& o, std::string* error) {
    static HeldInput held;
    if (!held.read) {
        held.read = true;
        HoldStandardInput(uint64_t(o.stdinLimitMb) << 20, &held);
    }
    *error = held.error;
    return held.path;
}

} // namespace tjtool
