// The identities directory's files, and the stored key list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "handover/text_encodings.h"
#include "keys/qm_ssh_private_key.h"
#include "platform/atomic_file.h"
#include "platform/home.h"
#include "platform/keyed_archive.h"
#include "platform/log.h"
#include "profiles/qm_ssh_base_info.h"

namespace moletrail {

namespace {

namespace fs = std::filesystem;

bool existsAt(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);  // follows a symbolic link
}

// Copies `source` to `destination`, which must not exist: the copy is
// created exclusively with mode 0600, so it is never readable by others,
// not even for a moment. Returns an error description, or none.
std::optional<std::string> copyPrivately(const std::string& source,
                                         const std::string& destination) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return source + ": " + std::strerror(errno);
    const int out =
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const std::string reason = destination + ": " + std::strerror(errno);
        ::close(in);
        return reason;
    }
    std::optional<std::string> failure;
    char buffer[16384];
    while (!failure) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = source + ": " + std::strerror(errno);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && !failure;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                failure = destination + ": " + std::strerror(errno);
            else
                done += w;
        }
    }
    ::close(in);
    if (::close(out) != 0 && !failure) failure = destination + ": " + std::strerror(errno);
    if (failure) {
        ::unlink(destination.c_str());
    } else {
        ::chmod(destination.c_str(), 0600);  // in case the umask took bits away
    }
    return failure;
}

}  // namespace

std::unique_ptr<QMSSHPrivateKey> QMSSHPrivateKey::privateKeyFromFile(const std::string& path) {
    const std::string directory = importedKeyDir();
    const std::string name = fs::path(path).filename().string();
    std::string candidate = name;
    for (long counter = 1; existsAt(joinPath(directory, candidate)); ++counter) {
        candidate = name + " (" + std::to_string(counter) + ")";
    }
    auto key = std::make_unique<QMSSHPrivateKey>();
    const auto digest = sha1FileText(path);
    if (!digest || digest->empty()) return nullptr;
    key->setKey_id(*digest);
    key->setKey_name(candidate);
    key->setImported_from(path);
    const std::string destination = joinPath(directory, candidate);
    if (existsAt(destination)) {
        logLine("Private key file already exists: " + destination);
        return nullptr;
    }
    if (const auto failure = copyPrivately(path, destination)) {
        logLine(*failure);
        return nullptr;
    }
    return key;
}

bool QMSSHPrivateKey::isPrivateKeyFileExists(const std::string& name) {
    return existsAt(joinPath(importedKeyDir(), name));
}

bool QMSSHPrivateKey::renamePrivateKeyFile(const std::string& name, const std::string& toFile) {
    const std::string directory = importedKeyDir();
    const std::string from = joinPath(directory, name);
    const std::string to = joinPath(directory, toFile);
    // renameat2 with RENAME_NOREPLACE refuses a taken name without a window
    // between a check and the move.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

void QMSSHPrivateKey::deleteImportedKeyFile() const {
    const std::string path = absolutePath();
    std::error_code error;
    if (!fs::remove(path, error) || error) {
        logLine(path + ": " + (error ? error.message() : std::string("No such file or directory")));
    }
}

std::map<std::string, std::unique_ptr<QMSSHPrivateKey>> QMSSHPrivateKey::getAllPrivateKeys(
    const PreferenceStore& store) {
    std::map<std::string, std::unique_ptr<QMSSHPrivateKey>> keys;
    const auto stored = store.objectForKey("identities");
    const Bytes* archive = stored ? stored->asData() : nullptr;
    if (!archive) return keys;
    auto records = unarchiveList<QMSSHPrivateKey>(*archive);
    if (!records) return keys;
    for (auto& record : *records) {
        const auto& id = record->key_id();
        if (!id || !id->asText()) continue;  // a record without key_id cannot be found
        keys[*id->asText()] = std::move(record);
    }
    return keys;
}

std::unique_ptr<QMSSHPrivateKey> QMSSHBaseInfo::privateKey(const PreferenceStore& store) const {
    const auto& id = private_key();
    const std::string wanted = id ? valueText(*id) : std::string();
    if (!id || wanted.empty()) return nullptr;
    auto keys = QMSSHPrivateKey::getAllPrivateKeys(store);
    auto found = keys.find(wanted);
    if (found == keys.end()) return nullptr;
    return std::move(found->second);
}

}  // namespace moletrail
