// Names what the user mistyped before the parser sees the command line: an
// unknown command or option, with the nearest valid one.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace moletrail::cli {

// A sentence for the first unknown command or option on the command line
// ("unknown command 'conect'; did you mean 'connect'?"), or for a command
// group given without its command, or none.
std::optional<std::string> mistypedWord(CLI::App& app, int argc, char** argv);

}  // namespace moletrail::cli
