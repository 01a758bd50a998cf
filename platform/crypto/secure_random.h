// The secure random source.
#pragma once

#include <cstdint>
#include <span>

namespace moletrail {

// Fills `out` from the operating system's cryptographic random source. A
// failing source ends the process: nothing may go on without it.
void secureRandomBytes(std::span<std::uint8_t> out);

}  // namespace moletrail
