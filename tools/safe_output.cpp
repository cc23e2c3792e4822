#include "safe_output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "host.h"

namespace tjtool {

namespace {

// The temporary files being written, for the signal handler: fixed entries
// read without locks. An entry's name is written only while its thread counts
// in g_making, and the handler reads names only once no thread does. All of
// it is zero at start, without a page touched: the names are 4 MB.
constexpr int kTemporaries = 1024 + 8; // outputs written at once: one per thread (--jobs <= 1024)
constinit std::atomic<bool> g_taken[kTemporaries]; // the entry belongs to a SafeOutput
constinit std::atomic<bool> g_live[kTemporaries];  // its name is a temporary on disk
constinit char g_names[kTemporaries][PATH_MAX];
constinit std::atomic<int> g_making{0};      // threads making and entering a temporary
constinit std::atomic<bool> g_ending{false}; // a handler is removing the temporaries
// The batch under way, for the handler's last line.
constinit std::atomic<size_t> g_batchDone{0}, g_batchTotal{0};
constinit std::atomic<bool> g_batchTerminal{false};

// Signals whose default action ends the process (SIGTRAP and SIGPROF are
// left to debuggers and profilers), and those that can be held back while a
// temporary is made: faults cannot.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM,
                                  SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGSYS};
constexpr int kHeldSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGPIPE,
                                SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM};
struct sigaction g_previous[std::size(kEndingSignals)];

bool IsFault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

// Appends `text` to `out` (with `*at` bytes in it, `size` at most), in a
// signal handler.
void Append(char* out, size_t size, size_t* at, const char* text) {
    while (*text != '\0' && *at + 1 < size) out[(*at)++] = *text++;
    out[*at] = '\0';
}

void AppendNumber(char* out, size_t size, size_t* at, size_t n) {
    char digits[24];
    size_t k = sizeof digits;
    digits[--k] = '\0';
    do digits[--k] = char('0' + n % 10);
    while ((n /= 10) != 0 && k > 0);
    Append(out, size, at, digits + k);
}

// Says how far the batch got, when one is running: with write(2) only, and
// with a broken pipe ignored meanwhile, so that a standard error that is one
// does not end the command by another signal than the one being handled.
void SayBatchStopped(int sig) {
    const size_t total = g_batchTotal.load();
    if (total == 0) return;
    const char* name = sig == SIGINT    ? "an interrupt"
                       : sig == SIGTERM ? "a termination signal"
                       : sig == SIGHUP  ? "a hang-up"
                       : sig == SIGPIPE ? "a broken pipe"
                                        : nullptr;
    char line[256];
    size_t at = 0;
    Append(line, sizeof line, &at, g_batchTerminal.load() ? "\r\033[Ktiffjfif: " : "tiffjfif: ");
    if (name != nullptr) {
        Append(line, sizeof line, &at, name);
    } else {
        Append(line, sizeof line, &at, "signal ");
        AppendNumber(line, sizeof line, &at, size_t(sig));
    }
    Append(line, sizeof line, &at, " stopped the batch: ");
    AppendNumber(line, sizeof line, &at, g_batchDone.load());
    Append(line, sizeof line, &at, " of ");
    AppendNumber(line, sizeof line, &at, total);
    Append(line, sizeof line, &at, " files done; the temporary files under way were removed\n");
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    const bool quiet = sig != SIGPIPE && ::sigaction(SIGPIPE, &ignore, &previous) == 0;
    if (::write(2, line, at) < 0) {
        // nothing more to say where standard error is gone
    }
    if (quiet) ::sigaction(SIGPIPE, &previous, nullptr);
}

void OnEndingSignal(int sig, siginfo_t* info, void* context) {
    (void)context;
    // A fault in a mapped input that another process shortened is the host's
    // to mend (it reads zeros then, and the conversion fails).
    if (sig == SIGBUS && info != nullptr && info->si_code == BUS_ADRERR &&
        tjhost::RecoverMappedFileFault(info->si_addr))
        return;
    const int saved = errno;
    const bool first = !g_ending.exchange(true);
    // A thread that is making a temporary enters it within microseconds;
    // one that hangs there (a stuck file system) is not waited for long.
    for (int i = 0; i < 1000 && g_making.load() != 0; ++i) {
        const timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    for (int i = 0; i < kTemporaries; ++i)
        if (g_live[i].load(std::memory_order_acquire)) ::unlink(g_names[i]);
    if (first && !IsFault(sig)) SayBatchStopped(sig);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
        if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
    // A fault happens again on return and meets the earlier action with its
    // own details; a sent signal is sent again, delivered on return.
    if (!(IsFault(sig) && info != nullptr && info->si_code > 0)) ::raise(sig);
    errno = saved;
}

sigset_t HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHeldSignals) sigaddset(&set, sig);
    return set;
}

