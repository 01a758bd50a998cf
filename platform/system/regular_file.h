// Bounded reads of regular files: what the stores, the key files and the
// bundles' Info.plist are read with. Part of the workspace and bundle
// layer, so login-launcher reads with it too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/system/bytes.h"
#include "platform/system/descriptor.h"

namespace moletrail {

enum class ReadStatus {
    kRead,
    kFailed,      // an error while opening or reading
    kNotRegular,  // a directory, FIFO, socket or device
    kTooLarge,    // more bytes than the caller accepts
};

struct FileContent {
    ReadStatus status = ReadStatus::kRead;
    Bytes bytes;  // empty unless status is kRead
};

// Sizes that the stores accept from a file: far above anything they write,
// far below what would exhaust memory.
inline constexpr std::size_t kMaxStoreFileSize = 64u << 20;
inline constexpr std::size_t kMaxKeyFileSize = 1u << 20;

// The bytes of the regular file at `path`, at most `maxBytes` of them; none
// when nothing exists there. The file is opened without blocking, so a FIFO
// or a device is refused at once instead of hanging the reader.
std::optional<FileContent> readWholeFile(const std::string& path, std::size_t maxBytes);

// Opens a regular file (for `access`, O_RDONLY or O_WRONLY; a link is not
// followed for writing). An empty descriptor, with the reason in `status`,
// for anything else; a FIFO does not block the open.
Descriptor openRegularFile(const std::string& path, ReadStatus& status, int access = O_RDONLY);

// Reads up to `maxBytes` more into `bytes`; kTooLarge when the file holds
// more.
ReadStatus readAll(int fd, std::size_t maxBytes, Bytes& bytes);

}  // namespace moletrail
