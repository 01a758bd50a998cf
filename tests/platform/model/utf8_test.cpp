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
        EXPECT_EQ(containsHiddenCharacter(c.text),
                  visibleText(c.text) != c.text && isValidUtf8(c.text))
            << c.name;
    }
}

TEST(Utf8Test, CharacterAtDecodesEachLength) {
    const std::string text = "a\xc3\xa9\xe2\x80\xae\xf3\xa0\x80\x81\xff";
    const std::pair<char32_t, std::size_t> expected[] = {
        {U'a', 1}, {0xe9, 2}, {0x202e, 3}, {0xe0001, 4}, {0, 0}};
    std::size_t offset = 0;
    for (const auto& [code, length] : expected) {
        const Utf8Character character = characterAt(text, offset);
        EXPECT_EQ(character.code, code) << offset;
        EXPECT_EQ(character.length, length) << offset;
        offset += length;
    }
}

}  // namespace
}  // namespace moletrail
