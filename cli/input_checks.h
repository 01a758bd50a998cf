// Checks of what the user types, made where it enters: a value that would
// damage the store or reach ssh as something else is refused with a clear
// message before anything is written.
#pragma once

#include <optional>
#include <string>

namespace moletrail::cli {

// Throws unless `value` is valid UTF-8 text (the store keeps text as
// Unicode; other bytes could not be written back).
void requireText(const std::string& value, const std::string& what);
// Throws unless `value` is a host name, IPv4 or IPv6 address.
void requireHostName(const std::string& value, const std::string& what);
// Throws unless `value` is a login name ssh cannot mistake for an option.
void requireUserName(const std::string& value, const std::string& what);

// For a host option given "user@host" or "host:port" (as ssh's destination
// is written), a hint to give the user and the port with their own options
// (`userOption`, `portOption`); none for anything else, which the host
// check names in its own words.
std::optional<std::string> hostOptionProblem(const std::string& value,
                                             const std::string& userOption,
                                             const std::string& portOption);

}  // namespace moletrail::cli
