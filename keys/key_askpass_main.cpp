// moletrail-key-askpass: the askpass program of the passphrase test. The key
// tool runs it to ask for a key's passphrase; it answers with the value the
// test put in its environment, which other users cannot read, so that the
// passphrase never stands on a command line.
#include <cstdlib>

#include "platform/system/fd_io.h"

int main() {
    const char* passphrase = std::getenv("MOLETRAIL_KEY_PASSPHRASE");
    if (!passphrase) return 1;
    return moletrail::writeToStandardOutput(passphrase) ? 0 : 1;
}
