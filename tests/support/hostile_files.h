// Test support: files that a hostile or broken environment may put where
// the programs expect a property list.
#pragma once

#include <cstdint>
#include <string>

namespace moletrail::testing_support {

// An XML property list of `depth` arrays, each inside the one before.
inline std::string deepXmlPlist(int depth) {
    std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) text += "<array>";
    for (int i = 0; i < depth; ++i) text += "</array>";
    return text + "</plist>\n";
}

// A binary property list of `depth` arrays, each holding the next.
inline std::string deepBinaryPlist(std::uint32_t depth) {
    const auto bigEndian = [](std::string& out, std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    std::string bytes = "bplist00";
    std::string offsets;
    for (std::uint32_t i = 0; i < depth; ++i) {
        bigEndian(offsets, bytes.size(), 4);
        if (i + 1 < depth) {
            bytes += static_cast<char>(0xa1);  // an array of one reference
            bigEndian(bytes, i + 1, 4);
        } else {
            bytes += static_cast<char>(0xa0);  // an empty array
        }
    }
    const std::uint64_t tableStart = bytes.size();
    bytes += offsets;
    bytes += std::string(6, '\0');
    bytes += static_cast<char>(4);  // offset size
    bytes += static_cast<char>(4);  // reference size
    bigEndian(bytes, depth, 8);     // objects
    bigEndian(bytes, 0, 8);         // top object
    bigEndian(bytes, tableStart, 8);
    return bytes;
}

}  // namespace moletrail::testing_support
