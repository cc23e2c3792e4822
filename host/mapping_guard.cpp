// Guarding the host's file mappings against files that shrink under them.
//
// A page of a mapping that lies past the end of its file raises SIGBUS when
// touched: another process shortened the file after it was mapped. The pages
// the mappings of live file objects cover are kept in a registry that a signal
// handler reads without locks; for a fault inside one of them the handler maps
// zero pages from the faulting page to the mapping's end and marks the
// mapping lost, so the access resumes and reads zeros, and the file object
// fails from then on. Faults anywhere else go on to the handler that was
// installed before, or to the default action.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "host.h"
#include "io_internal.h"

namespace tjhost {
namespace detail {
namespace {

// One watched mapping. `seq` is odd while the owner changes the slot, so the
// handler takes start and end only when seq is even and unchanged around
// reading them; a free slot has end 0.
struct Slot {
    std::atomic<uint32_t> seq{0};
    std::atomic<uintptr_t> start{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> lost{false};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uintptr_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler reads the registry without locks");

constexpr int kSlots = 1024; // file objects open at once with a mapping
constinit Slot g_slots[kSlots];
constinit std::atomic<uintptr_t> g_pageSize{4096};
struct sigaction g_previous {};
bool g_installed = false;

// The slot whose mapping holds `address`, or null.
Slot* SlotOf(uintptr_t address) {
    for (Slot& s : g_slots) {
        const uint32_t before = s.seq.load(std::memory_order_acquire);
        if ((before & 1) != 0) continue; // being taken or given up: not in use
        const uintptr_t start = s.start.load(std::memory_order_relaxed);
        const uintptr_t end = s.end.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.seq.load(std::memory_order_relaxed) != before) continue;
        if (address >= start && address < end) return &s;
    }
    return nullptr;
}

// Hands the signal to what was there before this guard: the earlier
// handler, or the default action (a fault then happens again on return and
// ends the process as it would have without the guard).
void Chain(int sig, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    const bool sent = info == nullptr || info->si_code <= 0;
    if (g_previous.sa_handler == SIG_IGN && sent) return;
    if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == SIG_IGN) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(sig, &fallback, nullptr);
        if (sent) raise(sig); // delivered once this handler returns
        return;
    }
    g_previous.sa_handler(sig);
}

void OnBusError(int sig, siginfo_t* info, void* context) {
    if (info != nullptr && info->si_code == BUS_ADRERR && RecoverMappedFileFault(info->si_addr))
        return;
    Chain(sig, info, context);
}

bool InstallOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) g_pageSize.store(uintptr_t(page));
        struct sigaction action {};
        action.sa_sigaction = &OnBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        g_installed = sigaction(SIGBUS, &action, &g_previous) == 0;
    });
    return g_installed;
}

} // namespace

bool MappingGuard::Watch(const void* start, size_t length) {
    Unwatch();
    if (length == 0 || !InstallOnce()) return false;
    const uintptr_t from = reinterpret_cast<uintptr_t>(start);
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = g_slots[i];
        uint32_t seq = s.seq.load(std::memory_order_acquire);
        if ((seq & 1) != 0 || s.end.load(std::memory_order_relaxed) != 0) continue;
        // The exchange fails when another thread took the slot meanwhile.
        if (!s.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel)) continue;
        s.lost.store(false, std::memory_order_relaxed);
        s.start.store(from, std::memory_order_relaxed);
        s.end.store(from + length, std::memory_order_relaxed);
        s.seq.store(seq + 2, std::memory_order_release);
        slot_ = i;
        return true;
    }
    return false;
}

void MappingGuard::Unwatch() {
    if (slot_ < 0) return;
    Slot& s = g_slots[slot_];
    const uint32_t seq = s.seq.load(std::memory_order_relaxed);
    s.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.start.store(0, std::memory_order_relaxed);
    s.end.store(0, std::memory_order_relaxed);
    s.seq.store(seq + 2, std::memory_order_release);
    slot_ = -1;
}

bool MappingGuard::lost() const {
    return slot_ >= 0 && g_slots[slot_].lost.load(std::memory_order_acquire);
}

} // namespace detail

bool RecoverMappedFileFault(const void* address) {
    const int saved = errno;
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    detail::Slot* s = detail::SlotOf(at);
    bool recovered = false;
    if (s != nullptr) {
        const uintptr_t page = at & ~(detail::g_pageSize.load(std::memory_order_relaxed) - 1);
        const uintptr_t end = s->end.load(std::memory_order_relaxed);
        // mmap is a plain system call here, safe in a signal handler. The
        // file object unmaps the whole range when it is closed.
        void* p = ::mmap(reinterpret_cast<void*>(page), size_t(end - page), PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        recovered = p != MAP_FAILED;
        if (recovered) s->lost.store(true, std::memory_order_release);
    }
    errno = saved;
    return recovered;
}

} // namespace tjhost
