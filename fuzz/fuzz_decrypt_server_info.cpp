// decryptServerInfo on any sealed text, against a real lock file.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "profiles/qm_proxy.h"

namespace {

std::string lockDirectory() {
    char pattern[] = "/tmp/fuzz-unseal-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) std::abort();
    ::setenv("HOME", dir, 1);
    // Seal once so that the lock file exists as it does for a real hand-over.
    moletrail::QMProxy::encryptServerInfo(moletrail::QMProxy());
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = lockDirectory();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    moletrail::QMProxy::decryptServerInfo(text, dir);
    return 0;
}
