// What the end-to-end tests need of the main application: seal a profile,
// print its ssh options, and read or store its secrets.
//   e2e_tool seal HOST PORT USER AUTH [KEY_PATH]   prints the sealed profile
//   e2e_tool args HOST PORT USER AUTH [KEY_PATH]   prints the option list, one per line
//   e2e_tool set-password HOST PORT USER SECRET
//   e2e_tool get-password HOST PORT USER           exit 1 when none is stored
//   e2e_tool set-passphrase KEY_PATH SECRET
//   e2e_tool imported-key-path KEY_PATH            where the key's copy belongs
// The keychain is the one MOLETRAIL_KEYCHAIN names; HOME is the sealing home.
#include <cstdio>
#include <iostream>
#include <string>

#include "credentials/password_helper.h"
#include "credentials/qm_ssh_auth_helper.h"
#include "profiles/qm_proxy.h"

using namespace moletrail;

namespace {

QMProxy profileFrom(char** argv, int argc) {
    QMProxy proxy;
    proxy.setSsh_host(argv[2]);
    proxy.setSsh_port(std::stoll(argv[3]));
    proxy.setSsh_user(argv[4]);
    proxy.setAuth_method(std::stoll(argv[5]));
    if (argc > 6) proxy.setPrivatekey_path(argv[6]);
    return proxy;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string command = argv[1];
    if ((command == "seal" || command == "args") && argc >= 6) {
        const QMProxy proxy = profileFrom(argv, argc);
        if (command == "seal") {
            std::cout << QMProxy::encryptServerInfo(proxy);
            return 0;
        }
        const auto args = integerValue(proxy.auth_method()) == 1
                              ? proxy.getPublicKeyMethodConnectArgs()
                              : proxy.getPasswordMethodConnectArgs();
        if (!args) return 1;
        for (const auto& arg : *args) std::cout << arg << '\n';
        return 0;
    }
    if ((command == "set-password" && argc == 6) || (command == "get-password" && argc == 5)) {
        auto credential =
            QMSSHAuthHelper::initWithServer(argv[2], std::stoll(argv[3]), argv[4], std::nullopt);
        if (command == "set-password") {
            credential->setPassword(argv[5]);
            return credential->password() == argv[5] ? 0 : 1;
        }
        const auto password = credential->password();
        if (!password) return 1;
        std::cout << *password;
        return 0;
    }
    if (command == "imported-key-path") {
        QMProxy proxy;
        proxy.setPrivatekey_path(argv[2]);
        std::cout << proxy.importedPrivateKeyPath();
        return 0;
    }
    if (command == "set-passphrase" && argc == 4) {
        QMProxy proxy;
        proxy.setPrivatekey_path(argv[2]);
        PasswordHelper::setPassphrase(argv[3], &proxy);
        return PasswordHelper::passphraseForServer(&proxy) == argv[3] ? 0 : 1;
    }
    return 2;
}
