#pragma once

namespace moletrail {

// No core file, and no ptrace attach or /proc/PID/mem reading by other
// processes of the same user: for programs that hold secrets.
void disableCoreDumps();

}  // namespace moletrail
