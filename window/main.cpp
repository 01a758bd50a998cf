// moletrail-profiles: the profile window.
#include <cstdio>

#include "platform/system/event_loop.h"
#include "platform/system/module_path.h"
#include "window/profile_editor.h"

int main() {
    moletrail::EventLoop loop;
    moletrail::ProfileEditor editor(loop, moletrail::executableDirectory() + "/moletrail");
    if (!editor.open()) {
        std::fputs("moletrail-profiles: no display to show the window on\n", stderr);
        return 1;
    }
    return loop.run();
}
