// What the profile window does: it reads the profiles as `moletrail profile
// list --json` gives them, checks a form with the same code as the
// front end before it is sent, makes every change by running the front end
// (so a change from the window and one typed in a terminal are one and the
// same, with the same checks, keychain moves and word to a running main
// application), and follows the tunnel's state over the control socket.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/descriptor.h"
#include "platform/system/event_loop.h"
#include "platform/window/profile_window.h"

namespace moletrail {

// A profile's row as the front end lists it (one object of `profile list
// --json`); none when the object lacks an id.
std::optional<ProfileRow> profileRowFromList(std::string_view listEntryJson);

// The form's check before anything runs: the field it concerns and why;
// none when the front end may be asked. `id` is the profile edited.
struct FormProblem {
    std::string field;
    std::string message;
};
std::optional<FormProblem> formProblem(const ProfileForm& form,
                                       const std::optional<std::string>& id);

// The front end's arguments that save the form: `profile add` for a new
// profile, `profile edit ID` for another; the relay's password, when one is
// typed, goes on standard input.
std::vector<std::string> saveArguments(const ProfileForm& form,
                                       const std::optional<std::string>& id);

class ProfileEditor {
  public:
    // `frontEnd`: the moletrail program to run.
    ProfileEditor(EventLoop& loop, std::string frontEnd);
    // Opens the window and shows the profiles; false without a display.
    bool open();

  private:
    struct Outcome {
        bool ok = false;
        std::string output;  // the front end's words, first line
    };
    Outcome run(const std::vector<std::string>& arguments, std::string_view input = {});
    void refresh(const std::optional<std::string>& choose = std::nullopt);
    // Runs the front end and shows its first line (or `done`, when given
    // and the front end succeeded).
    void act(const std::vector<std::string>& arguments, std::string_view input = {},
             const std::optional<std::string>& choose = std::nullopt, const std::string& done = "");
    void save(const std::optional<std::string>& id, const ProfileForm& form);
    void follow();
    void stateLine();

    EventLoop& loop_;
    std::string frontEnd_;
    std::unique_ptr<ProfileWindow> window_;
    Descriptor control_;
    std::string received_;
    std::map<std::string, std::string> names_;  // by id, for the state's words
    EventLoop::Handle controlWatch_;
    EventLoop::Handle retry_;
};

}  // namespace moletrail
