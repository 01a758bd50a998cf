/*
 * Walks UTF-8 text one character at a time with characterLength, which accepts only well-formed
 * sequences and gives 0 for anything else. characterAt decodes a code point from that length. The
 * validity check, the UTF-16 count and the terminal escaping all step through text with it, moving
 * one byte past any byte that starts no well-formed character.
 */
#include "platform/model/utf8.h"

#include <cstdint>
#include <cstdio>

namespace moletrail {

namespace {

// Length in bytes of the well-formed character at `text[i]`, or 0.
std::size_t characterLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    // Callers keep i below text.size(), so byte(i) is always in range; later bytes are read only
    // after left shows that they exist.
    const std::size_t left = text.size() - i;
    const auto continuation = [&](std::size_t k) { return (byte(k) & 0xc0) == 0x80; };
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at 0xC2; C3 A9
    // gives 2.
    if (lead >= 0xc2 && lead <= 0xdf) return left >= 2 && continuation(i + 1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) return 0;
        // The second byte sets the bounds: E0 80 80 would spell U+0000 in three bytes, and ED A0
        // 80 would spell the surrogate U+D800.
        const std::uint8_t second = byte(i + 1);
        if (lead == 0xe0 && second < 0xa0) return 0;   // overlong
        if (lead == 0xed && second >= 0xa0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) {
            return 0;
        }
        const std::uint8_t second = byte(i + 1);
        if (lead == 0xf0 && second < 0x90) return 0;   // overlong
        if (lead == 0xf4 && second >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    // Stray continuation bytes (0x80 to 0xBF) and leads above 0xF4 start no character.
    return 0;
}

// An escape of the form PREFIX followed by `digits` upper-case hex digits.
std::string escaped(const char* prefix, std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*X", prefix, digits, static_cast<unsigned>(value));
    return text;
}

}  // namespace

Utf8Character characterAt(std::string_view text, std::size_t offset) {
    const std::size_t length = characterLength(text, offset);
    const auto byte = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<std::uint8_t>(text[offset + k]));
    };
    switch (length) {
        case 1:
            return {byte(0), 1};
        case 2:
            // For C3 A9: (0x03 << 6) | 0x29 = 0xE9.
            return {(byte(0) & 0x1f) << 6 | (byte(1) & 0x3f), 2};
        case 3:
            return {(byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f), 3};
        case 4:
            return {(byte(0) & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 |
                        (byte(3) & 0x3f),
                    4};
        default:
            // Length 0 with code 0 marks bytes that form no character.
            return {};
    }
}

bool isHiddenCharacter(char32_t code) {
    const auto within = [&](char32_t first, char32_t last) {
        return code >= first && code <= last;
    };
    return code < 0x20 || within(0x7f, 0x9f)  // C0, DEL, C1
           || code == 0xad                    // soft hyphen
           || code == 0x061c                  // Arabic letter mark
           || code == 0x180e                  // Mongolian vowel separator
           || within(0x200b, 0x200f)          // zero-width space, joiners, LRM, RLM
           || within(0x2028, 0x202e)          // line and paragraph separators, embeddings
           || within(0x2060, 0x206f)          // word joiner, invisible operators, isolates
           || code == 0xfeff                  // zero-width no-break space
           || within(0xfff9, 0xfffb)          // interlinear annotation
           || within(0xe0000, 0xe007f);       // tags
}

bool containsHiddenCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Character character = characterAt(text, i);
        // Malformed bytes are skipped one at a time and never count as controls.
        if (character.length != 0 && isHiddenCharacter(character.code)) return true;
        i += character.length == 0 ? 1 : character.length;
    }
    return false;
}

std::string visibleText(std::string_view text) {
    std::string visible;
    visible.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Character character = characterAt(text, i);
        if (character.length == 0) {
            // Each malformed byte is escaped by its own value, so a lone 0xFF gives \xFF.
            visible += escaped("\\x", static_cast<std::uint8_t>(text[i]), 2);
            ++i;
            continue;
        }
        if (!isHiddenCharacter(character.code)) {
            visible.append(text.substr(i, character.length));
        } else if (character.code < 0x80) {
            visible += escaped("\\x", character.code, 2);
        } else if (character.code <= 0xffff) {
            visible += escaped("\\u", character.code, 4);
        } else {
            // Only tag characters reach this branch; U+E0001 gives \U000E0001.
            visible += escaped("\\U", character.code, 8);
        }
        i += character.length;
    }
    return visible;
}

// An empty text holds no malformed byte and is valid.
bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = characterLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = characterLength(text, i);
        // A four-byte character lies above U+FFFF and needs a surrogate pair, so a one-byte "a"
        // followed by a four-byte character counts 3. A malformed byte has length 0, counts 1 and
        // advances one byte.
        units += length == 4 ? 2 : 1;
        i += length == 0 ? 1 : length;
    }
    return units;
}

}  // namespace moletrail
