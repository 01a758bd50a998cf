/*
 * Decides, before libplist parses anything, whether property-list bytes are safe to hand to it,
 * either by walking the raw bytes of a binary list or by scanning the text of an XML one.
 * BinaryPlist reads the 32-byte trailer and then looks up an object's offset, its marker header
 * and the references a container holds, checking each against the span it borrows.
 * binaryPlistIsSafe first looks for NUL characters in every string object, then walks the graph
 * from the top object for cycles and excess depth. xmlPlistNestingWithin counts open <array> and
 * <dict> tags.
 */
#include "platform/model/plist_precheck.h"

#include <optional>
#include <string_view>
#include <vector>

namespace moletrail {

namespace {

// An empty span gives 0, and {0x01, 0x02} gives 258. Callers pass at most 8 bytes.
std::uint64_t bigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = (value << 8) | byte;
    return value;
}

// The layout of a binary property list: "bplist00", the objects, a table of
// their offsets, and a trailer of 32 bytes.
class BinaryPlist {
  public:
    // A file too short for header and trailer leaves valid_ false. Trailer byte 6 is the width of
    // an offset-table entry, byte 7 the width of an object reference, and three big-endian 8-byte
    // numbers follow: object count, top index and table start.
    explicit BinaryPlist(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
        constexpr std::size_t kHeader = 8;
        constexpr std::size_t kTrailer = 32;
        if (bytes.size() < kHeader + kTrailer) return;
        const auto trailer = bytes.last(kTrailer);
        offsetSize_ = trailer[6];
        referenceSize_ = trailer[7];
        count_ = bigEndian(trailer.subspan(8, 8));
        top_ = bigEndian(trailer.subspan(16, 8));
        tableStart_ = bigEndian(trailer.subspan(24, 8));
        // Dividing rather than multiplying avoids overflow and guarantees every table entry lies
        // inside the file. For example, a 100-byte file whose table starts at 60 with 2-byte
        // entries allows at most 20 objects.
        valid_ = offsetSize_ > 0 && offsetSize_ <= 8 && referenceSize_ > 0 && referenceSize_ <= 8 &&
                 tableStart_ <= bytes.size() &&
                 count_ <= (bytes.size() - tableStart_) / offsetSize_ && top_ < count_;
    }

    bool valid() const { return valid_; }
    std::uint64_t count() const { return count_; }
    std::uint64_t top() const { return top_; }

    // Where object `index` starts; none when outside the file.
    std::optional<std::uint64_t> offset(std::uint64_t index) const {
        // Callers pass index < count; the trailer check then keeps this read inside the file.
        const std::uint64_t at =
            bigEndian(bytes_.subspan(tableStart_ + index * offsetSize_, offsetSize_));
        if (at >= bytes_.size()) return std::nullopt;
        return at;
    }

    // An object's marker nibble, its element count and where its contents
    // start; none when they do not fit.
    struct Header {
        std::uint8_t type;
        std::uint64_t length;
        std::uint64_t start;
    };
    std::optional<Header> header(std::uint64_t at) const {
        // at is inside the file because offset() checked it. Example: the bytes 0x5f 0x10 0x14
        // give type 5 (ASCII), a length of 20, and contents starting at at + 3.
        const std::uint8_t marker = bytes_[at];
        Header header{static_cast<std::uint8_t>(marker >> 4), marker & 0x0fu, at + 1};
        if (header.length == 0x0f) {  // the length follows as an integer object
            if (header.start >= bytes_.size() || (bytes_[header.start] >> 4) != 0x1) {
                return std::nullopt;
            }
            // The low nibble is a power of two, so only widths 1, 2, 4 and 8 pass.
            const std::size_t width = std::size_t{1} << (bytes_[header.start] & 0x0f);
            if (width > 8 || header.start + 1 + width > bytes_.size()) return std::nullopt;
            header.length = bigEndian(bytes_.subspan(header.start + 1, width));
            header.start += 1 + width;
        }
        return header;
    }

    // The objects a container refers to (arrays and sets: their members;
    // dictionaries: keys and values); empty for anything else.
    std::vector<std::uint64_t> references(const Header& header) const {
        // Type 0xa is an array and 0xc a set, each with one reference per member. Type 0xd is a
        // dictionary, with all key references followed by all value references.
        std::uint64_t n = 0;
        if (header.type == 0xa || header.type == 0xc) n = header.length;
        if (header.type == 0xd) n = header.length * 2;
        // Reference lists that do not fit are treated as empty and left for libplist to refuse.
        if (n == 0 || header.start > bytes_.size() ||
            n > (bytes_.size() - header.start) / referenceSize_) {
            return {};
        }
        std::vector<std::uint64_t> result;
        result.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            result.push_back(
                bigEndian(bytes_.subspan(header.start + i * referenceSize_, referenceSize_)));
        }
        return result;
    }

