// moletrail-profiles: the profile window; with --copy TEXT, the keeper of
// TEXT on the clipboard (for the tray's "Copy proxy address").
#include <cstdio>
#include <string>

#include "platform/system/event_loop.h"
#include "platform/system/own_directory.h"
#include "platform/system/process_hardening.h"
#include "platform/window/profile_window.h"
#include "window/profile_editor.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc == 3 && std::string(argv[1]) == "--copy") {
        // Ten minutes, or until another program takes the clipboard.
        return moletrail::keepOnClipboard(argv[2], 600s) ? 0 : 1;
    }
    if (argc != 1) {
        std::fputs("usage: moletrail-profiles [--copy TEXT]\n", stderr);
        return 2;
    }
    // The window passes the secrets typed in it to the keychain.
    moletrail::disableCoreDumps();
    // Before it writes a preference, a key copy or a known host.
    if (const auto problem = moletrail::ownDirectoriesProblem()) {
        std::fprintf(stderr, "moletrail-profiles: %s\n", problem->c_str());
        return 1;
    }
    moletrail::EventLoop loop;
    moletrail::ProfileEditor editor(loop);
    if (!editor.open()) {
        std::fputs("moletrail-profiles: no display to show the window on\n", stderr);
        return 1;
    }
    return loop.run();
}
