/*
 * Builds the front end's whole command table. The first row is a nameless group that carries the
 * program-wide options. The rows from each command file follow in help order, moved one part after
 * another onto the end.
 */
#include "cli/commands.h"

#include "platform/keychain/keychain.h"

namespace moletrail::cli {

std::vector<Command> commandTable() {
    std::vector<Command> table{group("", "")};
    table.front().options = {
        flag("-v,--verbose", "Also show the log lines of the library and of askpass-helper"),
        option("--preferences", "Preference file (default: $XDG_CONFIG_HOME/moletrail/...)",
               "<file>"),
        option("--keychain",
               "secret-service, file or file:PATH (default: the Secret Service when it answers, "
               "else the file)",
               "secret-service|file")
            .checked(
                [](const std::string& value) -> std::optional<std::string> {
                    // The check accepts a value by returning no message, and otherwise returns the
                    // text shown to the user.
                    if (isKeychainSetting(value)) return std::nullopt;
                    return "'" + value +
                           "' is not a keychain (use secret-service, file or file:PATH)";
                },
                "KEYCHAIN"),
    };
    // Each part is a temporary copy, so its rows can be moved out; the order of this list is the
    // order of the help.
    for (auto part : {profileCommands(), passwordCommands(), keyCommands(), handoverCommands(),
                      std::vector<Command>{connectCommand(), settingsCommand(), envCommand()},
                      agentCommands(), std::vector<Command>{windowCommand()}}) {
        for (Command& row : part) table.push_back(std::move(row));
    }
    return table;
}

}  // namespace moletrail::cli
