/*
 * Turns a profile's optional fields into display text: an absent field gives "", and the
 * destination is user@host:port, leaving out "@" when the user is empty and using 22 when no port
 * is stored.
 */
#include "cli/profile_text.h"

#include "handover/text_encodings.h"

namespace moletrail::cli {

std::string text(const std::optional<Value>& value) {
    return value ? valueText(*value) : "";
}

std::string destination(const QMProxy& profile) {
    const std::string user = text(profile.ssh_user());
    return (user.empty() ? "" : user + "@") + text(profile.ssh_host()) + ":" +
           std::to_string(profile.ssh_port() ? integerValue(profile.ssh_port()) : 22);
}

}  // namespace moletrail::cli
