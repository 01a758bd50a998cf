// What the system proxy keeper decides, apart from the desktop it acts on:
// the mode's names, the proxy auto-config file, the journal of what was
// there before, and what of it to put back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop_proxy.h"

namespace moletrail::app {

// "off" (the desktop is never touched), "socks" (every connection through
// the tunnel) or "pac" (only the listed domains).
enum class SystemProxyMode { kOff, kSocks, kPac };
std::optional<SystemProxyMode> systemProxyMode(std::string_view name);
const char* modeName(SystemProxyMode mode);

// A domain for the auto-config file: letters, digits and '-' in labels of
// 1-63 characters, no '-' at either end of a label, at most 253 characters,
// and not an IPv4 address (its last label is not all digits).
bool isPacDomain(std::string_view domain);

// The auto-config file: the listed domains and every name below them go to
// SOCKS5 127.0.0.1:`port`, everything else DIRECT. Domains that are not
// isPacDomain() are left out.
std::string pacScript(const std::vector<std::string>& domains, int port);

// One setting the keeper changed: what it held before (none: no value of
// the user's) and what the keeper put there.
struct JournalEntry {
    std::string key;
    std::optional<std::string> previous;
    std::optional<std::string> ours;
    bool operator==(const JournalEntry&) const = default;
};
struct Journal {
    std::vector<JournalEntry> entries;
    std::string pacFile;  // the auto-config file written, "" when none
    bool operator==(const Journal&) const = default;
};
std::string journalText(const Journal& journal);
// None when the text is not a journal this program wrote.
std::optional<Journal> readJournal(const std::string& text);

// Leaves in `journal` only what this program writes there: one entry for
// each of the keys DesktopProxy::isOurs() names, values of one line (KDE's
// file holds a key and its value on one line). Returns, for each entry
// dropped, why, in words that show any hidden character.
std::vector<std::string> dropForeignEntries(Journal& journal);

// What to put back: each setting that still holds what the keeper put there
// gets its previous value; one the user changed since is left alone (one
// that holds its previous value again needs nothing).
struct RestorePlan {
    std::vector<ProxySetting> writes;
    std::vector<std::string> leftAlone;  // keys the user changed meanwhile
};
RestorePlan restorePlan(
    const Journal& journal,
    const std::function<std::optional<std::string>(const std::string& key)>& current);

}  // namespace moletrail::app
