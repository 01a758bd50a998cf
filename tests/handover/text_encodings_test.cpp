#include "handover/text_encodings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/secure_buffer.h"

namespace moletrail {
namespace {

TEST(FormEncodingTest, EscapesByTheTable) {
    EXPECT_EQ(escapeFormComponent("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(escapeFormComponent("a b+c&d=e%f"), "a+b%2Bc%26d%3De%25f");
    EXPECT_EQ(escapeFormComponent("caf\xc3\xa9/\xe2\x82\xac"), "caf%C3%A9%2F%E2%82%AC");
    // Not UTF-8: written as it stands.
    EXPECT_EQ(escapeFormComponent("a b\xff"), "a b\xff");
}

TEST(FormEncodingTest, ValuesAsText) {
    const Dictionary d{{"ssh_host", "myserver"}, {"ssh_port", 22}, {"neg", -5},   {"on", true},
                       {"auth_method", Null{}},  {"real", 2.5},    {"whole", 8.0}};
    EXPECT_EQ(formEncode(d),
              "ssh_host=myserver&ssh_port=22&neg=-5&on=1&auth_method=%3Cnull%3E&real=2.5&whole=8");
    EXPECT_EQ(formEncode(Dictionary()), "");
    const auto back = formDecode(formEncode(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->find("ssh_port"), Value("22"));
    EXPECT_EQ(*back->find("auth_method"), Value("<null>"));
    EXPECT_EQ(*back->find("on"), Value("1"));
}

TEST(FormEncodingTest, SpecialCharactersRoundTrip) {
    const std::string tricky = "p a+s&s=w%rd \xc3\xa9\xf0\x9f\x98\x80 %2B";
    const Dictionary d{{"key with space&=", tricky}};
    const std::string encoded = formEncode(d);
    for (const char* part : {"+", "%2B", "%26", "%3D", "%25"}) {
        EXPECT_NE(encoded.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(formDecode(encoded), d);
}

TEST(FormEncodingTest, DecodingRules) {
    struct Case {
        const char* name;
        std::string text;
        Dictionary expected;
    };
    const Case cases[] = {
        {"empty", "", Dictionary()},
        {"empty parts", "&&a=1&&b=2&", Dictionary{{"a", "1"}, {"b", "2"}}},
        {"no equals", "flag&a=1", Dictionary{{"flag", ""}, {"a", "1"}}},
        {"later wins", "a=1&a=2", Dictionary{{"a", "2"}}},
        {"further equals belong to the value", "a=b=c", Dictionary{{"a", "b=c"}}},
        {"bad escape dropped", "a=%&b=%4&c=%zz&d=ok", Dictionary{{"d", "ok"}}},
        {"not UTF-8 dropped", "a=%FF&b=%C3%A9", Dictionary{{"b", "\xc3\xa9"}}},
        {"plus is space, escaped plus is plus", "a=1+%2B+2", Dictionary{{"a", "1 + 2"}}},
        {"lower-case hex", "a=%c3%a9", Dictionary{{"a", "\xc3\xa9"}}},
    };
    for (const auto& c : cases) {
        const auto decoded = formDecode(c.text);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(*decoded, c.expected) << c.name;
    }
    EXPECT_FALSE(formDecode(std::nullopt));
    EXPECT_FALSE(unescapeFormComponent("%4"));
    EXPECT_EQ(unescapeFormComponent("%41%42"), "AB");
}

TEST(Base64Test, EncodeLengthsAndPadding) {
    EXPECT_EQ(base64Encode(bytesOf("")), "");
    EXPECT_EQ(base64Encode(bytesOf("f")), "Zg==");
    EXPECT_EQ(base64Encode(bytesOf("fo")), "Zm8=");
    EXPECT_EQ(base64Encode(bytesOf("foo")), "Zm9v");
    EXPECT_EQ(base64Encode(bytesOf("foobar")), "Zm9vYmFy");
    const std::string long_(1000, '\xfb');
    const std::string encoded = base64Encode(bytesOf(long_));
    EXPECT_EQ(encoded.size(), 4 * ((1000 + 2) / 3));
    EXPECT_EQ(encoded.find_first_of("\r\n "), std::string::npos);
}

TEST(Base64Test, DecodeRules) {
    const auto text = [](const std::optional<Bytes>& b) {
        return b ? std::optional<std::string>(std::string(b->begin(), b->end())) : std::nullopt;
    };
    EXPECT_EQ(text(base64Decode("Zm9vYmFy")), "foobar");
    EXPECT_EQ(text(base64Decode("Zm8=")), "fo");
    EXPECT_EQ(text(base64Decode("Zm8")), "fo");
    EXPECT_EQ(text(base64Decode("Zm8===")), "fo");
    EXPECT_EQ(text(base64Decode("Zg")), "f");
    EXPECT_EQ(text(base64Decode("Zm9vY")), "foo");  // a lone final character gives nothing
    EXPECT_EQ(text(base64Decode("")), "");
    EXPECT_EQ(text(base64Decode("====")), "");
    EXPECT_FALSE(base64Decode(std::nullopt));
    EXPECT_FALSE(base64Decode("Zm9v\xc3\xa9"));
    EXPECT_FALSE(base64Decode("Zm9v YmFy"));
    EXPECT_FALSE(base64Decode("Zm=9v"));
    for (int n = 0; n < 40; ++n) {
        std::string original;
        for (int i = 0; i < n; ++i) original += static_cast<char>(i * 37 + 11);
        EXPECT_EQ(text(base64Decode(base64Encode(bytesOf(original)))), original) << n;
    }
}

TEST(Md5TextTest, DigestsUtf16LengthOfLeadingBytes) {
    EXPECT_EQ(md5Text(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Text("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // "é" is two UTF-8 bytes but one UTF-16 unit: only its first byte.
    EXPECT_EQ(md5Text("\xc3\xa9"), "d78276f56f8ec8d4f8cca375e4534366");
    // "café": 5 bytes, 4 units.
    EXPECT_EQ(md5Text("caf\xc3\xa9"), "1a7b8058682fc35c73902e62b0928f3e");
    // "a" + U+1F600: 5 bytes, 3 units.
    EXPECT_EQ(md5Text("a\xf0\x9f\x98\x80"), "2b9f26d651d6d272f4e500a42a79a43c");
    EXPECT_FALSE(md5Text(std::nullopt));
}

TEST(Sha1FileTextTest, FilesOfEverySize) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("sha1-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    };
    EXPECT_EQ(sha1FileText(write("empty", "")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1FileText(write("abc", "abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // More than two 4096-byte chunks.
    EXPECT_EQ(sha1FileText(write("x", std::string(10000, 'x'))),
              "f8c5cde791c5056cf515881e701c8a9ecb439a75");
    EXPECT_FALSE(sha1FileText((dir / "missing").string()));
    EXPECT_FALSE(sha1FileText(dir.string()));  // a directory cannot be read
    EXPECT_FALSE(sha1FileText(""));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace moletrail
