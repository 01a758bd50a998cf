// moletrail profile edit PROFILE [--host ...] ...: the fields 'profile add'
// sets, changed in place by the profile service.
#include "cli/profile_edit.h"

#include "cli/cli_error.h"
#include "cli/profile_options.h"
#include "cli/service_calls.h"

namespace moletrail::cli {

namespace {

void edit(const std::string& reference, const ProfileOptions& o) {
    ProfileEdit change;
    change.fields = o.changes();
    const ProfileChanges& f = change.fields;
    const bool nothing = !f.host && !f.port && !f.user && !f.auth && !f.key && !f.proxy &&
                         !f.proxyHost && !f.proxyPort && !f.proxyUser && !f.proxyPassword &&
                         !f.share && !o.given("--name") && !o.changesTunnel();
    if (nothing) throw CliError("nothing to change: give the fields to set (see --help)", 2);
    if (o.given("--name")) change.name = o.name;
    if (o.changesTunnel()) {
        change.tunnel = [&o](TunnelOptions current) { return o.tunnelChanges(std::move(current)); };
    }
    report(profileService().edit(reference, change));
}

}  // namespace

void addProfileEditCommand(CLI::App& profile) {
    static std::string reference;
    static ProfileOptions o;
    auto* command = profile.add_subcommand(
        "edit",
        "Change a profile's fields; it keeps its id and its stored password, which moves with "
        "the server, port and user");
    command->add_option("profile", reference, "name, id or index")->required();
    o.addTo(*command, true);
    command->callback([] { edit(reference, o); });
}

}  // namespace moletrail::cli
