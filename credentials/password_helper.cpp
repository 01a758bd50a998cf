/*
 * Stores, reads and deletes the passphrase of a profile's private key as a generic keychain entry
 * under kPassphraseService, and builds and runs the password dialog for a profile. Every
 * passphrase call goes through passphraseAccount: a profile whose key path is absent, not text or
 * empty has no account, so reads give "" and writes and deletes do nothing. The entry's account is
 * the profile's imported key name, and its label is the key file's name. Both prompts start from
 * dialogRequestForServer's texts, adjust the request, call the injected dialog and turn its
 * response into a PromptResult through resultOf.
 */
#include "credentials/password_helper.h"

#include <filesystem>

#include "credentials/password_item.h"
#include "handover/text_encodings.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/model/utf8.h"
#include "platform/system/resources.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

namespace {

// The auth_method value that means key authentication; any other value asks for the server's
// password.
constexpr std::int64_t kKeyAuthentication = 1;

// The account of a profile's passphrase; none for a profile that names no
// key file, which would otherwise share one entry with every such profile.
std::optional<std::string> passphraseAccount(const QMProxy& server) {
    const auto& path = server.privatekey_path();
    // A path that is present but not text counts as no key file, just like an empty one.
    if (!path || !path->asText() || path->asText()->empty()) return std::nullopt;
    return server.importedPrivateKeyName();
}

std::unique_ptr<GenericPasswordItem> passphraseEntry(const QMProxy& server, Keychain& keychain,
                                                     KeychainStatus* status = nullptr) {
    // Set before the account check, so a profile without a key file reports kItemNotFound without
    // any keychain call.
    if (status) *status = KeychainStatus::kItemNotFound;
    const auto account = passphraseAccount(server);
    if (!account) return nullptr;
    return GenericPasswordItem::findGenericPassword(kPassphraseService, *account, keychain, status);
}

// A field as a format's "%@" shows it: "(null)" when absent.
std::string shown(const std::optional<Value>& value) {
    return value ? valueText(*value) : "(null)";
}

}  // namespace

std::optional<std::string> PasswordHelper::passphraseForServer(const QMProxy* server,
                                                               Keychain& keychain) {
    if (!server) return std::nullopt;
    const auto entry = passphraseEntry(*server, keychain);
    // No entry, including a profile without a key file, gives "" rather than none; none is kept
    // for a missing profile or a secret that readSecret rejects.
    if (!entry) return std::string();
    return entry->readSecret();
}

bool PasswordHelper::setPassphrase(std::optional<std::string_view> passphrase,
                                   const QMProxy* forServer, Keychain& keychain) {
    if (!forServer || !passphraseAccount(*forServer)) return false;
    // The account (a digest) is what finds the entry; the label is for the
    // person looking at the keyring, so changing it loses nothing.
    const std::string label = passphraseLabel(*forServer);
    if (const auto entry = passphraseEntry(*forServer, keychain)) {
        entry->replaceSecret(passphrase);
        // An absent passphrase leaves both the secret and the label as they were.
        if (passphrase) entry->writeLabel(label);
        return true;
    }
    // Reached only when there is no existing entry; an absent passphrase makes addGenericPassword
    // create nothing, and the label is written only when an entry came back.
    const auto added = GenericPasswordItem::addGenericPassword(
        kPassphraseService, forServer->importedPrivateKeyName(), passphrase, keychain);
    if (added) added->writeLabel(label);
    return false;
}

bool PasswordHelper::deletePassphraseForServer(const QMProxy* server, Keychain& keychain,
                                               KeychainStatus* status) {
    KeychainStatus result = KeychainStatus::kItemNotFound;
    const auto entry = server ? passphraseEntry(*server, keychain, &result) : nullptr;
    if (entry) {
        // deleteFromKeychain counts an item that is already gone as deleted, so only a real
        // failure takes the keychain's last status.
        result = entry->deleteFromKeychain() ? KeychainStatus::kSuccess : keychain.lastStatus();
    }
    if (status) *status = result;
    return result == KeychainStatus::kSuccess;
}

