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

namespace {

std::string sealUnder(const QMProxy& proxy, const std::string& lockPath) {
    std::string payload = formEncode(proxy.dictionaryValue());
    const WipeOnExit wipePayload(payload);
    // A 32-digit password is never empty, so sealing cannot be refused.
    return base64Encode(*sealEnvelope(bytesOf(payload), lockFilePassword(lockPath)));
}

}  // namespace

std::string QMProxy::encryptServerInfo(const QMProxy& proxy) {
    const std::string lockPath = joinPath(homeDirectory(), kDecryptLockName);
    // A home directory without a lock file seals under the path rule, which
    // the opening side follows too.
    rewriteMarkerFile(lockPath);
    return sealUnder(proxy, lockPath);
}

std::optional<std::string> QMProxy::encryptServerInfo(const QMProxy& proxy,
                                                      const std::string& inDir) {
    const std::string lockPath = joinPath(inDir, kDecryptLockName);
    // The path rule's password is known to anyone who knows the path: a
    // login directory whose lock file cannot be written seals nothing.
    if (!rewriteMarkerFile(lockPath)) return std::nullopt;
    return sealUnder(proxy, lockPath);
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
