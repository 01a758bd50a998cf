// login-launcher: started at login; starts the main application unless it
// already runs, and quits.
#include "launcher/app_delegate.h"
#include "platform/system/bundle.h"

int main() {
    moletrail::AppDelegate delegate(moletrail::mainBundlePath());
    delegate.applicationDidFinishLaunching();
    return delegate.terminationRequested() ? 0 : 1;
}
