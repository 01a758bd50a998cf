// Writes to a descriptor, with the C library only: askpass-helper's light
// entry links this, and anything here that used the C++ runtime (a
// std::string, an allocation) would make the entry load it on every
// question. Reads into a string are in nonblocking_read.h.
#pragma once

#include <string_view>

namespace moletrail {

// Writes all of `text` to the descriptor, going on after short writes and
// interruptions. False when the descriptor refuses.
bool writeAll(int fd, std::string_view text);

// writeAll to standard output, where askpass programs put their answer.
bool writeToStandardOutput(std::string_view text);

}  // namespace moletrail
