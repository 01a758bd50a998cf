#include "platform/model/plist_value.h"

#include <climits>
#include <cstdlib>

#include "platform/model/plist_precheck.h"
#include "platform/model/utf8.h"

namespace moletrail {

namespace {

// A property list holds Unicode text: other bytes would be written as a
// string that no reader (ours included) takes back, and libplist stores C
// strings, so a NUL would cut the text.
bool isStorableText(const std::string& text) {
    return text.find('\0') == std::string::npos && isValidUtf8(text);
}

std::optional<Value> valueFromPlist(plist_t node, int depth);

// Whether an integer node holds an unsigned value above the signed 64-bit
// range rather than a negative one: libplist 2.2 tells the two apart only in
// how it writes them.
bool isUnsignedPlistInteger(plist_t node) {
    return xmlPlist(node).find("<integer>-") == std::string::npos;
}

// A value the model does not interpret, as the binary property list of that
// one node.
Value keptValue(plist_t node) {
    return Value(KeptPlistValue{binaryPlist(node)});
}

}  // namespace

PlistPtr plistFromValue(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::kNull:
            return nullptr;
        case Value::Kind::kText: {
            const std::string& text = *value.asText();
            if (!isStorableText(text)) return nullptr;
            return PlistPtr(plist_new_string(text.c_str()));
        }
        case Value::Kind::kKept: {
            const Bytes& encoded = value.asKept()->encoded;
            plist_t node = nullptr;
            plist_from_bin(reinterpret_cast<const char*>(encoded.data()),
                           static_cast<std::uint32_t>(encoded.size()), &node);
            return PlistPtr(node);
        }
        case Value::Kind::kInteger:
            // Negative integers travel as their two's complement bit pattern,
            // which is how libplist stores them.
            return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
        case Value::Kind::kReal:
            return PlistPtr(plist_new_real(*value.asReal()));
        case Value::Kind::kBoolean:
            return PlistPtr(plist_new_bool(*value.asBoolean() ? 1 : 0));
        case Value::Kind::kData: {
            const Bytes& data = *value.asData();
            return PlistPtr(
                plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
        }
        case Value::Kind::kArray: {
            PlistPtr array(plist_new_array());
            for (const auto& element : *value.asArray()) {
                PlistPtr item = plistFromValue(element);
                if (!item) return nullptr;
                plist_array_append_item(array.get(), item.release());
            }
            return array;
        }
        case Value::Kind::kDictionary: {
            PlistPtr dict(plist_new_dict());
            for (const auto& [key, element] : *value.asDictionary()) {
                PlistPtr item = plistFromValue(element);
                if (!item || !isStorableText(key)) return nullptr;
                plist_dict_set_item(dict.get(), key.c_str(), item.release());
            }
            return dict;
        }
    }
    return nullptr;
}

std::optional<std::string> plistString(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) return std::string();
    return std::string(text, length);
}

std::optional<Value> valueFromPlist(plist_t node) {
    return valueFromPlist(node, 0);
}

namespace {

std::optional<Value> valueFromPlist(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxPlistDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            // Text is handed on only when it is Unicode: a hand-edited file
            // could hold other bytes, which no writer of ours could store back.
            auto text = plistString(node);
            if (!isValidUtf8(*text)) return std::nullopt;
            return Value(std::move(*text));
        }
        case PLIST_UINT: {
            // libplist keeps the sign in the node's width: a 128-bit integer
            // is an unsigned one above the signed range.
            std::uint64_t number = 0;
            plist_get_uint_val(node, &number);
            if (number > static_cast<std::uint64_t>(INT64_MAX) && isUnsignedPlistInteger(node)) {
                return keptValue(node);
            }
            return Value(static_cast<std::int64_t>(number));
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            return Value(number);
        }
        case PLIST_BOOLEAN: {
            std::uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return Value(flag != 0);
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* data = plist_get_data_ptr(node, &length);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
            return Value(data ? Bytes(bytes, bytes + length) : Bytes());
        }
        case PLIST_ARRAY: {
            Array array;
            const std::uint32_t size = plist_array_get_size(node);
            array.reserve(size);
            for (std::uint32_t i = 0; i < size; ++i) {
                auto element = valueFromPlist(plist_array_get_item(node, i), depth + 1);
                if (!element) return std::nullopt;
                array.push_back(std::move(*element));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Dictionary dictionary;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            bool ok = true;
            while (ok) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                auto element = valueFromPlist(item, depth + 1);
                if (element && key && isValidUtf8(key)) {
                    dictionary.set(key, std::move(*element));
                } else {
                    ok = false;
                }
                std::free(key);
            }
            std::free(iter);
            if (!ok) return std::nullopt;
            return Value(std::move(dictionary));
        }
        case PLIST_DATE:
        case PLIST_UID:
            return keptValue(node);
        default:
            return std::nullopt;
    }
}

}  // namespace

PlistPtr parsePlist(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    const bool binary = plist_is_binary(reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<std::uint32_t>(bytes.size()));
    if (binary ? !binaryPlistIsSafe(bytes, kMaxPlistDepth)
               : !xmlPlistNestingWithin(bytes, kMaxPlistDepth)) {
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()), &root);
    return PlistPtr(root);
}

Bytes binaryPlist(plist_t root) {
    char* data = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    Bytes result(bytes, bytes + (data ? length : 0));
    plist_to_bin_free(data);
    return result;
}

std::string xmlPlist(plist_t root) {
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &text, &length);
    std::string result(text ? text : "", text ? length : 0);
    plist_to_xml_free(text);
    return result;
}

}  // namespace moletrail
