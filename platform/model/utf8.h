// UTF-8 checks, the UTF-16 length of a UTF-8 text, and the characters a
// terminal would act on or hide instead of showing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace moletrail {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The number of UTF-16 code units of the text: 2 for each character above
// U+FFFF, 1 for every other character. A byte that does not start a
// well-formed character counts as one unit.
std::size_t utf16Length(std::string_view text);

// One character of a UTF-8 text: its code point and its length in bytes;
// length 0 when the bytes at that place do not form a well-formed character.
struct Utf8Character {
    char32_t code = 0;
    std::size_t length = 0;
};
Utf8Character characterAt(std::string_view text, std::size_t offset);

// Characters that do not show as themselves: the C0 and C1 controls and
// DEL, which a terminal acts on, and the zero-width and bidirectional
// formatting characters, which hide text or reorder it on screen (U+200B,
// U+202E "right-to-left override", U+2066 isolates, U+FEFF, tag characters).
bool isHiddenCharacter(char32_t code);
// Whether a text holds a hidden character (bytes that are not UTF-8 are not
// characters and do not count).
bool containsHiddenCharacter(std::string_view text);

// The text as it may be shown on a terminal: each hidden character written
// as an escape (\x1B, \u202E, \U000E0001), each byte that is not part of a
// well-formed character as \xNN; everything else as it is.
std::string visibleText(std::string_view text);

}  // namespace moletrail
