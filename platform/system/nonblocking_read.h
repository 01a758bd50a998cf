#pragma once

#include <cstddef>
#include <string>

namespace moletrail {

// Reads what the descriptor has now, at most `limit` bytes, without waiting
// (the descriptor is made non-blocking). Sets `ended` at end of input or on
// an error.
std::string readAvailable(int fd, std::size_t limit, bool& ended);

}  // namespace moletrail
