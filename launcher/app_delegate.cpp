#include "launcher/app_delegate.h"

#include <algorithm>

#include "platform/system/bundle.h"
#include "platform/system/workspace.h"

namespace moletrail {

void AppDelegate::applicationDidFinishLaunching() {
    // The whole list is looked at; an exact, case-sensitive match counts.
    const auto running = runningApplications();
    const bool mainRunning =
        std::count_if(running.begin(), running.end(), [](const RunningApplication& app) {
            return app.bundleIdentifier == kMainApplicationIdentifier;
        }) > 0;
    if (!mainRunning) {
        std::string mainBundle = ownBundlePath_;
        for (int i = 0; i < kComponentsUpToMainBundle; ++i) {
            mainBundle = stringByDeletingLastPathComponent(mainBundle);
        }
        // Whatever bundle lies there is started; a failed start is not
        // reported, since nobody is there to read it at login.
        if (const auto executable = bundleExecutablePath(mainBundle)) {
            launchApplication(*executable);
        }
    }
    terminationRequested_ = true;
}

}  // namespace moletrail
