// moletrail profile edit PROFILE [--host ...] ...: the fields 'profile add'
// sets, changed in place by the profile service.
#include "cli/profile_edit.h"

#include "cli/cli_error.h"
#include "cli/profile_options.h"
#include "cli/service_calls.h"

namespace moletrail::cli {

namespace {

// Refuses a call that sets nothing, with CliError code 2. The tunnel change is kept as a function
// of the stored tunnel, so the service applies the given options to the profile's current tunnel.
// The lambda captures given by reference, so it must run before editProfile returns.
void editProfile(const Arguments& given) {
    ProfileEdit change;
    change.fields = profileChanges(given);
    const ProfileChanges& f = change.fields;
    const bool nothing = !f.host && !f.port && !f.user && !f.auth && !f.key && !f.proxy &&
                         !f.proxyHost && !f.proxyPort && !f.proxyUser && !f.proxyPassword &&
                         !f.share && !given.given("--name") && !changesTunnel(given);
    if (nothing) throw CliError("nothing to change: give the fields to set (see --help)", 2);
    if (given.given("--name")) change.name = given.text("--name");
    if (changesTunnel(given)) {
        change.tunnel = [&given](TunnelOptions current) {
            return tunnelChanges(given, std::move(current));
        };
    }
    report(profileService().edit(given.text("profile"), change));
}

}  // namespace

// The required profile argument comes first. The rest is profileOptions(true), so edit takes the
// ways back that add lacks.
Command profileEditCommand() {
    std::vector<Option> options{argument("profile", "name, id or index", "<profile>").required()};
    for (Option& option : profileOptions(true)) options.push_back(std::move(option));
    return command("profile edit",
                   "Change a profile's fields; it keeps its id and its stored password, which "
                   "moves with the server, port and user",
                   std::move(options), editProfile);
}

}  // namespace moletrail::cli
