/*
 * Converts records to and from the keyed-archive layout as property-list trees. ArchiveWriter
 * appends every object to one "$objects" array, where an object's index is its UID and slot 0
 * holds "$null"; finish then wraps that array with "$top" and the archiver entries and writes it
 * as binary. ArchiveReader parses the bytes, turns XML-style UID dictionaries into UID nodes, and
 * follows UIDs from "$top".root back into Values, rebuilding each record through a class from the
 * allowed list. The reader keeps only its first error message, which the public functions log once
 * when a read fails.
 */
#include "platform/model/keyed_archive.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/model/plist_value.h"
#include "platform/model/utf8.h"
#include "platform/system/log.h"

namespace moletrail {

namespace {

// Written as "$version" in every archive; the reader never checks it.
constexpr std::uint64_t kArchiverVersion = 100000;
// Each pair names one kind of object, and the reader accepts either name. The writer only ever
// writes the first name of the array and dictionary pairs.
constexpr std::string_view kArrayClasses[] = {"NSArray", "NSMutableArray"};
constexpr std::string_view kStringClasses[] = {"NSString", "NSMutableString"};
constexpr std::string_view kDataClasses[] = {"NSData", "NSMutableData"};
constexpr std::string_view kDictionaryClasses[] = {"NSDictionary", "NSMutableDictionary"};
// Bounds on what one archive may make us do: nesting depth, and objects
// visited (shared references could otherwise multiply the work).
constexpr int kMaxDepth = 64;
// Every call of object() counts, class lookups included, so each record costs at least two visits.
constexpr std::size_t kMaxVisits = 1'000'000;

// Exact, case-sensitive match against a fixed table.
template <std::size_t N>
bool isOneOf(std::string_view name, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// One writer builds one archive: call addRecord or addRecordList once, then finish once, because
// finish moves the objects array out of the writer.
class ArchiveWriter {
  public:
    // Slot 0 is "$null", so UID 0 means "no object". The reader's valueAt treats UID 0 the same
    // way.
    ArchiveWriter() : objects_(plist_new_array()) {
        plist_array_append_item(objects_.get(), plist_new_string("$null"));
    }

    // The record dictionary is reserved before its fields are added, so its UID is lower than
    // theirs. Null fields are skipped and so read back as absent. The model version is set after
    // the fields, so it replaces a field stored under the same key.
    std::uint64_t addRecord(const Record& record) {
        auto [uid, node] = reserve(plist_new_dict());
        for (const auto& [key, value] : record.dictionaryValue()) {
            if (value.isNull()) continue;
            plist_dict_set_item(node, key.c_str(), plist_new_uid(addValue(value)));
        }
        plist_dict_set_item(node, std::string(kModelVersionKey).c_str(),
                            plist_new_uid(addValue(Value(kModelVersion))));
        std::vector<std::string_view> classes = record.recordClass().lineage();
        classes.push_back("NSObject");
        // Class chain example: the record class lineage, then "NSObject" last, as "$classes".
        plist_dict_set_item(node, "$class", plist_new_uid(classReference(classes)));
        return uid;
    }

    // Each pointer must refer to a record. The list object is laid out the same way as an array
    // Value, with one reference per member.
    std::uint64_t addRecordList(std::span<const Record* const> records) {
        auto [uid, node] = reserve(plist_new_dict());
        plist_t members = plist_new_array();
        plist_dict_set_item(node, "NS.objects", members);
        for (const Record* record : records) {
            plist_array_append_item(members, plist_new_uid(addRecord(*record)));
        }
        plist_dict_set_item(node, "$class", plist_new_uid(classReference({"NSArray", "NSObject"})));
        return uid;
    }

    // None when a text could not be written (see addValue).
    std::optional<Bytes> finish(std::uint64_t root) {
        // The flag is sticky: one invalid text anywhere fails the whole archive, and the partly
        // built tree is dropped along with the writer.
        if (failed_) {
            logError("Cannot archive records: a text is not valid UTF-8");
            return std::nullopt;
        }
        PlistPtr archive(plist_new_dict());
        plist_dict_set_item(archive.get(), "$version", plist_new_uint(kArchiverVersion));
        plist_dict_set_item(archive.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
        plist_t top = plist_new_dict();
        plist_dict_set_item(top, "root", plist_new_uid(root));
        plist_dict_set_item(archive.get(), "$top", top);
        // Ownership of the objects array passes to the archive dictionary here, so objects_ is
        // empty after this line.
        plist_dict_set_item(archive.get(), "$objects", objects_.release());
        return binaryPlist(archive.get());
    }

  private:
    // Appends an object and returns its UID with the node, so that the node
    // can be filled after the objects it refers to have their own UIDs.
    std::pair<std::uint64_t, plist_t> reserve(plist_t node) {
        // The UID is the new index. For example, after "$null" and one object the next reserve
        // returns 2.
        plist_array_append_item(objects_.get(), node);
        return {plist_array_get_size(objects_.get()) - 1, node};
    }

    // Arrays and dictionaries become NS.objects / NS.keys objects, with every member stored as its
    // own object. Scalars are stored directly in "$objects" as plain nodes; the reader's valueAt
    // passes non-dictionary nodes to entry for exactly this case.
    std::uint64_t addValue(const Value& value) {
        if (const Array* array = value.asArray()) {
            auto [uid, node] = reserve(plist_new_dict());
            plist_t members = plist_new_array();
            plist_dict_set_item(node, "NS.objects", members);
            for (const auto& element : *array) {
                plist_array_append_item(members, plist_new_uid(addValue(element)));
            }
            plist_dict_set_item(node, "$class",
                                plist_new_uid(classReference({"NSArray", "NSObject"})));
            return uid;
        }
        if (const Dictionary* dictionary = value.asDictionary()) {
            auto [uid, node] = reserve(plist_new_dict());
            plist_t keys = plist_new_array();
            plist_t members = plist_new_array();
            plist_dict_set_item(node, "NS.keys", keys);
            plist_dict_set_item(node, "NS.objects", members);
            for (const auto& [key, element] : *dictionary) {
                // Keys become separate string objects, paired with members by position in the two
                // arrays.
                plist_array_append_item(keys, plist_new_uid(addValue(Value(key))));
                plist_array_append_item(members, plist_new_uid(addValue(element)));
            }
            plist_dict_set_item(node, "$class",
                                plist_new_uid(classReference({"NSDictionary", "NSObject"})));
            return uid;
        }
        // A property list holds Unicode text only: bytes that are not UTF-8
        // would be written as a string the reader refuses.
        if (value.asText() && !isValidUtf8(*value.asText())) failed_ = true;
        // plistFromValue gives no node for Null and for text that holds a NUL or is not UTF-8.
        PlistPtr scalar = plistFromValue(value);
        // libplist stores C strings: a text holding a NUL byte is cut there.
        if (!scalar && value.asText()) {
            // Invalid UTF-8 text is also stored through this path, but failed_ is already set, so
            // finish refuses the archive.
            scalar.reset(plist_new_string(value.asText()->c_str()));
        }
        // A Null value (for example, an array element) refers to slot 0, "$null".
        if (!scalar) return 0;
        return reserve(scalar.release()).first;
    }

    // Descriptions are shared per first name: every array in an archive refers to one
    // {"$classname": "NSArray"} object. A later call that passes a different chain for the same
    // name reuses the first description unchanged.
    std::uint64_t classReference(const std::vector<std::string_view>& classes) {
        const std::string name(classes.front());
        if (auto it = classUids_.find(name); it != classUids_.end()) return it->second;
        plist_t node = plist_new_dict();
        plist_t chain = plist_new_array();
        for (auto c : classes) {
            plist_array_append_item(chain, plist_new_string(std::string(c).c_str()));
        }
        plist_dict_set_item(node, "$classes", chain);
        plist_dict_set_item(node, "$classname", plist_new_string(name.c_str()));
        const std::uint64_t uid = reserve(node).first;
        classUids_.emplace(name, uid);
        return uid;
    }

    // Owns the "$objects" array until finish releases it.
    PlistPtr objects_;
    // Class name to the UID of its description object.
    std::map<std::string, std::uint64_t> classUids_;
    bool failed_ = false;
};

// The XML form of a property list writes a UID as { "CF$UID": n }, which
// libplist leaves as a dictionary (and keeps so when it converts such a tree
// to binary); turn those back into UID nodes.
std::optional<std::uint64_t> xmlUid(plist_t node) {
    // Only a one-entry dictionary whose entry is "CF$UID" holding an unsigned integer counts, so
    // ordinary dictionaries that have more keys are left alone.
    if (plist_get_node_type(node) != PLIST_DICT || plist_dict_get_size(node) != 1) {
        return std::nullopt;
    }
    plist_t number = plist_dict_get_item(node, "CF$UID");
    if (!number || plist_get_node_type(number) != PLIST_UINT) return std::nullopt;
    std::uint64_t uid = 0;
    plist_get_uint_val(number, &uid);
    return uid;
}

// Children are tested rather than the node itself, because a UID must replace the entry inside its
// parent. Containers deeper than kMaxDepth are not walked, and any CF$UID dictionaries below them
// stay dictionaries.
void restoreXmlUids(plist_t node, int depth) {
    if (depth > kMaxDepth) return;
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
        const std::uint32_t size = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < size; ++i) {
            plist_t item = plist_array_get_item(node, i);
            if (auto uid = xmlUid(item)) {
                plist_array_set_item(node, plist_new_uid(*uid), i);
            } else {
                restoreXmlUids(item, depth + 1);
            }
        }
    } else if (type == PLIST_DICT) {
        // Replacements are collected and applied after the walk, so the dictionary is not changed
        // while its iterator is live.
        std::vector<std::pair<std::string, std::uint64_t>> replacements;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &key, &item);
            if (!item) {
                // The key is freed on the final, empty step as well.
                std::free(key);
                break;
            }
            if (auto uid = xmlUid(item)) {
                replacements.emplace_back(key, *uid);
            } else {
                restoreXmlUids(item, depth + 1);
            }
            std::free(key);
        }
        std::free(iter);
        for (const auto& [key, uid] : replacements) {
            plist_dict_set_item(node, key.c_str(), plist_new_uid(uid));
        }
    }
}

