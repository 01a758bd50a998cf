// Stands in for the main application in the launcher tests: it only stays
// alive (for at most a minute, in case a test forgets to stop it). With
// MOLETRAIL_FAKE_NON_DUMPABLE set it makes itself non-dumpable, as the real
// one does to guard what it holds.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

int main() {
    if (std::getenv("MOLETRAIL_FAKE_NON_DUMPABLE")) ::prctl(PR_SET_DUMPABLE, 0);
    ::alarm(60);
    for (;;) ::pause();
}
