#pragma once

#include <string_view>

namespace moletrail {

// Writes all of `text` to the descriptor, going on after short writes and
// interruptions. False when the descriptor refuses.
bool writeAll(int fd, std::string_view text);

// writeAll to standard output, where askpass programs put their answer.
bool writeToStandardOutput(std::string_view text);

}  // namespace moletrail
