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
    // What a change came to, for the window's outcome line, and the
    // profile to choose after it ("": the one chosen before).
    struct Shown {
        std::string message;
        bool failed = false;
        std::string field;
        std::string chosen;

        static Shown done(std::string message, std::string chosen = "") {
            return {std::move(message), false, "", std::move(chosen)};
        }
        static Shown refused(std::string message, std::string field = "", std::string chosen = "") {
            return {std::move(message), true, std::move(field), std::move(chosen)};
        }
    };
    using Change = std::function<Shown(const ProfileService&)>;
    // Runs `change` off the window's thread, then shows the profiles again,
    // with `choose` chosen, and what the change came to.
    void act(Change change, std::optional<std::string> choose);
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
