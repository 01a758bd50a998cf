/*
 * Implements the dynamic Value and its insertion-ordered Dictionary. Conversions read any kind
 * leniently: texts are parsed by hand for a leading integer or for a first character meaning yes,
 * reals are clamped into the 64-bit range, and anything unreadable becomes 0 or off. Equality and
 * hashing both go through numberOf, so integers, booleans and integer-valued reals compare and
 * hash alike, which keeps Value usable as a hash key. Dictionary is a vector searched linearly,
 * and set keeps its keys unique, which its equality relies on.
 */
#include "platform/model/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace moletrail {

namespace {

// Only these six ASCII characters count, so any other byte ends the skip.
bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Position after leading white space and one optional sign; `negative` tells
// which sign was seen.
std::size_t skipSpaceAndSign(std::string_view text, bool& negative) {
    std::size_t i = 0;
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return i;
}

// Reads the leading decimal digits and stops at the first non-digit, so " -42abc" gives -42, while
// "abc" or an empty text gives 0.
std::int64_t integerOfText(std::string_view text) {
    bool negative = false;
    std::size_t i = skipSpaceAndSign(text, negative);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t result = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Accumulate toward the sign so that the minimum itself is reachable.
        if (negative) {
            // Division truncates toward zero, so (kMin + digit) / 10 is rounded up and is the
            // least result that can still take result * 10 - digit; any smaller result saturates
            // at kMin.
            if (result < (kMin + digit) / 10) return kMin;
            result = result * 10 - digit;
        } else {
            // With result 922337203685477580, digit 7 passes and gives exactly kMax; digit 8
            // lowers (kMax - 8) / 10 to 922337203685477579, so kMax is returned instead of
            // overflowing.
            if (result > (kMax - digit) / 10) return kMax;
            result = result * 10 + digit;
        }
    }
    return result;
}

// The sign is skipped and then ignored, so "-1" is on. "000", "-0" and "" are off, "007" is on
// through its 7, and "0x" is off because 'x' is not in the list.
bool flagOfText(std::string_view text) {
    bool negative = false;
    std::size_t i = skipSpaceAndSign(text, negative);
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// NaN gives 0. As a double, 9223372036854775807.0 is 2^63, so every real at or above it clamps.
// Inside the range the cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
std::int64_t integerOfReal(double number) {
    if (std::isnan(number)) return 0;
    if (number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// Numbers compare by value whatever their storage; an integer held as a real
// (22.0) equals and hashes like the integer (22).
struct Number {
    bool isInteger;
    std::int64_t integer;
    double real;
};

// Booleans count as 1 and 0, so Value(true) == Value(1). A real becomes an integer when it has no
// fraction and lies in [-2^63, 2^63). NaN fails the trunc test and infinities fail the range, so
// both stay reals. Texts, data, containers and null give none.
std::optional<Number> numberOf(const Value& value) {
    if (const auto* i = value.asInteger()) return Number{true, *i, 0};
    if (const auto* b = value.asBoolean()) return Number{true, *b ? 1 : 0, 0};
    if (const auto* r = value.asReal()) {
        if (std::trunc(*r) == *r && *r >= -9223372036854775808.0 && *r < 9223372036854775808.0) {
            return Number{true, static_cast<std::int64_t>(*r), 0};
        }
        return Number{false, 0, *r};
    }
    return std::nullopt;
}

// Mixes h into seed so that the order of array elements changes the result.
std::size_t combine(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary& other) = default;
Dictionary::Dictionary(Dictionary&& other) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary& other) = default;
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept = default;
Dictionary::~Dictionary() = default;

std::size_t Dictionary::size() const {
    return entries_.size();
}
Dictionary::const_iterator Dictionary::begin() const {
    return entries_.begin();
}
Dictionary::const_iterator Dictionary::end() const {
    return entries_.end();
}

// Goes through set, so a repeated key keeps the position of its first appearance and the value of
// its last.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    for (const auto& entry : entries) set(entry.key, entry.value);
}

// A linear search through find. Replacing in place keeps the key's original position and keeps
// every key unique.
void Dictionary::set(std::string key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
}

// Removes the one matching entry and shifts the later entries down, so the order is kept. Returns
// false when the key is absent.
bool Dictionary::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.key == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

const Value* Dictionary::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// The non-const overload reuses the const search and casts constness away, since the entry belongs
// to this non-const dictionary.
Value* Dictionary::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

// Equal sizes plus every own key found with an equal value are enough, because set keeps keys
// unique on both sides. Order is not compared, so {a:1, b:2} equals {b:2, a:1}.
bool Dictionary::operator==(const Dictionary& other) const {
    if (size() != other.size()) return false;
    return std::all_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        const Value* theirs = other.find(entry.key);
        return theirs != nullptr && *theirs == entry.value;
    });
}

