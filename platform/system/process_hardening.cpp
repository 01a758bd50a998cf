/*
 * Sets the core-file limit to zero, marks the process non-dumpable, and closes every descriptor
 * numbered 3 and up.
 */
#include "platform/system/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>

namespace moletrail {

void disableCoreDumps() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void closeInheritedDescriptors() {
    ::close_range(3, UINT_MAX, 0);
}

}  // namespace moletrail
