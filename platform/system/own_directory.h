// The directories moletrail keeps its files in: the runtime directory, and
// `moletrail` under the XDG state, config and data homes. Whoever else can
// write into one of them can put a link where a log, the preferences or the
// known hosts are written, and have them written elsewhere; so such a
// directory is refused, never used as it is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace moletrail {

// Makes `path` (and missing parents, each new one 0700), or accepts the
// directory there when it is this user's own and none of the `closedTo`
// mode bits are set (by default: no one else may write to it). The reason
// it cannot be used, for a person, otherwise: a symbolic link, not a
// directory, another user's, open to others.
std::optional<std::string> ownDirectoryProblem(const std::string& path, mode_t closedTo = 022);

// The same check for what already lies at `path`, without making anything:
// none when nothing is there.
std::optional<std::string> existingDirectoryProblem(const std::string& path, mode_t closedTo = 022);

// The state, config and data directories of moletrail (under
// $XDG_STATE_HOME, $XDG_CONFIG_HOME, $XDG_DATA_HOME), each as it exists now;
// the first problem found. Programs look before they write anything.
std::optional<std::string> ownDirectoriesProblem();

}  // namespace moletrail
