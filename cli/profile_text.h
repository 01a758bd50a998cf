// How the front end shows a profile's fields.
#pragma once

#include <optional>
#include <string>

#include "platform/model/value.h"
#include "profiles/qm_proxy.h"

namespace moletrail::cli {

// The text of a field ("" when absent).
std::string text(const std::optional<Value>& value);
// user@host:port of a profile.
std::string destination(const QMProxy& profile);

}  // namespace moletrail::cli
