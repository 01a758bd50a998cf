// The options that set a profile's fields, shared by 'profile add' and
// 'profile edit': both take the same words and make the same changes, which
// the library checks (profiles/profile_fields).
#pragma once

#include <vector>

#include "cli/command_table.h"
#include "profiles/profile_fields.h"
#include "profiles/tunnel_options.h"

namespace moletrail::cli {

// The options; `edit` adds the ways back ('--proxy none', '--no-share', an
// empty '--proxy-user' or '--name', '--no-forwards', '--socks', '--local-port
// default') and no defaults; 'profile add' has '--server-password-stdin'.
// In edit, a --local-forward or --remote-forward replaces that list,
// --no-forwards empties both and --jump '' removes the jump host.
std::vector<Option> profileOptions(bool edit);

// What the given options change; reads the proxy password when asked and
// finds the key. Throws with a clear message when the key names nothing.
ProfileChanges profileChanges(const Arguments& given);
// Whether an option of the tunnel was given, and what they make of `current`.
bool changesTunnel(const Arguments& given);
TunnelOptions tunnelChanges(const Arguments& given, TunnelOptions current);

}  // namespace moletrail::cli
