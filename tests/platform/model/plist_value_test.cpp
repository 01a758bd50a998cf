#include "platform/model/plist_value.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// { key: "x" } as a binary property list written by hand.
Bytes dictionaryWithKey(std::uint8_t second) {
    Bytes b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    b.insert(b.end(), {0xd1, 0x01, 0x02});         // 8: dictionary, key 1, value 2
    b.insert(b.end(), {0x52, 'a', second});        // 11: ASCII string of 2
    b.insert(b.end(), {0x51, 'x'});                // 14: ASCII string of 1
    b.insert(b.end(), {0x08, 0x0b, 0x0e});         // 16: offset table
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 1, 1});   // trailer: sizes of offsets and references
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 3});   // 3 objects
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0});   // top object 0
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 16});  // offset table at 16
    return b;
}

TEST(PlistValueTest, BinaryKeyWithNulIsRefusedInsteadOfAborting) {
    PlistPtr good = parsePlist(dictionaryWithKey('b'));
    ASSERT_TRUE(good);
    EXPECT_EQ(valueFromPlist(good.get()), Value(Dictionary{{"ab", "x"}}));
    EXPECT_FALSE(parsePlist(dictionaryWithKey('\0')));
}

TEST(PlistValueTest, ValuesRoundTripThroughBothForms) {
    const Value value(Dictionary{{"text", "Zoë"},
                                 {"negative", -42},
                                 {"real", 0.5},
                                 {"flag", false},
                                 {"data", Bytes{0, 1, 255}},
                                 {"list", Array{1, "two", Array{}}}});
    PlistPtr node = plistFromValue(value);
    ASSERT_TRUE(node);
    const std::string xml = xmlPlist(node.get());
    for (const Bytes& form : {binaryPlist(node.get()), Bytes(xml.begin(), xml.end())}) {
        PlistPtr back = parsePlist(form);
        ASSERT_TRUE(back);
        EXPECT_EQ(valueFromPlist(back.get()), value);
    }
    EXPECT_FALSE(plistFromValue(Value(Null{})));
    EXPECT_FALSE(plistFromValue(Value(std::string("a\0b", 3))));
}

// The reader hands on Unicode text only: a hand-edited or hostile file may
// hold other bytes in a text or a key, which no writer could store back and
// which would break every consumer of the text (JSON, the terminal).
TEST(PlistValueTest, TextThatIsNotUtf8IsNotHandedOn) {
    const auto xml = [](const std::string& body) {
        const std::string text =
            "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
        return Bytes(text.begin(), text.end());
    };
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"binary key", dictionaryWithKey(0xe9)},
        {"XML text", xml("<string>caf\xe9</string>")},
        {"XML key", xml("<dict><key>k\xe9y</key><integer>1</integer></dict>")},
        {"XML text deep inside", xml("<dict><key>names</key><dict><key>ID</key><array><string>"
                                     "w\xc3rk</string></array></dict></dict>")},
        {"XML surrogate", xml("<string>\xed\xa0\x80</string>")},
    };
    for (const auto& c : cases) {
        PlistPtr node = parsePlist(c.file);
        ASSERT_TRUE(node) << c.name;
        EXPECT_FALSE(valueFromPlist(node.get())) << c.name;
    }
    PlistPtr good =
        parsePlist(xml("<dict><key>k\xc3\xa9y</key><string>caf\xc3\xa9</string></dict>"));
    ASSERT_TRUE(good);
    EXPECT_EQ(valueFromPlist(good.get()), Value(Dictionary{{"k\xc3\xa9y", "caf\xc3\xa9"}}));
}

}  // namespace
}  // namespace moletrail
