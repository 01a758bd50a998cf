// Whether a private key file is locked with a passphrase, read from the
// file itself, without the key tool.
#pragma once

#include <string>

namespace moletrail {

// True for an OpenSSH key with a cipher and for an encrypted PEM key; false
// for an unencrypted key, a missing file or a form not known here (ssh then
// asks for a passphrase only if it needs one).
bool privateKeyIsEncrypted(const std::string& path);

// Whether the file holds a private key in a text form ssh reads (OpenSSH's
// own, PEM or PKCS#8): a "-----BEGIN ... PRIVATE KEY-----" line.
bool isPrivateKeyFile(const std::string& path);

}  // namespace moletrail
