/*
 * Checks the UTF-8 helpers against tables of cases: visibleText's escaping of hidden characters
 * and stray bytes, isValidUtf8 at each boundary of the encoding, and characterAt's decoding of
 * single characters. The tests also tie the helpers to each other. containsHiddenCharacter must
 * agree with visibleText and the validator, and walking a text with characterAt must succeed
 * exactly when isValidUtf8 does.
 */
#include "platform/model/utf8.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// What a terminal is shown of stored text: hidden characters and stray
// bytes as escapes, everything else as it is.
TEST(Utf8Test, VisibleText) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "u@h.example:22", "u@h.example:22"},
        {"letters of other scripts and emoji", "Zo\xc3\xab \xe6\x9d\xb1 \xf0\x9f\x90\x80",
         "Zo\xc3\xab \xe6\x9d\xb1 \xf0\x9f\x90\x80"},
        {"escape sequence", "a\x1b[2Jb", "a\\x1B[2Jb"},
        {"newline and tab", "a\nb\tc", "a\\x0Ab\\x09c"},
        {"DEL", "a\x7f", "a\\x7F"},
        {"C1 CSI", "a\u009b31m", "a\\u009B31m"},
        {"zero-width space", "a\u200bb", "a\\u200Bb"},
        {"right-to-left override", "x\u202efdp.exe", "x\\u202Efdp.exe"},
        {"first strong isolate", "\xe2\x81\xa8x", "\\u2068x"},
        {"byte order mark", "\xef\xbb\xbfx", "\\uFEFFx"},
        {"tag character", "x\xf3\xa0\x80\x81", "x\\U000E0001"},
        {"Latin-1 byte", "caf\xe9", "caf\\xE9"},
        {"a cut sequence", "a\xe2\x80", "a\\xE2\\x80"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visibleText(c.text), c.shown) << c.name;
        // A text holds a hidden character only if it is valid UTF-8 and escaping changes it. The
        // Latin-1, cut-sequence and surrogate rows are escaped too, yet give false.
        EXPECT_EQ(containsHiddenCharacter(c.text),
                  visibleText(c.text) != c.text && isValidUtf8(c.text))
            << c.name;
    }
}

// Each row sits on a boundary a decoder gets wrong by one: the last and
// first code points of each length, and the forms that look like them.
TEST(Utf8Test, ValidatorBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII up to DEL", "\x01 ~\x7f", true},
        {"NUL is a character", std::string("a\0b", 3), true},
        {"lowest two-byte, U+0080", "\xc2\x80", true},
        {"highest two-byte, U+07FF", "\xdf\xbf", true},
        {"lowest three-byte, U+0800", "\xe0\xa0\x80", true},
        {"last before the surrogates, U+D7FF", "\xed\x9f\xbf", true},
        {"first after the surrogates, U+E000", "\xee\x80\x80", true},
        {"U+FFFF", "\xef\xbf\xbf", true},
        {"lowest four-byte, U+10000", "\xf0\x90\x80\x80", true},
        {"highest code point, U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"overlong slash in two bytes", "\xc0\xaf", false},
        {"overlong C1 lead", "\xc1\xbf", false},
        {"overlong NUL in three bytes", "\xe0\x80\x80", false},
        {"overlong in three bytes, highest", "\xe0\x9f\xbf", false},
        {"overlong in four bytes", "\xf0\x8f\xbf\xbf", false},
        {"first surrogate, U+D800", "\xed\xa0\x80", false},
        {"last surrogate, U+DFFF", "\xed\xbf\xbf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"FF byte", "\xff", false},
        {"lone continuation byte", "a\x80z", false},
        {"two-byte cut at the end", "a\xc3", false},
        {"three-byte cut at the end", "a\xe2\x80", false},
        {"four-byte cut at the end", "a\xf0\x9f\x90", false},
        {"cut sequence followed by ASCII", "\xe2\x80z", false},
        {"continuation byte replaced by a lead", "\xe2\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.name;
        // The decoder of single characters agrees with the validator.
        bool decoded = true;
        // A length of 0 marks a byte that does not start a decodable character. It ends the walk,
        // which also keeps the offset from standing still.
        for (std::size_t offset = 0; decoded && offset < c.text.size();) {
            const std::size_t length = characterAt(c.text, offset).length;
            decoded = length != 0;
            offset += length;
        }
        EXPECT_EQ(decoded, c.valid) << c.name;
    }
}

TEST(Utf8Test, CharacterAtDecodesEachLength) {
    // One character of each length from 1 to 4 bytes, then a lone FF byte, which decodes to code 0
    // and length 0.
    const std::string text = "a\xc3\xa9\xe2\x80\xae\xf3\xa0\x80\x81\xff";
    const std::pair<char32_t, std::size_t> expected[] = {
        {U'a', 1}, {0xe9, 2}, {0x202e, 3}, {0xe0001, 4}, {0, 0}};
    std::size_t offset = 0;
    for (const auto& [code, length] : expected) {
        const Utf8Character character = characterAt(text, offset);
        EXPECT_EQ(character.code, code) << offset;
        EXPECT_EQ(character.length, length) << offset;
        // Advancing by the expected length makes each decode start on the next character boundary.
        offset += length;
    }
}

}  // namespace
}  // namespace moletrail
