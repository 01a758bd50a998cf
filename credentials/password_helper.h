// The passphrases of profiles' private keys in the keychain, and the dialog
// in which the user types a password or passphrase for a profile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/prompt/password_dialog.h"

namespace moletrail {

class QMProxy;

inline constexpr std::string_view kPassphraseService = "com.quillmoor.moletrail.privatekey";

// What the dialog gave: the typed text ("PasswordString" until the dialog
// is answered), the outcome (0 answered, 1 "Cancel", anything else the
// status of a dialog that could not be shown) and the inverted remember
// flag (0 remember, 1 do not).
struct PromptResult {
    std::string text = "PasswordString";
    std::int64_t outcome = 0;
    std::int64_t rememberInverted = 1;
    bool onTerminal = false;  // asked on the terminal, not in a window

    bool operator==(const PromptResult&) const = default;
};

using PasswordDialog = std::function<PasswordDialogResponse(const PasswordDialogRequest&)>;

class PasswordHelper {
  public:
    // The stored passphrase of the profile's key; "" when none is stored;
    // none without a profile or when the stored one cannot be read.
    static std::optional<std::string> passphraseForServer(const QMProxy* server,
                                                          Keychain& keychain = defaultKeychain());
    // True only when an existing entry's secret was replaced; a new entry is
    // created (and false returned) otherwise. Either way the entry is
    // labelled for people: "SSH key passphrase: <the key file's name>".
    static bool setPassphrase(std::optional<std::string_view> passphrase, const QMProxy* forServer,
                              Keychain& keychain = defaultKeychain());
    // True when an entry was deleted. `status`, when given: kSuccess deleted,
    // kItemNotFound none was stored, else the failure (the keychain's
    // lastProblem() says why).
    static bool deletePassphraseForServer(const QMProxy* server,
                                          Keychain& keychain = defaultKeychain(),
                                          KeychainStatus* status = nullptr);
    // The label of a profile's passphrase entry.
    static std::string passphraseLabel(const QMProxy& server);

    // Shows the dialog for the profile and waits without a time limit (or
    // until one of `abortFds` fires). `note` says why it asks.
    static PromptResult promptPasswordForServer(const QMProxy& server,
                                                const PasswordDialog& dialog = showPasswordDialog,
                                                const std::string& note = "",
                                                const std::vector<int>& abortFds = {},
                                                bool rememberOnTerminal = true,
                                                std::function<void()> shown = {});
    // Shows the server's own `question` (a one-time code), made safe to
    // show, with no box to remember the answer.
    static PromptResult promptCodeForServer(const QMProxy& server, const std::string& question,
                                            const PasswordDialog& dialog = showPasswordDialog,
                                            const std::vector<int>& abortFds = {},
                                            std::function<void()> shown = {});
    // The dialog's texts for the profile.
    static PasswordDialogRequest dialogRequestForServer(const QMProxy& server);
};

}  // namespace moletrail
