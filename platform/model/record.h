// The model-record base: records whose fields are optional values named by
// their class's property keys, with a dictionary form, building from a
// dictionary, equality, hash and copy over exactly those keys.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model/value.h"

namespace moletrail {

class Record;

// A declared property of a record class. Read-only properties without
// storage of their own (derived values) are declared but are not property
// keys.
struct PropertyDeclaration {
    std::string_view name;
    bool readOnly = false;
};

// What a record class declares: its name, its parent class, its properties in
// declaration order and its plain initialiser.
class RecordClass {
  public:
    using Initialiser = std::unique_ptr<Record> (*)();

    RecordClass(std::string_view name, const RecordClass* parent,
                std::span<const PropertyDeclaration> properties, Initialiser init)
        : name_(name), parent_(parent), properties_(properties), init_(init) {}
    RecordClass(const RecordClass&) = delete;
    RecordClass& operator=(const RecordClass&) = delete;

    std::string_view name() const { return name_; }
    const RecordClass* parent() const { return parent_; }
    std::span<const PropertyDeclaration> declaredProperties() const { return properties_; }

    // The stored fields of the class: those declared by its ancestors (base
    // first) and by itself, without read-only ones. Found once and kept.
    const std::vector<std::string>& propertyKeys() const;
    // Index of a key in propertyKeys(), or none.
    std::optional<std::size_t> indexOfKey(std::string_view key) const;

    // A new record of this class made by its plain initialiser.
    std::unique_ptr<Record> make() const { return init_(); }

    // This class and its ancestors, most derived first.
    std::vector<std::string_view> lineage() const;

  private:
    std::string_view name_;
    const RecordClass* parent_;
    std::span<const PropertyDeclaration> properties_;
    Initialiser init_;
    mutable std::once_flag keysFound_;
    mutable std::vector<std::string> keys_;
};

class Record {
  public:
    virtual ~Record() = default;

    virtual const RecordClass& recordClass() const = 0;

    // The value of a field, or none when the field is absent or `key` names
    // no field.
    const std::optional<Value>& valueForKey(std::string_view key) const;
    // Stores `value` under a field; a key that is not a field goes to
    // setValueForUndefinedKey. A Null value is stored as absence.
    void setValue(std::optional<Value> value, std::string_view key);
    // Keys that are not fields are ignored.
    virtual void setValueForUndefinedKey(const std::optional<Value>& value, std::string_view key);

    // One entry per property key, absent fields as Null.
    Dictionary dictionaryValue() const;

    // Equal when of exactly the same class and every field is absent on both
    // sides or equal as values.
    bool isEqual(const Record& other) const;
    bool operator==(const Record& other) const { return isEqual(other); }
    // Exclusive-or of the fields' hashes; an absent field contributes 0.
    std::size_t hash() const;

    // A new record of the same class built from this one's dictionary form.
    virtual std::unique_ptr<Record> copy() const;

    // Builds a record of `recordClass` with its plain initialiser, then
    // stores each entry in the dictionary's order (Null -> absence).
    static std::unique_ptr<Record> build(const RecordClass& recordClass,
                                         const Dictionary& dictionary);

  protected:
    explicit Record(const RecordClass& recordClass);
    // Copies go through copy(), which knows what a class renews.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    Record(Record&&) = default;
    Record& operator=(Record&&) = default;

  private:
    std::vector<std::optional<Value>> fields_;
};

// Casts a record made by a class's initialiser back to its C++ type.
template <class T>
std::unique_ptr<T> recordCast(std::unique_ptr<Record> record) {
    if (!record || &record->recordClass() != &T::recordClassInfo()) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(record.release()));
}

// Reader and writer pair of one field, named as the field: `ssh_host()` and
// `setSsh_host(...)`.
#define MOLETRAIL_RECORD_FIELD(name, Setter)                    \
    const std::optional<::moletrail::Value>& name() const {     \
        return valueForKey(#name);                              \
    }                                                           \
    void set##Setter(std::optional<::moletrail::Value> value) { \
        setValue(std::move(value), #name);                      \
    }

}  // namespace moletrail
