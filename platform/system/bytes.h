// The byte string that every wing passes around.
#pragma once

#include <cstdint>
#include <vector>

namespace moletrail {

using Bytes = std::vector<std::uint8_t>;

}  // namespace moletrail