    // In UTF-16, a unit is NUL only when both of its bytes are zero.
    bool stringHoldsNul(const Header& header) const {
        if (header.type != 0x5 && header.type != 0x6) return false;  // ASCII, UTF-16
        const std::uint64_t unit = header.type == 0x6 ? 2 : 1;
        // Strings that run past the end are not judged here.
        if (header.start > bytes_.size() || header.length > (bytes_.size() - header.start) / unit) {
            return false;
        }
        for (std::uint64_t k = 0; k < header.length; ++k) {
            const std::uint64_t p = header.start + k * unit;
            if (bytes_[p] == 0 && (unit == 1 || bytes_[p + 1] == 0)) return true;
        }
        return false;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t referenceSize_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t tableStart_ = 0;
    bool valid_ = false;
};

}  // namespace

bool binaryPlistIsSafe(std::span<const std::uint8_t> bytes, int maxDepth) {
    const BinaryPlist plist(bytes);
    // An unreadable trailer passes here, because libplist refuses such a file itself.
    if (!plist.valid()) return true;  // libplist refuses it itself
    // Every object in the table is checked, reachable or not.
    for (std::uint64_t i = 0; i < plist.count(); ++i) {
        const auto at = plist.offset(i);
        const auto header = at ? plist.header(*at) : std::nullopt;
        if (header && plist.stringHoldsNul(*header)) return false;
    }
    // Depth-first from the top object with an explicit stack; an object met
    // again while it is still open is a cycle.
    enum : std::uint8_t { kNew, kOpen, kDone };
    std::vector<std::uint8_t> state(plist.count(), kNew);
    struct Frame {
        std::vector<std::uint64_t> children;
        std::size_t next = 0;
        std::uint64_t index;
    };
    std::vector<Frame> stack;
    // A scalar or unreadable object gets a frame with no children, which is popped on the next
    // step.
    const auto open = [&](std::uint64_t index) {
        state[index] = kOpen;
        const auto at = plist.offset(index);
        const auto header = at ? plist.header(*at) : std::nullopt;
        stack.push_back(
            {header ? plist.references(*header) : std::vector<std::uint64_t>{}, 0, index});
    };
    open(plist.top());
    while (!stack.empty()) {
        // The stack holds one frame per object on the current path, scalars included. With
        // maxDepth 128, a path of 129 objects passes and 130 fail.
        if (stack.size() > static_cast<std::size_t>(maxDepth) + 1) return false;
        Frame& frame = stack.back();
        if (frame.next == frame.children.size()) {
            state[frame.index] = kDone;
            stack.pop_back();
            continue;
        }
        const std::uint64_t child = frame.children[frame.next++];
        if (child >= plist.count()) continue;  // libplist refuses it itself
        // A child that is still open is an ancestor on the current path.
        if (state[child] == kOpen) return false;
        // Finished objects are not walked again, so a shared object costs one walk.
        if (state[child] == kNew) open(child);
    }
    return true;
}

bool xmlPlistNestingWithin(std::span<const std::uint8_t> bytes, int maxDepth) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int depth = 0;
    for (std::size_t at = text.find('<'); at != std::string_view::npos;
         at = text.find('<', at + 1)) {
        const std::string_view rest = text.substr(at + 1);
        const bool closing = rest.starts_with('/');
        const std::string_view name = closing ? rest.substr(1) : rest;
        // Every other tag, such as <key> or <string>, is ignored.
        if (!name.starts_with("array") && !name.starts_with("dict")) continue;
        const std::size_t end = rest.find('>');
        // An unterminated tag ends the scan with the depth counted so far.
        if (end == std::string_view::npos) break;
        // Empty containers written as <array/> or <dict/> add no depth.
        if (rest[end - 1] == '/') continue;  // <array/>, <dict/>
        depth += closing ? -1 : 1;
        // Only an opening tag can raise the depth, so the test is needed only after increments.
        if (depth > maxDepth) return false;
    }
    return true;
}

}  // namespace moletrail
