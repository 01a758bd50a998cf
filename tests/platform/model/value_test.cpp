/*
 * Tests how a Value reads as an integer and as a flag across its kinds, how equality and hashing
 * treat different kinds, and Dictionary's ordering. A parameterized suite runs one IntegerAndFlag
 * check per ReadingCase and names each test after its case.
 */
#include "platform/model/value.h"

#include <gtest/gtest.h>

#include <limits>

namespace moletrail {
namespace {

// The value under test, with the integerValue and boolValue it must give.
struct ReadingCase {
    const char* name;
    Value value;
    std::int64_t integer;
    bool flag;
};

class ReadingTest : public testing::TestWithParam<ReadingCase> {};

TEST_P(ReadingTest, IntegerAndFlag) {
    const auto& c = GetParam();
    EXPECT_EQ(c.value.integerValue(), c.integer);
    EXPECT_EQ(c.value.boolValue(), c.flag);
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Per the rows, reals truncate toward zero and any nonzero number is on. Text reads as an integer
// after leading whitespace and one sign, clamping to the int64 limits, so "99999999999999999999"
// gives kMax. Text is on when, after whitespace, a sign and zeros, its first character is Y, y, T,
// t or a nonzero digit, so "00y" is on while "000" and "NO" are off. Data and the null marker read
// as 0 and off.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadingTest,
    testing::Values(
        ReadingCase{"Integer", Value(22), 22, true}, ReadingCase{"Zero", Value(0), 0, false},
        ReadingCase{"NegativeInteger", Value(-3), -3, true},
        ReadingCase{"RealTruncates", Value(2.9), 2, true},
        ReadingCase{"NegativeRealTruncates", Value(-2.9), -2, true},
        ReadingCase{"SmallRealIsOn", Value(0.25), 0, true},
        ReadingCase{"True", Value(true), 1, true}, ReadingCase{"False", Value(false), 0, false},
        ReadingCase{"Digits", Value("22"), 22, true},
        ReadingCase{"LeadingSpaceAndSign", Value(" \t\n-42abc"), -42, true},
        ReadingCase{"PlusSign", Value("+7"), 7, true},
        ReadingCase{"LetterFirst", Value("abc"), 0, false},
        ReadingCase{"NullText", Value("<null>"), 0, false},
        ReadingCase{"Empty", Value(""), 0, false}, ReadingCase{"Yes", Value("YES"), 0, true},
        ReadingCase{"LowerYes", Value("yes"), 0, true},
        ReadingCase{"TrueText", Value("true"), 0, true}, ReadingCase{"UpperT", Value("T"), 0, true},
        ReadingCase{"No", Value("NO"), 0, false},
        ReadingCase{"False text", Value("false"), 0, false},
        ReadingCase{"LeadingZerosThenDigit", Value("  -0007"), -7, true},
        ReadingCase{"OnlyZeros", Value("000"), 0, false},
        ReadingCase{"ZerosThenY", Value("00y"), 0, true},
        ReadingCase{"SignThenZerosThenLetter", Value("+00t"), 0, true},
        ReadingCase{"SpaceAfterSign", Value("- 5"), 0, false},
        ReadingCase{"TwoSigns", Value("--5"), 0, false},
        ReadingCase{"Overflow", Value("99999999999999999999"), kMax, true},
        ReadingCase{"Underflow", Value("-99999999999999999999"), kMin, true},
        ReadingCase{"Minimum", Value("-9223372036854775808"), kMin, true},
        ReadingCase{"Data", Value(Bytes{1, 2}), 0, false},
        ReadingCase{"NullMarker", Value(Null{}), 0, false}),
    [](const testing::TestParamInfo<ReadingCase>& param) {
        std::string name = param.param.name;
        // Test names may hold only letters, digits and underscores, so the space in "False text"
        // is removed.
        std::erase(name, ' ');
        return name;
    });

// The free functions take an optional Value, and an absent one reads as 0 and off.
TEST(ValueTest, AbsentReadsAsZeroAndOff) {
    EXPECT_EQ(integerValue(std::nullopt), 0);
    EXPECT_FALSE(boolValue(std::nullopt));
    EXPECT_EQ(integerValue(Value("8")), 8);
    EXPECT_TRUE(boolValue(Value("Y")));
}

TEST(ValueTest, KindsStayApartInEquality) {
    EXPECT_NE(Value(22), Value("22"));
    EXPECT_NE(Value("22"), Value(22));
    EXPECT_NE(Value(""), Value(Null{}));
    EXPECT_NE(Value("a"), Value(Bytes{'a'}));
    // Numbers compare by value across integer, real and bool, while text never equals a number,
    // even one with the same digits.
    EXPECT_EQ(Value(22), Value(22.0));
    EXPECT_NE(Value(22), Value(22.5));
    EXPECT_EQ(Value(1), Value(true));
    EXPECT_EQ(Value(Array{1, "x"}), Value(Array{1, "x"}));
    EXPECT_NE(Value(Array{1, "x"}), Value(Array{"x", 1}));
}

TEST(ValueTest, EqualValuesHashAlike) {
    // The two dictionaries differ only in insertion order, so their hash must not depend on order.
    const std::pair<Value, Value> equalPairs[] = {
        {Value(22), Value(22.0)},
        {Value(1), Value(true)},
        {Value("text"), Value(std::string("text"))},
        {Value(Dictionary{{"a", 1}, {"b", "2"}}), Value(Dictionary{{"b", "2"}, {"a", 1}})},
        {Value(Array{Value(Null{}), Value(Bytes{0, 1})}), Value(Array{Null{}, Bytes{0, 1}})},
    };
    for (const auto& [a, b] : equalPairs) {
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.hash(), b.hash());
    }
}

TEST(DictionaryTest, KeepsInsertionOrderAndReplacesInPlace) {
    Dictionary d;
    d.set("zeta", 1);
    d.set("alpha", 2);
    d.set("mid", 3);
    // Setting an existing key replaces its value in its first position rather than moving it to
    // the end. erase reports whether a key was removed.
    d.set("zeta", "replaced");
    std::vector<std::string> keys;
    for (const auto& [key, value] : d) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(*d.find("zeta"), Value("replaced"));
    EXPECT_TRUE(d.erase("alpha"));
    EXPECT_FALSE(d.erase("alpha"));
    EXPECT_EQ(d.find("alpha"), nullptr);
    EXPECT_EQ(d.size(), 2u);
}

}  // namespace
}  // namespace moletrail
