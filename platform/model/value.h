// A dynamically typed value: what records, dictionaries, property lists and
// stored settings hold. Values are not checked against a field's intended
// kind; readers convert through integerValue() and boolValue().
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/system/bytes.h"

namespace moletrail {

// The explicit "no value" entry of a dictionary; distinct from an empty text
// and from a missing entry.
struct Null {
    bool operator==(const Null&) const = default;
};

// A property-list value that the model does not interpret (a date, an
// unsigned integer above the signed 64-bit range, a UID), kept as a binary
// property list of that one value so that it is written back unchanged.
struct KeptPlistValue {
    Bytes encoded;
    bool operator==(const KeptPlistValue&) const = default;
};

class Value;
using Array = std::vector<Value>;
struct DictionaryEntry;

// A string-keyed dictionary that keeps its insertion order. Equality does not
// depend on the order.
class Dictionary {
  public:
    using Entry = DictionaryEntry;
    using const_iterator = std::vector<Entry>::const_iterator;

    // The special members are defined where Entry is complete.
    Dictionary();
    Dictionary(std::initializer_list<Entry> entries);
    Dictionary(const Dictionary& other);
    Dictionary(Dictionary&& other) noexcept;
    Dictionary& operator=(const Dictionary& other);
    Dictionary& operator=(Dictionary&& other) noexcept;
    ~Dictionary();

    // Replaces the value of an existing key in place, or appends a new entry.
    void set(std::string key, Value value);
    bool erase(std::string_view key);
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const_iterator begin() const;
    const_iterator end() const;

    bool operator==(const Dictionary& other) const;

  private:
    std::vector<Entry> entries_;
};

class Value {
  public:
    enum class Kind { kNull, kText, kInteger, kReal, kBoolean, kData, kArray, kDictionary, kKept };

    Value() = default;
    Value(Null) {}
    Value(std::string text) : storage_(std::move(text)) {}
    Value(std::string_view text) : storage_(std::string(text)) {}
    Value(const char* text) : storage_(std::string(text)) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T number)
        : storage_(static_cast<std::int64_t>(number)) {}
    Value(double number) : storage_(number) {}
    Value(bool flag) : storage_(flag) {}
    Value(Bytes data) : storage_(std::move(data)) {}
    Value(Array array) : storage_(std::move(array)) {}
    Value(Dictionary dictionary) : storage_(std::move(dictionary)) {}
    Value(KeptPlistValue kept) : storage_(std::move(kept)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::kNull; }
    // Integers, reals and booleans are all numbers, as on the platform whose
    // stored data we read.
    bool isNumber() const;

    const std::string* asText() const { return std::get_if<std::string>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asReal() const { return std::get_if<double>(&storage_); }
    const bool* asBoolean() const { return std::get_if<bool>(&storage_); }
    const Bytes* asData() const { return std::get_if<Bytes>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }
    Array* asArray() { return std::get_if<Array>(&storage_); }
    Dictionary* asDictionary() { return std::get_if<Dictionary>(&storage_); }
    const KeptPlistValue* asKept() const { return std::get_if<KeptPlistValue>(&storage_); }

    // A number gives its integer value (reals truncated toward zero). A text
    // gives the integer of its leading decimal digits after leading white
    // space and an optional sign, or 0. Anything else gives 0. Results are
    // clamped to the 64-bit range.
    std::int64_t integerValue() const;
    // A number is on when non-zero. A text is on when, after leading white
    // space, an optional sign and leading zeros, its first character is one
    // of Y y T t 1-9. Anything else is off.
    bool boolValue() const;

    // Texts by their bytes, numbers by value (a number never equals a text),
    // data by bytes, arrays element-wise, dictionaries entry-wise.
    bool operator==(const Value& other) const;
    std::size_t hash() const;

  private:
    std::variant<Null, std::string, std::int64_t, double, bool, Bytes, Array, Dictionary,
                 KeptPlistValue>
        storage_;
};

struct DictionaryEntry {
    std::string key;
    Value value;
};

// Readings of an optional field: an absent field reads as 0 and as off.
std::int64_t integerValue(const std::optional<Value>& value);
bool boolValue(const std::optional<Value>& value);

}  // namespace moletrail
