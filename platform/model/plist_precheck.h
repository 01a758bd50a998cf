// Checks of property-list bytes made before libplist parses them. libplist
// recurses without a bound when it parses, converts and frees nested
// containers, so a hostile file nested deeply enough crashes the reader; it
// also aborts on a binary string holding a NUL when that string is used as a
// dictionary key. Files that fail these checks are refused as unparseable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace moletrail {

// Containers inside containers: far more than any file of ours holds, far
// less than what exhausts the stack.
inline constexpr int kMaxPlistDepth = 128;

// A binary property list whose object graph, from its top object, has no
// cycle and nests at most `maxDepth` containers, and whose strings hold no
// NUL. Objects that do not fit in the file are left to libplist, which
// refuses them itself.
bool binaryPlistIsSafe(std::span<const std::uint8_t> bytes, int maxDepth);

// An XML property list whose <array> and <dict> elements nest at most
// `maxDepth` deep.
bool xmlPlistNestingWithin(std::span<const std::uint8_t> bytes, int maxDepth);

}  // namespace moletrail
