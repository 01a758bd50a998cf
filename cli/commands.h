// The command groups of the front end; each adds its subcommands to the app.
#pragma once

#include <CLI/CLI.hpp>

namespace moletrail::cli {

void addProfileCommands(CLI::App& app);
void addPasswordCommands(CLI::App& app);
void addKeyCommands(CLI::App& app);
void addHandoverCommands(CLI::App& app);  // ssh-args, seal, unseal, migrate
void addConnectCommand(CLI::App& app);
void addAgentCommands(CLI::App& app);
void addSettingsCommand(CLI::App& app);  // status, up, down, reconnect, quit
void addWindowCommand(CLI::App& app);    // profiles: the profile window
void addEnvCommand(CLI::App& app);

}  // namespace moletrail::cli
