// Long words (a key's path) in a dialog's text: shortened in the middle, so
// that a line breaks between words and never inside a path, while both its
// start and its file name stay readable.
#pragma once

#include <cstddef>
#include <string>

namespace moletrail {

// Each word of more than `limit` bytes becomes its first and last parts
// around "…", `limit` bytes or fewer in all; cuts fall on UTF-8 character
// starts. Other text is unchanged.
inline std::string shortenLongWords(const std::string& text, std::size_t limit = 48) {
    const auto isContinuation = [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    };
    const std::string ellipsis = "\u2026";
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t space = text.find_first_of(" \n\t", start);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        std::string word = text.substr(start, end - start);
        if (word.size() > limit && limit > ellipsis.size() + 2) {
            std::size_t head = (limit - ellipsis.size()) * 2 / 5;
            std::size_t tail = word.size() - (limit - ellipsis.size() - head);
            while (head > 0 && isContinuation(word[head])) --head;
            while (tail < word.size() && isContinuation(word[tail])) ++tail;
            word = word.substr(0, head) + ellipsis + word.substr(tail);
        }
        result += word;
        if (space == std::string::npos) break;
        result += text[space];
        start = space + 1;
    }
    return result;
}

}  // namespace moletrail