// The constructor parses and checks the archive; on any failure it sets error_, and
// record/recordList then return nothing. objects_ points into the tree owned by archive_.
class ArchiveReader {
  public:
    ArchiveReader(std::span<const std::uint8_t> bytes, std::span<const RecordClass* const> allowed)
        : allowed_(allowed) {
        archive_ = parsePlist(bytes);
        if (!archive_ || plist_get_node_type(archive_.get()) != PLIST_DICT) {
            error_ = "not a property list";
            return;
        }
        // This must run before the checks below: XML archives write "$top".root as a CF$UID
        // dictionary, and without the conversion the PLIST_UID test would reject them.
        restoreXmlUids(archive_.get(), 0);
        if (plistString(plist_dict_get_item(archive_.get(), "$archiver")) != "NSKeyedArchiver") {
            error_ = "not a keyed archive";
            return;
        }
        objects_ = plist_dict_get_item(archive_.get(), "$objects");
        plist_t top = plist_dict_get_item(archive_.get(), "$top");
        plist_t root = top && plist_get_node_type(top) == PLIST_DICT
                           ? plist_dict_get_item(top, "root")
                           : nullptr;
        if (!objects_ || plist_get_node_type(objects_) != PLIST_ARRAY || !root ||
            plist_get_node_type(root) != PLIST_UID) {
            error_ = "no root object";
            return;
        }
        // root_ is not range-checked here; object() checks it when it is first used.
        plist_get_uid_val(root, &root_);
    }

