// Sealing and opening of a profile for the hand-over through the environment.
#include <string>

#include "handover/envelope.h"
#include "handover/text_encodings.h"
#include "platform/model/utf8.h"
#include "platform/system/home.h"
#include "platform/system/marker_file.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

namespace {

constexpr const char* kDecryptLockName = ".moletrail_decrypt_lock";

// The MD5 text of the lock file's attributes, or of its path when they
// cannot be read. Both sides compute it the same way.
std::string lockFilePassword(const std::string& lockPath) {
    const auto attributes = fileAttributeText(lockPath);
    return *md5Text(attributes ? *attributes : lockPath);
}

}  // namespace

std::string QMProxy::encryptServerInfo(const QMProxy& proxy) {
    return encryptServerInfo(proxy, homeDirectory());
}

std::string QMProxy::encryptServerInfo(const QMProxy& proxy, const std::string& inDir) {
    const std::string lockPath = joinPath(inDir, kDecryptLockName);
    std::string payload = formEncode(proxy.dictionaryValue());
    const WipeOnExit wipePayload(payload);
    rewriteMarkerFile(lockPath);
    // A 32-digit password is never empty, so sealing cannot be refused.
    return base64Encode(*sealEnvelope(bytesOf(payload), lockFilePassword(lockPath)));
}

std::unique_ptr<QMProxy> QMProxy::decryptServerInfo(std::optional<std::string_view> sealed,
                                                    std::optional<std::string_view> forDir) {
    if (!sealed || !forDir) return nullptr;
    const std::string lockPath = joinPath(std::string(*forDir), kDecryptLockName);
    const std::string password = lockFilePassword(lockPath);
    const auto envelope = base64Decode(*sealed);
    if (!envelope) return nullptr;
    const OpenedEnvelope opened = openEnvelope(*envelope, password);
    if (!opened) return nullptr;
    const std::string_view text = textOf(*opened.plaintext);
    if (!isValidUtf8(text)) return nullptr;
    const auto dictionary = formDecode(text);
    return initWithDictionary(*dictionary);
}

}  // namespace moletrail
