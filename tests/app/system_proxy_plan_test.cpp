/*
 * Checks the logic that undoes the agent's proxy settings. A Journal lists, for each key, the
 * user's previous value and the value the agent wrote; `restorePlan` takes it with a callback that
 * reads the value the desktop holds now. It sorts each key into a write-back, a left-alone entry
 * or nothing. The journal is also checked as text, both written and read back, and the auto-config
 * script is checked to take only names that `isPacDomain` accepts.
 */
#include "app/system_proxy_plan.h"

#include <gtest/gtest.h>

#include <map>

namespace moletrail::app {
namespace {

using Text = std::optional<std::string>;

// `previous` is the user's value before the agent, `ours` is what the agent wrote, and `now` is
// what the desktop holds at restore. An empty optional means the key was unset.
struct RestoreCase {
    const char* name;
    Text previous, ours, now;
    bool written;  // the previous value is written back
    // Whether the key lands in `plan.leftAlone`, which the rows show happens only when `now`
    // matches neither `ours` nor `previous`.
    bool leftAlone;
};

// A write happens only when `now` still equals `ours` and `ours` differs from `previous`. For
// example, 'auto', 'manual', 'manual' writes 'auto'; with `now` 'none' the key is left alone; with
// `now` 'auto' there is nothing to do.
TEST(SystemProxyPlanTest, PutsBackOnlyWhatStillHoldsOurValue) {
    const RestoreCase cases[] = {
        {"untouched: back to the user's value", "'auto'", "'manual'", "'manual'", true, false},
        {"untouched, no user value before: reset", std::nullopt, "'127.0.0.1'", "'127.0.0.1'", true,
         false},
        {"untouched, KDE entry absent before: removed", std::nullopt, "", "", true, false},
        {"changed by hand: left", "'auto'", "'manual'", "'none'", false, true},
        {"reset by hand to the default: left", "'auto'", "'manual'", std::nullopt, false, true},
        {"set back by hand to the old value: nothing to do", "'auto'", "'manual'", "'auto'", false,
         false},
        {"ours was already the user's: nothing to do", "7070", "7070", "7070", false, false},
    };
    for (const auto& row : cases) {
        Journal journal;
        // One entry per journal, so the plan holds either zero or one write and leftAlone entry.
        journal.entries.push_back({"gnome:org.gnome.system.proxy:mode", row.previous, row.ours});
        // The reader ignores the key and answers with the row's current value.
        const RestorePlan plan = restorePlan(journal, [&](const std::string&) { return row.now; });
        if (row.written) {
            ASSERT_EQ(plan.writes.size(), 1u) << row.name;
            EXPECT_EQ(plan.writes[0].value, row.previous) << row.name;
        } else {
            EXPECT_TRUE(plan.writes.empty()) << row.name;
        }
        EXPECT_EQ(plan.leftAlone.size(), row.leftAlone ? 1u : 0u) << row.name;
    }
}

TEST(SystemProxyPlanTest, EachKeyIsDecidedOnItsOwn) {
    Journal journal;
    // a: now "2" is ours, so "1" goes back. b: now "x" is ours with no previous value, so an empty
    // value is written. c: changed by hand, so it is left alone. Writes keep journal order.
    journal.entries = {{"a", "1", "2"}, {"b", std::nullopt, "x"}, {"c", "'u'", "'v'"}};
    const std::map<std::string, Text> now = {{"a", "2"}, {"b", "x"}, {"c", "'hand'"}};
    const RestorePlan plan =
        restorePlan(journal, [&](const std::string& key) { return now.at(key); });
    EXPECT_EQ(plan.writes, (std::vector<ProxySetting>{{"a", "1"}, {"b", std::nullopt}}));
    EXPECT_EQ(plan.leftAlone, std::vector<std::string>{"c"});
}

TEST(SystemProxyPlanTest, TheJournalReadsBackAndRefusesWhatItDidNotWrite) {
    Journal journal;
    journal.pacFile = "/run/user/1000/moletrail/proxy.pac";
    journal.entries = {{"gnome:org.gnome.system.proxy:mode", "'auto'", "'manual'"},
                       {"kde:Proxy Settings:socksProxy", std::nullopt, "socks://127.0.0.1 7070"},
                       {"kde:Proxy Settings:httpProxy", "http://p\n\"q\" 8080", ""}};
    // The round trip must survive an absent previous value and a value holding a line break and
    // quotes.
    EXPECT_EQ(readJournal(journalText(journal)), journal);

    // Empty, truncated or non-object text, a version other than the number 1, a missing pac_file,
    // a non-string previous, or an entry missing key or previous all give no journal. A missing
    // previous is refused even though null is accepted.
    const char* const damaged[] = {
        "",
        "{",
        "[]",
        R"({"version":2,"pac_file":"","entries":[]})",
        R"({"version":"1","pac_file":"","entries":[]})",
        R"({"version":null,"pac_file":"","entries":[]})",
        R"({"version":1,"entries":[]})",
        R"({"version":1,"pac_file":"","entries":[{"key":"a","previous":1,"ours":null}]})",
        R"({"version":1,"pac_file":"","entries":[{"key":"a","ours":"x"}]})",
        R"({"version":1,"pac_file":"","entries":[{"previous":"x","ours":"x"}]})",
    };
    for (const char* text : damaged) EXPECT_FALSE(readJournal(text)) << text;
}

TEST(SystemProxyPlanTest, OnlyDomainNamesGoIntoTheAutoConfigFile) {
    // Labels of ASCII letters, digits and inner hyphens joined by single dots pass. A leading
    // digit or upper case is accepted.
    for (const char* good : {"example.org", "intra", "a-b.example", "xn--bcher-kva.example",
                             "1password.com", "EXAMPLE.org"}) {
        EXPECT_TRUE(isPacDomain(good)) << good;
    }
    for (const char* bad : {"", ".example.org", "example.org.", "a..b", "-a.example", "a-.example",
                            "10.0.0.1", "a b", "a\"b", "a\\b", "example.org\n", "*.example.org",
                            "a_b.example", "host:80", "\xc3\xa9.example"}) {
        EXPECT_FALSE(isPacDomain(bad)) << bad;
    }
    // A 64-character label is refused.
    EXPECT_FALSE(isPacDomain(std::string(64, 'a') + ".example"));
    // The name carrying a quote is dropped from the script and the others keep their order. The
    // port ends up in the SOCKS5 directive.
    const std::string script = pacScript({"example.org", "bad\"); return \"DIRECT", "intra"}, 7070);
    EXPECT_NE(script.find(R"(var domains = ["example.org", "intra"];)"), std::string::npos)
        << script;
    EXPECT_NE(script.find("SOCKS5 127.0.0.1:7070"), std::string::npos);
}

}  // namespace
}  // namespace moletrail::app
