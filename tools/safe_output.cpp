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
// it is zero at start, without a page touched: the names are 1 MB.
constexpr int kTemporaries = 256;                  // outputs written at once (one per thread)
constinit std::atomic<bool> g_taken[kTemporaries]; // the entry belongs to a SafeOutput
constinit std::atomic<bool> g_live[kTemporaries];  // its name is a temporary on disk
constinit char g_names[kTemporaries][PATH_MAX];
constinit std::atomic<int> g_making{0};      // threads making and entering a temporary
constinit std::atomic<bool> g_ending{false}; // a handler is removing the temporaries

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

void OnEndingSignal(int sig, siginfo_t* info, void* context) {
    (void)context;
    // A fault in a mapped input that another process shortened is the host's
    // to mend (it reads zeros then, and the conversion fails).
    if (sig == SIGBUS && info != nullptr && info->si_code == BUS_ADRERR &&
        tjhost::RecoverMappedFileFault(info->si_addr))
        return;
    const int saved = errno;
    g_ending.store(true);
    // A thread that is making a temporary enters it within microseconds;
    // one that hangs there (a stuck file system) is not waited for long.
    for (int i = 0; i < 1000 && g_making.load() != 0; ++i) {
        const timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    for (int i = 0; i < kTemporaries; ++i)
        if (g_live[i].load(std::memory_order_acquire)) ::unlink(g_names[i]);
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

bool SafeOutput::Open(const std::string& path) {
    Abandon();
    path_ = path;
    error_.clear();
    if (path == "-") {
        fp_ = stdout;
        straight_ = true;
        return true;
    }
    const FileId target = FileId::Of(path);
    if (target.directory) {
        error_ = "cannot write " + path + ": it is a directory";
        return false;
    }
    if (target.exists && !target.regular) {
        // A device or a pipe: there is nothing to replace, only to write to.
        fp_ = std::fopen(path.c_str(), "wb");
        straight_ = true;
        if (fp_ == nullptr) error_ = "cannot write " + path + ": " + std::strerror(errno);
        return fp_ != nullptr;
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
    bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_);
    if (straight_) {
        if (fp_ != stdout) ok = std::fclose(fp_) == 0 && ok;
        fp_ = nullptr;
        if (!ok) error_ = "writing " + path_ + " failed";
        return ok;
    }
    ok = std::fclose(fp_) == 0 && ok;
    fp_ = nullptr;
    if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
        ok = false;
    } else if (!ok) {
        error_ = "writing " + path_ + " failed";
    }
    if (!ok) ::unlink(temporary_.c_str());
    ForgetTemporary(&slot_);
    temporary_.clear();
    return ok;
}

void SafeOutput::Abandon() {
    if (fp_ != nullptr && fp_ != stdout) std::fclose(fp_);
    if (fp_ == stdout) std::fflush(stdout);
    fp_ = nullptr;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    ForgetTemporary(&slot_);
    temporary_.clear();
}

} // namespace tjtool
