/*
 * Checks host names and user names as plain text before they go onto ssh's command line, with no
 * state kept between calls. A host passes as a DNS name, a dotted IPv4 address, or an IPv6
 * address, bare or in brackets, each tested by its own parser over the text. A user name is walked
 * one UTF-8 character at a time against a list of refused characters and placements.
 */
#include "profiles/ssh_names.h"

#include "platform/model/utf8.h"

namespace moletrail {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isLabelCharacter(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// A top-level label is never all digits, which also keeps "1.2.3.4.5" and
// "300.1.1.1" from passing as names.
bool isDnsName(std::string_view host) {
    // One final dot is dropped before the length check.
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    // When there is no dot, rfind's npos plus one wraps to 0, so the whole name is its last label.
    // "localhost" passes, and "1234" fails here and is then tried as IPv4.
    const std::string_view last = host.substr(host.rfind('.') + 1);
    if (last.find_first_not_of("0123456789") == std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!isLabelCharacter(c)) return false;
        }
        if (end == host.size()) return true;
        start = end + 1;
    }
}

bool isIpv4Address(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view part = host.substr(start, end - start);
        // Parts have at most three digits, so "0001" fails, while "010" passes as the value 10.
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (const char c : part) {
            if (!isDigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        // Exactly four parts are needed, so "1.2.3" fails.
        if (end == host.size()) return parts == 4;
        start = end + 1;
    }
}

// Eight groups of up to four hex digits, one "::" standing for missing
// groups, and an IPv4 address in place of the last two.
bool isIpv6Address(std::string_view host) {
    const std::size_t gap = host.find("::");
    if (gap != std::string_view::npos && host.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    int groups = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        if (gap != std::string_view::npos && start == gap) {
            start += 2;
            if (start >= host.size()) break;
            continue;
        }
        const std::size_t end = std::min(host.find(':', start), host.size());
        const std::string_view group = host.substr(start, end - start);
        if (end == host.size() && group.find('.') != std::string_view::npos) {
            if (!isIpv4Address(group)) return false;
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4) return false;
        for (const char c : group) {
            if (!isHexDigit(c)) return false;
        }
        ++groups;
        if (end == host.size()) break;
        // When a group ends at the first ':' of "::", the next start is the gap itself, so the gap
        // branch above skips both colons. "1::2" reads "1", skips "::", then reads "2", giving 2
        // groups.
        start = end == gap ? gap : end + 1;
    }
    // With "::", fewer than eight groups must be written, so "::" alone gives 0 groups and passes.
    return gap != std::string_view::npos ? groups < 8 : groups == 8;
}

}  // namespace

bool isValidHostName(std::string_view host) {
    // The brackets must enclose at least one character.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return isIpv6Address(host.substr(1, host.size() - 2));
    }
    // Any ':' sends the name to the IPv6 test alone, so "host:22" fails.
    if (host.find(':') != std::string_view::npos) return isIpv6Address(host);
    return isDnsName(host) || isIpv4Address(host);
}

const char* const kUserNameRule =
    "no leading '-', no control characters, none of ' ` \" ; & < > | ( ) { }, no '-' after a "
    "space, no '\\' at the end";

bool isValidUserName(std::string_view user) {
    // UTF-8 validity is checked first, so characterAt only ever walks valid text.
    if (user.starts_with('-') || user.ends_with('\\') || !isValidUtf8(user)) return false;
    for (std::size_t i = 0; i < user.size();) {
        const Utf8Character character = characterAt(user, i);
        const char32_t c = character.code;
        // This refuses C0 controls, DEL and C1 controls.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
        if (c < 0x80 && std::string_view("'`\";&<>|(){}").find(static_cast<char>(c)) !=
                            std::string_view::npos) {
            return false;
        }
        i += character.length;
        // `i` has already moved past the space, so user[i] is the byte that follows it.
        if (c == ' ' && i < user.size() && user[i] == '-') return false;
    }
    return true;
}

}  // namespace moletrail
