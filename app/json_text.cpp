#include "app/json_text.h"

#include <cstdio>

#include "platform/model/utf8.h"

namespace moletrail::app {

namespace {

void appendEscape(std::string& out, char32_t unit) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(unit));
    out += text;
}

}  // namespace

std::string escapeHiddenCharacters(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        const Utf8Character character = characterAt(json, i);
        // A byte that starts no valid character (length 0) is copied alone, and the scan moves on
        // by one byte.
        const std::size_t length = character.length == 0 ? 1 : character.length;
        const char32_t code = character.code;
        if (character.length == 0 || code < 0x20 || !isHiddenCharacter(code)) {
            out.append(json, i, length);
        } else if (code <= 0xffff) {
            appendEscape(out, code);
        } else {  // a surrogate pair, as JSON writes characters above U+FFFF
            // For 0x1F600, 0x1F600 - 0x10000 = 0xF600; its top ten bits 0x3D give 0xD83D, and its
            // low ten bits 0x200 give 0xDE00.
            appendEscape(out, 0xd800 + ((code - 0x10000) >> 10));
            appendEscape(out, 0xdc00 + ((code - 0x10000) & 0x3ff));
        }
        i += length;
    }
    return out;
}

}  // namespace moletrail::app
