// moletrail: the command-line front end. It does, for a Linux user, the main
// application's part: profiles, secrets in the keychain, imported keys,
// sealing, and the connection itself.
#include <cstdlib>
#include <iostream>

#include "cli/cli_error.h"
#include "cli/commands.h"
#include "platform/system/process_hardening.h"

int main(int argc, char** argv) {
    using namespace moletrail::cli;
    moletrail::disableCoreDumps();
    CLI::App app{"Moletrail: keep an SSH connection open and offer it as a local SOCKS proxy"};
    app.require_subcommand(1);
    std::string preferences;
    std::string keychain;
    app.add_option("--preferences", preferences,
                   "Preference file (default: $XDG_CONFIG_HOME/moletrail/...)");
    app.add_option("--keychain", keychain,
                   "secret-service, file or file:PATH (default: the Secret Service when it "
                   "answers, else the file)");
    // The settings reach the library, and askpass-helper started by
    // connect, through the environment.
    app.parse_complete_callback([&] {
        if (!preferences.empty()) ::setenv("MOLETRAIL_PREFERENCES", preferences.c_str(), 1);
        if (!keychain.empty()) ::setenv("MOLETRAIL_KEYCHAIN", keychain.c_str(), 1);
    });
    addProfileCommands(app);
    addPasswordCommands(app);
    addKeyCommands(app);
    addHandoverCommands(app);
    addConnectCommand(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    } catch (const CliError& error) {
        if (*error.what()) std::cerr << "moletrail: " << error.what() << '\n';
        return error.status();
    } catch (const std::exception& error) {
        std::cerr << "moletrail: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
