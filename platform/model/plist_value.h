// Conversions between values and libplist nodes, and property-list bytes.
// Only platform/ sees libplist.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/model/value.h"

namespace moletrail {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// A node for a value. Null has no property-list form and gives a null
// pointer; so does a text holding a NUL byte, which libplist cannot store.
PlistPtr plistFromValue(const Value& value);
// The value of a node: strings, integers, reals, booleans, data, arrays and
// dictionaries. Other kinds (UIDs, dates) give none.
std::optional<Value> valueFromPlist(plist_t node);

// Parses a binary or XML property list; none when it cannot be parsed.
PlistPtr parsePlist(std::span<const std::uint8_t> bytes);
Bytes binaryPlist(plist_t root);
std::string xmlPlist(plist_t root);

// The text of a string node, with its length (strings may hold any bytes).
std::optional<std::string> plistString(plist_t node);

}  // namespace moletrail
