#pragma once

#include <string>

namespace moletrail {

// A new random (version 4) UUID as 36 characters: 32 upper-case hexadecimal
// digits in groups of 8-4-4-4-12 joined by hyphens.
std::string newUUIDString();

}  // namespace moletrail
