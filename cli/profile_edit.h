// moletrail profile edit: changes a stored profile in place.
#pragma once

#include "cli/command_table.h"

namespace moletrail::cli {

Command profileEditCommand();

}  // namespace moletrail::cli
