// Secrets typed by the user or piped in.
#pragma once

#include <string>

namespace moletrail::cli {

// One line of standard input when it is not a terminal; otherwise asked on
// the terminal with echo off.
std::string readSecret(const std::string& prompt);

}  // namespace moletrail::cli