std::string PasswordHelper::passphraseLabel(const QMProxy& server) {
    const std::string path = server.privatekey_path() ? valueText(*server.privatekey_path()) : "";
    // Only the file name is shown: "/home/u/.ssh/id_ed25519" gives "SSH key passphrase:
    // id_ed25519", and no path gives an empty name.
    return "SSH key passphrase: " + std::filesystem::path(path).filename().string();
}

PasswordDialogRequest PasswordHelper::dialogRequestForServer(const QMProxy& server) {
    const bool key = integerValue(server.auth_method()) == kKeyAuthentication;
    PasswordDialogRequest request;
    // A missing icon resource leaves the path empty rather than failing.
    request.iconPath = resourcePath("AppIcon.png").value_or("");
    request.header = "Moletrail connecting to the SSH server \u201c" + shown(server.ssh_host()) +
                     ":" + std::to_string(integerValue(server.ssh_port())) + "\u201d.";
    request.message =
        key ? "Enter the passphrase for private key imported from \u201c" +
                  shown(server.privatekey_path()) + "\u201d."
            : "Enter the password for user \u201c" + shown(server.ssh_user()) + "\u201d.";
    request.checkBoxTitle =
        key ? "Remember this passphrase in my keychain" : "Remember this password in my keychain";
    return request;
}

namespace {

// The server's words as one line: control characters, C1 ones included
// (a terminal would obey them), become spaces, bytes that are not UTF-8 '?';
// at most 200 bytes.
std::string serverText(std::string_view text) {
    // Cuts at 200 bytes, then backs up while the byte at the cut is a UTF-8 continuation byte, so
    // no character is split. If bytes 199 and 200 continue a character that starts at 198, the cut
    // lands at 198.
    if (text.size() > 200) {
        std::size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    // Validity is judged once for the whole text. If any sequence is not UTF-8, every byte from
    // 0x80 up becomes '?', and C1 detection is off because those bytes are replaced anyway.
    const bool utf8 = isValidUtf8(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // In UTF-8 a C1 control U+0080..U+009F is the pair C2 80..C2 9F; both bytes are consumed
        // and replaced by a single space.
        const bool c1 = utf8 && byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (byte < 0x20 || byte == 0x7F || c1) {
            if (c1) ++i;
            out += ' ';
        } else {
            out += byte >= 0x80 && !utf8 ? '?' : text[i];
        }
    }
    return out;
}

PromptResult resultOf(PasswordDialogResponse& response) {
    PromptResult result;
    // The guard on the response's typed text lasts until the return, after the text has been
    // copied into result.text.
    const WipeOnExit wipeTyped(response.text);
    result.onTerminal = response.onTerminal;
    // A non-zero dialog status wins over a cancel; in both cases text keeps its default.
    if (response.status != 0) {
        result.outcome = response.status;
    } else if (response.cancelled) {
        result.outcome = 1;
    } else {
        // rememberInverted stays 1 unless the box was ticked.
        if (response.checkBoxTicked) result.rememberInverted = 0;
        result.text = response.text;
    }
    return result;
}

}  // namespace

PromptResult PasswordHelper::promptCodeForServer(const QMProxy& server, const std::string& question,
                                                 const PasswordDialog& dialog,
                                                 const std::vector<int>& abortFds,
                                                 std::function<void()> shown) {
    PasswordDialogRequest request = dialogRequestForServer(server);
    request.message = "The server asks: " + serverText(question);
    // No checkbox title and no remembering on the terminal, so the answer to a one-time code is
    // never offered for storing.
    request.checkBoxTitle.clear();
    request.rememberOnTerminal = false;
    request.abortFds = abortFds;
    request.shown = std::move(shown);
    PasswordDialogResponse response = dialog(request);
    return resultOf(response);
}

PromptResult PasswordHelper::promptPasswordForServer(
    const QMProxy& server, const PasswordDialog& dialog, const std::string& note,
    const std::vector<int>& abortFds, bool rememberOnTerminal, std::function<void()> shown) {
    PasswordDialogRequest request = dialogRequestForServer(server);
    request.note = note;
    request.abortFds = abortFds;
    request.rememberOnTerminal = rememberOnTerminal;
    request.shown = std::move(shown);
    PasswordDialogResponse response = dialog(request);
    return resultOf(response);
}

}  // namespace moletrail
