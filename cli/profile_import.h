// moletrail profile import-ssh-config: profiles from ~/.ssh/config.
#pragma once

#include <CLI/CLI.hpp>

namespace moletrail::cli {

void addProfileImportCommand(CLI::App& profile);

}  // namespace moletrail::cli
