/*
 * Gives records a fixed list of fields per class and converts them to and from dictionaries.
 * RecordClass works out its property keys once, base class first. Each Record holds one optional
 * value per key at the same index, so indexOfKey turns a name into a field slot. copy() and
 * build() both pass through the dictionary form and setValue, so Null and absence are treated
 * alike.
 */
#include "platform/model/record.h"

namespace moletrail {

namespace {

// A shared empty value, so valueForKey can return a reference even for a key that names no field.
const std::optional<Value>& absent() {
    static const std::optional<Value> kAbsent;
    return kAbsent;
}

std::vector<std::string> collectPropertyKeys(const RecordClass& recordClass) {
    std::vector<const RecordClass*> chain;
    // Walks up from the class, then reads the chain backwards. With a parent declaring a and a
    // child declaring b and a read-only c, the keys are a, b.
    for (const RecordClass* c = &recordClass; c != nullptr; c = c->parent()) chain.push_back(c);
    std::vector<std::string> keys;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (const auto& property : (*it)->declaredProperties()) {
            if (!property.readOnly) keys.emplace_back(property.name);
        }
    }
    return keys;
}

}  // namespace

const std::vector<std::string>& RecordClass::propertyKeys() const {
    // call_once makes concurrent first callers share a single computation; keys_ is not changed
    // afterwards.
    std::call_once(keysFound_, [this] { keys_ = collectPropertyKeys(*this); });
    return keys_;
}

std::optional<std::size_t> RecordClass::indexOfKey(std::string_view key) const {
    const auto& keys = propertyKeys();
    // A linear search, so a name declared twice resolves to its first index.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
    }
    return std::nullopt;
}

std::vector<std::string_view> RecordClass::lineage() const {
    std::vector<std::string_view> names;
    for (const RecordClass* c = this; c != nullptr; c = c->parent()) names.push_back(c->name());
    return names;
}

// One absent field per key, each at the same index as its key in propertyKeys().
Record::Record(const RecordClass& recordClass) : fields_(recordClass.propertyKeys().size()) {}

const std::optional<Value>& Record::valueForKey(std::string_view key) const {
    const auto index = recordClass().indexOfKey(key);
    return index ? fields_[*index] : absent();
}

void Record::setValue(std::optional<Value> value, std::string_view key) {
    const auto index = recordClass().indexOfKey(key);
    if (!index) {
        setValueForUndefinedKey(value, key);
        return;
    }
    // Null is kept as absence, so a round trip through dictionaryValue() gives back the same
    // fields.
    if (value && value->isNull()) value.reset();
    fields_[*index] = std::move(value);
}

void Record::setValueForUndefinedKey(const std::optional<Value>&, std::string_view) {}

Dictionary Record::dictionaryValue() const {
    Dictionary dictionary;
    const auto& keys = recordClass().propertyKeys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        dictionary.set(keys[i], fields_[i] ? *fields_[i] : Value(Null{}));
    }
    return dictionary;
}

bool Record::isEqual(const Record& other) const {
    if (this == &other) return true;
    if (&recordClass() != &other.recordClass()) return false;
    return fields_ == other.fields_;
}

std::size_t Record::hash() const {
    std::size_t result = 0;
    for (const auto& field : fields_) {
        // Exclusive-or does not depend on field order, and equal records, having equal fields,
        // hash alike.
        if (field) result ^= field->hash();
    }
    return result;
}

std::unique_ptr<Record> Record::copy() const {
    return build(recordClass(), dictionaryValue());
}

std::unique_ptr<Record> Record::build(const RecordClass& recordClass,
                                      const Dictionary& dictionary) {
    std::unique_ptr<Record> record = recordClass.make();
    // Keys the class lacks go to setValueForUndefinedKey, which a subclass may override.
    for (const auto& [key, value] : dictionary) record->setValue(value, key);
    return record;
}

}  // namespace moletrail
