#pragma once

namespace moletrail {

// No core file, and no ptrace attach or /proc/PID/mem reading by other
// processes of the same user: for programs that hold secrets.
void disableCoreDumps();

// Starts OpenSSL without reading the system's openssl.cnf, which nothing
// here needs and which costs a short-lived program about a millisecond. Must
// come before any other cryptographic call.
void skipCryptoConfiguration();

}  // namespace moletrail
