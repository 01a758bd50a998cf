// Stands in for the main application in the launcher tests: it only stays
// alive (for at most a minute, in case a test forgets to stop it).
#include <unistd.h>

int main() {
    ::alarm(60);
    for (;;) ::pause();
}
