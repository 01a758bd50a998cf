/*
 * Turns mode names to and from SystemProxyMode, checks domains and builds the auto-config script
 * from them, writes and reads the journal as JSON, and works out what to put back. readJournal
 * checks only the journal's shape; dropForeignEntries then strips entries the keeper would not
 * have written, and restorePlan compares each kept entry with the desktop's current value through
 * the caller's lookup, so a caller reads, then drops, then plans. journalText and readJournal
 * agree on the fields version (1), pac_file and entries with key, previous and ours, where an
 * absent value is JSON null.
 */
#include "app/system_proxy_plan.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/json_text.h"
#include "platform/model/utf8.h"

namespace moletrail::app {

// Names are matched exactly, case included, so "SOCKS" or " pac" give none.
std::optional<SystemProxyMode> systemProxyMode(std::string_view name) {
    if (name == "off") return SystemProxyMode::kOff;
    if (name == "socks") return SystemProxyMode::kSocks;
    if (name == "pac") return SystemProxyMode::kPac;
    return std::nullopt;
}

// A value outside the three, as from a cast, falls through to "off", the same as kOff.
const char* modeName(SystemProxyMode mode) {
    switch (mode) {
        case SystemProxyMode::kSocks:
            return "socks";
        case SystemProxyMode::kPac:
            return "pac";
        case SystemProxyMode::kOff:
            break;
    }
    return "off";
}

namespace {

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool isPacDomain(std::string_view domain) {
    if (domain.empty() || domain.size() > 253) return false;
    std::size_t start = 0;
    // Reset for each label, so only the last label's value is left when the loop ends; a single
    // all-digit name such as "123" is refused too.
    bool lastAllDigits = false;
    while (true) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        lastAllDigits = true;
        for (const char c : label) {
            if (!isLabelCharacter(c)) return false;
            lastAllDigits = lastAllDigits && c >= '0' && c <= '9';
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !lastAllDigits;
}

std::string pacScript(const std::vector<std::string>& domains, int port) {
    // Only checked names go in: they hold no quote, backslash or line break
    // that could end the script's string.
    std::string list;
    // Failing names are skipped without a word; with none left the list is empty and the script
    // answers DIRECT for every host.
    for (const auto& domain : domains) {
        if (!isPacDomain(domain)) continue;
        if (!list.empty()) list += ", ";
        // Each name becomes a quoted script string: {"a.com", "b.org"} gives ["a.com", "b.org"].
        list += "\"" + domain + "\"";
    }
    return "// Written by moletrail-agent while its tunnel is up; removed when it is down.\n"
           "var domains = [" +
           list +
           "];\n"
           "function FindProxyForURL(url, host) {\n"
           "    host = host.toLowerCase();\n"
           "    for (var i = 0; i < domains.length; i++) {\n"
           "        var domain = domains[i].toLowerCase();\n"
           "        if (host == domain || dnsDomainIs(host, \".\" + domain))\n"
           "            return \"SOCKS5 127.0.0.1:" +
           std::to_string(port) +
           "\";\n"
           "    }\n"
           "    return \"DIRECT\";\n"
           "}\n";
}

namespace {

// An absent value becomes JSON null, which readOptional turns back into none.
nlohmann::ordered_json orNull(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// Returns false for a missing field or one that is neither null nor a string, which makes
// readJournal refuse the whole journal; a null field resets `value`.
bool readOptional(const nlohmann::json& entry, const char* name,
                  std::optional<std::string>& value) {
    if (!entry.contains(name)) return false;
    const auto& field = entry.at(name);
    if (field.is_null()) {
        value.reset();
        return true;
    }
    if (!field.is_string()) return false;
    value = field.get<std::string>();
    return true;
}

}  // namespace

std::string journalText(const Journal& journal) {
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["pac_file"] = journal.pacFile;
    json["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : journal.entries) {
        json["entries"].push_back({{"key", entry.key},
                                   {"previous", orNull(entry.previous)},
                                   {"ours", orNull(entry.ours)}});
    }
    return jsonText(json) + "\n";
}

std::optional<Journal> readJournal(const std::string& text) {
    // Parsing without exceptions gives a discarded value for malformed text. Below, one malformed
    // entry fails the whole journal rather than being skipped; fields other than those checked are
    // ignored.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    // value() would throw on a version of another type: checked by hand.
    if (json.is_discarded() || !json.is_object() || !json.contains("version") ||
        !json["version"].is_number_integer() || json["version"] != 1 || !json.contains("entries") ||
        !json["entries"].is_array() || !json.contains("pac_file") ||
        !json["pac_file"].is_string()) {
        return std::nullopt;
    }
    Journal journal;
    journal.pacFile = json["pac_file"].get<std::string>();
    for (const auto& item : json["entries"]) {
        JournalEntry entry;
        if (!item.is_object() || !item.contains("key") || !item["key"].is_string() ||
            !readOptional(item, "previous", entry.previous) ||
            !readOptional(item, "ours", entry.ours)) {
            return std::nullopt;
        }
        entry.key = item["key"].get<std::string>();
        journal.entries.push_back(std::move(entry));
    }
    return journal;
}

std::vector<std::string> dropForeignEntries(Journal& journal) {
    // The length is given so that the NUL counts as the third character instead of ending the
    // literal.
    static constexpr std::string_view kLineBreaks("\n\r\0", 3);
    const auto oneLine = [](const std::optional<std::string>& value) {
        return !value || value->find_first_of(kLineBreaks) == std::string::npos;
    };
    std::vector<std::string> reasons;
    std::vector<JournalEntry> kept;
    // Checks run in this order, so each dropped entry gets one reason. A key counts as twice only
    // against entries already kept: if the first of two is dropped for a value of several lines,
    // the second may still be kept.
    for (auto& entry : journal.entries) {
        const std::string shown = "the setting '" + visibleText(entry.key) + "'";
        const bool twice = std::any_of(kept.begin(), kept.end(),
                                       [&](const JournalEntry& k) { return k.key == entry.key; });
        if (!DesktopProxy::isOurs(entry.key)) {
            reasons.push_back(shown + " is not one this program changes");
        } else if (!oneLine(entry.previous) || !oneLine(entry.ours)) {
            reasons.push_back(shown + " holds a value of more than one line");
        } else if (twice) {
            reasons.push_back(shown + " is recorded twice");
        } else {
            kept.push_back(std::move(entry));
        }
    }
    journal.entries = std::move(kept);
    return reasons;
}

// `current` gives the desktop's value now, none when unset. Example with previous none and ours
// "manual": now "manual" gives a write back to none, now none needs nothing, now "auto" lands in
// leftAlone. An entry whose previous equals ours is always skipped by the first check.
RestorePlan restorePlan(
    const Journal& journal,
    const std::function<std::optional<std::string>(const std::string& key)>& current) {
    RestorePlan plan;
    for (const auto& entry : journal.entries) {
        const auto now = current(entry.key);
        if (now == entry.previous) continue;
        if (now != entry.ours) {
            plan.leftAlone.push_back(entry.key);
        } else {
            plan.writes.push_back({entry.key, entry.previous});
        }
    }
    return plan;
}

}  // namespace moletrail::app
