// A profile's jump host: the ssh server its own server is reached through.
// ssh reaches it with a ProxyCommand that runs ssh again with our options
// (ssh's -J would start that ssh without them), and askpass-helper answers
// that ssh's questions with the jump host's own secret.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profiles/qm_proxy.h"
#include "profiles/tunnel_options.h"

namespace moletrail {

// Names the jump host in the environment of the ssh that logs in there,
// as [USER@]HOST[:PORT]: askpass-helper knows that ssh's questions by it.
inline constexpr const char* kJumpHostVariable = "MOLETRAIL_JUMP_HOST";

// The profile as the jump host sees it: the jump's server, port and user
// (the profile's own user when it names none), the profile's way of logging
// in (a password profile's password is kept under the jump's server, port
// and user; a key profile offers the same key there), and no relay. None
// when the options name no jump host or an invalid one.
std::unique_ptr<QMProxy> jumpProfileOf(const QMProxy& profile, const TunnelOptions& options);

// -oProxyCommand= running ssh to the jump profile with our options and
// -W %h:%p, each word quoted for the shell and '%' escaped for ssh; none,
// with the reason, when the jump profile's options cannot be made.
std::optional<std::string> jumpProxyCommand(const QMProxy& jump, int passwordPrompts,
                                            std::string& problem);

// [USER@]HOST:PORT of the jump profile, as kJumpHostVariable holds it.
std::string jumpHostText(const QMProxy& jump);

// Whether ssh's question names another server than the jump profile's: a
// password question names the account it asks for ("USER@HOST's password:",
// "(USER@HOST) Password:"). A question that names none (a key's passphrase)
// is not another's.
bool questionNamesOtherServer(std::string_view question, const QMProxy& jump);

}  // namespace moletrail