    std::unique_ptr<Record> record() {
        if (!error_.empty()) return nullptr;
        return recordAt(root_);
    }

    // The root must be an array object whose members are all records of allowed classes. One bad
    // member, including a "$null" one, fails the whole list.
    std::optional<std::vector<std::unique_ptr<Record>>> recordList() {
        if (!error_.empty()) return std::nullopt;
        plist_t node = object(root_);
        if (!node) return std::nullopt;
        const auto name = className(node);
        if (!name || !isOneOf(*name, kArrayClasses)) return fail("the root is not a list");
        auto uids = memberUids(node, "NS.objects");
        if (!uids) return std::nullopt;
        std::vector<std::unique_ptr<Record>> records;
        for (std::uint64_t uid : *uids) {
            auto record = recordAt(uid);
            if (!record) return std::nullopt;
            records.push_back(std::move(record));
        }
        return records;
    }

    const std::string& error() const { return error_; }

  private:
    // Only the first message is kept, because callers higher up add more general messages after
    // the specific one. The return value lets callers write `return fail(...)` from functions that
    // return an optional.
    std::nullopt_t fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return std::nullopt;
    }

    plist_t object(std::uint64_t uid) {
        // The range check comes before counting, and it makes the 32-bit cast below lossless.
        if (uid >= plist_array_get_size(objects_)) {
            fail("reference " + std::to_string(uid) + " is out of range");
            return nullptr;
        }
        if (++visits_ > kMaxVisits) {
            fail("too many objects");
            return nullptr;
        }
        return plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
    }

    // When the node is not a dictionary or has no UID "$class", this returns nothing without a
    // message and the caller supplies one. A damaged class reference records its own message.
    std::optional<std::string> className(plist_t node) {
        if (plist_get_node_type(node) != PLIST_DICT) return std::nullopt;
        plist_t reference = plist_dict_get_item(node, "$class");
        if (!reference || plist_get_node_type(reference) != PLIST_UID) return std::nullopt;
        std::uint64_t uid = 0;
        plist_get_uid_val(reference, &uid);
        plist_t description = object(uid);
        if (!description || plist_get_node_type(description) != PLIST_DICT) {
            return fail("a class reference is damaged");
        }
        auto name = plistString(plist_dict_get_item(description, "$classname"));
        if (!name) return fail("a class has no name");
        return name;
    }

    // The UIDs are returned unresolved; the caller decides whether each one is a record or a
    // value.
    std::optional<std::vector<std::uint64_t>> memberUids(plist_t node, const char* key) {
        plist_t members = plist_dict_get_item(node, key);
        if (!members || plist_get_node_type(members) != PLIST_ARRAY) {
            return fail(std::string("a collection has no ") + key);
        }
        std::vector<std::uint64_t> uids;
        const std::uint32_t size = plist_array_get_size(members);
        for (std::uint32_t i = 0; i < size; ++i) {
            plist_t item = plist_array_get_item(members, i);
            if (plist_get_node_type(item) != PLIST_UID) return fail("a member is not a reference");
            std::uint64_t uid = 0;
            plist_get_uid_val(item, &uid);
            uids.push_back(uid);
        }
        return uids;
    }

    // An entry of an object: a reference to another object, or a plain
    // value written in place.
    std::optional<Value> entry(plist_t node, int depth) {
        // A referenced object is resolved through valueAt. An array or dictionary written inline
        // is refused, since this layout stores containers as separate objects.
        if (plist_get_node_type(node) == PLIST_UID) {
            std::uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            return valueAt(uid, depth);
        }
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_ARRAY || type == PLIST_DICT) return fail("a value is not an object");
        auto value = valueFromPlist(node);
        if (!value) return fail("a value has an unsupported kind");
        return value;
    }

    // depth counts nested objects; values read directly from a record start at 1.
    std::optional<Value> valueAt(std::uint64_t uid, int depth) {
        if (uid == 0) return Value(Null{});  // "$null": no object
        if (depth > kMaxDepth) return fail("objects are nested too deeply");
        plist_t node = object(uid);
        if (!node) return std::nullopt;
        const plist_type type = plist_get_node_type(node);
        // A UID or a raw array in a "$objects" slot is not an object the writer makes.
        if (type == PLIST_UID || type == PLIST_ARRAY) return fail("an object is not a value");
        // A plain scalar stored directly in "$objects", as ArchiveWriter::addValue writes it.
        if (type != PLIST_DICT) return entry(node, depth);
        auto name = className(node);
        if (!name) return fail("an object has no class");
        if (isOneOf(*name, kStringClasses)) {
            auto text = plistString(plist_dict_get_item(node, "NS.string"));
            if (!text) return fail("a string object has no text");
            if (!isValidUtf8(*text)) return fail("a string object's text is not UTF-8");
            return Value(std::move(*text));
        }
        if (isOneOf(*name, kDataClasses)) {
            plist_t data = plist_dict_get_item(node, "NS.data");
            if (!data || plist_get_node_type(data) != PLIST_DATA) {
                return fail("a data object has no bytes");
            }
            return valueFromPlist(data);
        }
        if (isOneOf(*name, kArrayClasses)) {
            auto uids = memberUids(node, "NS.objects");
            if (!uids) return std::nullopt;
            Array array;
            for (std::uint64_t member : *uids) {
                auto element = valueAt(member, depth + 1);
                if (!element) return std::nullopt;
                array.push_back(std::move(*element));
            }
            return Value(std::move(array));
        }
        if (isOneOf(*name, kDictionaryClasses)) {
            auto keys = memberUids(node, "NS.keys");
            // NS.objects is read only when NS.keys was found. Either failure leaves the message
            // set by memberUids.
            auto members = keys ? memberUids(node, "NS.objects") : std::nullopt;
            if (!members) return std::nullopt;
            if (keys->size() != members->size()) return fail("a dictionary is damaged");
            Dictionary dictionary;
            for (std::size_t i = 0; i < keys->size(); ++i) {
                // A key may be a string object or a plain string node, but after decoding it must
                // be text.
                auto key = valueAt((*keys)[i], depth + 1);
                if (!key) return std::nullopt;
                if (!key->asText()) return fail("a dictionary key is not a string");
                auto element = valueAt((*members)[i], depth + 1);
                if (!element) return std::nullopt;
                dictionary.set(*key->asText(), std::move(*element));
            }
            return Value(std::move(dictionary));
        }
        return fail("objects of class " + *name + " cannot be read");
    }

    // Returns the first allowed class whose name matches exactly, or null if none does.
    const RecordClass* allowedClass(std::string_view name) const {
        for (const RecordClass* c : allowed_) {
            if (c->name() == name) return c;
        }
        return nullptr;
    }

    // Only the keys listed by propertyKeys are read; "$class", the version entry and any other
    // keys are ignored. Keys missing from the archive are left out of fields.
    std::unique_ptr<Record> recordAt(std::uint64_t uid) {
        plist_t node = object(uid);
        if (!node) return nullptr;
        const auto name = className(node);
        if (!name) {
            fail("a record has no class");
            return nullptr;
        }
        const RecordClass* recordClass = allowedClass(*name);
        if (!recordClass) {
            fail("unknown record class " + *name);
            return nullptr;
        }
        if (!versionAccepted(node, *name)) return nullptr;
        Dictionary fields;
        for (const auto& key : recordClass->propertyKeys()) {
            plist_t item = plist_dict_get_item(node, key.c_str());
            if (!item) continue;
            auto value = entry(item, 1);
            if (!value) return nullptr;
            fields.set(key, std::move(*value));
        }
        return Record::build(*recordClass, fields);
    }

    // A missing entry is accepted and read as version 0, with a warning. The entry may be an
    // inline number or a referenced object. For example, with kModelVersion 0, a stored 1 is
    // refused, while a "$null" reference decodes to Null and fails the number test.
    bool versionAccepted(plist_t node, const std::string& name) {
        plist_t item = plist_dict_get_item(node, std::string(kModelVersionKey).c_str());
        if (!item) {
            logWarning("Archived " + name + " has no model version; reading it as version 0");
            return true;
        }
        auto version = entry(item, 1);
        if (!version) return false;
        if (!version->isNumber()) {
            fail("the model version of " + name + " is not a number");
            return false;
        }
        if (version->integerValue() > kModelVersion) {
            fail("archived " + name + " has model version " +
                 std::to_string(version->integerValue()) + ", newer than this program reads");
            return false;
        }
        return true;
    }

    // Borrowed from the caller for the life of the reader.
    std::span<const RecordClass* const> allowed_;
    PlistPtr archive_;
    plist_t objects_ = nullptr;
    std::uint64_t root_ = 0;
    // Counted across the whole read, not per record.
    std::size_t visits_ = 0;
    std::string error_;
};

void logFailure(const ArchiveReader& reader) {
    logError("Cannot read archived records: " + reader.error());
}

}  // namespace

// The root is the record's own UID.
std::optional<Bytes> archiveRecord(const Record& record) {
    ArchiveWriter writer;
    const std::uint64_t root = writer.addRecord(record);
    return writer.finish(root);
}

std::optional<Bytes> archiveRecordList(std::span<const Record* const> records) {
    ArchiveWriter writer;
    const std::uint64_t root = writer.addRecordList(records);
    return writer.finish(root);
}

// On failure, exactly one line is logged, carrying the reader's first error.
std::unique_ptr<Record> unarchiveRecord(std::span<const std::uint8_t> archive,
                                        std::span<const RecordClass* const> allowed) {
    ArchiveReader reader(archive, allowed);
    auto record = reader.record();
    if (!record) logFailure(reader);
    return record;
}

std::optional<std::vector<std::unique_ptr<Record>>> unarchiveRecordList(
    std::span<const std::uint8_t> archive, std::span<const RecordClass* const> allowed) {
    ArchiveReader reader(archive, allowed);
    auto records = reader.recordList();
    if (!records) logFailure(reader);
    return records;
}

}  // namespace moletrail
