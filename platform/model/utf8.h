// UTF-8 checks and the UTF-16 length of a UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace moletrail {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The number of UTF-16 code units of the text: 2 for each character above
// U+FFFF, 1 for every other character. A byte that does not start a
// well-formed character counts as one unit.
std::size_t utf16Length(std::string_view text);

}  // namespace moletrail
