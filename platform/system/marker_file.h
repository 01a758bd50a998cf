// Marker files: empty files whose existence or metadata is what counts.
#pragma once

#include <optional>
#include <string>

namespace moletrail {

// Creates the file, or truncates it when it exists, and stamps it with the
// current time at full resolution, so that every rewrite changes its
// modification time. A symbolic link at the path is not followed. False when
// the file cannot be created, or something other than a regular file (a
// FIFO, a device) stands at the path.
bool rewriteMarkerFile(const std::string& path);

// A deterministic text of the file's metadata (kind, permissions, owner,
// group, size, device, file number, links, and the modification and birth
// times to the nanosecond), read without following a symbolic link. The
// change time is left out: reading or backing up the file may touch it.
// None when the attributes cannot be read.
std::optional<std::string> fileAttributeText(const std::string& path);

}  // namespace moletrail
