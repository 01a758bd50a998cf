// What the profile window does: it lists the stored profiles, saves a form
// and makes every other change through the profile service (the front end's
// own, so a change from the window and one typed in a terminal are one and
// the same, with the same checks, keychain moves and word to a running main
// application), off the window's thread; and it follows the tunnel's state
// over the control socket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/descriptor.h"
#include "platform/system/event_loop.h"
#include "platform/system/worker.h"
#include "platform/window/profile_window.h"
#include "profiles/service/profile_service.h"

namespace moletrail {

// A stored profile's row, its fields as the form shows them.
ProfileRow profileRow(const ProfileEntry& entry);

// Saves the form through `service`: a new profile when `id` is none, else
// that profile, whose fields, name and tunnel become the form's. Throws
// ProfileError, naming the field, when the form is refused.
ProfileOutcome saveForm(const ProfileService& service, const ProfileForm& form,
                        const std::optional<std::string>& id);

class ProfileEditor {
  public:
    explicit ProfileEditor(EventLoop& loop);
    // Opens the window and shows the profiles; false without a display.
    bool open();

  private:
    // What a change came to, for the window's outcome line; whether the
    // stored profiles may have changed, so the list (and the form) are
    // shown again from the store; and the profile to choose then ("": the
    // one chosen before). What the person typed stays in the form when
    // nothing was stored.
    struct Shown {
        std::string message;
        bool failed = false;
        std::string field;
        bool stored = false;
        std::string chosen;

        // Done; `chosen` is the profile changed, when the store changed.
        static Shown done(std::string message, bool stored, std::string chosen = "") {
            return {std::move(message), false, "", stored, std::move(chosen)};
        }
        // Refused before anything was stored.
        static Shown refused(std::string message, std::string field = "") {
            return {std::move(message), true, std::move(field), false, ""};
        }
        // Stored, but a later part failed.
        static Shown partly(std::string message, std::string chosen) {
            return {std::move(message), true, "", true, std::move(chosen)};
        }
    };
    using Change = std::function<Shown(const ProfileService&)>;
    // Runs `change` off the window's thread, then shows what it came to,
    // and the profiles again when they may have changed (none: at the start).
    void act(Change change);
    // Makes a change through the profile service, then chooses the profile
    // it changed and shows its first line (`done` in its place, when given).
    void change(std::function<ProfileOutcome(const ProfileService&)> change, std::string done = "");
    void follow();
    void stateLine();

    EventLoop& loop_;
    ProfileService service_;
    std::unique_ptr<ProfileWindow> window_;
    std::map<std::string, std::string> names_;  // by id, for the state's words
    Descriptor control_;
    std::string received_;
    EventLoop::Handle controlWatch_;
    EventLoop::Handle retry_;
    // Last: its results, which show in the window, go before the window.
    Worker worker_;
};

}  // namespace moletrail
