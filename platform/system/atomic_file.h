// Files that several programs change: atomic replacement, and a lock beside
// the file that serialises the changers.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/system/descriptor.h"

namespace moletrail {

// Writes `content` to a temporary file in the same directory with `mode`,
// syncs it, renames it over `path` and syncs the directory. Readers see the
// old file or the new one, never a mixture; a crash leaves the old one. When
// `path` is a symbolic link, the file it leads to is replaced (the temporary
// file is made beside that file), so the link stays a link.
bool replaceFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// Makes `path` another name of the existing file `existing` (a hard link:
// one file on disk, whichever name goes first), replacing whatever is at
// `path` in one step. False, with `path` unchanged, when the file system
// cannot (another file system, one without links).
bool linkFileAtomically(const std::string& existing, const std::string& path);

// An exclusive or shared flock on PATH.lock (the file itself is replaced by
// every change, so it cannot carry the lock), released when destroyed.
class FileLock {
  public:
    FileLock(const std::string& path, bool exclusive);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return static_cast<bool>(fd_); }

  private:
    Descriptor fd_;
};

}  // namespace moletrail
