// A stored connection profile: the SSH fields plus its identifier, sharing
// and forwarding settings and the proxy relay in front of the server.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model/preference_store.h"
#include "profiles/qm_ssh_base_info.h"

namespace moletrail {

class QMProxy : public QMSSHBaseInfo {
  public:
    // A profile with a new proxy_id and every other field absent.
    QMProxy();

    static const RecordClass& recordClassInfo();
    const RecordClass& recordClass() const override { return recordClassInfo(); }

    // As for the base: starts from a new profile (so with a new proxy_id),
    // then stores each entry; a "proxy_id" entry replaces the new identifier,
    // and a Null one removes it. Never fails.
    static std::unique_ptr<QMProxy> initWithDictionary(const Dictionary& dictionary);

    // A copy with the same fields but a new proxy_id: never equal to its
    // source.
    std::unique_ptr<QMProxy> copyWithZone() const;
    std::unique_ptr<Record> copy() const override { return copyWithZone(); }

    // The stored profiles ("proxies", a keyed archive of QMProxy records),
    // decoded afresh; none when absent or unreadable.
    static std::optional<std::vector<std::unique_ptr<QMProxy>>> getProxyServers(
        const PreferenceStore& store = standardPreferences());
    // "activated_server" when it names a stored profile, else 0.
    static std::int64_t getActivatedServerIndex(
        const PreferenceStore& store = standardPreferences());
    // The profile in use; none when no profile is stored, or when none is
    // in use (see clearActivatedServer).
    static std::unique_ptr<QMProxy> getActivatedServer(
        const PreferenceStore& store = standardPreferences());
    // Stores the index as given (no range check); that profile is in use.
    static void setActivatedServer(std::int32_t index,
                                   PreferenceStore& store = standardPreferences());
    // No profile in use, until setActivatedServer chooses one: what
    // removing the profile in use leaves, so that nothing connects to
    // another server unasked. A mark of its own ("no_activated_server"):
    // the index cannot say it, since any index names a profile.
    static void clearActivatedServer(PreferenceStore& store = standardPreferences());
    static bool hasActivatedServer(const PreferenceStore& store = standardPreferences());
    // "local_port" when it is from 1024 to 65535, else 7070.
    static std::int64_t getLocalPort(const PreferenceStore& store = standardPreferences());
    // getLocalPort() + 1, the local port for ssh itself.
    static std::int64_t getSSHLocalPort(const PreferenceStore& store = standardPreferences());
    static bool isShareSOCKS(const PreferenceStore& store = standardPreferences());
    // Migrations of the two older layouts: append the profiles made from
    // them to `list`, then remove the old entries. Neither writes "proxies".
    static void upgrade1(std::vector<std::unique_ptr<QMProxy>>& list,
                         PreferenceStore& store = standardPreferences());
    static void upgrade2(std::vector<std::unique_ptr<QMProxy>>& list,
                         PreferenceStore& store = standardPreferences());

    // The hand-over of a profile to another process: its dictionary form,
    // form-encoded, sealed under a password derived from the metadata of the
    // lock file ".moletrail_decrypt_lock" in the home directory (rewritten by
    // every seal), as base64 text.
    static std::string encryptServerInfo(const QMProxy& proxy);
    // The same with the lock file in `inDir`: a directory of one login
    // attempt, whose seal no other program's seal can replace. None when the
    // lock file cannot be rewritten there.
    static std::optional<std::string> encryptServerInfo(const QMProxy& proxy,
                                                        const std::string& inDir);
    // Opens a sealed text with the lock file of `forDir`, the sealing
    // process's home directory; the lock file is only looked at. Every field
    // comes back as text ("<null>" for an absent one). None when anything is
    // absent or does not open.
    static std::unique_ptr<QMProxy> decryptServerInfo(std::optional<std::string_view> sealed,
                                                      std::optional<std::string_view> forDir);

    // The known-hosts file of our connections:
    // $XDG_DATA_HOME/moletrail/known_hosts; its directory is created (0700).
    static std::string knownHostsFile();

    // The ssh options that do not depend on the profile. 14 arguments: the
    // platform-specific "-oAskPassGUI=no" is left out, since an OpenSSH that
    // does not know an option refuses to start. Host keys go to our own
    // known-hosts file with StrictHostKeyChecking=accept-new: a server's
    // first key is recorded without a question, a changed one is refused
    // before any secret is sent.
    std::vector<std::string> _getCommonConnectArgs() const;
    // The common list, then the identity file HOME/.moletrail_identity (named,
    // never created) and password-only authentication: 17 arguments.
    std::vector<std::string> getPasswordMethodConnectArgs() const;
    // The common list, then the imported key copy as identity file and
    // public-key-only authentication; none when the copy does not exist.
    std::optional<std::vector<std::string>> getPublicKeyMethodConnectArgs() const;
    // The MD5 text of privatekey_path: the imported copy's file name, and the
    // account of the key's passphrase in the keychain.
    std::string importedPrivateKeyName() const;
    // HOME/.ssh/<importedPrivateKeyName>; creates HOME/.ssh when missing.
    std::string importedPrivateKeyPath() const;
    // -oProxyCommand="<relay>" -d -w 8 <flags> <host>:<port> %h %p, or none
    // when the profile uses no relay, or its proxy host is not a host name
    // or address (logged). Each piece is quoted for the shell that runs it
    // where needed, and '%' escaped for ssh.
    std::optional<std::string> getProxyCommandStr() const;
    // The relay's environment: CONNECT_PASSWORD whenever the relay is used
    // (empty without proxy authentication, so the relay never asks
    // SSH_ASKPASS, which would answer with the SSH secret), and with proxy
    // authentication HTTP_PROXY_FORCE_AUTH=YES and CONNECT_USER.
    std::map<std::string, std::string> getProxyCommandEnv() const;

    // Why ssh cannot be started with this profile's names, or none: a host
    // or proxy host that is not a host name or address, a user name that
    // ssh would read as an option.
    std::optional<std::string> nameProblem() const;
    // The end of ssh's command line: -p PORT -- [USER@]HOST. Only for a
    // profile without a nameProblem().
    std::vector<std::string> destinationArgs() const;

    MOLETRAIL_RECORD_FIELD(proxy_id, Proxy_id)
    MOLETRAIL_RECORD_FIELD(lan_share, Lan_share)
    MOLETRAIL_RECORD_FIELD(forward_port, Forward_port)
    // On: the SSH connection goes through the proxy relay.
    MOLETRAIL_RECORD_FIELD(proxy_command, Proxy_command)
    // 0 = SOCKS 5, 1 = SOCKS 4, 2 = HTTP, other = the relay's default SOCKS.
    MOLETRAIL_RECORD_FIELD(proxy_command_type, Proxy_command_type)
    MOLETRAIL_RECORD_FIELD(proxy_command_host, Proxy_command_host)
    MOLETRAIL_RECORD_FIELD(proxy_command_port, Proxy_command_port)
    MOLETRAIL_RECORD_FIELD(proxy_command_auth, Proxy_command_auth)
    MOLETRAIL_RECORD_FIELD(proxy_command_username, Proxy_command_username)
    MOLETRAIL_RECORD_FIELD(proxy_command_password, Proxy_command_password)
    // The user's key file the imported key was copied from.
    MOLETRAIL_RECORD_FIELD(privatekey_path, Privatekey_path)
};

// A word of a ProxyCommand: as it is when the shell would read nothing in it,
// else in single quotes; then '%' doubled, since ssh expands %-tokens there
// before the shell sees it.
std::string proxyCommandWord(std::string_view word);

}  // namespace moletrail
