// The front end's table of commands (cli/command_table), a part from each
// file that does them.
#pragma once

#include <vector>

#include "cli/command_table.h"

namespace moletrail::cli {

std::vector<Command> profileCommands();  // profile ... (edit: profile_edit, import: profile_import)
std::vector<Command> passwordCommands();  // password set|delete
std::vector<Command> keyCommands();       // key ...
std::vector<Command> handoverCommands();  // ssh-args, seal, unseal, migrate
Command connectCommand();
Command settingsCommand();
Command envCommand();
std::vector<Command> agentCommands();  // status, up, down, reconnect, wake, quit
Command windowCommand();               // profiles: the profile window

// Every command, in the order of the help; the first row is moletrail's own
// options.
std::vector<Command> commandTable();

}  // namespace moletrail::cli