bool Value::isNumber() const {
    const Kind k = kind();
    return k == Kind::kInteger || k == Kind::kReal || k == Kind::kBoolean;
}

std::int64_t Value::integerValue() const {
    if (const auto* i = asInteger()) return *i;
    if (const auto* r = asReal()) return integerOfReal(*r);
    if (const auto* b = asBoolean()) return *b ? 1 : 0;
    if (const auto* t = asText()) return integerOfText(*t);
    return 0;
}

bool Value::boolValue() const {
    if (const auto* i = asInteger()) return *i != 0;
    if (const auto* r = asReal()) return *r != 0.0;
    if (const auto* b = asBoolean()) return *b;
    if (const auto* t = asText()) return flagOfText(*t);
    return false;
}

// If either side is a number, both go through numberOf. A text against a number yields none and is
// unequal, 22 equals 22.0 because the real became an integer, and 22.5 differs from 22 by its
// flag. Otherwise the variant compares its index first, so data and a kept value with the same
// bytes differ, and then its contents, recursing through Array and Dictionary equality.
bool Value::operator==(const Value& other) const {
    if (isNumber() || other.isNumber()) {
        const auto mine = numberOf(*this);
        const auto theirs = numberOf(other);
        if (!mine || !theirs) return false;
        if (mine->isInteger != theirs->isInteger) return false;
        return mine->isInteger ? mine->integer == theirs->integer : mine->real == theirs->real;
    }
    return storage_ == other.storage_;
}

// Anything equality treats as equal must hash alike, so every number hashes its numberOf form: 22,
// 22.0 and true versus 1 collide as required.
std::size_t Value::hash() const {
    if (const auto number = numberOf(*this)) {
        return number->isInteger ? std::hash<std::int64_t>{}(number->integer)
                                 : std::hash<double>{}(number->real);
    }
    switch (kind()) {
        case Kind::kText:
            return std::hash<std::string>{}(*asText());
        case Kind::kData:
        case Kind::kKept: {
            // Data and kept values both hash their bytes. Equal bytes of the two kinds collide,
            // and equality then tells them apart.
            const Bytes& data = asData() ? *asData() : asKept()->encoded;
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        }
        case Kind::kArray: {
            // Seeding with the size keeps [] and [[]] from hashing alike.
            std::size_t seed = asArray()->size();
            for (const auto& element : *asArray()) seed = combine(seed, element.hash());
            return seed;
        }
        case Kind::kDictionary: {
            // Order-independent, like the equality.
            std::size_t sum = asDictionary()->size();
            for (const auto& [key, value] : *asDictionary()) {
                sum += combine(std::hash<std::string>{}(key), value.hash());
            }
            return sum;
        }
        default:
            return 0x6e756c6c;  // Null
    }
}

std::int64_t integerValue(const std::optional<Value>& value) {
    return value ? value->integerValue() : 0;
}

bool boolValue(const std::optional<Value>& value) {
    return value && value->boolValue();
}

}  // namespace moletrail
