// The desktop's services for a program that runs in the background: the
// login manager's notice of a resume from suspend (on the system bus) and
// desktop notifications (on the session bus). The D-Bus code is a module,
// loaded only when a bus may be there. It runs on the caller's GLib main
// context (the program's event loop) and never blocks it: every D-Bus call
// is asynchronous, and its answer comes back on that loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace moletrail {

class DesktopServices {
  public:
    struct Events {
        std::function<void()> resumed;  // the machine woke from suspend
        // The login manager's sleep signal is listened to (some time after
        // connect(), once the system bus answered).
        std::function<void()> watchingSleep;
    };
    // Loads the module and starts connecting to the buses. None when no bus
    // may be there or the module is missing.
    static std::unique_ptr<DesktopServices> connect(Events events);
    virtual ~DesktopServices() = default;

    // Shows a notification that replaces this program's previous one, so
    // that notices do not pile up. Returns at once; without a notification
    // server it does nothing (said once in the log).
    virtual void notify(const std::string& summary, const std::string& body) = 0;
};

}  // namespace moletrail
