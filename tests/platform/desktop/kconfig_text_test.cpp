// kioslaverc changed as kwriteconfig would: the person's other lines,
// comments and groups stay as they stand.
#include "platform/desktop/kconfig_text.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// ProxyType appears in two groups with different values, so lookups must respect the group.
// NoProxyFor has spaces around the equals sign.
constexpr const char* kFile =
    "# kept\n"
    "[General]\n"
    "Theme=dark\n"
    "\n"
    "[Proxy Settings]\n"
    "ProxyType=0\n"
    "NoProxyFor = localhost, .corp\n"
    "\n"
    "[Other]\n"
    "ProxyType=9\n";

TEST(KConfigTextTest, AValueIsReadFromItsGroupOnly) {
    EXPECT_EQ(kconfigValue(kFile, "Proxy Settings", "ProxyType"), "0");
    EXPECT_EQ(kconfigValue(kFile, "Other", "ProxyType"), "9");
    // The spaces around the equals sign are not part of the value that comes back.
    EXPECT_EQ(kconfigValue(kFile, "Proxy Settings", "NoProxyFor"), "localhost, .corp");
    // A missing key, a missing group and empty text all give no value.
    EXPECT_FALSE(kconfigValue(kFile, "Proxy Settings", "socksProxy"));
    EXPECT_FALSE(kconfigValue(kFile, "Missing", "ProxyType"));
    EXPECT_FALSE(kconfigValue("", "Proxy Settings", "ProxyType"));
}

TEST(KConfigTextTest, ChangesKeepEverythingElseAsItStands) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<KConfigChange> changes;
        // An empty expected result means kconfigWith reports that nothing changed, rather than
        // returning the text unchanged.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"replaced where it stands",
         kFile,
         {{"Proxy Settings", "ProxyType", "1"}},
         std::string(kFile).replace(std::string(kFile).find("ProxyType=0"), 11, "ProxyType=1")},
        {"a new entry at the end of its group, before the blank line",
         "[Proxy Settings]\nProxyType=0\n\n[Other]\nA=1\n",
         {{"Proxy Settings", "socksProxy", "socks://127.0.0.1:1080"}},
         "[Proxy Settings]\nProxyType=0\nsocksProxy=socks://127.0.0.1:1080\n\n[Other]\nA=1\n"},
        {"a new group at the end, after a blank line",
         "[General]\nTheme=dark",
         {{"Proxy Settings", "ProxyType", "1"}},
         "[General]\nTheme=dark\n\n[Proxy Settings]\nProxyType=1\n"},
        {"into an empty file",
         "",
         {{"Proxy Settings", "ProxyType", "1"}},
         "[Proxy Settings]\nProxyType=1\n"},
        {"a removal that empties its group takes the group and its blank lines",
         "[General]\nTheme=dark\n\n[Proxy Settings]\nProxyType=1\n",
         {{"Proxy Settings", "ProxyType", std::nullopt}},
         "[General]\nTheme=dark\n"},
        {"a removal that leaves entries keeps the group",
         "[Proxy Settings]\nProxyType=1\nsocksProxy=x\n",
         {{"Proxy Settings", "socksProxy", std::nullopt}},
         "[Proxy Settings]\nProxyType=1\n"},
        {"removing what is not there changes nothing",
         kFile,
         {{"Proxy Settings", "socksProxy", std::nullopt}},
         std::nullopt},
        {"a last line without its newline keeps it so", "[A]\nB=1", {{"A", "B", "2"}}, "[A]\nB=2"},
        {"spaces at the ends and control characters escaped",
         "",
         {{"A", "B", " a\\b\nc "}},
         "[A]\nB=\\sa\\\\b\\nc\\s\n"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case's description, because every case runs through the same
        // assertion.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kconfigWith(c.text, c.changes), c.expected);
    }
}

TEST(KConfigTextTest, EscapesReadBackAsWritten) {
    // Each value needs escaping on write and unescaping on read. "\s stays" holds a literal
    // backslash, so it only comes back whole if backslashes themselves are escaped, as "a\\b" is
    // in the cases above.
    for (const std::string value : {" lead", "trail ", "a\\b", "tab\there", "line\nbreak", "cr\r",
                                    "plain text", "\\s stays"}) {
        // Each value is written alone into an empty text, under group G and key K.
        const auto text = kconfigWith("", {{"G", "K", value}});
        ASSERT_TRUE(text);
        EXPECT_EQ(kconfigValue(*text, "G", "K"), value) << *text;
    }
}

}  // namespace
}  // namespace moletrail