// Counts the calling thread among those making a temporary, with the ending
// signals held back in it; false (and not counted) when the command is
// already being ended by a signal.
class MakingTemporary {
public:
    MakingTemporary() {
        const sigset_t held = HeldSignals();
        pthread_sigmask(SIG_BLOCK, &held, &saved_);
        g_making.fetch_add(1);
        if (g_ending.load()) Done();
    }
    ~MakingTemporary() { Done(); }
    bool ok() const { return counted_; }

private:
    void Done() {
        if (!counted_) return;
        counted_ = false;
        g_making.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    sigset_t saved_;
    bool counted_ = true;
};

// Enters a temporary's name; -1 when every entry is taken or the name is too
// long for one (the file is then not removed on a signal).
int EnterTemporary(const char* path) {
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX) return -1;
    for (int i = 0; i < kTemporaries; ++i) {
        bool free = false;
        if (!g_taken[i].compare_exchange_strong(free, true)) continue;
        std::memcpy(g_names[i], path, length + 1);
        g_live[i].store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void ForgetTemporary(int* slot) {
    if (*slot < 0) return;
    g_live[*slot].store(false, std::memory_order_release);
    g_taken[*slot].store(false, std::memory_order_release);
    *slot = -1;
}

} // namespace

void RemoveTemporariesOnSignals() {
    struct sigaction action {};
    action.sa_sigaction = &OnEndingSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_mask = HeldSignals();
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        const int sig = kEndingSignals[i];
        if (::sigaction(sig, nullptr, &g_previous[i]) != 0) continue;
        if ((g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

FileId FileId::Of(const std::string& path) {
    FileId id;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.regular = S_ISREG(st.st_mode);
    id.directory = S_ISDIR(st.st_mode);
    return id;
}

namespace {

// Whether `path`, or a link it leads through, names one of the process's open
// descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N): a stream whatever
// it is open on.
bool NamesADescriptor(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
            if (path.rfind(prefix, 0) == 0) return true;
        if (path.rfind("/proc/", 0) == 0) {
            const size_t digits = path.find_first_not_of("0123456789", 6);
            if (digits != std::string::npos && digits > 6 && path.compare(digits, 4, "/fd/") == 0)
                return true;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        std::string next(target, size_t(n));
        if (next[0] != '/') {
            const size_t slash = path.find_last_of('/');
            next = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + next;
        }
        path = next;
    }
    return false;
}

} // namespace

bool IsStreamOutput(const std::string& output) {
    if (output == "-") return true;
    const FileId id = FileId::Of(output);
    return (id.exists && !id.regular && !id.directory) || NamesADescriptor(output);
}

void NoteBatchProgress(size_t done, size_t total, bool terminal) {
    g_batchDone.store(done);
    g_batchTerminal.store(terminal);
    g_batchTotal.store(total);
}

bool SafeOutput::Open(const std::string& path) {
    Abandon();
    path_ = path;
    error_.clear();
    cutBack_ = false;
    kept_ = 0;
    if (path == "-") {
        fp_ = stdout;
        straight_ = true;
        return true;
    }
    const FileId target = FileId::Of(path);
    if (target.directory) {
        error_ = "cannot write " + path + ": " + std::strerror(EISDIR);
        return false;
    }
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0 &&
        (S_ISLNK(entry.st_mode) || !S_ISREG(entry.st_mode) || entry.st_nlink > 1)) {
        // A link, a device or a pipe: written where it leads, so that the
        // link stays and a device gets the bytes (a dangling link gets its
        // file made, as a shell's redirection does).
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
        fp_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
        if (fp_ == nullptr) {
            error_ = "cannot write " + path + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        struct stat st {};
        cutBack_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        straight_ = true;
        return true;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = -1;
    {
        // Made and entered with no ending signal in between, so that a
        // signal never leaves it behind.
        const MakingTemporary making;
        if (!making.ok()) {
            error_ = "cannot write " + path + ": the command is ending";
            return false;
        }
        fd = ::mkstemp(buffer.data());
        if (fd >= 0) slot_ = EnterTemporary(buffer.data());
        if (fd >= 0 && slot_ < 0) {
            // A temporary a signal could leave behind is not written.
            ::close(fd);
            ::unlink(buffer.data());
            error_ = "cannot write " + path + ": too many outputs at once, or too long a name";
            return false;
        }
    }
    if (fd < 0) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; an output gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    temporary_ = buffer.data();
    fp_ = ::fdopen(fd, "wb");
    if (fp_ == nullptr) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temporary_.c_str());
        ForgetTemporary(&slot_);
        temporary_.clear();
        return false;
    }
    straight_ = false;
    return true;
}

bool SafeOutput::Commit() {
    if (fp_ == nullptr) return false;
    // The first failing call's reason goes into the message.
    errno = 0;
    bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_);
    int writeError = ok ? 0 : errno;
    auto closed = [&](bool done) {
        if (!done && writeError == 0) writeError = errno;
        return done;
    };
    auto failed = [&] {
        return "writing " + path_ + " failed" +
               (writeError != 0 ? ": " + std::string(std::strerror(writeError)) : "");
    };
    if (straight_) {
        if (fp_ != stdout) ok = closed(std::fclose(fp_) == 0) && ok;
        fp_ = nullptr;
        if (!ok) error_ = failed();
        return ok;
    }
    ok = closed(std::fclose(fp_) == 0) && ok;
    fp_ = nullptr;
    if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
        ok = false;
    } else if (!ok) {
        error_ = failed();
    }
    if (!ok) ::unlink(temporary_.c_str());
    ForgetTemporary(&slot_);
    temporary_.clear();
    return ok;
}

bool SafeOutput::Flush() {
    if (fp_ == nullptr) return false;
    if (std::fflush(fp_) != 0 || std::ferror(fp_)) {
        error_ = "writing " + path_ + " failed: " + std::strerror(errno);
        return false;
    }
    if (cutBack_) kept_ = ::ftello(fp_);
    return true;
}

void SafeOutput::Abandon() {
    if (fp_ != nullptr && fp_ != stdout && cutBack_) {
        // What this page wrote goes; pages kept before it stay.
        std::fflush(fp_);
        if (kept_ >= 0 && ::ftruncate(::fileno(fp_), kept_) != 0) {
            // the file keeps the partial bytes; the failure is reported anyway
        }
    }
    cutBack_ = false;
    if (fp_ != nullptr && fp_ != stdout) std::fclose(fp_);
    if (fp_ == stdout) std::fflush(stdout);
    fp_ = nullptr;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    ForgetTemporary(&slot_);
    temporary_.clear();
}

} // namespace tjtool
