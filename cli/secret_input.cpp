/*
 * Reads one secret line. Piped input is taken as it is, with no prompt. A terminal gets the prompt
 * on standard error, with echo turned off only while the line is read. End of input throws.
 */
#include "cli/secret_input.h"

#include <unistd.h>

#include <iostream>

#include "cli/cli_error.h"
#include "platform/prompt/terminal.h"

namespace moletrail::cli {

std::string readSecret(const std::string& prompt) {
    std::string secret;
    if (!::isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, secret)) throw CliError("nothing on standard input");
        return secret;
    }
    std::cerr << prompt << std::flush;
    bool read;
    {
        const EchoOff quiet(STDIN_FILENO, false);
        read = static_cast<bool>(std::getline(std::cin, secret));
    }
    // The typed newline was not echoed, so one is written here to keep later output on its own
    // line.
    std::cerr << '\n';
    if (!read) throw CliError("no secret was typed");
    return secret;
}

}  // namespace moletrail::cli
