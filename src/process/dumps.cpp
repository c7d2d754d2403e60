#include "process/dumps.h"

#include <sys/resource.h>
#if TARNWICK_HAVE_PR_SET_DUMPABLE
#include <sys/prctl.h>
#endif

void forbid_dumps()
{
    // Lowering a limit, and clearing the flag, are always permitted: neither
    // can fail for a process on itself.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if TARNWICK_HAVE_PR_SET_DUMPABLE
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}
