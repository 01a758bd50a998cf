// The per-user runtime directory of a running program: its instance lock
// and its control socket live there.
#pragma once

#include <optional>
#include <string>

#include "platform/system/descriptor.h"

namespace moletrail {

// $XDG_RUNTIME_DIR/moletrail; when that variable is unset,
// /run/user/UID/moletrail where the login manager made /run/user/UID for
// the user, or else /tmp/moletrail-UID; created 0700. None, with the reason
// in `problem`, when the directory cannot be made or is not a private
// directory of this user (a link, another owner, open to others).
std::optional<std::string> runtimeDirectory(std::string& problem);

// Holds an exclusive lock on a file for as long as it lives; the lock goes
// with the process, however it ends.
class InstanceLock {
  public:
    // None when another process holds the lock (or the file cannot be opened).
    static std::optional<InstanceLock> tryLock(const std::string& path);
    InstanceLock(InstanceLock&& other) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) = delete;

  private:
    explicit InstanceLock(Descriptor fd) : fd_(std::move(fd)) {}
    Descriptor fd_;
};

}  // namespace moletrail
