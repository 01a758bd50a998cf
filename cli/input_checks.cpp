#include "cli/input_checks.h"

#include "cli/cli_error.h"
#include "platform/model/utf8.h"
#include "profiles/ssh_names.h"

namespace moletrail::cli {

void requireText(const std::string& value, const std::string& what) {
    if (!isValidUtf8(value)) throw CliError(what + " is not valid UTF-8 text; nothing was changed");
}

void requireHostName(const std::string& value, const std::string& what) {
    requireText(value, what);
    if (!isValidHostName(value)) {
        throw CliError(what + " '" + value + "' is not a host name or an IPv4 or IPv6 address");
    }
}

void requireUserName(const std::string& value, const std::string& what) {
    requireText(value, what);
    if (!isValidUserName(value)) {
        throw CliError(what + " '" + value +
                       "' is not valid: no spaces or control characters, and no leading '-'");
    }
}

}  // namespace moletrail::cli
