// moletrail profile import-ssh-config: profiles from ~/.ssh/config.
#pragma once

#include "cli/command_table.h"

namespace moletrail::cli {

Command profileImportCommand();

}  // namespace moletrail::cli
