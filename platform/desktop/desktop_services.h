// The desktop's services for a program that runs in the background: the
// login manager's notice of a resume from suspend (on the system bus) and
// desktop notifications (on the session bus). The D-Bus code is a module,
// loaded only when a bus is there.
#pragma once

#include <memory>
#include <string>

namespace moletrail {

class DesktopServices {
  public:
    // Loads the module and starts listening. None when there is no bus or
    // no module.
    static std::unique_ptr<DesktopServices> connect();
    virtual ~DesktopServices() = default;

    // Whether the login manager's sleep signal is being listened to; then
    // resumeFd() becomes readable on each resume, and takeResume() reads it.
    virtual bool watchesSleep() const = 0;
    virtual int resumeFd() const = 0;
    virtual void takeResume() = 0;
    // Whether a notification server answered.
    virtual bool notifies() const = 0;
    // Shows a notification that replaces this program's previous one, so
    // that notices do not pile up.
    virtual void notify(const std::string& summary, const std::string& body) = 0;
};

}  // namespace moletrail
