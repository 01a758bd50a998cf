/*
 * Converts a Value tree to ordered JSON by recursing through arrays and dictionaries, keeping the
 * order of dictionary keys. Byte data becomes base64 text, and a record goes through its
 * dictionary form.
 */
#include "cli/json.h"

#include "handover/text_encodings.h"

namespace moletrail::cli {

nlohmann::ordered_json toJson(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::kNull:
            return nullptr;
        case Value::Kind::kText:
            return *value.asText();
        case Value::Kind::kInteger:
            return *value.asInteger();
        case Value::Kind::kReal:
            return *value.asReal();
        case Value::Kind::kBoolean:
            return *value.asBoolean();
        case Value::Kind::kData:
            // JSON has no byte type, so data is shown as base64 text.
            return base64Encode(*value.asData());
        case Value::Kind::kArray: {
            auto array = nlohmann::ordered_json::array();
            for (const auto& element : *value.asArray()) array.push_back(toJson(element));
            return array;
        }
        // Kept values have nothing to show and print as null.
        case Value::Kind::kKept:
            return nullptr;  // kept for the file's sake; nothing to show
        case Value::Kind::kDictionary: {
            auto object = nlohmann::ordered_json::object();
            for (const auto& [key, element] : *value.asDictionary()) object[key] = toJson(element);
            return object;
        }
    }
    // Reached only for a kind outside the listed cases.
    return nullptr;
}

nlohmann::ordered_json toJson(const Record& record) {
    return toJson(Value(record.dictionaryValue()));
}

}  // namespace moletrail::cli
