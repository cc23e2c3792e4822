// Stack-guard failure: the host decides how the process ends.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include "tiffjfif/tiffjfif.h"

// The module is built with the stack protector; a damaged frame lands here.
// A host that wants the new handling gets an immediate, distinct fatal signal
// (SIGSYS, which nothing else in the module raises); otherwise the runtime's
// own report runs.
extern "C" __attribute__((visibility("hidden"), noreturn)) void __stack_chk_fail(void) {
    if (Win32VGetUseNewSBOHandler() != 0) {
        signal(SIGSYS, SIG_DFL);
        kill(getpid(), SIGSYS);
        _exit(128 + SIGSYS);
    }
    using Handler = void (*)(void);
    auto runtime = reinterpret_cast<Handler>(dlsym(RTLD_NEXT, "__stack_chk_fail"));
    if (runtime) runtime();
    _exit(127);
}
