// A separate process that uses a keychain, for the tests that need another
// program on the same keychain.
//   keychain_probe SETTING read SERVICE ACCOUNT          prints the secret
//   keychain_probe SETTING add SERVICE ACCOUNT SECRET
//   keychain_probe SETTING add-many SERVICE PREFIX COUNT adds PREFIX0..PREFIX{COUNT-1}
#include <cstdio>
#include <string>

#include "credentials/password_item.h"

using namespace moletrail;

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    auto keychain = openKeychain(std::string_view(argv[1]));
    if (!keychain) return 3;
    const std::string command = argv[2];
    if (command == "read") {
        auto item = GenericPasswordItem::findGenericPassword(argv[3], argv[4], *keychain);
        const auto secret = item ? item->readSecret() : std::nullopt;
        if (!secret) return 1;
        std::fputs(secret->c_str(), stdout);
        return 0;
    }
    if (command == "add" && argc == 6) {
        return GenericPasswordItem::addGenericPassword(argv[3], argv[4], argv[5], *keychain) ? 0
                                                                                             : 1;
    }
    if (command == "add-many" && argc == 6) {
        const int count = std::stoi(argv[5]);
        for (int i = 0; i < count; ++i) {
            const std::string account = argv[4] + std::to_string(i);
            if (!GenericPasswordItem::addGenericPassword(argv[3], account, "s" + account,
                                                         *keychain)) {
                return 1;
            }
        }
        return 0;
    }
    return 2;
}
