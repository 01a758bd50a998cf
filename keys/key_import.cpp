// The identities directory's files, and the stored key list.
#include <filesystem>

#include "handover/text_encodings.h"
#include "keys/qm_ssh_private_key.h"
#include "platform/model/keyed_archive.h"
#include "platform/model/utf8.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/log.h"
#include "profiles/qm_ssh_base_info.h"

namespace moletrail {

namespace {

namespace fs = std::filesystem;

bool existsAt(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);  // follows a symbolic link
}

}  // namespace

std::unique_ptr<QMSSHPrivateKey> QMSSHPrivateKey::privateKeyFromFile(const std::string& path) {
    const std::string directory = importedKeyDir();
    const std::string name = fs::path(path).filename().string();
    if (!isValidKeyFileName(name) || !isValidUtf8(name)) {
        logLine("A key file's name must be UTF-8 text naming a file: " + path);
        return nullptr;
    }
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
    if (const auto failure = copyFileExclusively(path, destination, 0600, kMaxKeyFileSize)) {
        logLine(*failure);
        return nullptr;
    }
    return key;
}

bool QMSSHPrivateKey::isPrivateKeyFileExists(const std::string& name) {
    return isValidKeyFileName(name) && existsAt(joinPath(importedKeyDir(), name));
}

bool QMSSHPrivateKey::renamePrivateKeyFile(const std::string& name, const std::string& toFile) {
    if (!isValidKeyFileName(name) || !isValidKeyFileName(toFile)) return false;
    const std::string directory = importedKeyDir();
    const std::string from = joinPath(directory, name);
    const std::string to = joinPath(directory, toFile);
    return renameWithoutReplacing(from, to);
}

void QMSSHPrivateKey::deleteImportedKeyFile() const {
    if (!hasValidKeyName()) {
        logLine("The key record names no file of the identities directory; nothing deleted");
        return;
    }
    const std::string path = absolutePath();
    if (const auto problem = removeFile(path)) logLine(path + ": " + *problem);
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
