// moletrail profile edit: changes a stored profile in place.
#pragma once

#include <CLI/CLI.hpp>

namespace moletrail::cli {

void addProfileEditCommand(CLI::App& profile);

}  // namespace moletrail::cli
