#pragma once

namespace moletrail {

// No core file, and no ptrace attach or /proc/PID/mem reading by other
// processes of the same user: for programs that hold secrets.
void disableCoreDumps();

// Closes every descriptor above the standard streams: a program that runs
// on in the background must not keep what its starter had open (a lock
// taken with flock, the pipe a cron job waits on).
void closeInheritedDescriptors();

}  // namespace moletrail
