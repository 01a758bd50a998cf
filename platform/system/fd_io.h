#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace moletrail {

// Writes all of `text` to the descriptor, going on after short writes and
// interruptions. False when the descriptor refuses.
bool writeAll(int fd, std::string_view text);

// Reads what the descriptor has now, at most `limit` bytes, without waiting
// (the descriptor is made non-blocking). Sets `ended` at end of input or on
// an error.
std::string readAvailable(int fd, std::size_t limit, bool& ended);

// writeAll to standard output, where askpass programs put their answer.
bool writeToStandardOutput(std::string_view text);

}  // namespace moletrail
