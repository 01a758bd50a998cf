// File-system helpers for the stores under the user's home directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/descriptor.h"

#include "platform/system/bytes.h"
#include "platform/system/regular_file.h"

namespace moletrail {

// Creates the directory and any missing parents, each new one readable by
// the owner only (0700); existing ones are left as they are. False when the
// directory does not exist afterwards.
bool createPrivateDirectories(const std::string& path);

// A new directory in `parent`, named `prefix` and six random characters,
// open to its owner only; none when it cannot be made.
std::optional<std::string> makePrivateDirectory(const std::string& parent,
                                                const std::string& prefix);
// A new empty file at `path` (replacing a regular file there, never
// following a link), open for appending; an empty descriptor when it cannot
// be made.
Descriptor createFileForAppending(const std::string& path);

// Writes `content` as the whole of the regular file at `path`, made 0600
// when new; a symbolic link, a FIFO or anything else but a regular file at
// `path` is refused, never followed or waited on. Nothing is synced: for a
// file that lives as long as a login attempt, in a runtime directory, whose
// loss in a crash costs nothing. False when it could not be written.
bool writePrivateFile(const std::string& path, std::string_view content);

// Removes the file or link at `path`, never what a link points to. None
// when it was removed, else the reason (also when there was nothing).
std::optional<std::string> removeFile(const std::string& path);

// Removes the directory and what lies directly in it; links are removed,
// never followed.
void removeDirectoryAndFiles(const std::string& path);

// The last `maxBytes` bytes (or fewer) of the regular file at `path`, for
// a log that may have grown large; empty when it cannot be read.
std::string readFileTail(const std::string& path, std::size_t maxBytes);

// Empties the regular file at `path` when it holds more than `limit`
// bytes; a writer that appends goes on at the new end. True when it did.
bool truncateWhenLarger(const std::string& path, std::size_t limit);

// Copies `source` (a regular file of at most `maxBytes`) to `destination`,
// which must not exist: the copy is created exclusively with `mode`, never a
// symbolic link and never readable by others, not even for a moment.
// Returns an error description, or none. A failed copy leaves nothing.
std::optional<std::string> copyFileExclusively(const std::string& source,
                                               const std::string& destination, mode_t mode,
                                               std::size_t maxBytes);

// Moves `from` to `to` unless `to` exists, without a window between the
// check and the move.
bool renameWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace moletrail
