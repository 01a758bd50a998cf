/*
 * Decides whether a name may be given to a profile and which profiles a command-line word names.
 * profileNameProblem returns the first rule a name breaks as a sentence for the person. Its number
 * and id-shape rules keep a name from being read as an index or an id, the other two forms that
 * profilesNamedBy accepts. profilesNamedBy collects every id, name and index match, each profile
 * once, sorted by index, so a caller can see when a word names more than one profile.
 */
#include "profiles/profile_names.h"

#include <algorithm>

#include "platform/model/utf8.h"

namespace moletrail {

namespace {

// Counted in UTF-8 characters by characterCount, not in bytes.
constexpr std::size_t kMaxNameCharacters = 64;

// At least one character, and digits only; a sign or a space makes the word not a number.
bool isNumber(std::string_view word) {
    return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
}

// The form of the ids this system makes (8-4-4-4-12 hexadecimal digits),
// in either case.
bool hasIdShape(std::string_view word) {
    // Exactly 36 characters: hyphens at positions 8, 13, 18 and 23 and hexadecimal digits
    // everywhere else.
    if (word.size() != 36) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphen ? c != '-' : !hex) return false;
    }
    return true;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        // Each step advances by the character's byte length, at least 1, so the loop ends on any
        // input; e.g. "é" takes 2 bytes and counts as one character.
        i += std::max<std::size_t>(characterAt(text, i).length, 1);
    }
    return count;
}

}  // namespace

std::optional<std::string> profileNameProblem(std::string_view name,
                                              const std::vector<std::string>& ids,
                                              const std::map<std::string, std::string>& names,
                                              std::string_view ownId) {
    const std::string quoted = "the profile name '" + visibleText(name) + "'";
    // UTF-8 is checked first, so the counting and character tests below read valid text.
    if (!isValidUtf8(name)) return quoted + " is not valid UTF-8 text";
    if (name.empty() || characterCount(name) > kMaxNameCharacters) {
        return quoted + " is not 1 to 64 characters long";
    }
    if (containsHiddenCharacter(name)) {
        return quoted +
               " holds a control, zero-width or bidirectional formatting character, which would "
               "not show as itself";
    }
    // The name is not empty here, so front and back exist.
    if (name.front() == ' ' || name.back() == ' ' || name.front() == '-') {
        return quoted + " starts or ends with a space, or starts with '-'";
    }
    // e.g. "12" would otherwise also be read as index 12 by profilesNamedBy.
    if (isNumber(name)) return quoted + " is a number, which names an index";
    // A UUID shape is refused even when no profile has that id, and any existing id is refused
    // even when it is not UUID-shaped.
    if (hasIdShape(name) || std::find(ids.begin(), ids.end(), name) != ids.end()) {
        return quoted + " has the shape of a profile id, which names a profile by itself";
    }
    for (const auto& [id, other] : names) {
        // The profile's own name under ownId does not count as taken, so keeping the same name on
        // a rename passes.
        if (other == name && id != ownId) return "another profile is named '" + other + "' already";
    }
    return std::nullopt;
}

std::vector<ProfileMatch> profilesNamedBy(std::string_view word,
                                          const std::vector<std::string>& ids,
                                          const std::map<std::string, std::string>& names) {
    std::vector<ProfileMatch> matches;
    // add keeps the first way a profile was matched, so a word equal to both a profile's id and
    // its name lists that profile once, as kId.
    const auto add = [&](std::size_t index, ProfileWord how) {
        const bool known = std::any_of(matches.begin(), matches.end(),
                                       [&](const ProfileMatch& m) { return m.index == index; });
        if (!known) matches.push_back({index, how});
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == word) add(i, ProfileWord::kId);
        const auto name = names.find(ids[i]);
        if (name != names.end() && name->second == word) add(i, ProfileWord::kName);
    }
    // Ten digits and more would overflow and cannot be an index anyway.
    if (isNumber(word) && word.size() < 10) {
        // Fewer than ten digits cannot overflow stoul; e.g. "007" gives index 7.
        const std::size_t index = std::stoul(std::string(word));
        if (index < ids.size()) add(index, ProfileWord::kIndex);
    }
    // Index matches are added after the id and name matches, so this sort puts the list back in
    // profile order.
    std::sort(matches.begin(), matches.end(),
              [](const ProfileMatch& a, const ProfileMatch& b) { return a.index < b.index; });
    return matches;
}

}  // namespace moletrail
