// KDE's configuration files (kioslaverc) as text: reading an entry, and
// changing entries the way kwriteconfig does, with everything else of the
// file kept as it stands. Pure: the proxy module reads and writes the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moletrail {

struct KConfigChange {
    std::string group, name;
    std::optional<std::string> value;  // none: the entry goes
};

// The value of `name` in `[group]`, unescaped; none when there is none.
std::optional<std::string> kconfigValue(std::string_view text, const std::string& group,
                                        const std::string& name);

// The text with the changes made: an entry replaced where it stands, a new
// one at the end of its group (a new group at the end of the text), a
// removed one gone, and with it its group when that is left without entries
// (as it was before the first was added). None when nothing changed.
std::optional<std::string> kconfigWith(std::string_view text,
                                       const std::vector<KConfigChange>& changes);

// KConfig's escapes in values: \\ \n \t \r, and \s for a space at either
// end (which it would otherwise trim).
std::string escapeKConfig(const std::string& text);
std::string unescapeKConfig(const std::string& raw);

}  // namespace moletrail
