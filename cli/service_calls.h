// The profile service as the front end calls it, and what a change did, said
// on the terminal.
#pragma once

#include <iostream>

#include "profiles/service/profile_service.h"

namespace moletrail::cli {

// The service, telling a running main application of each change.
ProfileService profileService();

// Prints what the change did on `said`, its warnings on standard error, and
// throws its failure, if any, once the rest is said.
void report(const ProfileOutcome& outcome, std::ostream& said = std::cout);

}  // namespace moletrail::cli
