// The Secret Service backend's entry points: a module of its own, so that
// libsecret (and its D-Bus thread) is loaded only when that keychain is used.
#pragma once

#include <cstdint>

#include "platform/keychain/keychain.h"
#include "platform/system/module_abi.h"

namespace moletrail {

struct SecretServiceModule {
    static constexpr const char* kFile = "moletrail-secret-service.so";
    static constexpr const char* kName = "secret-service";
    static constexpr std::uint32_t kVersion = 1;

    ModuleHead head;
    // A keychain connected to the Secret Service on the session bus; null
    // when no session bus or no service answers. The caller owns it.
    Keychain* (*open)();
};

}  // namespace moletrail
